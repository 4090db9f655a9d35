#!/usr/bin/env bash
# Flash speed on the simulated chip (avrload-simchip, an ATmega328P at 16 MHz,
# 4.5 ms per page erase and per page write): the same 30 KB pseudo-random
# image, programmed and verified
#   - by avrdude with Debian's optiboot (arduino-core-avr) at 115200 baud,
#   - by avrload with our bootloader at each rate of CHIP_BENCH_BAUDS,
#   - by avrload at the highest of them once more onto a chip that already
#     holds the image (re-flash) and onto a blank chip,
# all interleaved in each round, so that a busy machine slows every row alike.
# The chip holds another application (the image's bitwise complement) before
# every other run, so each page has to be erased and written.
#
# A first round, not timed, runs every row with the chip's byte trace on to
# count what crossed the line (both directions, every password, frame, escape
# and reply); it also finds out which rates work: a rate needs avrload's
# --baud and a bootloader that takes the rate from the password (autobaud),
# and a row that cannot run says why instead of failing the benchmark.
#
# The bound of a row is line + flash: line = bytes on the line x 10 bit times;
# flash = the erase and write time that cannot overlap the line (see
# docs/performance.md for the rule of each tool). The wake-up column is the
# time from the first password byte to the 0xAA, from that trace, and so is
# the last table: the gaps between the bytes, summed by who was waiting, and
# how long the flash stood idle between two of its operations. The
# tables (Markdown) go to stdout, progress to stderr. About 2 minutes at the
# default three rounds.
#
# Usage: bench/chip_bench.sh [build-dir]          (default build-bench)
#   CHIP_BENCH_ROUNDS=3     timed rounds (the median of each row counts)
#   CHIP_BENCH_BAUDS="115200 250000 500000 1000000"
#   CHIP_BENCH_PARTS="atmega168 atmega8 atmega16 atmega32 attiny2313 attiny45 attiny13": avrload on
#     each of these too, over the whole flash below the 2 KB boot section (on the
#     ATtiny2313, ATtiny45 and ATtiny13: the 896, 3008 and 192 bytes the small bootloader
#     offers), at 115200 and at 1000000 (the fastest rate their 16 MHz clock makes); the
#     ATtiny45 and ATtiny13 (software UART, 8 and 9.6 MHz RC) at 57600 and 115200
#   CHIP_BENCH_ADAPTERS="ideal ftdi:1 ftdi:4 ftdi ch340 cp210x": instead, avrdude + optiboot
#     and avrload side by side through USB adapters (bench/chip_bench_adapters.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
rounds=${CHIP_BENCH_ROUNDS:-3}
bauds=${CHIP_BENCH_BAUDS:-115200 250000 500000 1000000}
parts=${CHIP_BENCH_PARTS:-atmega168 atmega8 atmega16 atmega32 attiny2313 attiny45 attiny13}
# flash bytes, page bytes, first page of the section where the CPU halts,
# pages in the bootloader's block, bytes the bootloader offers
declare -A geometry=([atmega328p]="32768 128 224 4 30720" [atmega168]="16384 128 112 2 14336"
  [atmega8]="8192 64 96 4 6144" [atmega16]="16384 128 112 2 14336" [atmega32]="32768 128 224 4 30720"
  [attiny2313]="2048 32 0 1 896" [attiny45]="4096 64 0 1 3008" [attiny13]="1024 32 0 1 192")
# The rates of a part's rows where its clock is not 16 MHz: the ATtiny45's
# and ATtiny13's software UART on their internal 8 and 9.6 MHz RC oscillators.
declare -A part_bauds=([attiny45]="57600 115200" [attiny13]="57600 115200")
part_targets=()
for mcu in $parts; do
  [ -n "${geometry[$mcu]:-}" ] || { echo "chip_bench: no geometry for $mcu" >&2; exit 2; }
  part_targets+=("bootloader_$mcu")
done

. bench/build.sh
bench_build "$build" gcc-avr avr-libc binutils-avr libsimavr-dev libelf-dev pkg-config avrdude arduino-core-avr \
  -- avrload avrload-simchip bootloader_atmega328p "${part_targets[@]}" transfer_bench
avrload=$build/avrload
simchip=$build/tools/simchip/avrload-simchip
optiboot=/usr/share/arduino/hardware/arduino/avr/bootloaders/optiboot/optiboot_atmega328.hex
[ -f "$optiboot" ] || { echo "chip_bench: $optiboot is missing" >&2; exit 2; }

work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# ---- images ----
# The same image as bench/run.sh's on the 328P, and as long as the flash below
# the 2 KB boot section on each other part; the chip's earlier application is
# its complement, so that no page matches and none is blank. In $work/<mcu>/.
make_images() {
  local d=$work/$1
  mkdir -p "$d"
  "$build/bench/transfer_bench" --make-hex="$d/image.hex:$2"
  awk 'BEGIN { h = "0123456789ABCDEF" }
       function byte(s, i) { return (index(h, substr(s, i, 1)) - 1) * 16 + index(h, substr(s, i + 1, 1)) - 1 }
       { sub(/\r$/, "") }
       substr($0, 8, 2) != "00" { printf "%s\r\n", $0; next }
       { n = byte($0, 2); sum = n + byte($0, 4) + byte($0, 6); out = substr($0, 1, 9)
         for (i = 0; i < n; i++) { b = 255 - byte($0, 10 + 2 * i); sum += b; out = out sprintf("%02X", b) }
         printf "%s%02X\r\n", out, (256 - sum % 256) % 256 }' "$d/image.hex" >"$d/other.hex"
  avr-objcopy -I ihex -O binary "$d/image.hex" "$d/image.bin"
  avr-objcopy -I ihex -O binary "$d/other.hex" "$d/other.bin"
  head -c "$(stat -c %s "$d/image.bin")" /dev/zero | tr '\0' '\377' >"$d/blank.bin"
}
make_images atmega328p 30720
for mcu in $parts; do
  read -r _ _ _ _ offered <<<"${geometry[$mcu]}"
  make_images "$mcu" "$offered"
done
# The ATtiny2313's page 0 is the bootloader's own: the image must begin with a
# reset jump (an rjmp), which the bootloader keeps in the page below itself
# with the rest of page 0; the earlier application is loaded without page 0
# (that page below stays blank), and page 0 of a flash never holds the image.
# The reset jump is one to word 0, which is the bootloader's jump: the
# pseudo-random rest never runs (SPM works from anywhere on this part, and
# random code could write the flash).
tiny_image() {
  local d=$work/$1 f page
  read -r _ page _ <<<"${geometry[$1]}"
  for f in image other; do
    printf '\xff\xcf' | dd of="$d/$f.bin" bs=1 seek=0 conv=notrunc status=none
    avr-objcopy -I binary -O ihex "$d/$f.bin" "$d/$f.hex"
  done
  awk 'BEGIN { h = "0123456789ABCDEF" }
       function hex4(s) { v = 0; for (i = 1; i <= 4; i++) v = v * 16 + index(h, substr(s, i, 1)) - 1; return v }
       substr($0, 8, 2) != "00" || hex4(substr($0, 4, 4)) >= '"$page" "$d/other.hex" >"$d/other-app.hex"
  mv "$d/other-app.hex" "$d/other.hex"
  head -c "$page" /dev/zero | tr '\0' '\377' | dd of="$d/other.bin" bs=1 seek=0 conv=notrunc status=none
}
for mcu in $parts; do
  case $mcu in attiny*) tiny_image "$mcu" ;; esac
done

# The part that the next runs are on: its firmware, images and geometry.
use_part() {
  mcu=$1
  pdir=$work/$1
  ours=$build/firmware/bootloader-$1.elf
  image=$pdir/image.hex
  image_size=$(stat -c %s "$pdir/image.bin")
  read -r _ page nrww block_pages _ <<<"${geometry[$1]}"
  # the ATtiny2313: a 16 MHz crystal, SELFPRGEN; page 0 is the bootloader's
  skip_bytes=0 part_opts=()
  [ "$1" = attiny2313 ] && skip_bytes=32 part_opts=(--fuses=DF:D9:FE:FF)
  # the ATtiny45: its internal 8 MHz RC oscillator, SELFPRGEN, the software
  # UART's two wires (PB0, PB1)
  [ "$1" = attiny45 ] && skip_bytes=64 part_opts=(--fuses=C2:DD:FE:FF --frequency 8000000)
  [ "$1" = attiny13 ] && skip_bytes=32 part_opts=(--fuses=72:EB:FF:FF --frequency 9600000)
  return 0
}
use_part atmega328p

# ---- what this build of the simulated chip offers ----
sim_help=$("$simchip" --help 2>&1 || true)
has() { grep -q -- "$1" <<<"$sim_help"; }
# Debian's optiboot file holds a record past the end of the flash; a chip that
# refuses such a file gets a copy without it.
optiboot_fw=$optiboot
if ! "$simchip" --time-limit 0.01 "$optiboot" >/dev/null 2>"$work/probe.err"; then
  awk 'BEGIN { h = "0123456789ABCDEF" }
       function hex4(s) { v = 0; for (i = 1; i <= 4; i++) v = v * 16 + index(h, substr(s, i, 1)) - 1; return v }
       substr($0, 8, 2) != "00" || hex4(substr($0, 4, 4)) < 32768' "$optiboot" >"$work/optiboot.hex"
  optiboot_fw=$work/optiboot.hex
  echo "note: avrload-simchip refused $optiboot ($(head -1 "$work/probe.err")); running it without its records past the flash" >&2
fi

# ---- rows: name, tool, rate, what the chip holds before, the part (the 328P when none) ----
rows=("avrdude optiboot 115200 other")
for b in $bauds; do rows+=("avrload-$b avrload $b other"); done
rows+=("reflash avrload top image" "blank avrload top blank")
for m in $parts; do
  for b in ${part_bauds[$m]:-115200 1000000}; do rows+=("$m-$b avrload $b other $m"); done
done
declare -A skip wall_list line_bytes erases writes faults rate wake gaps idle extra

# One run of a row: the chip with its firmware and earlier flash, then the
# tool, timed. Leaves the tool's output, status and wall time and the chip's
# trace, stats and flash in $work/run.
run_row() {
  local name=$1 tool=$2 baud=$3 before=$4 trace=$5 d=$work/run
  rm -rf "$d"; mkdir -p "$d"
  local opts=(--mcu "$mcu" --save-bin "$d/flash.bin" "${part_opts[@]}") fw=$ours
  has --stats && opts+=(--stats="$d/stats")
  [ "$before" != blank ] && opts+=(--app "$pdir/$before.hex")
  if [ "$tool" = optiboot ]; then
    fw=$optiboot_fw
    # an Uno's fuses: 512-byte boot section, BOOTRST, BLB1 protecting it
    has --fuses && opts+=(--fuses=FF:DE:FD:0F)
  fi
  [ "$trace" = 1 ] && opts+=(--trace)
  opts+=(${sim_extra:-})  # the adapter's options, one word each
  "$simchip" "${opts[@]}" "$fw" >"$d/pty" 2>"$d/sim.err" &
  sim_pid=$!
  local i
  for ((i = 0; i < 500; i++)); do
    [ -s "$d/pty" ] && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.01
  done
  local pty
  pty=$(head -1 "$d/pty")
  if [ -z "$pty" ]; then
    echo "chip_bench: avrload-simchip did not start: $(head -3 "$d/sim.err")" >&2
    exit 1
  fi
  local cmd
  if [ "$tool" = optiboot ]; then
    cmd=(avrdude -c arduino -p m328p -P "$pty" -b "$baud" -D -U "flash:w:$image:i")
  else
    local rate=--baud=$baud
    [ -n "${no_baud_option:-}" ] && rate=/B$baud
    cmd=("$avrload" "/S$pty" "$rate" "/P$image" "/V$image" /W3)
  fi
  local t0=$EPOCHREALTIME status=0
  "${cmd[@]}" </dev/null >"$d/out" 2>&1 || status=$?
  local t1=$EPOCHREALTIME
  echo "$status" >"$d/status"
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }' >"$d/wall"
  kill -TERM "$sim_pid" 2>/dev/null || true
  local sim_status=0
  wait "$sim_pid" || sim_status=$?
  sim_pid=
  echo "$sim_status" >"$d/sim_status"
}

# Why the last run of a row does not count, or nothing when it does.
run_fault() {
  local tool=$1 baud=$2 d=$work/run
  local status out
  status=$(cat "$d/status"); out=$(cat "$d/out")
  if [ "$tool" = avrload ]; then
    grep -q "at $baud Baud" <<<"$out" || { echo "avrload has no --baud (its port line: $(head -c 24 <<<"$out" | tr -d '\b'))"; return; }
    [ "$status" = 254 ] && { echo "the bootloader does not answer at $baud baud"; return; }
    [ "$(grep -o successful <<<"$out" | wc -l)" = 2 ] && grep -q 'CRC: o.k.' <<<"$out" && [ "$status" = 0 ] ||
      { echo "avrload failed (status $status): $(tr '\b' ' ' <<<"$out" | tr -s ' ' | tail -4 | tr '\n' ' ')"; return; }
  else
    [ "$status" = 0 ] && grep -q 'bytes of flash verified' <<<"$out" ||
      { echo "avrdude failed (status $status): $(tail -3 <<<"$out" | tr '\n' ' ')"; return; }
  fi
  cmp -s -i "$skip_bytes" -n "$((image_size - skip_bytes))" "$d/flash.bin" "$pdir/image.bin" ||
    { echo "the flash does not hold the image"; return; }
  [ "$(cat "$d/sim_status")" = 0 ] || echo "the chip ended with status $(cat "$d/sim_status"): $(tail -2 "$d/sim.err" | tr '\n' ' ')"
}

# How long the flash stood idle between two of its operations, where the
# next followed within 2 ms (the flash set the pace there): the median from
# the end of a write to the next erase or write, and from the end of an erase
# to its write, in microseconds, with the count. From the chip's trace of the
# steps of self-programming; empty where it shows none.
flash_idle() {
  awk '/ flash (erase|write) / { op = $5
         if (done && $2 - done < 0.002) printf "%s %.0f\n", last == "write" ? "w" : "e", ($2 - done) * 1e6
         done = 0 }
       / flash done / { done = $2; last = op }' "$1" | sort -k1,1 -k2,2n |
    awk '{ v[$1, ++n[$1]] = $2 }
         function median(k) { return n[k] ? sprintf("%d us (%d)", v[k, int((n[k] + 1) / 2)], n[k]) : "" }
         END { printf "%s | %s", median("w"), median("e") }'
}

stat_of() { [ -f "$work/run/stats" ] && awk -v k="$1" '$1 == k { print $2 }' "$work/run/stats" || true; }

# ---- bounds ----
# flash_bound TOOL BAUD BEFORE [BLOCK]: seconds of erase and write time that no
# reception can hide. Pages of the part's size, 4.5 ms per erase and per write;
# a page needs an erase unless the flash is erased already, and a write unless
# it is all 0xFF, and neither when it holds the image already.
#  - avrload: the pages of each block (BLOCK pages, 1 by default) are
#    written while the next block arrives (from its 0xA9 to the next block's
#    last byte), except in the section where the CPU halts
#    for self-programming (from 0x7000 on the 328P), the last page and page 0 (written
#    after the end pair): those in full.
#  - avrdude + optiboot: the reply to a page follows its write and the next
#    page waits for that reply; only an erase outside that section can overlap
#    the page's own data.
flash_bound() {
  local tool=$1 baud=$2 before=$3 block=${4:-1}
  od -An -v -tx1 -w"$page" "$pdir/image.bin" >"$work/new.pages"
  od -An -v -tx1 -w"$page" "$pdir/$before.bin" >"$work/old.pages"
  awk -v tool="$tool" -v baud="$baud" -v op=4.5e-3 -v nrww="$nrww" -v k="$block" -v page="$page" '
    NR == FNR { n[FNR - 1] = $0; count = FNR; next }
    { o[FNR - 1] = $0 }
    function ff(s) { return s ~ /^( ff)+$/ }
    function esc(s, t) { t = s; return gsub(/a5/, "", t) }
    END {
      for (p = 0; p < count; p++) {
        same = n[p] == o[p]
        e = !same && !ff(o[p]); w = !same && !ff(n[p])
        if (tool == "optiboot") { total += w * op + (p >= nrww ? e * op : 0); continue }
        t = (e + w) * op
        if (p == 0 || p >= nrww || p == count - 1) { total += t; continue }
        # the pages of a block of k are written while the next block comes
        b = int(p / k); busy[b] += t
        if (!(b in window)) for (q = (b + 1) * k; q < (b + 2) * k && q < count; q++) window[b] += page + esc(n[q])
      }
      for (b in busy) { wb = (1 + window[b]) * 10 / baud; if (busy[b] > wb) total += busy[b] - wb }
      printf "%.3f\n", total
    }' "$work/new.pages" "$work/old.pages"
}

median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
minimum() { tr ' ' '\n' <<<"$1" | grep . | sort -n | head -1; }

# The counting run of a row (with the chip's trace): status 1, and why in
# skip, when it does not count; else the bytes on the line in line_bytes,
# and in `sent` what the trace calls the host's bytes.
counting_run() {
  local name=$1 tool=$2 baud=$3 before=$4 fault
  run_row "$name" "$tool" "$baud" "$before" 1
  fault=$(run_fault "$tool" "$baud")
  if [ -n "$fault" ] && [ "$tool" = avrload ] && [ "$baud" = 115200 ] && grep -q 'no --baud' <<<"$fault"; then
    no_baud_option=1   # the 115200 row then runs with /B115200
    run_row "$name" "$tool" "$baud" "$before" 1
    fault=$(run_fault "$tool" "$baud")
  fi
  if [ -n "$fault" ]; then
    skip[$name]=$fault
    echo "  $name: not measured: $fault" >&2
    return 1
  fi
  # What the host put on the wire is "host sent" (a chip that models the
  # waveform, whether or not its receiver is on), else "to chip".
  sent=': host sent '
  grep -q "$sent" "$work/run/sim.err" || sent=': to chip '
  line_bytes[$name]=$(grep -c -e "$sent" -e ': to host ' "$work/run/sim.err" || true)
  if [ "${line_bytes[$name]}" -eq 0 ]; then
    echo "chip_bench: the chip's trace shows no bytes (its format changed?)" >&2
    exit 1
  fi
}

# The table row of a run that was not measured or failed, after LEAD (its
# first cells), and status 1; nothing when it was measured.
measured_or_say() {
  local lead=$1 name=$2
  if [ -n "${skip[$name]:-}" ]; then
    echo "| $lead | not measured | | | | | ${skip[$name]} |"
    return 1
  fi
  if [ -z "${wall_list[$name]:-}" ]; then
    echo "| $lead | **failed** | | | | | ${faults[$name]:-} |"
    return 1
  fi
}

# One timed run of a row in round R: its wall time, erases and writes, or
# why it does not count.
timed_run() {
  local name=$1 tool=$2 baud=$3 before=$4 r=$5 fault
  run_row "$name" "$tool" "$baud" "$before" 0
  fault=$(run_fault "$tool" "$baud")
  if [ -n "$fault" ]; then
    faults[$name]="${faults[$name]:-}round $r: $fault; "
    return
  fi
  wall_list[$name]="${wall_list[$name]:-} $(cat "$work/run/wall")"
  erases[$name]=$(stat_of erases) writes[$name]=$(stat_of writes)
  faults[$name]="${faults[$name]:-}$(awk -v o="$(stat_of overruns)" -v f="$(stat_of frame_errors)" \
    'BEGIN { if (o + f > 0) printf "%d overruns, %d frame errors; ", o, f }')"
}

# The timed rounds, interleaved: every row that counted once a round, at its
# rate, with its options for the chip (extra).
timed_rounds() {
  local r row name tool baud before part
  for ((r = 1; r <= rounds; r++)); do
    echo "round $r of $rounds ..." >&2
    for row in "${rows[@]}"; do
      read -r name tool baud before part <<<"$row"
      [ -n "${skip[$name]:-}" ] && continue
      use_part "${part:-atmega328p}"
      sim_extra=${extra[$name]:-}
      timed_run "$name" "$tool" "${rate[$name]}" "$before" "$r"
    done
  done
  sim_extra=
  use_part atmega328p
}

# Through USB adapters: a table of its own (bench/chip_bench_adapters.sh).
if [ -n "${CHIP_BENCH_ADAPTERS:-}" ]; then
  . bench/chip_bench_adapters.sh
  exit 0
fi

# ---- the counting round ----
# The re-flash and blank rows run at the highest rate that worked.
echo "counting the bytes on the line (one run of each row with the chip's trace) ..." >&2
top=
for row in "${rows[@]}"; do
  read -r name tool baud before part <<<"$row"
  use_part "${part:-atmega328p}"
  if [ "$baud" = top ]; then
    [ -z "$top" ] && { skip[$name]="no rate worked"; continue; }
    baud=$top
  fi
  rate[$name]=$baud
  counting_run "$name" "$tool" "$baud" "$before" || continue
  # from the first byte of the first password to the bootloader's 0xAA
  [ "$tool" = avrload ] && wake[$name]=$(awk -v sent="$sent" '$0 ~ sent { if (!n++) t0 = $2 }
      /: to host AA$/ { printf "%.3f s, %d passwords", $2 - t0, n / 4; exit }' "$work/run/sim.err")
  # Where the time beyond the line goes, from the gaps in the trace: the host
  # from each 0xA9 to the next block's first byte, the chip from a block's
  # last byte to its 0xA9, and from the last byte of a stream to its 0xAA.
  [ "$tool" = avrload ] && gaps[$name]=$(grep -v -e 'chip wrote' -e ': to chip ' "$work/run/sim.err" |
    awk -v sent="$sent" -v bt="$(awk -v b="$baud" 'BEGIN { print 10 / b }')" '
      $0 ~ sent { if (a9) { host += $2 - a9; a9 = 0 } last = $2 }
      /: to host A9$/ { w = $2 - last - bt; if (w > 0) chip += w; a9 = $2; n++ }
      /: to host AA$/ { if (last && $2 - last > 0.001) ends += $2 - last }
      END { printf "%.3f s (%.2f ms each) | %.3f s | %.3f s", host, n ? host / n * 1000 : 0, chip, ends }')
  [ "$tool" = avrload ] && idle[$name]=$(flash_idle "$work/run/sim.err")
  [ "$tool" = avrload ] && [ "$before" = other ] && [ "$mcu" = atmega328p ] &&
    { [ -z "$top" ] || [ "$baud" -gt "$top" ]; } && top=$baud
done
use_part atmega328p

# ---- the timed rounds, interleaved ----
timed_rounds

cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) CPUs ($cpu_model), load average $(cut -d' ' -f1-3 /proc/loadavg) after the run; $(uname -sr); $(avrdude -v 2>&1 | sed -n 's/.*\(Version [^ ,]*\).*/avrdude \1/p' | head -1)."
echo
echo "| Run | Rate | Wall time, median of $rounds (fastest) | Bound = line + flash | Ratio | Erases / writes | Wake-up | Notes |"
echo "|---|---|---|---|---|---|---|---|"
declare -A wall part_ratio
for row in "${rows[@]}"; do
  read -r name tool baud before part <<<"$row"
  use_part "${part:-atmega328p}"
  baud=${rate[$name]:-$baud}
  case $name in
  avrdude) what="avrdude + optiboot, program + verify" ;;
  reflash) what="avrload, re-flash of the unchanged image" ;;
  blank) what="avrload, blank chip" ;;
  avrload-*) what="avrload + our bootloader, program + verify" ;;
  *) what="$mcu: avrload + our bootloader, program + verify of its whole application section" ;;
  esac
  measured_or_say "$what | $baud" "$name" || continue
  wall[$name]=$(median "${wall_list[$name]}")
  line_s=$(awk -v n="${line_bytes[$name]}" -v b="$baud" 'BEGIN { printf "%.3f", n * 10 / b }')
  # the other parts' rows with their block of pages
  flash_s=$(flash_bound "$tool" "$baud" "$before" "$([ -n "${part:-}" ] && echo "$block_pages" || echo 1)")
  bound=$(awk -v a="$line_s" -v b="$flash_s" 'BEGIN { printf "%.3f", a + b }')
  ratio=$(awk -v w="${wall[$name]}" -v b="$bound" 'BEGIN { printf "%.3f", w / b }')
  ew="${erases[$name]:-?} / ${writes[$name]:-?}"
  echo "| $what | $baud | ${wall[$name]} s ($(minimum "${wall_list[$name]}") s) | $bound s = $line_s s line (${line_bytes[$name]} bytes) + $flash_s s flash | $ratio | $ew | ${wake[$name]:-} | ${faults[$name]:-} |"
  [ "$name" = avrload-115200 ] && bound115=$bound
  [ -n "${part:-}" ] && part_ratio[$name]=$ratio
done
use_part atmega328p

# ---- goals ----
verdict() { awk -v a="$1" -v b="$2" -v le="$3" 'BEGIN { ok = le ? a <= b : a >= b; print ok ? "yes" : "**no**" }'; }
ratio_of() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo
echo "| Goal | Measured | Met |"
echo "|---|---|---|"
ad=${wall[avrdude]:-}
w115=${wall[avrload-115200]:-}
w1m=${wall[avrload-1000000]:-}
if [ -n "$w115" ]; then
  r=$(awk -v w="$w115" -v b="$bound115" 'BEGIN { printf "%.3f", w / b }')
  echo "| 115200: wall at most 1.03 x bound | $w115 s / $bound115 s = $r | $(verdict "$r" 1.03 1) |"
fi
if [ -n "$w115" ] && [ -n "$ad" ]; then
  r=$(ratio_of "$ad" "$w115")
  echo "| 115200: at least 1.5 x faster than avrdude + optiboot | $ad s / $w115 s = $r | $(verdict "$r" 1.5 0) |"
fi
if [ -n "$ad" ]; then
  if [ -n "$w1m" ]; then
    r=$(ratio_of "$ad" "$w1m")
    echo "| 1000000: at least 3.3 x faster than avrdude + optiboot at 115200 | $ad s / $w1m s = $r | $(verdict "$r" 3.3 0) |"
  else
    echo "| 1000000: at least 3.3 x faster than avrdude + optiboot at 115200 | not measured | **no** |"
  fi
fi
# the parts' goal: 1.05 x bound; 1.10 on the software UART's ATtiny45 and ATtiny13
declare -A part_goal=([attiny45]=1.10 [attiny13]=1.10)
for m in $parts; do
  for b in ${part_bauds[$m]:-115200 1000000}; do
    r=${part_ratio[$m-$b]:-} g=${part_goal[$m]:-1.05}
    echo "| $m at $b: wall at most $g x bound | ${r:-not measured} | $([ -n "$r" ] && verdict "$r" "$g" 1 || echo '**no**') |"
  done
done
for g in "reflash 1 re-flash of the unchanged image" "blank 1.6 blank chip"; do
  read -r name limit what <<<"$g"
  if [ "$top" = 1000000 ] && [ -n "${wall[$name]:-}" ]; then
    echo "| 1000000: $what under $limit s | ${wall[$name]} s | $(verdict "${wall[$name]}" "$limit" 1) |"
  else
    echo "| 1000000: $what under $limit s | not measured at 1000000${wall[$name]:+ (${wall[$name]} s at $top)} | **no** |"
  fi
done

echo
echo "Where the time beyond the line goes, from the trace of the counting round:"
echo
echo "| Run | Rate | Host: from each 0xA9 to the next block | Chip: from a block's last byte to its 0xA9 | Chip: from a stream's end to its 0xAA | Flash idle from a write's end to the next erase or write, median (count) | Flash idle from an erase's end to its write |"
echo "|---|---|---|---|---|---|---|"
for row in "${rows[@]}"; do
  read -r name tool baud before _ <<<"$row"
  [ -n "${gaps[$name]:-}" ] && echo "| $name | ${rate[$name]} | ${gaps[$name]} | ${idle[$name]:- | } |"
done
