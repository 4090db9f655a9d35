#!/usr/bin/env bash
# Runs a Windows program of the build under wine in the build folder's own
# prefix (scripts/wine.sh): the emulator through which ctest starts the
# Windows tests, so that a plain `ctest --test-dir build-win` never writes
# to the home folder either.
#
# On a loaded machine wine now and then fails to start a program at all: it
# ends with an error before the program has printed a byte (the test
# programs always print first). Such a start is said on stderr and made
# once more; a program that printed anything keeps its status.
# Usage: scripts/wine-run.sh BUILD-DIR PROGRAM.exe [ARG]...
set -uo pipefail
. "$(dirname "$0")/wine.sh"
wine_env "$1"
shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$WINE" "$@" >"$out" 2>&1
status=$?
if [ $status -ne 0 ] && [ ! -s "$out" ]; then
  echo "wine-run: $1 ended $status before it printed anything; started once more" >&2
  "$WINE" "$@" >"$out" 2>&1
  status=$?
fi
cat "$out"
exit $status
