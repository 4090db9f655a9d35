#!/usr/bin/env bash
# avrload-gang over many avrload-sim targets: the wall time of a tray of
# boards against that of one board, and whether any board's output landed in
# another board's log. Prints a Markdown table on stdout; progress on stderr.
# Takes about half a minute.
#
# Usage: bench/gang_bench.sh [build-dir]      (default build-bench)
#   GANG_BOARDS=16   boards in the tray
#   GANG_REPEAT=3    runs of each (the median counts)
#   GANG_KB=30       size of the image each board is programmed with
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
boards=${GANG_BOARDS:-16}
repeat=${GANG_REPEAT:-3}
kb=${GANG_KB:-30}

. bench/build.sh
bench_build "$build" -- avrload avrload-sim avrload-gang transfer_bench

work=$(mktemp -d)
sims=()
cleanup() {
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
hex="$work/image.hex"
"$build/bench/transfer_bench" --make-hex="$hex:$((kb * 1024))"

# One target per board, each reporting its own bootloader version 1.<n>, so
# that a log shows whose output it holds.
ports=()
for ((n = 0; n < boards; n++)); do
  "$build/tools/sim/avrload-sim" --quiet --timeout=600 --bootloader-version="1.$n" >"$work/sim$n.out" 2>/dev/null &
  sims+=($!)
done
for ((n = 0; n < boards; n++)); do
  for _ in $(seq 100); do [ -s "$work/sim$n.out" ] && break; sleep 0.05; done
  ports+=("$(head -1 "$work/sim$n.out")")
done

now() { date +%s.%N; }
# run <count>: wall seconds of avrload-gang over the first <count> targets
run() {
  local start end
  rm -rf "$work/logs"
  start=$(now)
  "$build/avrload-gang" --log-dir="$work/logs" "${ports[@]:0:$1}" -- /W20 "/P$hex" >"$work/summary.txt"
  end=$(now)
  awk -v s="$start" -v e="$end" 'BEGIN {printf "%.3f", e - s}'
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

echo "one board, $repeat runs ..." >&2
one=$(for _ in $(seq "$repeat"); do run 1; echo; done | tee "$work/one.txt" | median)
echo "one board: $(tr "\n" " " <"$work/one.txt")s" >&2
echo "$boards boards, $repeat runs ..." >&2
foreign=0
tray=$(for _ in $(seq "$repeat"); do
  run "$boards"; echo
  # Every log holds exactly one bootloader line, its own.
  for ((n = 0; n < boards; n++)); do
    log="$work/logs/$(sed 's|^/dev/||; s|[/: ]|_|g' <<<"${ports[$n]}").log"
    version=$(printf 'Bootloader V1.%X' "$n")
    if [ "$(grep -c '^Bootloader V' "$log")" != 1 ] || ! grep -q "^$version\$" "$log"; then
      echo "foreign or missing output in $log" >&2; foreign=1
    fi
  done
  echo "$foreign" >"$work/foreign"
done | tee "$work/tray.txt" | median)
echo "$boards boards: $(tr "\n" " " <"$work/tray.txt")s" >&2
foreign=$(cat "$work/foreign")
ok=$(grep -c ' ok ' "$work/summary.txt" || true)
ratio=$(awk -v t="$tray" -v o="$one" 'BEGIN {printf "%.3f", t / o}')
verdict=$(awk -v r="$ratio" 'BEGIN {print (r <= 1.15) ? "yes" : "**no**"}')

cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) CPUs ($cpu_model); $(uname -sr)."
echo
echo "| Item | Setting | Measured | Goal | Goal met |"
echo "|---|---|---|---|---|"
echo "| One board, wall time of avrload-gang (median of $repeat) | program $kb KB at 115200 baud | $one s | | |"
echo "| $boards boards at once, wall time (median of $repeat) | the same, $boards avrload-sim targets | $tray s ($ok of $boards ok) | | |"
echo "| $boards boards / one board | | $ratio | at most 1.15 | $verdict |"
echo "| Output of one board in another's log | every log of every run | $([ "$foreign" = 0 ] && echo none || echo found) | none | $([ "$foreign" = 0 ] && echo yes || echo '**no**') |"
