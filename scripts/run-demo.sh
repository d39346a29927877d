#!/usr/bin/env bash
# Builds Quorel and starts the client against a private local PostgreSQL
# with a demo practice (server/demo.sh). Needs a graphical display.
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

bash scripts/install-deps.sh
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake -S . -B "$build" -G Ninja -DQZ_BUILD_TESTS=OFF -DQZ_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target quorel qz_catalogs -j "$(nproc)"

run_as_user() {
  # $1: directory holding quorel, po/ and server/
  local client=$1 demo_dir=$2
  shift 2
  bash "$client/server/demo.sh" start --dir "$demo_dir"
  # Expanded now: the locals are gone when the trap runs.
  trap "bash $(printf %q "$client/server/demo.sh") stop --dir $(printf %q "$demo_dir") >/dev/null 2>&1 || true" EXIT
  echo "The demo login is in $demo_dir/demo.env."
  "$client/quorel" --conf-file="$demo_dir/quorel.conf" "$@"
}

if [ "$(id -u)" -ne 0 ]; then
  stage=$repo/$build/demo-client
  rm -rf "$stage" && mkdir -p "$stage"
  cp "$build/quorel" "$stage/" && cp -r "$build/po" "$build/bitmaps" server "$stage/"
  run_as_user "$stage" "${XDG_DATA_HOME:-$HOME/.local/share}/quorel/demo-pg"
  exit
fi

account=quorel-demo
id "$account" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$account"
home=$(getent passwd "$account" | cut -d: -f6)
stage=$home/client
rm -rf "$stage" && install -d -o "$account" "$stage"
cp "$build/quorel" "$stage/" && cp -r "$build/po" "$build/bitmaps" server "$stage/"
chown -R "$account": "$stage"

# Access to the display: the root session's X cookie, else a local grant.
if [ -n "${XAUTHORITY:-}" ] && [ -r "$XAUTHORITY" ] && xauth -f "$XAUTHORITY" list "$DISPLAY" | grep -q .; then
  xauth -f "$XAUTHORITY" extract - "$DISPLAY" | runuser -u "$account" -- xauth -f "$home/.Xauthority" merge -
else
  xhost "+SI:localuser:$account" >/dev/null
fi

runuser -u "$account" -- env -i HOME="$home" USER="$account" PATH=/usr/bin:/bin \
  DISPLAY="$DISPLAY" XAUTHORITY="$home/.Xauthority" LANG="${LANG:-C.UTF-8}" \
  bash -c "$(declare -f run_as_user); run_as_user \"\$@\"" run-demo "$stage" "$home/.local/share/quorel/demo-pg"
