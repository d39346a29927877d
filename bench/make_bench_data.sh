#!/usr/bin/env bash
# Makes the database the benchmarks run on, at one of their sizes:
#
#   make_bench_data.sh --env-file FILE [--persons N] [--force]
#
# FILE is the parameter file of a server (server/testdb.sh start --env-file
# FILE). N is 10000, 100000 (the default) or 1000000 persons; the records of
# 300, 3,000 and 30,000 notes are there at every size. The data of
# bench/bench_data.sql goes into the template database qz_bench_seed_N, made
# from the server's fresh practice database as the bootstrap makes a
# practice's database, then vacuumed and analysed; each run of a benchmark
# copies it (qzBenchData.hpp). A seed whose comment shows the same script,
# size and schema is kept (--force makes it anew). Prints the seed's name
# last, and how long the making took (at a load of about 20 on 8 cores:
# 100,000 persons in 74 s, 1,000,000 in 9.5 minutes). server/testdb.sh puts
# its cluster in memory when /dev/shm has room; the seed of a million
# persons and each run's copy of it take gigabytes there, so on a machine
# short of memory start the server with QZ_TEST_DB_BASE set to a disk
# directory.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
script=$here/bench_data.sql

die() {
    echo "$(basename "$0"): $*" >&2
    exit 1
}

env_file=""
persons=100000
force=0
while [ $# -gt 0 ]; do
    case $1 in
    --env-file) env_file=${2:?--env-file needs a value}; shift 2 ;;
    --persons) persons=${2:?--persons needs a value}; shift 2 ;;
    --force) force=1; shift ;;
    -h | --help) sed -n '2,16s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) die "unknown argument: $1" ;;
    esac
done
[ -n "$env_file" ] || die "--env-file is needed"
[ -r "$env_file" ] || die "cannot read $env_file"
case $persons in
10000 | 100000 | 1000000) ;;
*) die "--persons must be 10000, 100000 or 1000000" ;;
esac

# The file's KEY=VALUE lines, read as data (never run).
declare -A env
while IFS= read -r line; do
    [[ $line == *=* ]] || continue
    env[${line%%=*}]=${line#*=}
done <"$env_file"
for key in HOST PORT NAME TEMPLATE DBO_USER DBO_PASSWORD SUPERUSER SUPERUSER_PASSWORD; do
    [ -n "${env[QZ_TEST_DB_$key]:-}" ] || die "$env_file has no QZ_TEST_DB_$key"
done

seed=qz_bench_seed_$persons

# psql as the superuser (role su) or the owner (role dbo) on a database;
# the rest of the arguments go to psql.
run_psql() {
    local role=$1 db=$2
    shift 2
    local user password
    if [ "$role" = su ]; then
        user=${env[QZ_TEST_DB_SUPERUSER]} password=${env[QZ_TEST_DB_SUPERUSER_PASSWORD]}
    else
        user=${env[QZ_TEST_DB_DBO_USER]} password=${env[QZ_TEST_DB_DBO_PASSWORD]}
    fi
    PGPASSWORD=$password PGOPTIONS="-c default_transaction_read_only=off -c client_min_messages=warning" \
        psql -X -q -v ON_ERROR_STOP=1 -h "${env[QZ_TEST_DB_HOST]}" -p "${env[QZ_TEST_DB_PORT]}" -U "$user" \
        -d "$db" "$@"
}

# What the seed holds: the script, the size and the server's schema.
schema=$(run_psql dbo "${env[QZ_TEST_DB_NAME]}" -At -c \
    "SELECT md5(string_agg(filename || ':' || file_md5, ',' ORDER BY pk)) FROM qz.schema_revision")
stamp="bench data $(md5sum "$script" | cut -d' ' -f1) persons $persons schema $schema"
have=$(run_psql su postgres -At -v seed="$seed" <<'SQL'
SELECT coalesce(shobj_description(oid, 'pg_database'), '') FROM pg_database WHERE datname = :'seed';
SQL
)
if [ "$force" = 0 ] && [ "$have" = "$stamp" ]; then
    echo "$seed"
    exit 0
fi

echo "making $seed ($persons persons) ..." >&2
start=$(date +%s.%N)
run_psql su postgres -v seed="$seed" -v template="${env[QZ_TEST_DB_TEMPLATE]}" \
    -v owner="${env[QZ_TEST_DB_DBO_USER]}" <<'SQL'
SELECT format('ALTER DATABASE %I WITH IS_TEMPLATE false', :'seed')
  FROM pg_database WHERE datname = :'seed' \gexec
DROP DATABASE IF EXISTS :"seed" WITH (FORCE);
CREATE DATABASE :"seed" TEMPLATE :"template" OWNER :"owner";
REVOKE ALL ON DATABASE :"seed" FROM PUBLIC;
GRANT CONNECT, TEMPORARY ON DATABASE :"seed" TO "qz-staff";
ALTER DATABASE :"seed" SET default_transaction_read_only = on;
ALTER DATABASE :"seed" SET lc_messages = 'C';
SQL
run_psql dbo "$seed" -1 -c "SET qz_bench.persons = $persons" -c "SET work_mem = '256MB'" -f "$script" >/dev/null
loaded=$(date +%s.%N)
run_psql su "$seed" -c "VACUUM ANALYZE"
run_psql su postgres -v seed="$seed" -v stamp="$stamp" <<'SQL'
COMMENT ON DATABASE :"seed" IS :'stamp';
ALTER DATABASE :"seed" WITH IS_TEMPLATE true ALLOW_CONNECTIONS false;
SQL
end=$(date +%s.%N)
awk -v seed="$seed" -v a="$start" -v b="$loaded" -v c="$end" \
    'BEGIN { printf "made %s: %.0f s loading, %.0f s vacuum and analyse\n", seed, b - a, c - b }' >&2
echo "$seed"
