#!/usr/bin/env bash
# A private demo database: a PostgreSQL 15 cluster of its own under the
# user's directory, on a private socket directory and a loopback port,
# bootstrapped with the Quorel schema and the demo practice of server/demo.
#
#   demo.sh start  [--dir DIR] [--os-user NAME]   create on first use, start
#   demo.sh stop   [--dir DIR]
#   demo.sh status [--dir DIR]
#   demo.sh run    [--dir DIR] [--os-user NAME] -- CLIENT [ARG...]
#                  start, run CLIENT with its arguments as given; the
#                  database stops when the last client run this way ends
#
# DIR defaults to ~/.local/share/quorel/demo-pg; under root the cluster
# belongs to --os-user (default postgres) and DIR defaults to that account's
# home. start writes, and prints the paths of:
#   DIR/quorel.conf  a configuration file with the backend profile "demo"
#                    (host, port, database; no password)
#   DIR/demo.env     KEY=VALUE lines, mode 0600: QZ_DEMO_HOST, _PORT,
#                    _DATABASE, _USER, _PASSWORD, _ASSISTANT_USER,
#                    _ASSISTANT_PASSWORD, _DBO_PASSWORD, ...
# The demo account's password is QZ_DEMO_PASSWORD when set at creation, else
# generated; the owner's likewise from QZ_DBO_PASSWORD. A demo database made
# from other schema or demo files than these is made anew at start, with
# the same passwords. To start afresh: stop, then remove DIR.
set -euo pipefail
# The script's own commands run in the C locale; the client it starts runs
# in the caller's (German on a German workstation).
caller_lc_all=${LC_ALL-}
caller_lc_all_set=${LC_ALL+set}
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=lib/pgcluster.sh
. "$here/lib/pgcluster.sh"

readonly DB=quorel_v15 DEMO_USER=qz-demo ASSISTANT_USER=qz-demo-assistant SUPERUSER=postgres
readonly MARKER=.qz-demo READY=.qz-demo-ready DIGEST=.qz-demo-digest

usage() {
    sed -n '2,25s/^# \{0,1\}//p' "$0"
}

[ $# -ge 1 ] || { usage >&2; exit 2; }
action=$1
shift
dir="" os_user=""
client=()
while [ $# -gt 0 ]; do
    case $1 in
    --dir) dir=${2:?--dir needs a value}; shift 2 ;;
    --os-user) os_user=${2:?--os-user needs a value}; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    --) shift; client=("$@"); break ;;
    *) qz_die "unknown argument: $1 (see --help)" ;;
    esac
done
case $action in start | stop | status | run) ;; *) usage >&2; exit 2 ;; esac
[ "$action" != run ] || [ ${#client[@]} -gt 0 ] || qz_die "run needs the client to run after --"
[ "$action" = run ] || [ ${#client[@]} -eq 0 ] || qz_die "only run takes a command after --"

[ -z "$os_user" ] || QZ_PG_OS_USER=$os_user
owner=$(qz_cluster_owner)
if [ -z "$dir" ]; then
    home=$HOME
    [ -z "$owner" ] || home=$(getent passwd "$owner" | cut -d: -f6)
    [ -n "$home" ] || qz_die "no home directory for the demo database; give --dir"
    dir="$home/.local/share/quorel/demo-pg"
fi
case $dir in /*) ;; *) dir="$PWD/$dir" ;; esac
env_file="$dir/demo.env"

# Files of the demo belong to the cluster's owner, who runs the client.
own() {
    [ -z "$owner" ] || chown "$owner:" "$@"
}

write_state() { # write_state PORT: the env file and the configuration file
    local port=$1 tmp
    tmp="$env_file.new"
    (umask 077 && cat >"$tmp" <<EOF
QZ_DEMO_HOST=127.0.0.1
QZ_DEMO_PORT=$port
QZ_DEMO_SOCKET_DIR=$dir/sock
QZ_DEMO_DATABASE=$DB
QZ_DEMO_USER=$DEMO_USER
QZ_DEMO_PASSWORD=$QZ_DEMO_PASSWORD
QZ_DEMO_ASSISTANT_USER=$ASSISTANT_USER
QZ_DEMO_ASSISTANT_PASSWORD=$QZ_DEMO_ASSISTANT_PASSWORD
QZ_DEMO_DBO_USER=qz-dbo
QZ_DEMO_DBO_PASSWORD=$QZ_DEMO_DBO_PASSWORD
QZ_DEMO_SUPERUSER=$SUPERUSER
QZ_DEMO_SUPERUSER_PASSWORD=$QZ_DEMO_SUPERUSER_PASSWORD
QZ_DEMO_OS_USER=$owner
EOF
)
    own "$tmp"
    mv -f "$tmp" "$env_file"
    write_profile "$port"
}

# The client keeps the user's choices (the remembered login and profile,
# ignored questions) in the file it is started with: only the demo's own
# entries (the profile and the lists that offer it) are rewritten,
# everything else in the file stays as it is.
write_profile() { # write_profile PORT
    local port=$1 conf="$dir/quorel.conf" tmp="$dir/quorel.conf.new" lists
    lists=$(printf '%s\n' 'profiles = $profiles$' demo '$profiles$' 'logins = $logins$' "$DEMO_USER" '$logins$')
    if [ -f "$conf" ]; then
        # Read as the client reads it: a list runs to its closing $name$ line,
        # and nothing inside it is a group or an option.
        awk -v lists="$lists" '
            function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t\r]+$/, "", s); return s }
            # Blank lines wait for what follows: those before the old demo
            # profile at the end would pile up run after run.
            function emit(s) {
                if (trim(s) == "") { blanks++; return }
                for (; blanks > 0; blanks--) print ""
                print s
            }
            {
                line = trim($0)
                if (line == "# The Quorel demo database (written by server/demo.sh; rewritten at start).") next
                if (list != "") {
                    if (line == "$" list "$") list = ""
                    if (!drop_list) emit($0)
                    next
                }
                if (line ~ /^\[/) {
                    group = line
                    gsub(/^\[+|\]+$/, "", group)
                    group = trim(group)
                    skip = (group == "profile demo")
                    if (!skip) emit($0)
                    if (group == "backend" && !seen) { emit(lists); seen = 1 }
                    next
                }
                drop = skip
                if (line != "" && line !~ /^[#;]/ && match(line, /[=:]/)) {
                    option = trim(substr(line, 1, RSTART - 1))
                    value = substr(line, RSTART + 1)
                    sub(/#.*/, "", value)
                    value = trim(value)
                    if (group == "backend" && (option == "profiles" || option == "logins")) drop = 1
                    if (value == "$" option "$") { list = option; drop_list = drop }
                }
                if (!drop) emit($0)
            }
            END { if (!seen) printf "\n[backend]\n%s\n", lists }
        ' "$conf" >"$tmp"
        chmod --reference="$conf" "$tmp"
    else
        printf '%s\n' "# The Quorel demo database: server/demo.sh rewrites its profile at start" \
            "# and keeps everything else in this file." "[backend]" "$lists" >"$tmp"
    fi
    printf '\n%s\n' "[profile demo]" >>"$tmp"
    printf '%s\n' "host = 127.0.0.1" "port = $port" "database = $DB" "encoding = UTF8" >>"$tmp"
    own "$tmp"
    mv -f "$tmp" "$conf"
}

report() { # report PORT
    cat <<EOF
demo database: $DB on 127.0.0.1:$1 (socket directory $dir/sock), accounts $DEMO_USER, $ASSISTANT_USER
profile:       $dir/quorel.conf
parameters:    $env_file (passwords included, mode 0600)
EOF
}

load_demo_data() { # load_demo_data PORT: the files of server/demo, as the owner, in one transaction
    local port=$1 script="SET ROLE \"qz-dbo\";"$'\n' f
    for f in "$here"/demo/*.sql; do
        [ -e "$f" ] || continue
        case $f in *\'* | *\\* | *$'\n'*) qz_die "unusable demo file path: $f" ;; esac
        script+="SET search_path = pg_catalog, pg_temp;"$'\n'"\\i '$f'"$'\n'
    done
    printf '%s' "$script" | PGPASSWORD=$QZ_DEMO_SUPERUSER_PASSWORD PGOPTIONS="-c default_transaction_read_only=off" \
        "$QZ_PGBIN/psql" -X -q -v ON_ERROR_STOP=1 --single-transaction -h "$dir/sock" -p "$port" \
        -U "$SUPERUSER" -d "$DB" -f -
}

# The schema and demo files a demo database is made from; a database made
# from other files is made anew (the client refuses a schema it does not know).
source_digest() {
    cat "$here"/sql/*.sql "$here"/sql/l10n/*.sql "$here"/demo/*.sql 2>/dev/null | md5sum | cut -d' ' -f1
}

create() {
    if [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ] && [ ! -f "$dir/$MARKER" ]; then
        qz_die "$dir exists and is not a demo database directory"
    fi
    # An earlier creation that did not finish: start over.
    if [ -f "$dir/$MARKER" ] && [ -e "$dir/data" ]; then
        qz_cluster_stop "$dir" "$owner"
        rm -rf -- "$dir/data"
    fi
    if ! qz_as_owner "$owner" mkdir -p -m 700 "$dir" 2>/dev/null; then
        mkdir -p -m 700 "$dir"
        own "$dir"
    fi
    qz_as_owner "$owner" test -w "$dir" || qz_die "the account ${owner:-$(id -un)} cannot write to $dir"
    : >"$dir/$MARKER"
    # A creation that fails leaves no server running (the next start redoes it).
    trap 'rc=$?; [ $rc -eq 0 ] || qz_cluster_stop "$dir" "$owner"; exit $rc' EXIT

    QZ_DEMO_PASSWORD=${QZ_DEMO_PASSWORD:-$(qz_gen_password)}
    QZ_DEMO_ASSISTANT_PASSWORD=${QZ_DEMO_ASSISTANT_PASSWORD:-$(qz_gen_password)}
    QZ_DEMO_DBO_PASSWORD=${QZ_DBO_PASSWORD:-$(qz_gen_password)}
    QZ_DEMO_SUPERUSER_PASSWORD=$(qz_gen_password)
    write_state 0

    qz_cluster_init "$dir" "$owner" "$SUPERUSER" "$QZ_DEMO_SUPERUSER_PASSWORD"
    local port
    port=$(qz_cluster_start "$dir" "$owner")
    PGPASSWORD=$QZ_DEMO_SUPERUSER_PASSWORD QZ_DBO_PASSWORD=$QZ_DEMO_DBO_PASSWORD QZ_DEMO_USER_PW=$QZ_DEMO_PASSWORD \
        QZ_DEMO_ASSISTANT_PW=$QZ_DEMO_ASSISTANT_PASSWORD \
        bash "$here/bootstrap.sh" --host "$dir/sock" --port "$port" --superuser "$SUPERUSER" --no-prompt \
        --user "$DEMO_USER:QZ_DEMO_USER_PW" --user "$ASSISTANT_USER:QZ_DEMO_ASSISTANT_PW" </dev/null >"$dir/bootstrap.log" 2>&1 ||
        { cat "$dir/bootstrap.log" >&2; qz_die "bootstrap of the demo database failed"; }
    load_demo_data "$port" || qz_die "loading the demo data failed"
    write_state "$port"
    source_digest >"$dir/$DIGEST"
    : >"$dir/$READY"
    own "$dir/$MARKER" "$dir/$READY" "$dir/$DIGEST" "$dir/bootstrap.log" "$dir/initdb.log"
    report "$port"
}

load_state() {
    [ -f "$dir/$READY" ] && [ -f "$env_file" ] || return 1
    local QZ_DEMO_OS_USER=""
    qz_read_env_file "$env_file" QZ_DEMO_
    # Under root the demo's own record says whose it is.
    [ -n "$os_user" ] || [ "$(id -u)" -ne 0 ] || [ -z "$QZ_DEMO_OS_USER" ] || owner=$QZ_DEMO_OS_USER
    [ "$QZ_DEMO_OS_USER" = "$owner" ] ||
        qz_die "the demo database in $dir belongs to '${QZ_DEMO_OS_USER:-the calling account}'; give --os-user accordingly"
}

# XSane keeps its settings in the account's home and writes them only when
# it is first run by hand; the client's scanning needs them. The account
# that runs the demo's clients (never root: the client refuses it) gets a
# minimal file when it has none; one it has stays as it is.
give_xsane_settings() {
    [ "$(id -u)" -ne 0 ] || return 0
    command -v xsane >/dev/null 2>&1 || return 0
    [ -n "${HOME:-}" ] && [ -d "$HOME" ] || return 0
    local rc="$HOME/.sane/xsane/xsane.rc"
    [ -e "$rc" ] && return 0
    mkdir -p -m 700 -- "$HOME/.sane/xsane"
    # Begun as XSane begins its own: with the version it was written for.
    (umask 077 && printf '"xsane-version-string"\n"0.999"\n' >"$rc")
    echo "XSane settings for the demo's account: $rc"
}

# The server started under the lock must not inherit its descriptor (9):
# it would hold the lock for as long as it runs. Creation runs in a
# subshell of its own, also so that its clean-up trap stays its own.
start_database() {
    qz_check_pgbin
    if ! load_state; then
        (create) 9>&-
    elif [ "$(cat "$dir/$DIGEST" 2>/dev/null)" != "$(source_digest)" ]; then
        # Clients running on it would lose their database: made anew only
        # when none is.
        [ -z "$(live_clients)" ] ||
            qz_die "the demo database in $dir was made from other schema or demo files; end its clients first"
        echo "the demo database in $dir was made from other schema or demo files: making it anew (its changes are lost)"
        qz_cluster_stop "$dir" "$owner"
        rm -f -- "$dir/$READY"
        (create) 9>&-
    elif qz_cluster_running "$dir" "$owner"; then
        report "$QZ_DEMO_PORT"
    else
        port=$(exec 9>&- && qz_cluster_start "$dir" "$owner" "$QZ_DEMO_PORT")
        write_state "$port"
        report "$port"
    fi
    give_xsane_settings
}

# Clients started by run: one file per running wrapper, named by its
# process id and holding the process's start time, so that a reused id is
# not taken for a client that still runs. One lock beside the directory
# (inside it, it would be there before the directory is known to be a demo's)
# orders starts, registrations and the last client's stop.
clients_dir="$dir/clients"
lock_file="$dir.lock"

start_time_of() { # start_time_of PID: the kernel's start time of the process, empty when it is gone
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    # The fields after the command name, which may itself hold blanks.
    stat=${stat##*) }
    set -- $stat
    echo "${20}"
}

# The registered clients that still run; the others' files are removed.
live_clients() {
    local f pid
    [ -d "$clients_dir" ] || return 0
    for f in "$clients_dir"/*; do
        [ -e "$f" ] || continue
        pid=${f##*/}
        if [ -n "$(start_time_of "$pid")" ] && [ "$(start_time_of "$pid")" = "$(cat "$f")" ]; then
            echo "$pid"
        else
            rm -f -- "$f"
        fi
    done
}

with_lock() {
    mkdir -p -- "$(dirname "$dir")"
    (
        flock 9
        "$@"
    ) 9>>"$lock_file"
}

register_client() { # register_client PID
    start_database
    mkdir -p -m 700 -- "$clients_dir"
    start_time_of "$1" >"$clients_dir/$1"
    echo "The demo login is in $env_file."
}

release_client() { # release_client PID: the database stops with its last client
    rm -f -- "$clients_dir/$1"
    local others
    others=$(live_clients | wc -l)
    if [ "$others" -eq 0 ]; then
        qz_cluster_stop "$dir" "$owner"
        echo "demo database in $dir stopped: its last client ended"
    else
        echo "demo database in $dir keeps running for $others other client(s)"
    fi
}

case $action in
start)
    with_lock start_database
    ;;
run)
    with_lock register_client $$
    # Whatever ends the client or this script, the registration goes.
    trap 'with_lock release_client $$' EXIT
    # In the background with its own input, so that a signal to this script
    # reaches the client at once (a foreground child would delay the trap)
    # and the release follows the client's end.
    if [ -n "$caller_lc_all_set" ]; then
        LC_ALL=$caller_lc_all "${client[@]}" 0<&0 &
    else
        env -u LC_ALL "${client[@]}" 0<&0 &
    fi
    child=$!
    trap 'kill -TERM "$child" 2>/dev/null || true' INT TERM HUP
    set +e
    while :; do
        wait "$child"
        rc=$?
        kill -0 "$child" 2>/dev/null || break
    done
    set -e
    exit "$rc"
    ;;
stop)
    if load_state; then
        qz_cluster_stop "$dir" "$owner"
        echo "demo database in $dir stopped"
    else
        echo "no demo database in $dir"
    fi
    ;;
status)
    if ! load_state; then
        echo "no demo database in $dir"
        exit 3
    elif qz_cluster_running "$dir" "$owner"; then
        report "$QZ_DEMO_PORT"
    else
        echo "demo database in $dir is stopped"
        exit 3
    fi
    ;;
esac
