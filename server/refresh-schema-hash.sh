#!/usr/bin/env bash
# Computes the digest of the schema in server/sql and writes it into
# common/qzSchemaHash.hpp, the client's record of the schema it was built
# for. Run it after every change to a table or column of the schema, and
# commit the header together with the change (the test SchemaHash fails
# until the two agree).
#
#   server/refresh-schema-hash.sh           rewrite the header
#   server/refresh-schema-hash.sh --check   only compare; exit 1 on a difference
#
# It starts a throwaway server of its own (as server/testdb.sh does), loads
# the schema through the bootstrap and asks it for
# md5(qz.concat_table_structure(15)).
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
header="$here/../common/qzSchemaHash.hpp"
check=0
case ${1:-} in
"") ;;
--check) check=1 ;;
-h | --help) sed -n '2,14s/^# \{0,1\}//p' "$0"; exit 0 ;;
*) echo "unknown argument: $1" >&2; exit 2 ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/qz-hash.XXXXXX")
env_file="$work/db.env"
trap 'bash "$here/testdb.sh" stop --env-file "$env_file" || true; rm -rf -- "$work"' EXIT
bash "$here/testdb.sh" start --env-file "$env_file" >/dev/null

port=$(sed -n 's/^QZ_TEST_DB_PORT=//p' "$env_file")
pw=$(sed -n 's/^QZ_TEST_DB_PASSWORD=//p' "$env_file")
user=$(sed -n 's/^QZ_TEST_DB_USER=//p' "$env_file")
hash=$(PGPASSWORD=$pw "${QZ_PGBIN:-/usr/lib/postgresql/15/bin}/psql" -X -At -h 127.0.0.1 -p "$port" -U "$user" \
    -d quorel_v15 -c 'SELECT md5(qz.concat_table_structure(15))')
[[ $hash =~ ^[0-9a-f]{32}$ ]] || { echo "unexpected digest: $hash" >&2; exit 1; }

new=$(cat <<EOF
#pragma once
// The digest of the schema this client is built for: the MD5 of
// qz.concat_table_structure(15) on a database bootstrapped from server/sql.
// Written by server/refresh-schema-hash.sh; do not edit by hand.

namespace qzSchemaHash {

inline constexpr const char* known_schema_hash_v15 = "$hash";

}  // namespace qzSchemaHash
EOF
)

if [ "$check" -eq 1 ]; then
    if [ -f "$header" ] && [ "$(cat "$header")" = "$new" ]; then
        echo "schema hash up to date: $hash"
        exit 0
    fi
    echo "common/qzSchemaHash.hpp does not hold the schema's digest $hash" >&2
    exit 1
fi
printf '%s\n' "$new" >"$header"
echo "common/qzSchemaHash.hpp: known_schema_hash_v15 = $hash"
