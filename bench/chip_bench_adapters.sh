# Sourced by bench/chip_bench.sh when CHIP_BENCH_ADAPTERS is set: the same
# 30 KB program + verify on the simulated ATmega328P, through USB serial
# adapters between the host's port and the chip (avrload-simchip --adapter),
# avrdude + Debian's optiboot beside avrload + our bootloader, interleaved in
# each round, every run's flash checked.
#
#   CHIP_BENCH_ADAPTERS="ideal ftdi:1 ftdi:4 ftdi ch340 cp210x"   (NAME or ftdi:LATENCY_MS)
#   CHIP_BENCH_ADAPTER_BAUDS="115200 1000000"   (optiboot only at 115200: it is built for it)
#
# The bound of a row = line + flash + latency: line and flash as in the main
# table (the flash rule for avrload's block size, which it prints), latency =
# one latency for every reply the host waited for, counted in the trace of the
# counting round as the runs of bytes towards the host that the host answered
# (or that ended the run): the FTDI adapter's timer (16 ms unless given), one
# 1 ms frame for the ch340 and the cp210x, nothing for ideal.

adapters=$CHIP_BENCH_ADAPTERS
adapter_bauds=${CHIP_BENCH_ADAPTER_BAUDS:-115200 1000000}

adapter_options() {
  case $1 in
  *:*) echo "--adapter=${1%%:*} --latency-ms=${1#*:}" ;;
  *) echo "--adapter=$1" ;;
  esac
}
reply_ms() {
  case $1 in
  ideal) echo 0 ;;
  ftdi:*) echo "${1#*:}" ;;
  ftdi) echo 16 ;;
  *) echo 1 ;;
  esac
}
adapter_label() {
  case $1 in
  ftdi:*) echo "ftdi, latency ${1#*:} ms" ;;
  ftdi) echo "ftdi, latency 16 ms (default)" ;;
  *) echo "$1" ;;
  esac
}

rows=()
declare -A adapter_of
for a in $adapters; do
  for b in $adapter_bauds; do
    for tool in optiboot avrload; do
      rows+=("$tool:$a:$b $tool $b other")
      adapter_of[$tool:$a:$b]=$a rate[$tool:$a:$b]=$b extra[$tool:$a:$b]=$(adapter_options "$a")
    done
  done
done
declare -A skip wall_list line_bytes replies block faults erases writes

# What the host waited for: each run of bytes towards the host that a byte
# from the host follows, and the last one.
count_replies() {
  awk -v sent="$1" '$0 ~ sent { if (th) { n++; th = 0 } next }
                    /: to host / { th = 1 }
                    END { print n + th }' "$2"
}

echo "counting the bytes on the line and the replies (one run of each row with the chip's trace) ..." >&2
for row in "${rows[@]}"; do
  read -r name tool baud before <<<"$row"
  if [ "$tool" = optiboot ] && [ "$baud" != 115200 ]; then
    skip[$name]="Debian's optiboot is built for 115200 baud"
    continue
  fi
  sim_extra=${extra[$name]}
  counting_run "$name" "$tool" "$baud" other || continue
  replies[$name]=$(count_replies "$sent" "$work/run/sim.err")
  block[$name]=1
  if [ "$tool" = avrload ]; then
    size=$(sed -n 's/^Buffer: \([0-9]*\) Byte.*/\1/p' "$work/run/out" | head -1)
    block[$name]=$(( ${size:-128} / 128 ))
    [ "${block[$name]}" -ge 1 ] || block[$name]=1
  fi
done

sim_extra=
timed_rounds

cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) CPUs ($cpu_model), shared with other work, load average $(cut -d' ' -f1-3 /proc/loadavg) after the run; $(uname -sr); $(avrdude -v 2>&1 | sed -n 's/.*\(Version [^ ,]*\).*/avrdude \1/p' | head -1)."
echo
echo "| Adapter | Rate | Run | Wall time, median of $rounds (fastest) | Bound = line + flash + latency | Ratio | Replies waited for | Block | Notes |"
echo "|---|---|---|---|---|---|---|---|---|"
declare -A wall ratio
for row in "${rows[@]}"; do
  read -r name tool baud before <<<"$row"
  adapter=${adapter_of[$name]}
  what="avrload + our bootloader"
  [ "$tool" = optiboot ] && what="avrdude + optiboot"
  label=$(adapter_label "$adapter")
  measured_or_say "$label | $baud | $what" "$name" || continue
  wall[$name]=$(median "${wall_list[$name]}")
  line_s=$(awk -v n="${line_bytes[$name]}" -v b="$baud" 'BEGIN { printf "%.3f", n * 10 / b }')
  flash_s=$(flash_bound "$tool" "$baud" other "${block[$name]}")
  lat_s=$(awk -v n="${replies[$name]}" -v ms="$(reply_ms "$adapter")" 'BEGIN { printf "%.3f", n * ms / 1000 }')
  bound=$(awk -v a="$line_s" -v b="$flash_s" -v c="$lat_s" 'BEGIN { printf "%.3f", a + b + c }')
  ratio[$name]=$(awk -v w="${wall[$name]}" -v b="$bound" 'BEGIN { printf "%.3f", w / b }')
  echo "| $label | $baud | $what | ${wall[$name]} s ($(minimum "${wall_list[$name]}") s) | $bound s = $line_s line (${line_bytes[$name]} bytes) + $flash_s flash + $lat_s latency | ${ratio[$name]} | ${replies[$name]} | $(( ${block[$name]} * 128 )) bytes | ${faults[$name]:-} |"
done

# ---- goals at 115200 ----
echo
echo "| Goal at 115200 | Measured | Met |"
echo "|---|---|---|"
for g in "ftdi 3" "ftdi:1 1.6" "ideal 1.48"; do
  read -r a least <<<"$g"
  ad=${wall[optiboot:$a:115200]:-} ours=${wall[avrload:$a:115200]:-}
  label=$(adapter_label "$a")
  if [ -z "$ad" ] || [ -z "$ours" ]; then
    echo "| $label: at least $least x as fast as avrdude + optiboot | not measured | **no** |"
  else
    x=$(awk -v a="$ad" -v b="$ours" 'BEGIN { printf "%.2f", a / b }')
    echo "| $label: at least $least x as fast as avrdude + optiboot | $ad s / $ours s = $x | $(awk -v x="$x" -v l="$least" 'BEGIN { print ((x >= l) ? "yes" : "**no**") }') |"
  fi
  [ -n "${ratio[avrload:$a:115200]:-}" ] &&
    echo "| $label: avrload within 1.05 of its bound | ${ratio[avrload:$a:115200]} | $(awk -v x="${ratio[avrload:$a:115200]}" 'BEGIN { print ((x <= 1.05) ? "yes" : "**no**") }') |"
done
