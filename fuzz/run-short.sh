#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan + UBSan) and runs each for a
# short while, all at once, starting from the seed corpus in fuzz/corpus/.
# One line per target; exits non-zero when any target found something (the
# input that did it is kept and named) or could not run.
#
# Usage: fuzz/run-short.sh [build-dir]      (default build-fuzz)
#   FUZZ_SECONDS=60   how long each target runs
#   FUZZ_JOBS=1       processes per target (libFuzzer -jobs/-workers)
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-1}
targets=(hex_loader answer transfer options board_texts)

need=(clang libclang-rt-14-dev cmake make libgtest-dev)
. scripts/packages.sh
ensure_packages "${need[@]}" || exit 2

# A cache made with another compiler cannot be switched to clang in place.
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' "$build/CMakeCache.txt"; then
  rm -f "$build/CMakeCache.txt"
fi
if ! CC=clang CXX=clang++ cmake -S . -B "$build" -DAVRLOAD_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build.configure.log" 2>&1; then
  cat "$build.configure.log" >&2
  echo "fuzz: configure failed" >&2
  exit 2
fi
rm -f "$build.configure.log"
cmake --build "$build" --target fuzzers -j"$(nproc)" >/dev/null || {
  cmake --build "$build" --target fuzzers -j1 2>&1 | tail -40 >&2
  echo "fuzz: build failed" >&2
  exit 2
}

build=$(cd "$build" && pwd)

# Each run grows its own corpus in the build tree; the seeds stay as they are.
out="$build/fuzz-run"
rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
root=$(pwd)
declare -A pid
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus-$t" "$out/$t.jobs"
  parallel=()
  [ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
  # Workers write their logs into the current directory: one per target.
  (cd "$out/$t.jobs" && exec "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=4096 \
    -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 "${parallel[@]}" -artifact_prefix="$out/$t-" \
    "$out/corpus-$t" "$root/fuzz/corpus/$t") >"$out/$t.log" 2>&1 &
  pid[$t]=$!
done

passed=0
failed=0
for t in "${targets[@]}"; do
  wait "${pid[$t]}"
  rc=$?
  # With -jobs the workers write fuzz-<n>.log; their lines count too.
  logs=("$out/$t.log" "$out/$t.jobs"/fuzz-*.log)
  runs=$(grep -h 'stat::number_of_executed_units' "${logs[@]}" 2>/dev/null | awk '{s += $2} END {print s + 0}')
  finding=$(ls "$out/$t-"* 2>/dev/null | head -1)
  if [ "$rc" -eq 0 ] && [ -z "$finding" ]; then
    echo "fuzz $t: ok, $runs inputs in ${seconds}s, no finding"
    passed=$((passed + 1))
  else
    echo "fuzz $t: FINDING (exit $rc) after $runs inputs; input: ${finding:-none kept}; log: $out/$t.log"
    grep -h -A3 -E 'expectation broken|ERROR: |runtime error' "${logs[@]}" 2>/dev/null | head -20 | sed 's/^/    /'
    echo "    replay: $build/fuzz/fuzz_$t ${finding:-<input>}"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
