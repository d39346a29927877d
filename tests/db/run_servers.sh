#!/usr/bin/env bash
# Two test runs in one build directory, as two ctest processes are: each
# gets a server of its own, the clean-up of one leaves the other's running,
# and the server of a run that ended without its clean-up goes with the next
# start. Sleeping processes stand in for the ctest processes.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
testdb=$root/server/testdb.sh
psql=${QZ_PGBIN:-/usr/lib/postgresql/15/bin}/psql

fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }
runs=$(mktemp -d)
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do
        bash "$testdb" stop --run-dir "$runs" --run-pid "$p" >/dev/null 2>&1 || true
        kill "$p" 2>/dev/null || true
    done
    # What the runs' files still name (a run killed above) goes too.
    for f in "$runs"/run-*.env; do [ -e "$f" ] && bash "$testdb" stop --env-file "$f" >/dev/null 2>&1; done
    rm -rf -- "$runs"
}
trap cleanup EXIT

# A new stand-in run in $run (not in a command substitution, which would
# wait for the sleeper's end).
new_run() {
    sleep 600 &
    run=$!
    pids+=("$run")
}
value() { sed -n "s/^$2=//p" "$1"; }
answers() {
    local env=$1
    PGPASSWORD=$(value "$env" QZ_TEST_DB_PASSWORD) "$psql" -X -At -h "$(value "$env" QZ_TEST_DB_SOCKET_DIR)" \
        -p "$(value "$env" QZ_TEST_DB_PORT)" -U "$(value "$env" QZ_TEST_DB_USER)" -d "$(value "$env" QZ_TEST_DB_NAME)" \
        -c 'SELECT 1' 2>/dev/null | grep -qx 1
}

new_run
first=$run
new_run
second=$run
bash "$testdb" start --run-dir "$runs" --run-pid "$first" >/dev/null
bash "$testdb" start --run-dir "$runs" --run-pid "$second" >/dev/null
first_env=$(bash "$testdb" env-file --run-dir "$runs" --run-pid "$first")
second_env=$(bash "$testdb" env-file --run-dir "$runs" --run-pid "$second")
[ "$first_env" != "$second_env" ] || fail "two runs share the parameter file $first_env"
[ "$(value "$first_env" QZ_TEST_DB_CLUSTER_DIR)" != "$(value "$second_env" QZ_TEST_DB_CLUSTER_DIR)" ] ||
    fail "two runs share one cluster"
answers "$first_env" || fail "the first run's server does not answer"
answers "$second_env" || fail "the second run's server does not answer"

# The first run's clean-up.
first_cluster=$(value "$first_env" QZ_TEST_DB_CLUSTER_DIR)
bash "$testdb" stop --run-dir "$runs" --run-pid "$first"
[ ! -e "$first_env" ] && [ ! -e "$first_cluster" ] || fail "the first run's server was not removed"
answers "$second_env" || fail "the first run's clean-up stopped the second run's server"

# The second run ends without its clean-up; the next run's start removes
# its server and leaves its own.
second_cluster=$(value "$second_env" QZ_TEST_DB_CLUSTER_DIR)
kill "$second"
wait "$second" 2>/dev/null || true
new_run
third=$run
bash "$testdb" start --run-dir "$runs" --run-pid "$third" >/dev/null
third_env=$(bash "$testdb" env-file --run-dir "$runs" --run-pid "$third")
[ ! -e "$second_env" ] && [ ! -e "$second_cluster" ] || fail "the server of an ended run was left behind"
answers "$third_env" || fail "the third run's server does not answer"

if [ "$fails" -ne 0 ]; then
    echo "$fails check(s) failed" >&2
    exit 1
fi
echo "each run kept its own server"
