#!/usr/bin/env bash
# Builds Quorel and starts the client against a private local PostgreSQL
# with a demo practice (server/demo.sh). Needs a graphical display.
# Arguments go to the client:  bash scripts/run-demo.sh --slave
# Run it again for a second client on the same demo database; the database
# stops when the last of them ends.
#
# Quorel refuses to run as the superuser: started as root, this script runs
# the database and the client under the unprivileged account "quorel-demo",
# handing it access to the display.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${QZ_BUILD_DIR:-build-demo}  # apart from the tests' build: no options flip-flop

if [ -z "${DISPLAY:-}" ]; then
  echo "run-demo.sh: no graphical display (DISPLAY is not set)." >&2
  echo "  On a machine without one: xvfb-run -a -s '-screen 0 1280x1024x24' bash scripts/run-demo.sh" >&2
  exit 1
fi

# The office that shows its windows, so that a letter opens for the user to
# write (the tests make do with the window-less one).
bash scripts/install-deps.sh --office-windows

# The client speaks the language of the locale it runs in (German with
# LANG=de_DE.UTF-8); a UTF-8 locale the system lacks is generated first.
want=${LC_ALL:-${LC_MESSAGES:-${LANG:-}}}
case $want in
  "" | C | C.* | POSIX) ;;
  *.UTF-8 | *.utf8 | *.UTF8 | *.utf-8)
    name=${want%%.*}
    if ! locale -a 2>/dev/null | grep -qxiE "${name}\.utf-?8"; then
      echo "run-demo.sh: generating the locale $name.UTF-8"
      if [ "$(id -u)" -eq 0 ]; then localedef -i "$name" -f UTF-8 "$name.UTF-8"
      else sudo localedef -i "$name" -f UTF-8 "$name.UTF-8"; fi
    fi ;;
  *) echo "run-demo.sh: the locale $want is not a UTF-8 one; the client needs UTF-8 (as de_DE.UTF-8)" >&2; exit 1 ;;
esac
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake -S . -B "$build" -G Ninja -DQZ_BUILD_TESTS=OFF -DQZ_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target quorel qz_catalogs -j "$(nproc)"

# Each run gets a copy of the client of its own: a later run rebuilds and
# copies anew while this one still runs from its copy. The database runs
# while any client of it does (server/demo.sh run); arguments of this
# script go to the client (--slave, --debug, ...).
if [ "$(id -u)" -ne 0 ]; then
  mkdir -p "$build"
  stage=$(mktemp -d "$repo/$build/demo-client.XXXXXX")
  trap 'rm -rf -- "$stage"' EXIT
  cp "$build/quorel" "$stage/" && cp -r "$build/po" "$build/bitmaps" server "$stage/"
  # The print script the client finds beside its own directory.
  install -D -m 0755 scripts/demo/qz-print_doc "$build/external-tools/qz-print_doc"
  demo_dir=${XDG_DATA_HOME:-$HOME/.local/share}/quorel/demo-pg
  bash "$stage/server/demo.sh" run --dir "$demo_dir" -- "$stage/quorel" --conf-file="$demo_dir/quorel.conf" "$@"
  exit
fi

account=quorel-demo
id "$account" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$account"
home=$(getent passwd "$account" | cut -d: -f6)
stage=$(mktemp -d "$home/client.XXXXXX")
trap 'rm -rf -- "$stage"' EXIT
cp "$build/quorel" "$stage/" && cp -r "$build/po" "$build/bitmaps" server "$stage/"
chown -R "$account": "$stage"
install -D -m 0755 -o "$account" scripts/demo/qz-print_doc "$home/external-tools/qz-print_doc"

# Access to the display: the root session's X cookie, else a local grant.
if [ -n "${XAUTHORITY:-}" ] && [ -r "$XAUTHORITY" ] && xauth -f "$XAUTHORITY" list "$DISPLAY" | grep -q .; then
  xauth -f "$XAUTHORITY" extract - "$DISPLAY" | runuser -u "$account" -- xauth -f "$home/.Xauthority" merge -
else
  xhost "+SI:localuser:$account" >/dev/null
fi

demo_dir=$home/.local/share/quorel/demo-pg
runuser -u "$account" -- env -i HOME="$home" USER="$account" PATH=/usr/bin:/bin \
  DISPLAY="$DISPLAY" XAUTHORITY="$home/.Xauthority" LANG="${LANG:-C.UTF-8}" \
  bash "$stage/server/demo.sh" run --dir "$demo_dir" -- "$stage/quorel" --conf-file="$demo_dir/quorel.conf" "$@"
