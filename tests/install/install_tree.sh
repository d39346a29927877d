#!/usr/bin/env bash
# The client installed as a practice installs it: `cmake --install` of this
# build into a temporary prefix (not the configured one), then the installed
# program started as a user would: --version, with the installed catalogs
# and pictures found, and, on a display, from its desktop entry's command
# against a demo database made by the installed server scripts, logged in
# and ended from its menu.
#   install_tree.sh CMAKE BUILD_DIR
# Without a display the GUI part is skipped (exit 77) after the rest passed.
set -euo pipefail
export LC_ALL=C
cmake=${1:?usage: install_tree.sh CMAKE BUILD_DIR}
build=${2:?usage: install_tree.sh CMAKE BUILD_DIR}

fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }
work=$(mktemp -d)
chmod 755 "$work"  # the unprivileged accounts below reach into it
prefix=$work/prefix
home=$work/home
demo_dir=$work/demo-pg
client_pid=""
cleanup() {
    [ -z "$client_pid" ] || kill -KILL "$client_pid" 2>/dev/null || true
    [ ! -d "$demo_dir" ] || bash "$prefix/share/quorel/server/demo.sh" stop --dir "$demo_dir" >/dev/null 2>&1 || true
    rm -rf -- "$work"
}
trap cleanup EXIT

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; echo "FAIL: cmake --install failed" >&2; exit 1; }

# --- what is where ----------------------------------------------------------
for f in bin/quorel \
    share/locale/de/LC_MESSAGES/quorel.mo \
    share/quorel/bitmaps/quorel.png share/quorel/bitmaps/quorellogo.png \
    share/quorel/server/bootstrap.sh share/quorel/server/demo.sh share/quorel/server/lib/pgcluster.sh \
    share/quorel/server/sql/10_qz.sql share/quorel/server/sql/superuser/accounts.sql share/quorel/server/demo/10_practice.sql \
    share/applications/quorel.desktop \
    share/icons/hicolor/48x48/apps/quorel.png share/icons/hicolor/scalable/apps/quorel.svg \
    share/man/man1/quorel.1; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
done
[ -x "$prefix/bin/quorel" ] || fail "bin/quorel is not executable"
[ -x "$prefix/share/quorel/server/bootstrap.sh" ] || fail "the bootstrap lost its execute bit"
for f in testdb.sh refresh-schema-hash.sh; do
    [ ! -e "$prefix/share/quorel/server/$f" ] || fail "a script of the source tree was installed: $f"
done
if [ -f "$build/business/ooo/libqz_ooo_bridge.so" ]; then
    ls "$prefix"/lib*/quorel/libqz_ooo_bridge.so >/dev/null 2>&1 ||
        ls "$prefix"/lib/*/quorel/libqz_ooo_bridge.so >/dev/null 2>&1 || fail "the office bridge is not in lib/quorel"
fi
# A PNG's width and height are the big-endian words at bytes 16 and 20.
size=$(od -An -tu1 -j16 -N8 "$prefix/share/icons/hicolor/48x48/apps/quorel.png" | tr -s ' ' | sed 's/^ //')
[ "$size" = "0 0 0 48 0 0 0 48" ] || fail "the 48x48 icon is not 48x48: $size"
grep -q '<svg' "$prefix/share/icons/hicolor/scalable/apps/quorel.svg" || fail "the scalable icon is no SVG"
desktop=$prefix/share/applications/quorel.desktop
[ "$(sed -n 's/^Icon=//p' "$desktop")" = quorel ] || fail "the desktop entry does not name the icon quorel"
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
[ -n "$exec_line" ] || fail "the desktop entry has no Exec line"

# --- the installed program, as an unprivileged user ---------------------------
mkdir -p "$home"
run_as=()
if [ "$(id -u)" -eq 0 ]; then
    chown nobody: "$home"
    run_as=(runuser -u nobody --)
fi
# A sanitizer build's program keeps the suite's leak suppressions (a copy the
# unprivileged user can read) and, as the GUI tests do, no accessibility bridge:
# it reaches for a session bus whose library's caches are reported as leaks.
sanitizer_env=()
if [ -n "${LSAN_OPTIONS:-}" ]; then
    supp=$(sed -n 's/.*suppressions=\([^:]*\).*/\1/p' <<<"$LSAN_OPTIONS")
    lsan=$LSAN_OPTIONS
    if [ -n "$supp" ] && [ -r "$supp" ]; then
        cp "$supp" "$work/lsan.supp"
        chmod 644 "$work/lsan.supp"
        lsan=${LSAN_OPTIONS/$supp/$work/lsan.supp}
    fi
    sanitizer_env+=("LSAN_OPTIONS=$lsan" NO_AT_BRIDGE=1 GTK_A11Y=none)
fi
[ -z "${UBSAN_OPTIONS:-}" ] || sanitizer_env+=("UBSAN_OPTIONS=$UBSAN_OPTIONS")
as_user() { # as_user ENV... -- COMMAND...: in the home, with the installed program first in PATH
    local env_vars=("${sanitizer_env[@]}")
    while [ "$1" != -- ]; do env_vars+=("$1"); shift; done
    shift
    (cd "$home" && "${run_as[@]}" env -i HOME="$home" PATH="$prefix/bin:/usr/bin:/bin" LANG=C.UTF-8 \
        "${env_vars[@]}" "$@")
}
newest_log() { ls -t "$home"/.quorel/quorel-*.log 2>/dev/null | head -n 1; }

out=$(as_user -- quorel --version 2>&1) || fail "the installed quorel --version failed: $out"
grep -q '^client     : 0.9.11 on branch \[0.9\]' <<<"$out" || fail "unexpected --version output: $out"
# The installed German catalog: the refusal of a missing --conf-file in
# German (the build tree's catalogs are not beside the installed program).
rc=0
out=$(as_user LANGUAGE=de -- quorel --conf-file="$work/none.conf" 2>&1) || rc=$?
[ $rc -eq 1 ] || fail "a missing --conf-file did not end the start with status 1 ($rc): $out"
grep -qF "Quorel-Start: Die Konfigurationsdatei fehlt." <<<"$out" || fail "the installed catalog was not used: $out"

if [ -z "${DISPLAY:-}" ]; then
    [ $fails -eq 0 ] || exit 1
    echo "installed tree checked; no display for the client's start (skipped)"
    exit 77
fi

# --- the demo database, made by the installed server scripts -----------------
bash "$prefix/share/quorel/server/demo.sh" start --dir "$demo_dir" >"$work/demo.log" 2>&1 ||
    { cat "$work/demo.log" >&2; echo "FAIL: the installed demo.sh did not make the demo database" >&2; exit 1; }
password=$(sed -n 's/^QZ_DEMO_PASSWORD=//p' "$demo_dir/demo.env")
# The workstation's profile where a user's goes.
install -d -m 700 "$home/.quorel"
cp "$demo_dir/quorel.conf" "$home/.quorel/quorel.conf"
[ ${#run_as[@]} -eq 0 ] || chown -R nobody: "$home/.quorel"

# --- started as its desktop entry says, logged in, ended from the menu --------
# The entry's command, split into words as a desktop does (no field codes
# in ours).
read -r -a command <<<"$exec_line"
xauth_env=()
[ -z "${XAUTHORITY:-}" ] || { cp "$XAUTHORITY" "$work/Xauthority"; chmod 644 "$work/Xauthority"; xauth_env=(XAUTHORITY="$work/Xauthority"); }
as_user DISPLAY="$DISPLAY" "${xauth_env[@]}" -- "${command[@]}" >"$work/client.out" 2>&1 &
client_pid=$!

window() { # window PATTERN: the id of the first visible window whose name matches, waiting up to 90 s
    local id="" i
    for i in $(seq 180); do
        id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1) || true
        [ -n "$id" ] && { echo "$id"; return 0; }
        kill -0 "$client_pid" 2>/dev/null || return 1
        sleep 0.5
    done
    return 1
}
if login=$(window '^Welcome to the'); then
    xdotool windowfocus --sync "$login"
    xdotool type --delay 15 "$password"
    xdotool key Return
    if main=$(window '^QZd: '); then
        # The window manager's icon of the main window: the installed 48x48 one.
        icon=$(xprop -id "$main" _NET_WM_ICON 2>&1 | head -c 200)
        grep -qF 'Icon (48 x 48)' <<<"$icon" || fail "the main window has not the 48x48 icon: $icon"
        xdotool windowfocus --sync "$main"
        xdotool key alt+x
    else
        fail "no main window after the login: $(cat "$work/client.out")"
    fi
else
    fail "no login dialog: $(cat "$work/client.out")"
fi
rc=0
for _ in $(seq 120); do kill -0 "$client_pid" 2>/dev/null || break; sleep 0.5; done
if kill -0 "$client_pid" 2>/dev/null; then
    fail "the client did not end from its menu"
else
    wait "$client_pid" || rc=$?
    client_pid=""
    [ $rc -eq 0 ] || fail "the client ended with status $rc: $(cat "$work/client.out")"
fi
log=$(newest_log)
[ -n "$log" ] || fail "the installed program wrote no log"
# The launcher's record of the paths, before the GUI toolkit adds its own.
[ "$(grep -m1 -o 'system_app_data_dir: .*' "$log")" = "system_app_data_dir: $prefix/share/quorel" ] ||
    fail "the launcher did not take its data from $prefix/share/quorel: $(grep -m1 -o 'system_app_data_dir: .*' "$log")"
grep -qF "icon file: [$prefix/share/quorel/bitmaps/quorel.png]" "$log" || fail "the window icon was not the installed one"
grep -q "no icon file found" "$log" && fail "an icon was missing"

[ $fails -eq 0 ] || exit 1
echo "installed tree: all checks passed"
