#!/usr/bin/env bash
# Builds what the benchmarks need and prints their table (Markdown) on stdout;
# progress goes to stderr. Takes about three minutes, most of it the 9600 baud
# transfer. Measurements are wall-clock: run it on a machine that is otherwise
# idle, or the throughput figures show the load, not avrload.
#
# Usage: bench/run.sh [build-dir]          (default build-bench)
#   BENCH_REPEAT=3       runs per transfer above 9600 baud (the median counts)
#   BENCH_BAUDS="115200 57600 9600"
#   BENCH_LATENCY_MS=16  adapter latency of the extra 115200 baud row (0: none)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
repeat=${BENCH_REPEAT:-3}
bauds=${BENCH_BAUDS:-115200 57600 9600}
latency=${BENCH_LATENCY_MS:-16}

. bench/build.sh
bench_build "$build" -- avrload avrload-sim load_bench transfer_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
hex="$work/image30k.hex"
"$build/bench/transfer_bench" --make-hex="$hex:30720"

echo "loading benchmark ..." >&2
"$build/bench/load_bench" --benchmark_format=csv --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true >"$work/load.csv" 2>/dev/null
# name,iterations,real_time,cpu_time,time_unit,bytes_per_second,...,file_bytes
load_us=$(awk -F, '$1 ~ /_median"?$/ {print $3}' "$work/load.csv")
file_bytes=$(awk -F, 'NR == 1 {for (i = 1; i <= NF; i++) if ($i ~ /file_bytes/) c = i}
                      $1 ~ /_median"?$/ {print $c}' "$work/load.csv")

echo "transfers through avrload-sim (${bauds// /, } baud) and a silent wake-up ..." >&2
args=()
for b in $bauds; do args+=(--baud="$b"); done
"$build/bench/transfer_bench" --avrload="$build/avrload" --sim="$build/tools/sim/avrload-sim" --hex="$hex" \
  "${args[@]}" --latency-ms="$latency" --repeat="$repeat" --silent-seconds=10 >"$work/transfer.txt"

# key=value fields of one line of transfer_bench's output
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
verdict() { awk -v a="$1" -v b="$2" 'BEGIN {print (a <= b) ? "yes" : "**no**"}'; }

cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) CPUs ($cpu_model), load average $(cut -d' ' -f1-3 /proc/loadavg) before the run; $(uname -sr)."
echo
echo "| Item | Setting | Measured | Bound or goal | Ratio | Goal met |"
echo "|---|---|---|---|---|---|"
rss=0
while read -r line; do
  case "$line" in
  transfer*)
    baud=$(field baud "$line"); lat=$(field latency_ms "$line"); wall=$(field wall_s "$line")
    bound=$(field bound_s "$line"); line_s=$(field line_s "$line"); pages=$(field pages_s "$line")
    lat_s=$(field latency_s "$line"); runs=$(field runs "$line"); cpu=$(field cpu "$line")
    bytes=$(field bytes "$line"); m=$(field max_rss_kb "$line")
    [ "$m" -gt "$rss" ] && rss=$m
    ratio=$(awk -v w="$wall" -v b="$bound" 'BEGIN {printf "%.3f", w / b}')
    setting="$baud baud"
    detail="$line_s s line ($bytes bytes) + $pages s page writes"
    goal=$(verdict "$ratio" 1.03)
    if [ "$lat" != 0 ]; then
      setting="$setting, adapter latency $lat ms"
      detail="$detail + $lat_s s latency"
      goal="(no goal)"
    fi
    echo "| Program + verify 30 KB, wall time (median of $runs) | $setting | $wall s | $bound s = $detail | $ratio | $goal |"
    cpu_pct=$(awk -v c="$cpu" 'BEGIN {printf "%.2f", c * 100}')
    echo "| CPU (user + system) / wall, during that run | $setting | $cpu_pct % | 2 % | | $(verdict "$cpu_pct" 2) |"
    ;;
  silent*)
    cpu_pct=$(awk -v c="$(field cpu "$line")" 'BEGIN {printf "%.2f", c * 100}')
    echo "| CPU (user + system) / wall, wake-up of a silent target | $(field seconds "$line") s, ended by /W | $cpu_pct % | 2 % | | $(verdict "$cpu_pct" 2) |"
    ;;
  esac
done <"$work/transfer.txt"
per_byte=$(awk -v t="$load_us" -v n="$file_bytes" 'BEGIN {printf "%.2f", t * 1000 / n}')
load_ms=$(awk -v t="$load_us" 'BEGIN {printf "%.3f", t / 1000}')
echo "| Load a HEX file filling the 64 KB image, in process (median of 5) | $file_bytes-byte file | $load_ms ms per image, $per_byte ns per file byte | 1 ms per image | | $(verdict "$load_ms" 1) |"
echo "| Peak memory (max RSS) of a whole avrload run | program + verify 30 KB | $rss KB | | | |"
