#!/usr/bin/env bash
# Installs what the tests need when it is missing, builds avrload and runs
# every test: the suite, clang-tidy's checks, the suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and a short run of each
# fuzz target.
# Usage: scripts/test.sh [build-dir]     AVRLOAD_QUICK=1: the suite only
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

# Debian packages: the build and unit tests, then the firmware tests on a
# simulated chip (skipped with a message when these cannot be installed). The
# build finds libsimavr and libelf through pkg-config, which libsimavr-dev
# only recommends.
need=(cmake g++ make libgtest-dev groff-base nettle-dev)
want=(gcc-avr avr-libc binutils-avr libsimavr-dev libelf-dev pkg-config)
. scripts/packages.sh
ensure_packages "${need[@]}"
ensure_packages "${want[@]}" || echo "the firmware tests will be skipped" >&2
# The Debian package's test reads the dependencies through dpkg-shlibdeps.
ensure_packages dpkg-dev || echo "the package test will be skipped" >&2

# The layout of every C and C++ file (.clang-format): a drift fails the run
# before anything is built.
bash scripts/check-format.sh

jobs=$(nproc)
echo "== build and test ($build)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAVRLOAD_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300

# Windows: avrload.exe cross-built, its tests and end-to-end runs under wine.
bash scripts/wine-stage.sh "$build"

[ "${AVRLOAD_QUICK:-0}" = 1 ] && exit 0

# clang-tidy's checks (.clang-tidy) over src/, sim/ and tools/ as this build
# compiles them: a finding fails the run.
echo "== clang-tidy ($build)"
bash scripts/tidy.sh "$build"

# The password is a build setting: the unit suite again with another one, so
# that no test leans on the default.
echo "== unit tests with another built-in password ($build-pw)"
cmake -S . -B "$build-pw" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAVRLOAD_WERROR=ON -DAVRLOAD_PASSWORD=Qz19 >/dev/null
cmake --build "$build-pw" -j"$jobs"
ctest --test-dir "$build-pw" --output-on-failure -j"$jobs" -L unit

# The same suite under the sanitizers; the simulated chip's runs are real
# time and gain nothing from them, so they are left out here.
echo "== build and test under ASan and UBSan ($build-asan)"
cmake -S . -B "$build-asan" -DCMAKE_BUILD_TYPE=Debug -DAVRLOAD_SANITIZE=ON >/dev/null
cmake --build "$build-asan" -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$build-asan" --output-on-failure -j"$jobs" --timeout 600 -LE firmware

echo "== fuzz targets, a short run each ($build-fuzz)"
FUZZ_SECONDS=${FUZZ_SECONDS:-60} bash fuzz/run-short.sh "$build-fuzz"
