#!/usr/bin/env bash
# Builds avrload and programs and verifies the example firmware on the
# simulated target built into it (debug mode): no board, no serial port.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v cmake >/dev/null || ! command -v g++ >/dev/null; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq cmake g++ make libgtest-dev
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target avrload >/dev/null
exec build/avrload /D /Pexamples/hello.hex /Vexamples/hello.hex </dev/null
