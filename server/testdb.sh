#!/usr/bin/env bash
# A throwaway PostgreSQL 15 server for the tests: a fresh cluster in a new
# temporary directory, on a private socket directory and a free loopback
# port, with generated passwords, bootstrapped with the Quorel schema.
#
#   testdb.sh start --env-file FILE   start one; FILE receives its parameters
#   testdb.sh stop  --env-file FILE   stop the one FILE describes, remove it
#
# A start first removes the server an earlier run left behind in FILE. The
# env file holds KEY=VALUE lines (mode 0600):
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
    sed -n '2,16s/^# \{0,1\}//p' "$0"
}

[ $# -ge 1 ] || { usage >&2; exit 2; }
action=$1
shift
env_file=""
while [ $# -gt 0 ]; do
    case $1 in
    --env-file) env_file=${2:?--env-file needs a value}; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) qz_die "unknown argument: $1" ;;
    esac
done
[ -n "$env_file" ] || qz_die "--env-file is required"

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

start() {
    qz_check_pgbin
    teardown
    # A start that fails leaves nothing running behind it.
    trap 'rc=$?; [ $rc -eq 0 ] || teardown; exit $rc' EXIT
    local owner dir superpw dbopw userpw port
    owner=$(qz_cluster_owner)
    dir=$(mktemp -d "${TMPDIR:-/tmp}/qz-testdb.XXXXXX")
    : >"$dir/$MARKER"
    # Written before anything can fail, so that a stop finds the directory.
    mkdir -p "$(dirname "$env_file")"
    (umask 077 && printf 'QZ_TEST_DB_CLUSTER_DIR=%s\nQZ_TEST_DB_OS_USER=%s\n' "$dir" "$owner" >"$env_file")
    superpw=$(qz_gen_password)
    dbopw=$(qz_gen_password)
    userpw=$(qz_gen_password)

    qz_cluster_init "$dir" "$owner" "$SUPERUSER" "$superpw" --no-sync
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
*) usage >&2; exit 2 ;;
esac
