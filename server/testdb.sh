#!/usr/bin/env bash
# A throwaway PostgreSQL 15 server for the tests: a fresh cluster in a new
# temporary directory, on a private socket directory and a free loopback
# port, with generated passwords, bootstrapped with the Quorel schema.
#
#   testdb.sh start --env-file FILE   start one; FILE receives its parameters
#   testdb.sh stop  --env-file FILE   stop the one FILE describes, remove it
#   testdb.sh start|stop --run-dir DIR [--run-pid PID]
#                                     the same with the file of one test run
#   testdb.sh env-file --run-dir DIR [--run-pid PID]
#                                     prints the name of that file
#   start ... --tls DIR               the server also speaks TLS, with the
#                                     certificate DIR/server.crt and its key
#                                     DIR/server.key
#
# A start first removes the server an earlier run left behind in FILE. A
# test run (a ctest process, by default the parent of this script) has a
# file of its own in DIR, named after the run's process id and start time,
# so that two runs in one build directory never share a server; a start
# there also removes the servers of runs that have ended. The env file
# holds KEY=VALUE lines (mode 0600):
#   QZ_TEST_DB_HOST, QZ_TEST_DB_PORT, QZ_TEST_DB_SOCKET_DIR, QZ_TEST_DB_NAME,
#   QZ_TEST_DB_TEMPLATE (a copy of the fresh database nobody connects to),
#   QZ_TEST_DB_USER/_PASSWORD (a practice account), QZ_TEST_DB_DBO_USER/
#   _PASSWORD (the owner), QZ_TEST_DB_SUPERUSER/_PASSWORD, and for the
#   teardown QZ_TEST_DB_CLUSTER_DIR, QZ_TEST_DB_OS_USER.
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib/pgcluster.sh
. "$here/lib/pgcluster.sh"

readonly MARKER=.qz-testdb TEST_USER=qz-test-user SUPERUSER=postgres TEMPLATE=qz_test_template

usage() {
    sed -n '2,27s/^# \{0,1\}//p' "$0"
}

[ $# -ge 1 ] || { usage >&2; exit 2; }
action=$1
shift
env_file=""
run_dir=""
run_pid=$PPID
tls_dir=""
while [ $# -gt 0 ]; do
    case $1 in
    --tls) tls_dir=${2:?--tls needs a value}; shift 2 ;;
    --env-file) env_file=${2:?--env-file needs a value}; shift 2 ;;
    --run-dir) run_dir=${2:?--run-dir needs a value}; shift 2 ;;
    --run-pid) run_pid=${2:?--run-pid needs a value}; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) qz_die "unknown argument: $1" ;;
    esac
done

# A run: its process id and start time (in clock ticks since boot), so that
# a process id used again names another run. Fails when it has ended.
run_key() {
    local stat fields
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    read -r -a fields <<<"${stat##*) }"
    [ -n "${fields[19]:-}" ] || return 1
    echo "$1-${fields[19]}"
}

if [ -n "$run_dir" ]; then
    [ -z "$env_file" ] || qz_die "--env-file and --run-dir exclude each other"
    [[ $run_pid =~ ^[0-9]+$ ]] || qz_die "--run-pid needs a process id"
    key=$(run_key "$run_pid") || qz_die "no running process $run_pid"
    env_file=$run_dir/run-$key.env
fi
[ -n "$env_file" ] || qz_die "--env-file or --run-dir is required"

teardown() {
    [ -f "$env_file" ] || return 0
    local QZ_TEST_DB_CLUSTER_DIR="" QZ_TEST_DB_OS_USER=""
    qz_read_env_file "$env_file" QZ_TEST_DB_
    local dir=$QZ_TEST_DB_CLUSTER_DIR
    # Only ever remove what a start of ours made.
    if [ -n "$dir" ] && [ -f "$dir/$MARKER" ]; then
        qz_cluster_stop "$dir" "$QZ_TEST_DB_OS_USER"
        rm -rf -- "$dir"
    fi
    rm -f -- "$env_file"
}

# The servers of runs in the run directory that have ended (killed, or
# stopped before their clean-up) go; one sweep at a time.
sweep_ended_runs() {
    [ -n "$run_dir" ] && [ -d "$run_dir" ] || return 0
    (
        flock 9
        local f key
        for f in "$run_dir"/run-*.env; do
            [ -e "$f" ] || continue
            key=${f##*/run-}
            key=${key%.env}
            [ "$(run_key "${key%%-*}" 2>/dev/null)" = "$key" ] && continue
            env_file=$f teardown
        done
    ) 9>"$run_dir/.sweep.lock"
}

# Where a cluster goes: QZ_TEST_DB_BASE when set; else memory (/dev/shm)
# when it has room: the server keeps fsync on, as the client's start-up
# check asks of a practice's server, and every test copies a database, so
# on a disk the syncs take most of a run; else TMPDIR.
cluster_base() {
    if [ -n "${QZ_TEST_DB_BASE:-}" ]; then
        printf '%s\n' "$QZ_TEST_DB_BASE"
        return
    fi
    local avail
    avail=$(df -Pk /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }')
    if [ -d /dev/shm ] && [ -w /dev/shm ] && [ "${avail:-0}" -ge $((4 * 1024 * 1024)) ]; then
        printf '/dev/shm\n'
    else
        printf '%s\n' "${TMPDIR:-/tmp}"
    fi
}

start() {
    qz_check_pgbin
    sweep_ended_runs
    teardown
    # A start that fails leaves nothing running behind it.
    trap 'rc=$?; [ $rc -eq 0 ] || teardown; exit $rc' EXIT
    local owner dir superpw dbopw userpw port
    owner=$(qz_cluster_owner)
    dir=$(mktemp -d "$(cluster_base)/qz-testdb.XXXXXX")
    : >"$dir/$MARKER"
    # Written before anything can fail, so that a stop finds the directory.
    mkdir -p "$(dirname "$env_file")"
    (umask 077 && printf 'QZ_TEST_DB_CLUSTER_DIR=%s\nQZ_TEST_DB_OS_USER=%s\n' "$dir" "$owner" >"$env_file")
    superpw=$(qz_gen_password)
    dbopw=$(qz_gen_password)
    userpw=$(qz_gen_password)

    qz_cluster_init "$dir" "$owner" "$SUPERUSER" "$superpw" --no-sync
    if [ -n "$tls_dir" ]; then
        local f
        for f in server.crt server.key; do
            [ -r "$tls_dir/$f" ] || qz_die "--tls: no $tls_dir/$f"
        done
        # The server reads its key only when nobody else may.
        install -d -m 700 "$dir/tls"
        install -m 600 "$tls_dir/server.crt" "$tls_dir/server.key" "$dir/tls/"
        [ -z "$owner" ] || chown -R "$owner:" "$dir/tls"
        qz_as_owner "$owner" sh -c 'cat >>"$1"' sh "$dir/data/postgresql.conf" <<EOF
ssl = on
ssl_cert_file = '$dir/tls/server.crt'
ssl_key_file = '$dir/tls/server.key'
EOF
    fi
    port=$(qz_cluster_start "$dir" "$owner")

    PGPASSWORD=$superpw QZ_DBO_PASSWORD=$dbopw QZ_TEST_USER_PASSWORD=$userpw \
        bash "$here/bootstrap.sh" --host "$dir/sock" --port "$port" --superuser "$SUPERUSER" --no-prompt \
        --user "$TEST_USER:QZ_TEST_USER_PASSWORD" </dev/null >"$dir/bootstrap.log" 2>&1 ||
        { cat "$dir/bootstrap.log" >&2; qz_die "bootstrap of the test database failed"; }

    # Copies for tests that change the schema come from a template that no
    # session uses (a database with sessions cannot be copied).
    PGPASSWORD=$superpw PGOPTIONS="-c default_transaction_read_only=off" \
        "$QZ_PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir/sock" -p "$port" -U "$SUPERUSER" -d postgres \
        -v tpl="$TEMPLATE" <<'SQL'
CREATE DATABASE :"tpl" TEMPLATE quorel_v15;
ALTER DATABASE :"tpl" WITH IS_TEMPLATE true ALLOW_CONNECTIONS false;
SQL

    local tmp="$env_file.new"
    (umask 077 && cat >"$tmp" <<EOF
QZ_TEST_DB_HOST=127.0.0.1
QZ_TEST_DB_PORT=$port
QZ_TEST_DB_SOCKET_DIR=$dir/sock
QZ_TEST_DB_NAME=quorel_v15
QZ_TEST_DB_TEMPLATE=$TEMPLATE
QZ_TEST_DB_USER=$TEST_USER
QZ_TEST_DB_PASSWORD=$userpw
QZ_TEST_DB_DBO_USER=qz-dbo
QZ_TEST_DB_DBO_PASSWORD=$dbopw
QZ_TEST_DB_SUPERUSER=$SUPERUSER
QZ_TEST_DB_SUPERUSER_PASSWORD=$superpw
QZ_TEST_DB_CLUSTER_DIR=$dir
QZ_TEST_DB_OS_USER=$owner
EOF
)
    mv -f "$tmp" "$env_file"
    echo "test database server on 127.0.0.1:$port, cluster $dir"
}

case $action in
start) start ;;
stop) teardown ;;
env-file) echo "$env_file" ;;
*) usage >&2; exit 2 ;;
esac
