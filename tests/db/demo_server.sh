#!/usr/bin/env bash
# The demo server as the run command uses it: created and started in a
# directory of its own, reachable with the profile and parameters it
# writes, stopped, started again without being rebuilt, stopped.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
demo="$root/server/demo.sh"
psql=${QZ_PGBIN:-/usr/lib/postgresql/15/bin}/psql

fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }
base=$(mktemp -d)
chmod 755 "$base"  # the server's account (under root: postgres) must reach the directory
dir="$base/demo-pg"
trap 'bash "$demo" stop --dir "$dir" >/dev/null 2>&1 || true; rm -rf -- "$base"' EXIT

read_env() {
    while IFS='=' read -r key value; do
        [[ $key =~ ^QZ_DEMO_[A-Z_]+$ ]] && printf -v "$key" '%s' "$value"
    done <"$dir/demo.env"
}
as() { # as USER PASSWORD SQL
    PGPASSWORD=$2 "$psql" -X -At -h 127.0.0.1 -p "$QZ_DEMO_PORT" -U "$1" -d "$QZ_DEMO_DATABASE" -c "$3"
}

out=$(QZ_DEMO_PASSWORD=demo-pw-1 bash "$demo" start --dir "$dir" 2>&1) || { echo "$out" >&2; exit 1; }
grep -q "$dir/quorel.conf" <<<"$out" || fail "start did not name the profile: $out"
grep -q "demo-pw-1" <<<"$out" && fail "start printed the password"
[ "$(stat -c %a "$dir/demo.env")" = 600 ] || fail "demo.env is readable by others"
read_env
[ "$QZ_DEMO_PASSWORD" = demo-pw-1 ] || fail "the given demo password was not used"
grep -q "^port = $QZ_DEMO_PORT\$" "$dir/quorel.conf" || fail "profile lacks the port"
grep -q '^\[profile demo\]$' "$dir/quorel.conf" || fail "profile lacks its group"
grep -q 'password' "$dir/quorel.conf" && fail "the profile holds a password"
[ "$(as "$QZ_DEMO_USER" "$QZ_DEMO_PASSWORD" 'SELECT current_user')" = "$QZ_DEMO_USER" ] ||
    fail "the demo account cannot log in"
[ "$(as "$QZ_DEMO_ASSISTANT_USER" "$QZ_DEMO_ASSISTANT_PASSWORD" 'SELECT short_alias FROM dem.staff WHERE db_user = current_user')" = LeBr ] ||
    fail "the assistant's account cannot log in as her staff member"
[ "$(as "$QZ_DEMO_DBO_USER" "$QZ_DEMO_DBO_PASSWORD" "SELECT count(*) FROM qz.access_log WHERE user_action = 'Demo-Praxis angelegt'")" = 1 ] ||
    fail "the demo data was not loaded"
bash "$demo" status --dir "$dir" >/dev/null || fail "status of a running demo server is not 0"

first_port=$QZ_DEMO_PORT
bash "$demo" stop --dir "$dir" >/dev/null
rc=0; bash "$demo" status --dir "$dir" >/dev/null || rc=$?
[ $rc -eq 3 ] || fail "status of a stopped demo server is $rc, not 3"

# What the client remembered in the file it was started with survives a restart.
printf '%s\n' '' '[preferences]' 'login = qz-demo-assistant' 'profile = demo (quorel_v15@127.0.0.1)' >>"$dir/quorel.conf"
sed -i 's/^\[backend\]$/&\nignored mismatching system locale = de_DE/' "$dir/quorel.conf"
QZ_DEMO_PASSWORD=other bash "$demo" start --dir "$dir" >/dev/null
read_env
[ "$QZ_DEMO_PASSWORD" = demo-pw-1 ] || fail "a restart changed the stored password"
[ "$QZ_DEMO_PORT" = "$first_port" ] || echo "note: port $first_port was taken, now $QZ_DEMO_PORT"
grep -q "^port = $QZ_DEMO_PORT\$" "$dir/quorel.conf" || fail "profile not updated after restart"
for kept in 'login = qz-demo-assistant' 'profile = demo (quorel_v15@127.0.0.1)' 'ignored mismatching system locale = de_DE'; do
    grep -qxF "$kept" "$dir/quorel.conf" || fail "the restart lost [$kept] from quorel.conf"
done
[ "$(grep -c '^\[profile demo\]$' "$dir/quorel.conf")" = 1 ] || fail "the demo profile is in quorel.conf more than once"
[ "$(grep -c '^profiles = \$profiles\$$' "$dir/quorel.conf")" = 1 ] || fail "the profile list is in quorel.conf more than once"
[ "$(as "$QZ_DEMO_DBO_USER" "$QZ_DEMO_DBO_PASSWORD" "SELECT count(*) FROM qz.access_log WHERE user_action = 'Demo-Praxis angelegt'")" = 1 ] ||
    fail "the restart rebuilt or reloaded the demo database"
PGOPTIONS="-c default_transaction_read_only=off" as "$QZ_DEMO_DBO_USER" "$QZ_DEMO_DBO_PASSWORD" "INSERT INTO qz.access_log (user_action) VALUES ('made by the old schema')" >/dev/null
bash "$demo" stop --dir "$dir" >/dev/null

# Made from other schema files: made anew, same password.
echo "an older schema" >"$dir/.qz-demo-digest"
out=$(bash "$demo" start --dir "$dir" 2>&1) || { echo "$out" >&2; fail "start after a schema change failed"; }
grep -q "making it anew" <<<"$out" || fail "a database of another schema was not made anew: $out"
read_env
[ "$QZ_DEMO_PASSWORD" = demo-pw-1 ] || fail "making it anew changed the demo password"
[ "$(as "$QZ_DEMO_DBO_USER" "$QZ_DEMO_DBO_PASSWORD" "SELECT count(*) FROM qz.access_log WHERE user_action = 'made by the old schema'")" = 0 ] ||
    fail "the old demo database is still there"
[ "$(as "$QZ_DEMO_USER" "$QZ_DEMO_PASSWORD" 'SELECT current_user')" = "$QZ_DEMO_USER" ] ||
    fail "the demo account cannot log in to the new database"
bash "$demo" stop --dir "$dir" >/dev/null

# Clients run through the demo (as the run command starts them): each gets
# its arguments as given, and the database stops when the last one ends,
# not when the first does; a client whose wrapper was killed does not keep
# it running.
stub="$base/client.sh"
cat >"$stub" <<'EOF'
# A stand-in client: notes its arguments and its process, ends when told.
name=$1
shift
printf '%s\n' "$@" >"$STUB_DIR/$name.args.new"
echo $$ >"$STUB_DIR/$name.pid"
mv "$STUB_DIR/$name.args.new" "$STUB_DIR/$name.args"
while [ ! -e "$STUB_DIR/$name.end" ]; do sleep 0.1; done
EOF
declare -A wrapper
client() { # client NAME ARG...: the stand-in run through the demo in the background, once it runs
    local name=$1 i
    STUB_DIR=$base bash "$demo" run --dir "$dir" -- bash "$stub" "$@" >"$base/$name.log" 2>&1 &
    wrapper[$name]=$!
    for i in $(seq 1 600); do
        [ -e "$base/$name.args" ] && return 0
        sleep 0.1
    done
    cat "$base/$name.log" >&2
    fail "client $name did not start"
}
running() { bash "$demo" status --dir "$dir" >/dev/null 2>&1; }
end_client() { # end_client NAME: tells it to end and waits for its wrapper
    touch "$base/$1.end"
    wait "${wrapper[$1]}" || fail "the run of client $1 failed: $(cat "$base/$1.log")"
}
client one --slave "two  words" '$HOME; *'
client two
printf '%s\n' --slave "two  words" '$HOME; *' | cmp -s - "$base/one.args" ||
    fail "the client's arguments did not arrive as given: $(cat "$base/one.args")"
end_client one
running || fail "the first client's end stopped the database under the second"
end_client two
running && fail "the database still runs after its last client ended"
grep -q "its last client ended" "$base/two.log" || fail "the last client's end said nothing: $(cat "$base/two.log")"
client three
kill -9 "${wrapper[three]}"
wait "${wrapper[three]}" 2>/dev/null || true
kill "$(cat "$base/three.pid")" 2>/dev/null || true
client four
end_client four
running && fail "a client whose wrapper was killed keeps the database running"

# The account that runs the clients (never root) gets XSane's settings, so
# that scanning from the client works; a file of its own stays as it is.
if [ "$(id -u)" -ne 0 ] && command -v xsane >/dev/null 2>&1; then
    for kind in new own; do
        xhome="$base/home-$kind"
        mkdir -p "$xhome/.sane/xsane"
        [ $kind = new ] || echo '"resolution"' >"$xhome/.sane/xsane/xsane.rc"
        HOME=$xhome bash "$demo" start --dir "$dir" >/dev/null || fail "start with the home $xhome failed"
        bash "$demo" stop --dir "$dir" >/dev/null
        rc="$xhome/.sane/xsane/xsane.rc"
        case $kind in
        new) [ "$(head -n 2 "$rc" 2>/dev/null)" = '"xsane-version-string"'$'\n''"0.999"' ] ||
            fail "the demo's account got no XSane settings: $(cat "$rc" 2>&1)" ;;
        own) [ "$(cat "$rc")" = '"resolution"' ] || fail "the account's own XSane settings were changed" ;;
        esac
    done
fi

# A directory that is not a demo's is left alone.
mkdir -p "$base/other" && echo keep >"$base/other/file"
bash "$demo" start --dir "$base/other" >/dev/null 2>&1 && fail "start took over a foreign directory"
[ "$(cat "$base/other/file")" = keep ] || fail "a foreign directory was changed"

[ $fails -eq 0 ] || exit 1
echo "demo server: all checks passed"
