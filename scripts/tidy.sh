#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy's checks) over the tool, the simulator and the
# tools (src/, sim/, tools/) as a build's compile_commands.json compiles them,
# in parallel; ends non-zero on a finding. Where clang-tidy cannot be
# installed it says so and skips (status 0, with the word SKIPPED).
# Usage: scripts/tidy.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
. scripts/packages.sh
if ! ensure_packages clang-tidy; then
  echo "== clang-tidy SKIPPED: clang-tidy cannot be installed here" >&2
  exit 0
fi
if [ ! -f "$build/compile_commands.json" ]; then
  ensure_packages cmake make g++ libgtest-dev nettle-dev
  cmake -S . -B "$build" >/dev/null
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Its own status is not enough: a finding is only a warning to clang-tidy.
# The colours go, so that the log reads as text.
status=0
run-clang-tidy -p "$build" -j"$(nproc)" -quiet "$PWD/(src|sim|tools)/" 2>&1 |
  sed 's/\x1b\[[0-9;]*m//g' >"$log" || status=$?
checked=$(grep -c '^clang-tidy' "$log" || true)
if [ "$checked" -eq 0 ]; then
  cat "$log" >&2
  echo "clang-tidy: no file of src/, sim/ or tools/ in $build/compile_commands.json" >&2
  exit 1
fi
if grep -E "(warning|error): " "$log"; then
  echo "clang-tidy: findings above" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  cat "$log" >&2
  echo "clang-tidy: failed (status $status)" >&2
  exit 1
fi
echo "clang-tidy: no findings in $checked files"
