#!/usr/bin/env bash
# Builds Quorel and runs the whole test suite (unit, database and GUI tests).
# The database tests start a throwaway PostgreSQL cluster of their own; the
# GUI tests run under a private Xvfb when no display is set.
#   QZ_BUILD_DIR   build directory (default: build)
#   QZ_CMAKE_ARGS  extra arguments for cmake (e.g. -DQZ_SANITIZE=ON)
#   QZ_WERROR      ON (default): a warning in the product code fails the build
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QZ_BUILD_DIR:-build}
jobs=$(nproc)

stage() { printf '\n== %s (%s)\n' "$1" "$(date +%T)"; }
t0=$SECONDS

stage "dependencies"
bash scripts/install-deps.sh

stage "configure"
# ccache keeps its cache across runs; precompiled headers need these.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# Paths relative to the checkout, so that clones elsewhere share the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
# -O1: the tests mostly wait on the server; it saves a third of the build.
cmake -S . -B "$build" -G Ninja -DQZ_BUILD_TESTS=ON -DQZ_BUILD_BENCH=ON -DQZ_OPTIMIZE=-O1 \
  -DQZ_WERROR="${QZ_WERROR:-ON}" ${QZ_CMAKE_ARGS:-} >/dev/null

stage "build"
cmake --build "$build" -j "$jobs"

stage "tests"
xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=":$n"
    break
  done
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break; sleep 0.1; done
  # The launcher tests run the program as an unprivileged account.
  [ "$(id -u)" -eq 0 ] && command -v xhost >/dev/null && xhost +local: >/dev/null 2>&1 || true
fi
# Used only by a sanitizer build (QZ_CMAKE_ARGS=-DQZ_SANITIZE=ON).
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1"
# Most tests wait on the database server or the display rather than compute:
# twice the cores, at least 8, keep the machine busy without flooding the
# server with connections.
test_jobs=$((jobs * 2 > 8 ? jobs * 2 : 8))
test_jobs=$((test_jobs > 16 ? 16 : test_jobs))
ctest --test-dir "$build" --output-on-failure -j "$test_jobs" --timeout 300

printf '\nall tests passed in %ss\n' "$((SECONDS - t0))"
