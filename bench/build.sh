# Sourced by the benchmark scripts: what a benchmark build needs, installed
# when missing, and that build in a folder of its own.
#
#   bench_build DIR [PACKAGE]... -- TARGET...
#       installs the benchmark build's packages and the PACKAGEs given (ends
#       the script with status 2 when they cannot be), configures DIR with
#       the benchmarks and builds the TARGETs; progress on stderr

. scripts/packages.sh

bench_build() {
  local build=$1
  local need=(cmake g++ make libgtest-dev libbenchmark-dev)
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do need+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  ensure_packages "${need[@]}" || exit 2
  echo "building in $build ..." >&2
  # the parts' default list, not one that an older configuration left cached
  cmake -S . -B "$build" -DAVRLOAD_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -UAVRLOAD_BOOT_MCUS >/dev/null
  cmake --build "$build" --target "$@" -j"$(nproc)" >/dev/null
}
