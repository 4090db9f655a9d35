#!/usr/bin/env bash
# Program + verify 30 KB through avrload-sim at 115200 baud, with the Linux
# build and with avrload.exe under wine: wall time, and the CPU time of the
# loader (and, under wine, of the wineserver) over the run; then a run of
# avrload.exe without /P and /V (start-up, connection, CRC check), whose CPU
# taken from that of the whole run leaves what the stream itself cost.
# Usage: tests/win32/bench.sh LINUX-BUILD WINDOWS-BUILD [RUNS]
# BENCH_REQUESTS=FILE: the wineserver writes its trace of every request to
# FILE, and each run says how many it served (the trace costs CPU, so the
# CPU figures of such runs are not the program's).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
linux=$(cd "$1" && pwd)
win=$(cd "$2" && pwd)
runs=${3:-3}
. "$here/scripts/wine.sh"
wine_env "$win"
if [ -n "${BENCH_REQUESTS:-}" ]; then
  wineserver_launch "$WINESERVER" -f -p -d1 </dev/null >/dev/null 2>"$BENCH_REQUESTS"
  trap wineserver_stop EXIT
else
  wineserver_start
fi
wine_prefix_create
work=$(mktemp -d "$win/bench.XXXXXX")
sim=
# A fresh board for every run: a Linux run on a terminal that wine has used
# reads EIO.
board() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  rm -f "$work/sim.out"
  "$linux/tools/sim/avrload-sim" >"$work/sim.out" 2>/dev/null &
  sim=$!
  for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.05; done
  pty=$(head -n1 "$work/sim.out")
  ln -sfn "$pty" "$WINEPREFIX/dosdevices/com29"
}
trap '[ -n "$sim" ] && kill $sim 2>/dev/null; rm -rf "$work"; rm -f "$WINEPREFIX/dosdevices/com29"; wineserver_stop' EXIT
python3 - "$work/30k.hex" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    for a in range(0, 30 * 1024, 16):
        rec = bytes([16, a >> 8, a & 0xFF, 0]) + bytes((a + i) * 13 & 0xFF for i in range(16))
        f.write(":%s%02X\n" % (rec.hex().upper(), (-sum(rec)) & 0xFF))
    f.write(":00000001FF\n")
PY
trace_line() { if [ -n "${BENCH_REQUESTS:-}" ]; then wc -l <"$BENCH_REQUESTS"; else echo 0; fi; }
requests() {
  [ -n "${BENCH_REQUESTS:-}" ] || return 0
  tail -n +"$(($1 + 1))" "$BENCH_REQUESTS" | awk '$2 ~ /^[a-z_]+\($/ {
      n++; if ($2 == "set_serial_info(") w++; if ($2 == "register_async(") r++; if ($2 == "select(") s++ }
    END { printf "       wineserver requests %d: writes %d, pending reads %d, waits %d\n", n, w, r, s }'
}
hz=$(getconf CLK_TCK)
server_cpu() { awk '{print $14 + $15}' "/proc/$WINESERVER_PID/stat"; }
# What the wineserver spends with no program of ours running (it wakes on
# its own many times a second), to set beside its figures of the runs.
sleep 1
before=$(server_cpu)
sleep 5
echo "wineserver alone for 5 s: cpu $(awk -v a="$before" -v b="$(server_cpu)" -v hz="$hz" 'BEGIN{printf "%.2f", (b-a)/hz}') s"
for i in $(seq "$runs"); do
  board
  /usr/bin/time -f "linux  wall %e s  cpu %U+%S s" "$linux/avrload" "/S$pty" /P"$work/30k.hex" /V"$work/30k.hex" \
    </dev/null | grep -a Elapsed
  board
  before=$(server_cpu)
  from=$(trace_line)
  /usr/bin/time -o "$work/time" -f "%e %U %S" "$WINE" "$win/avrload.exe" /SCOM29 \
    /P"$work/30k.hex" /V"$work/30k.hex" </dev/null >"$work/out"
  server=$(awk -v a="$before" -v b="$(server_cpu)" -v hz="$hz" 'BEGIN{printf "%.2f", (b-a)/hz}')
  elapsed=$(awk '/^Elapsed/{print $3}' "$work/out")
  read -r wall user sys <"$work/time"
  counted=$(requests "$from")
  board
  before=$(server_cpu)
  /usr/bin/time -o "$work/time" -f "%U %S" "$WINE" "$win/avrload.exe" /SCOM29 </dev/null >/dev/null
  bare=$(awk -v a="$before" -v b="$(server_cpu)" -v hz="$hz" '{printf "%.2f", $1 + $2 + (b-a)/hz}' "$work/time")
  echo "wine   wall $wall s  cpu $user+$sys s (avrload.exe)"
  echo "Elapsed time: $elapsed seconds"
  echo "       wineserver cpu $server s"
  [ -z "$counted" ] || echo "$counted"
  awk -v u="$user" -v s="$sys" -v w="$server" -v b="$bare" -v e="$elapsed" 'BEGIN{
    printf "       together %.2f s, %.1f %% of the elapsed time; without the stream %.2f s: the stream %.1f %%\n",
      u + s + w, 100 * (u + s + w) / e, b, 100 * (u + s + w - b) / e }'
done
