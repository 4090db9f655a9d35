#!/usr/bin/env bash
# Installs what the tests need when it is missing, builds avrload and runs
# every test. Usage: scripts/test.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

# Debian packages: the build and unit tests, then the firmware tests on a
# simulated chip (skipped with a message when these cannot be installed).
need=(cmake g++ make libgtest-dev)
want=(gcc-avr avr-libc binutils-avr libsimavr-dev libelf-dev)
missing() { for p in "$@"; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || echo "$p"; done; }
install() {
  local list=("$@")
  [ ${#list[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "installing: ${list[*]}"
    apt-get update -qq >/dev/null 2>&1 || true
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${list[@]}" >/dev/null
  else
    echo "missing packages (install them with apt-get): ${list[*]}" >&2
    return 1
  fi
}
mapfile -t m < <(missing "${need[@]}")
install "${m[@]}"
mapfile -t m < <(missing "${want[@]}")
install "${m[@]}" || echo "the firmware tests will be skipped" >&2

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 300
