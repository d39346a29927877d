#pragma once
// The digest of the schema this client is built for: the MD5 of
// qz.concat_table_structure(15) on a database bootstrapped from server/sql.
// Written by server/refresh-schema-hash.sh; do not edit by hand.

namespace qzSchemaHash {

inline constexpr const char* known_schema_hash_v15 = "a96c2c4dea3c11110f0eb554e3d3b356";

}  // namespace qzSchemaHash
