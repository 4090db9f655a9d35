#!/usr/bin/env bash
# End to end under wine: avrload.exe programs and verifies through avrload-sim
# on a pseudo-terminal that the test's own wine prefix calls COM20 (COM1.. are
# wine's own), and behaves as the Linux build does in the same runs.
# Usage: tests/win32/e2e.sh LINUX-BUILD WINDOWS-BUILD   (wine_env and a
# running wineserver set up by the caller, see scripts/wine.sh)
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
linux=$(cd "$1" && pwd)
win=$(cd "$2" && pwd)
. "$here/scripts/wine.sh"
exe=$win/avrload.exe
sim=$linux/tools/sim/avrload-sim
work=$(mktemp -d "$win/e2e.XXXXXX")
failures=0
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -f "$WINEPREFIX"/dosdevices/com2[0-9]
  [ "$failures" = 0 ] && rm -rf "$work"
}
trap 'cleanup; wineserver_stop' EXIT

check() {  # name, then a command that is true when it held
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}

# A simulated board on a fresh pseudo-terminal, mapped to COM$1: sets sim_pid, pty.
start_board() {
  local com=$1; shift
  "$sim" "$@" >"$work/sim$com.out" 2>"$work/sim$com.err" &
  sim_pid=$!
  pids+=("$sim_pid")
  for _ in $(seq 100); do [ -s "$work/sim$com.out" ] && break; sleep 0.05; done
  pty=$(head -n1 "$work/sim$com.out")
  ln -sfn "$pty" "$WINEPREFIX/dosdevices/com$com"
}

# The elapsed time differs from run to run; everything else is compared.
steady() { sed -E 's/(Elapsed time: )[0-9.]+/\1T/' "$1"; }
same_console() { cmp -s <(steady "$1") <(steady "$2") || diff <(steady "$1") <(steady "$2") | head -20; cmp -s <(steady "$1") <(steady "$2"); }

hex=$here/examples/blink.hex
cp "$hex" "$work/blink.hex"

# 1. Program and verify: the console bytes and the status of the Linux run.
start_board 20
(cd "$work" && "$WINE" "$exe" /SCOM20 /Pblink.hex /Vblink.hex </dev/null >win.out 2>win.err); win_status=$?
start_board 24  # a fresh board: the same start as the Windows run had
(cd "$work" && "$linux/avrload" "/S$pty" /Pblink.hex /Vblink.hex </dev/null >linux.out 2>linux.err); linux_status=$?
check "program and verify: status $win_status as on Linux ($linux_status)" [ "$win_status" = "$linux_status" ]
check "program and verify: succeeded" [ "$win_status" = 0 ]
check "program and verify: stdout byte for byte as on Linux" same_console "$work/win.out" "$work/linux.out"
check "program and verify: no carriage return added" bash -c "! grep -q $'\r' '$work/win.out'"

# 1b. File names outside every ANSI code page, through the port: the file is
# found, and its name is printed in the UTF-8 it was typed in, byte for byte
# as on Linux. Wine hands the command line over in the Unix locale's
# character set: a UTF-8 one here, as on a Windows system with such names.
for name in блинк.hex 日本語.hex; do
  cp "$hex" "$work/$name"
  start_board 27
  (cd "$work" && LC_ALL=C.UTF-8 "$WINE" "$exe" /SCOM27 "/P$name" "/V$name" </dev/null >wname.out 2>wname.err); win_status=$?
  start_board 28
  (cd "$work" && "$linux/avrload" "/S$pty" "/P$name" "/V$name" </dev/null >lname.out 2>lname.err); linux_status=$?
  check "$name: program and verify succeeded (status $win_status, Linux $linux_status)" \
    [ "$win_status" = 0 ] && [ "$linux_status" = 0 ]
  check "$name: stdout byte for byte as on Linux" same_console "$work/wname.out" "$work/lname.out"
  check "$name: the name printed as typed" grep -q "Program $name: " "$work/wname.out"
done

# Debug mode: the built-in simulated target, the same bytes on both outputs.
(cd "$work" && "$WINE" "$exe" /D /Pblink.hex /Vblink.hex </dev/null >dwin.out 2>dwin.err); win_status=$?
(cd "$work" && "$linux/avrload" /D /Pblink.hex /Vblink.hex </dev/null >dlinux.out 2>dlinux.err); linux_status=$?
check "debug mode: status $win_status as on Linux ($linux_status)" [ "$win_status" = "$linux_status" ]
check "debug mode: stdout byte for byte as on Linux" same_console "$work/dwin.out" "$work/dlinux.out"
check "debug mode: stderr byte for byte as on Linux" cmp -s "$work/dwin.err" "$work/dlinux.err"

# 2. Nothing answers: /W ends the wake-up with 254.
python3 -c '
import os, pty, sys
m, s = pty.openpty()
print(os.ttyname(s), flush=True)
while True:
    os.read(m, 4096)
' >"$work/silent.out" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/silent.out" ] && break; sleep 0.05; done
ln -sfn "$(head -n1 "$work/silent.out")" "$WINEPREFIX/dosdevices/com21"
"$WINE" "$exe" /SCOM21 /W2 /P"$work/blink.hex" </dev/null >"$work/w.out" 2>"$work/w.err"; status=$?
check "no answer with /W2: status 254 (got $status)" [ "$status" = 254 ]

# 3. Bytes on a piped stdin stay for whoever reads it next.
left=$(printf 'next line\n' | { "$WINE" "$exe" /SCOM21 /W1 /P"$work/blink.hex" >/dev/null 2>&1; cat; })
check "piped stdin left unread (the next reader got '$left')" [ "$left" = "next line" ]

# 4. A missing port: the message names the ports present. Wine lists the
# ports its device manager made at start (COM1 here), not the links this test
# adds to dosdevices.
"$WINE" "$exe" /SCOM33 /P"$work/blink.hex" </dev/null >/dev/null 2>"$work/missing.err"; status=$?
check "missing port: non-zero status ($status)" [ "$status" != 0 ]
check "missing port: the ports present are named ($(head -c 160 "$work/missing.err"))" \
  grep -q 'COM33: no such port (COM ports present: COM1' "$work/missing.err"

# 4b. Names that are no serial port: the NUL device, the console, a file.
# wine's Z: drive is the Unix root.
for name in NUL CON "Z:$(tr / '\\' <<<"$work/blink.hex")"; do
  "$WINE" "$exe" "/S$name" /P"$work/blink.hex" </dev/null >/dev/null 2>"$work/notport.err"; status=$?
  check "/S$name: refused with status 3 (got $status)" [ "$status" = 3 ]
  check "/S$name: not a serial port ($(head -c 160 "$work/notport.err"))" \
    grep -qF "$name: not a serial port" "$work/notport.err"
done

# 4c. --list: a line of six fields for each COM port (wine's SetupAPI knows
# nothing of its ports' USB side: "-" there), and a usb: name that nothing
# matches is said so, with status 3.
"$WINE" "$exe" --list </dev/null >"$work/list.out" 2>"$work/list.err"; status=$?
check "--list: status 0 (got $status)" [ "$status" = 0 ]
check "--list: COM1 with six fields ($(head -n1 "$work/list.out" | tr '\t' ' '))" \
  awk -F'\t' '$1 == "COM1" && NF == 6 { found = 1 } END { exit !found }' "$work/list.out"
"$WINE" "$exe" /Susb:0403:6001 /P"$work/blink.hex" </dev/null >/dev/null 2>"$work/usb.err"; status=$?
check "usb: name without a match: status 3 (got $status)" [ "$status" = 3 ]
check "usb: name without a match: said so ($(head -c 160 "$work/usb.err"))" \
  grep -q 'usb:0403:6001: no USB serial adapter matches' "$work/usb.err"

# 5. The simulated target killed mid-run: a device error, not success.
big=$work/big.hex
python3 - "$big" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    for a in range(0, 0x7000, 16):
        data = bytes((a + i) * 7 & 0xFF for i in range(16))
        rec = bytes([16, a >> 8, a & 0xFF, 0]) + data
        f.write(":%s%02X\n" % (rec.hex().upper(), (-sum(rec)) & 0xFF))
    f.write(":00000001FF\n")
PY
# A long run at 1200 baud on a fresh board on COM$1, and once the board has
# written its first page, $2 is done to it: sets status and err.
interrupted_run() {
  start_board "$1"
  "$WINE" "$exe" "/SCOM$1" /B1200 /P"$big" </dev/null >"$work/run$1.out" 2>"$work/run$1.err" &
  local runner=$!
  for _ in $(seq 600); do grep -q written "$work/sim$1.err" && break; sleep 0.1; done
  case $2 in
    kill-board) kill -KILL "$sim_pid"; wait "$sim_pid" 2>/dev/null ;;
    interrupt) kill -INT "$runner" ;;
  esac
  wait "$runner"; status=$?
  err=$(tail -c 200 "$work/run$1.err" | tr '\n' ' ')
}

interrupted_run 22 kill-board
check "target killed mid-run: non-zero status ($status)" [ "$status" != 0 ]
check "target killed mid-run: a message on stderr ($err)" [ -n "$err" ]

# 6. SIGINT to wine: the console control handler ends with 130, and says the
# flash is now partly written.
interrupted_run 23 interrupt
check "SIGINT to wine: status 130 (got $status)" [ "$status" = 130 ]
check "SIGINT to wine: the flash is said to be partly written ($err)" grep -q 'partly written' "$work/run23.err"

# 6a. A console that takes nothing (a selection in a console window holds
# its writes so; wine has no window to click): the wire trace goes to a pipe
# that nobody reads for 15 s. The transfer (about 2.7 s) goes on meanwhile,
# its elapsed time that of the line, not of the stall (a program that writes
# the trace itself takes the whole 15 s); the text all comes once read.
mkfifo "$work/stall"
# The reader: opens at once, reads nothing for 15 s, then all to the end.
python3 - "$work/stall" "$work/stall.err" <<'PY' &
import os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)
time.sleep(15)
os.set_blocking(fd, True)
with open(sys.argv[2], "wb") as out:
    while True:
        data = os.read(fd, 65536)
        if not data:
            break
        out.write(data)
PY
drain=$!
pids+=("$drain")
(cd "$work" && timeout 120 "$WINE" "$exe" /D /T /Pbig.hex </dev/null >stall.out 2>stall; echo $? >stall.status)
wait "$drain"
elapsed=$(awk '/^Elapsed time:/ {print $3}' "$work/stall.out")
check "stalled console: the run succeeded (status $(cat "$work/stall.status"))" [ "$(cat "$work/stall.status")" = 0 ]
check "stalled console: the transfer did not wait for it (elapsed ${elapsed:-none} s, the stall 15 s)" \
  awk -v e="${elapsed:-99}" 'BEGIN { exit !(e < 10) }'
check "stalled console: the whole trace came once it was read ($(wc -l <"$work/stall.err") lines)" \
  [ "$(wc -l <"$work/stall.err")" -gt 1000 ]

# 6b. --baud=RATE holds the port to exactly RATE: a rate the port runs at
# goes ahead; one it does not make ends the run with 3 before anything is
# sent. Wine sets a rate without a Linux constant (250000) to 38400 and
# reads 38400 back, which stands in for a driver that rounds.
start_board 25
"$WINE" "$exe" /SCOM25 --baud=115200 /P"$work/blink.hex" </dev/null >"$work/b1.out" 2>"$work/b1.err"; status=$?
check "--baud=115200: status 0 (got $status)" [ "$status" = 0 ]
check "--baud=115200: the port line names it" grep -q 'COM 1 at 115200 Baud:  ' "$work/b1.out"
start_board 26
"$WINE" "$exe" /SCOM26 --baud=250000 /P"$work/blink.hex" </dev/null >"$work/b2.out" 2>"$work/b2.err"; status=$?
check "--baud=250000 under wine: status 3 (got $status)" [ "$status" = 3 ]
check "--baud=250000 under wine: the rate the port runs at is named ($(head -c 160 "$work/b2.err"))" \
  grep -q 'the line cannot run at 250000 baud: the device runs at 38400' "$work/b2.err"

# 6c. --one-wire: the echo of every byte is read back on Windows as on
# Linux; a collision on the line ends with 3 and no success.
start_board 27 --one-wire --latency-ms=2
(cd "$work" && "$WINE" "$exe" /SCOM27 --one-wire /Pblink.hex /Vblink.hex </dev/null >ow.out 2>ow.err); status=$?
check "--one-wire: status 0 (got $status)" [ "$status" = 0 ]
check "--one-wire: the CRC is confirmed" grep -q 'CRC: o.k.' "$work/ow.out"
# A verify stream is read back only at its end: its echoes, far more than
# the receive ring holds, wait meanwhile, and none of them may be lost.
start_board 29 --one-wire --latency-ms=2
(cd "$work" && "$WINE" "$exe" /SCOM29 --one-wire /Pbig.hex /Vbig.hex </dev/null >owb.out 2>owb.err); status=$?
check "--one-wire, 28 KB: status 0 (got $status; $(head -c 160 "$work/owb.err"))" [ "$status" = 0 ]
check "--one-wire, 28 KB: the verify is confirmed" grep -q 'Verify big.hex: 0000 - .*6FFF successful' "$work/owb.out"
start_board 28 --one-wire --fault=collide:40
(cd "$work" && "$WINE" "$exe" /SCOM28 --one-wire /Pblink.hex /Vblink.hex </dev/null >oc.out 2>oc.err); status=$?
check "--one-wire collision: status 3 (got $status)" [ "$status" = 3 ]
check "--one-wire collision: said, and no success ($(head -c 160 "$work/oc.err"))" \
  bash -c "grep -q 'one-wire line fault' '$work/oc.err' && ! grep -q ' successful' '$work/oc.out'"

# 7. A real console: keys typed on the terminal that wine's console stands
# on, Ctrl-C from it, the help screen's wait and --wait, against the Linux
# build run the same way (tests/win32/console.py has the table of cases).
python3 "$here/tests/win32/console.py" "$linux/avrload" "$exe" "$sim" "$work" blink.hex || failures=$((failures + 1))

# 7b. The console's code page and QuickEdit for the run and back, on a real
# console (ctest runs the unit suite without one, and the case skips there).
on_console() {  # a unit test of avrload_tests.exe, run with a pseudo-terminal as its console: it passed
  python3 - "$WINE" "$win/avrload_tests.exe" "--gtest_filter=$1" "$work/console-unit.out" <<'PY' &&
import os, pty, subprocess, sys
master, slave = pty.openpty()
with open(sys.argv[4], "wb") as out:
    status = subprocess.call(sys.argv[1:4], stdin=slave, stdout=out, stderr=subprocess.STDOUT, timeout=60)
sys.exit(status)
PY
    grep -q '^\[       OK \]' "$work/console-unit.out"
}
check "on a console: UTF-8 and QuickEdit off for the run, put back at its end" \
  on_console Win32Console.TheConsoleIsPutBackAsItWasFound

# 8. What a Windows user downloads: one ZIP with the program, the README for
# Windows, the manual in its Windows form and the bootloader images, and a
# program that needs no DLL beyond those of every Windows.
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p') || imports=unreadable
foreign=$(grep -vixE 'kernel32.dll|advapi32.dll|msvcrt.dll|winmm.dll|user32.dll' <<<"$imports" | tr '\n' ' ')
check "one executable: no DLL to ship with it (${foreign:-none})" [ -z "$foreign" ]
(cd "$win" && cpack -G ZIP -B "$work/zip" >/dev/null 2>&1)
unzipped=$work/unzipped
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$work"/zip/*.zip "$unzipped" 2>/dev/null
top=$(find "$unzipped" -mindepth 1 -maxdepth 1 -type d | head -n1)
files=$(cd "$top" 2>/dev/null && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
expected="README-Windows.txt avrload-manual.txt avrload.exe firmware/README.txt"
for mcu in atmega16 atmega168 atmega32 atmega328p atmega644 atmega8 attiny13-1wire attiny13 attiny2313 attiny45-1wire attiny45; do
  expected+=" firmware/bootloader-$mcu.hex"
done
expected+=" "
check "the release ZIP holds the program, the READMEs, the manual and the bootloader images ($files)" \
  [ "$files" = "$expected" ]
crlf_only() { python3 -c 'import sys; t = open(sys.argv[1], "rb").read(); sys.exit(not (b"\r\n" in t and b"\n" not in t.replace(b"\r\n", b"")))' "$1"; }
# Every text a Windows user reads there speaks of COM ports and Ctrl-C: a
# Linux device, name or signal in one is a line that user cannot follow.
linux_words() {  # prints the lines of $1 that say what only Linux has
  ! grep -v '^#' "$here/tests/win32/linux_only_words.txt" | grep -nEf - "$1"
}
for text in README-Windows.txt avrload-manual.txt firmware/README.txt; do
  check "ZIP: $text has Windows line ends throughout" crlf_only "$top/$text"
  check "ZIP: $text names no Linux device, port list or signal" linux_words "$top/$text"
done
# The manual describes every option and exit status the program's --help
# lists on Windows, in the form the page shows an item.
"$WINE" "$top/avrload.exe" --help </dev/null >"$work/help.out" 2>&1
manual_lists_help() {
  python3 - "$work/help.out" "$top/avrload-manual.txt" <<'PY'
import re, sys
help = open(sys.argv[1], encoding="utf-8").read().replace("\r\n", "\n")
manual = open(sys.argv[2], encoding="utf-8").read().replace("\r\n", "\n")
options = re.findall(r"^  ([-/][^\s,]+(?:, [-/][^\s,]+)*)(?= )", help, re.M)
exits = help[help.find("Exit status"):]
statuses = re.findall(r"^  (\d+) ", exits, re.M) + re.findall(r"[(,] ?(\d+):", exits)
missing = [o for o in options if not re.search(r"\n {7}" + re.escape(o) + r"[ \n]", manual)]
missing += ["status " + s for s in statuses if not re.search(r"\n {7}" + s + r" ", manual)]
if missing or len(options) < 15 or len(statuses) < 8:
    print("the manual lacks:", missing, "--help's options:", options, "statuses:", statuses)
    sys.exit(1)
PY
}
check "ZIP: the manual describes every option and exit status of avrload.exe --help" manual_lists_help
readme=$top/README-Windows.txt
check "ZIP: README-Windows.txt starts with the Windows steps" \
  bash -c "head -n 12 '$readme' | grep -q 'Unzip and open a console in the folder'"
for words in 'avrload --list' '.\avrload' 'firmware\bootloader-atmega328p.hex' '--reset' 'Latency Timer' '<NUL' 'Device Manager'; do
  check "ZIP: README-Windows.txt tells of $words" grep -qF -- "$words" "$readme"
done
check "ZIP: README-Windows.txt has no /dev/null in its scripts" bash -c "! grep -q '/dev/null' '$readme'"
# --bootloader from the unzipped folder: the image beside the program, a COM
# port for the Arduino as ISP, a path quoted for cmd.
"$WINE" "$top/avrload.exe" --bootloader=atmega328p </dev/null >"$work/isp.out" 2>&1; status=$?
check "ZIP: --bootloader finds the image in the firmware folder beside the program (status $status)" \
  grep -qE '^Image: Z:.*unzipped.*\\firmware[/\\]bootloader-atmega328p\.hex \(' "$work/isp.out"
check "ZIP: --bootloader names a COM port, no /dev path ($(grep -m1 -o 'avrisp -P [^ ]*' "$work/isp.out"))" \
  bash -c "grep -q 'avrisp -P COM5 ' '$work/isp.out' && ! grep -q '/dev/' '$work/isp.out'"
check "ZIP: avrload.exe is stripped ($(stat -c %s "$top/avrload.exe") bytes, the build's $(stat -c %s "$exe"))" \
  bash -c "! x86_64-w64-mingw32-objdump -h '$top/avrload.exe' | grep -q '\.debug_info'"
check "ZIP: the debug symbols stay in the build folder" \
  bash -c "x86_64-w64-mingw32-objdump -h '$win/avrload.debug' | grep -q '\.debug_info'"

echo "end to end under wine: $failures failed"
[ "$failures" = 0 ]
