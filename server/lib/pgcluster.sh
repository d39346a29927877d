# Private PostgreSQL 15 clusters for the tests, the demo and the schema hash
# refresh. Sourced, not run. A cluster lives in one directory:
#   <dir>/data      the data directory
#   <dir>/sock      its socket directory (the server listens nowhere else
#                   but on one loopback TCP port)
#   <dir>/server.log
# The server may not run as root, so under root the cluster belongs to an
# unprivileged account (QZ_PG_OS_USER, default postgres) and every server
# command runs as that account.

QZ_PGBIN=${QZ_PGBIN:-/usr/lib/postgresql/15/bin}

qz_die() {
    echo "$(basename "$0"): $*" >&2
    exit 1
}

qz_check_pgbin() {
    local b
    for b in initdb pg_ctl postgres psql; do
        [ -x "$QZ_PGBIN/$b" ] || qz_die "PostgreSQL 15 program $QZ_PGBIN/$b not found (Debian package postgresql-15)"
    done
}

# The account that owns and runs a cluster: empty means the caller itself.
qz_cluster_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        local u=${QZ_PG_OS_USER:-postgres}
        [ "$u" != root ] || qz_die "the PostgreSQL server cannot run as root; set QZ_PG_OS_USER to an unprivileged account"
        id -u "$u" >/dev/null 2>&1 || qz_die "account '$u' for the PostgreSQL server does not exist"
        echo "$u"
    elif [ -n "${QZ_PG_OS_USER:-}" ] && [ "$QZ_PG_OS_USER" != "$(id -un)" ]; then
        qz_die "only root can run the server as another account ($QZ_PG_OS_USER)"
    fi
}

# Runs a command as the cluster's owner. From "/", since the owner may not
# be allowed into the caller's working directory.
qz_as_owner() {
    local owner=$1
    shift
    if [ -n "$owner" ]; then
        (cd / && runuser -u "$owner" -- "$@")
    else
        "$@"
    fi
}

qz_gen_password() {
    od -An -tx1 -N18 /dev/urandom | tr -d ' \n'
}

# True when something accepts connections on the loopback port.
qz_port_in_use() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

qz_random_port() {
    echo $((20000 + (RANDOM * 32768 + RANDOM) % 40000))
}

# qz_cluster_init DIR OWNER SUPERUSER SUPERUSER_PASSWORD [--no-sync]
# Creates the data directory; the server is configured the way the client's
# settings check expects a practice server to be. --no-sync (for throwaway
# clusters) skips flushing the new files to disk.
qz_cluster_init() {
    local dir=$1 owner=$2 superuser=$3 superpw=$4 sync=${5:-}
    [ -z "$sync" ] || [ "$sync" = --no-sync ] || qz_die "qz_cluster_init: unknown option $sync"
    local pwfile="$dir/.initdb-pw"
    # The path goes into the server's configuration as a quoted text, and
    # a socket path may not exceed 107 bytes.
    case $dir in
    *\'* | *\\* | *$'\n'*) qz_die "unusable cluster directory (quote, backslash or line break): $dir" ;;
    esac
    [ ${#dir} -le 80 ] || qz_die "cluster directory path too long for a socket (max. 80 characters): $dir"
    install -d -m 700 "$dir/sock"
    [ -z "$owner" ] || chown "$owner:" "$dir" "$dir/sock"
    (umask 077 && printf '%s\n' "$superpw" >"$pwfile")
    [ -z "$owner" ] || chown "$owner:" "$pwfile"
    if ! qz_as_owner "$owner" "$QZ_PGBIN/initdb" -D "$dir/data" -U "$superuser" --pwfile="$pwfile" \
        --auth=scram-sha-256 --encoding=UTF8 --locale=C.UTF-8 --lc-messages=C \
        --no-instructions $sync >"$dir/initdb.log" 2>&1; then
        rm -f "$pwfile"
        cat "$dir/initdb.log" >&2
        qz_die "initdb failed in $dir/data"
    fi
    rm -f "$pwfile"
    qz_as_owner "$owner" sh -c 'cat >>"$1"' sh "$dir/data/postgresql.conf" <<EOF

# Quorel: a private server, reachable on its own socket directory and one
# loopback port (written to qz_port.conf before each start).
listen_addresses = '127.0.0.1'
unix_socket_directories = '$dir/sock'
include_if_exists = 'qz_port.conf'
max_connections = 100
shared_buffers = 64MB
password_encryption = 'scram-sha-256'
log_connections = on
log_disconnections = on
default_transaction_read_only = on
lc_messages = 'C'
timezone = 'UTC'
log_timezone = 'UTC'
fsync = on
full_page_writes = on
synchronous_commit = on
logging_collector = off
log_line_prefix = '%m [%p] %q%u@%d '
EOF
    qz_as_owner "$owner" sh -c 'cat >"$1"' sh "$dir/data/pg_hba.conf" <<'EOF'
# Quorel: passwords (SCRAM) for everybody, on the socket and on loopback.
local all all              scram-sha-256
host  all all 127.0.0.1/32 scram-sha-256
EOF
}

# qz_cluster_start DIR OWNER [PORT]: starts the server on PORT, or on a free
# loopback port; prints the port. Another program may take a port between
# our look and the server's bind, so a failed bind tries the next one.
qz_cluster_start() {
    local dir=$1 owner=$2 want=${3:-} port attempt
    for attempt in $(seq 1 25); do
        if [ -n "$want" ] && [ "$attempt" -eq 1 ]; then
            port=$want
        else
            port=$(qz_random_port)
        fi
        qz_port_in_use "$port" && continue
        qz_as_owner "$owner" sh -c 'printf "port = %s\n" "$2" >"$1"' sh "$dir/data/qz_port.conf" "$port"
        qz_as_owner "$owner" touch "$dir/server.log"
        local before
        before=$(wc -l <"$dir/server.log")
        if qz_as_owner "$owner" "$QZ_PGBIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null 2>&1; then
            echo "$port"
            return 0
        fi
        if tail -n +"$((before + 1))" "$dir/server.log" | grep -q 'could not bind\|Address already in use'; then
            continue
        fi
        tail -n 30 "$dir/server.log" >&2
        qz_die "the PostgreSQL server in $dir/data did not start"
    done
    qz_die "no free loopback port found for the PostgreSQL server"
}

# qz_cluster_stop DIR OWNER: stops the server when it runs; quietly does
# nothing when it does not.
qz_cluster_stop() {
    local dir=$1 owner=$2
    [ -f "$dir/data/postmaster.pid" ] || return 0
    qz_as_owner "$owner" "$QZ_PGBIN/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null 2>&1 ||
        qz_as_owner "$owner" "$QZ_PGBIN/pg_ctl" -D "$dir/data" -m immediate -w -t 30 stop >/dev/null 2>&1 ||
        true
}

# True when the server of the cluster runs.
qz_cluster_running() {
    local dir=$1 owner=$2
    [ -f "$dir/data/postmaster.pid" ] &&
        qz_as_owner "$owner" "$QZ_PGBIN/pg_ctl" -D "$dir/data" status >/dev/null 2>&1
}

# Reads KEY=VALUE lines of an env file into the variables of the same name
# (only keys that start with the given prefix); the file is parsed, never run.
qz_read_env_file() {
    local file=$1 prefix=$2 key value
    while IFS='=' read -r key value; do
        case $key in
        "$prefix"*) [[ $key =~ ^[A-Z0-9_]+$ ]] && printf -v "$key" '%s' "$value" ;;
        esac
    done <"$file"
}
