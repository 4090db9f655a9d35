#!/usr/bin/env bash
# Fails when a C or C++ file of the project is not laid out as .clang-format
# says. The layout is clang-format 14's (Debian bookworm's): another version
# may break lines differently, so the check names the version it ran.
# Usage: scripts/check-format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages clang-format || { echo "format check skipped: clang-format missing" >&2; exit 0; }
# firmware/tinyboot's headers are the assembler's (macros, .equ), not C.
mapfile -t files < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' ':!:firmware/tinyboot/*')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
log=$(mktemp)
echo "== layout of ${#files[@]} files ($(clang-format --version | sed 's/^[^0-9]*//'))"
if ! clang-format --dry-run --Werror "${files[@]}" 2>"$log"; then
  grep -E "^[^ ]+:[0-9]+:[0-9]+: " "$log" | cut -d: -f1 | sort -u | sed 's/^/  not formatted: /' >&2
  rm -f "$log"
  echo "run: bash scripts/check-format.sh --fix" >&2
  exit 1
fi
rm -f "$log"
