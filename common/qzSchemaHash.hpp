#pragma once
// The digest of the schema this client is built for: the MD5 of
// qz.concat_table_structure(15) on a database bootstrapped from server/sql.
// Written by server/refresh-schema-hash.sh; do not edit by hand.

namespace qzSchemaHash {

inline constexpr const char* known_schema_hash_v15 = "1f60f6eefc724c9659e09e589c961539";

}  // namespace qzSchemaHash
