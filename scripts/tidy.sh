#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy's checks) over every file of a build's
# compile_commands.json that belongs to this tree; ends non-zero on a finding.
# Usage: scripts/tidy.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
. scripts/packages.sh
ensure_packages clang-tidy cmake make libgtest-dev
[ -f "$build/compile_commands.json" ] || cmake -S . -B "$build" >/dev/null
log=$(mktemp)
trap 'rm -f "$log"' EXIT
run-clang-tidy -p "$build" -j"$(nproc)" -quiet "$PWD/(src|sim|tools|tests|bench|fuzz)/" >"$log" 2>&1 || true
if grep -E "(warning|error): " "$log"; then
    echo "clang-tidy: findings above" >&2
    exit 1
fi
echo "clang-tidy: no findings"
