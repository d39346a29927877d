#!/usr/bin/env bash
# Builds the libFuzzer programs of the file readers (tests/fuzz) with the
# packaged clang-16 (installed when missing: clang-14's library lacks
# std::source_location) and runs every target for a while, one after the
# other, each in one job. What a run finds stays in the build directory:
#   <build>/fuzz-runs/<target>/corpus     inputs the run found new paths with
#   <build>/fuzz-runs/<target>/artifacts  crash-*, leak-*, timeout-*, oom-*
#   <build>/fuzz-runs/<target>/fuzz-0.log the job's output
#   <build>/fuzz-runs/summary.txt         runs and crashes per target
# Exits non-zero when any target crashed. A crash replays with
#   <build>/tests/fuzz/qz_fuzz_<target> <artifact>
# and, once fixed, belongs in tests/fuzz/corpus/<target> (replayed by every
# test run).
#   QZ_FUZZ_BUILD_DIR  build directory (default: build-fuzz)
#   QZ_FUZZ_SECONDS    seconds per target (default: 600)
#   QZ_FUZZ_TARGETS    the targets to run, blank-separated (default: all)
#   QZ_FUZZ_JOBS       compile jobs (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QZ_FUZZ_BUILD_DIR:-build-fuzz}
# Absolute, since the targets run from their own run directories.
case $build in /*) ;; *) build=$PWD/$build ;; esac
src=$PWD
seconds=${QZ_FUZZ_SECONDS:-600}
compile_jobs=${QZ_FUZZ_JOBS:-$(nproc)}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "QZ_FUZZ_SECONDS must be a positive number of seconds" >&2; exit 2; }

stage() { printf '\n== %s (%s)\n' "$1" "$(date +%T)"; }

stage "dependencies"
bash scripts/install-deps.sh
# The sanitizers' runtimes come with libclang-rt-16-dev, which neither pulls in.
fuzz_packages=(clang-16 libfuzzer-16-dev libclang-rt-16-dev)
missing=()
for p in "${fuzz_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

all_targets=()
for f in tests/fuzz/fuzz_*.cpp; do
  n=${f#tests/fuzz/fuzz_}
  all_targets+=("${n%.cpp}")
done
read -r -a targets <<<"${QZ_FUZZ_TARGETS:-${all_targets[*]}}"
for t in "${targets[@]}"; do
  [ -f "tests/fuzz/fuzz_$t.cpp" ] || { echo "no fuzz target '$t' (tests/fuzz/fuzz_$t.cpp)" >&2; exit 2; }
done

stage "build"
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DQZ_FUZZ=ON -DQZ_BUILD_TESTS=ON \
  -DQZ_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$compile_jobs" --target "${targets[@]/#/qz_fuzz_}"

stage "fuzzing (${seconds} s per target)"
runs=$build/fuzz-runs
mkdir -p "$runs"
summary=$runs/summary.txt
printf '%-18s %12s %8s\n' target runs crashes >"$summary"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
crashed=0
for t in "${targets[@]}"; do
  dir=$runs/$t
  mkdir -p "$dir/corpus" "$dir/artifacts"
  rm -f "$dir/fuzz-0.log"
  echo "$t: $(date +%T)"
  # One job; its output goes to fuzz-0.log in the working directory. The
  # seed corpus is read, new inputs go to the run's own corpus.
  (cd "$dir" && "$build/tests/fuzz/qz_fuzz_$t" -jobs=1 -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/" "$dir/corpus" "$src/tests/fuzz/corpus/$t" >/dev/null 2>&1) || true
  n_runs=$(grep -ho 'stat::number_of_executed_units: *[0-9]*' "$dir/fuzz-0.log" 2>/dev/null | grep -o '[0-9]*$' |
    awk '{s += $1} END {print s + 0}')
  n_crashes=$(find "$dir/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) | wc -l)
  printf '%-18s %12s %8s\n' "$t" "$n_runs" "$n_crashes" | tee -a "$summary"
  [ "$n_crashes" -eq 0 ] || crashed=1
done

printf '\n'
cat "$summary"
[ "$crashed" -eq 0 ] || { echo "crashes found: see $runs/<target>/artifacts" >&2; exit 1; }
