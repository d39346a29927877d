#pragma once
// The digest of the schema this client is built for: the MD5 of
// qz.concat_table_structure(15) on a database bootstrapped from server/sql.
// Written by server/refresh-schema-hash.sh; do not edit by hand.

namespace qzSchemaHash {

inline constexpr const char* known_schema_hash_v15 = "0a3c397bca1056025695f9b5da389da9";

}  // namespace qzSchemaHash
