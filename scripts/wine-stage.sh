#!/usr/bin/env bash
# The Windows stage of scripts/test.sh: avrload.exe cross-built with
# mingw-w64 in LINUX-BUILD-win, its unit tests run by ctest through wine, and
# the end-to-end runs through avrload-sim of LINUX-BUILD. Where the packages
# cannot be installed it says so and skips (status 0, with the word SKIPPED).
# Usage: scripts/wine-stage.sh LINUX-BUILD
set -euo pipefail
cd "$(dirname "$0")/.."
linux=$1
win=$linux-win
. scripts/packages.sh
# python3 drives the end-to-end runs' console checks and makes their images;
# avr-gcc builds the bootloader images of the release ZIP, groff its manual text.
if ! ensure_packages g++-mingw-w64-x86-64 wine wine64 googletest python3 gcc-avr avr-libc binutils-avr groff-base; then
  echo "== Windows stage SKIPPED: mingw-w64, wine, googletest, python3, the AVR toolchain or groff cannot be installed here" >&2
  exit 0
fi

echo "== Windows build and tests under wine ($win)"
# Warnings fail this build as they fail the Linux one.
cmake -S . -B "$win" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DAVRLOAD_WERROR=ON -DAVRLOAD_PASSWORD="$(sed -n 's/^AVRLOAD_PASSWORD:[A-Z]*=//p' "$linux/CMakeCache.txt")" >/dev/null
cmake --build "$win" -j"$(nproc)"

. scripts/wine.sh
wine_env "$win"
wineserver_start
wine_prefix_create
ctest --test-dir "$win" --output-on-failure -j"$(nproc)" --timeout 120 </dev/null
bash tests/win32/e2e.sh "$linux" "$win"
