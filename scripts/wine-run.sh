#!/usr/bin/env bash
# Runs a Windows program of the build under wine in the build folder's own
# prefix (scripts/wine.sh): the emulator through which ctest starts the
# Windows tests, so that a plain `ctest --test-dir build-win` never writes
# to the home folder either.
# Usage: scripts/wine-run.sh BUILD-DIR PROGRAM.exe [ARG]...
set -euo pipefail
. "$(dirname "$0")/wine.sh"
wine_env "$1"
shift
exec "$WINE" "$@"
