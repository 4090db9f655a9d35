#!/usr/bin/env python3
"""avrload.exe under wine with a real console: stdin is a pseudo-terminal, so
wine gives the program a console backed by it (conhost in Unix mode), and the
keys typed on the terminal's master come to ReadConsoleInput. Each case runs
the Linux build the same way on a terminal of its own; both must end with the
status the case expects and print the same bytes (the port's name and the
elapsed time aside).

Usage: console.py LINUX-AVRLOAD AVRLOAD-EXE AVRLOAD-SIM WORK-DIR HEX-FILE
(wine_env and a running wineserver set up by the caller, see scripts/wine.sh)
"""
import fcntl
import os
import pty
import re
import subprocess
import sys
import termios
import threading
import time

WINE = "/usr/lib/wine/wine64"
linux_exe, win_exe, sim_exe, work, hex_file = sys.argv[1:6]
dosdevices = os.path.join(os.environ["WINEPREFIX"], "dosdevices")
SERIALCOMM = r"HKLM\HARDWARE\DEVICEMAP\SERIALCOMM"

# What a case does after its text has appeared on stdout or stderr.
KEY, PLUG, PIPE = "key", "plug", "pipe"

# name, arguments ({port}: the board's port), board, the text to wait for,
# then what to do, and the status both runs must end with.
#   board: silent (hears the password, never answers), sim (avrload-sim),
#          none (no port at all)
#   KEY: type the bytes on the console; PLUG: make the port appear (the
#   device link, and on Windows the registry's list of COM ports as a driver
#   writes it); PIPE: no console, the bytes wait on a piped stdin and must
#   still be there for the next reader.
CASES = [
    ("a key ends the wake-up", ["/S{port}"], "silent", "Baud:  \b", KEY, b"x", 254),
    ("ESC ends the wake-up", ["/S{port}"], "silent", "Baud:  \b", KEY, b"\x1b", 254),
    ("a key ends the help screen", ["/?"], "none", "Press any Key ! ", KEY, b" ", 255),
    ("ESC ends the help screen", ["/?"], "none", "Press any Key ! ", KEY, b"\x1b", 255),
    ("the help screen reads no pipe", ["/?"], "none", None, PIPE, b"next line\n", 255),
    ("Ctrl-C in the wake-up", ["/S{port}"], "silent", "Baud:  \b", KEY, b"\x03", 130),
    ("Ctrl-C on the help screen", ["/?"], "none", "Press any Key ! ", KEY, b"\x03", 130),
    ("--wait: the port appears", ["/S{port}", "--wait=20", "/P{hex}"], "sim", "to appear", PLUG, None, 0),
    ("--wait: a key ends it", ["/S{port}", "--wait=20"], "none", "to appear", KEY, b"x", 254),
    ("--wait: Ctrl-C ends it", ["/S{port}", "--wait=20"], "none", "to appear", KEY, b"\x03", 130),
]

failures = 0
com_next = 30  # COM30 and up: e2e.sh has 20..29
cleanup = []


def check(name, held, detail=""):
    global failures
    print(("ok   " if held else "FAIL ") + name + ("" if held or not detail else ": " + detail), flush=True)
    failures += 0 if held else 1


class SilentBoard:
    """A pseudo-terminal whose far end takes every byte and answers none."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        self.path = os.ttyname(self.slave)
        # An unusual speed, which a run that ends must leave behind it.
        t = termios.tcgetattr(self.slave)
        t[4] = t[5] = termios.B4800
        termios.tcsetattr(self.slave, termios.TCSANOW, t)
        self.before = termios.tcgetattr(self.slave)
        threading.Thread(target=self.drain, daemon=True).start()

    def drain(self):
        while True:
            try:
                os.read(self.master, 4096)
            except OSError:
                time.sleep(0.01)

    def speed(self):
        t = termios.tcgetattr(self.slave)
        return t[4], t[5]


class SimBoard:
    def __init__(self, tag):
        self.out = os.path.join(work, "console-sim-%s.out" % tag)
        self.proc = subprocess.Popen([sim_exe, "-q"], stdout=open(self.out, "wb"), stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL)
        cleanup.append(self.proc.kill)
        for _ in range(200):
            text = open(self.out).read()
            if "\n" in text:
                break
            time.sleep(0.02)
        self.path = text.split("\n")[0]


def wine_reg(*args):
    subprocess.run([WINE, "reg"] + list(args), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)


class Port:
    """The name a run opens for a board: a COM port of the prefix for wine,
    a link in the work folder on Linux (made now, or only at the PLUG)."""

    def __init__(self, windows, target, tag, now):
        global com_next
        self.windows, self.target = windows, target
        if windows:
            self.name = "COM%d" % com_next
            self.link = os.path.join(dosdevices, self.name.lower())
            self.value = "AvrloadConsoleTest%d" % com_next
            com_next += 1
        else:
            self.link = self.name = os.path.join(work, "console-port-%s" % tag)
        if os.path.lexists(self.link):
            os.unlink(self.link)
        cleanup.append(self.unplug)
        if now:
            self.plug()

    def plug(self):
        if self.target:
            os.symlink(self.target, self.link)
        if self.windows:
            wine_reg("add", SERIALCOMM, "/v", self.value, "/t", "REG_SZ", "/d", self.name, "/f")

    def unplug(self):
        if os.path.lexists(self.link):
            os.unlink(self.link)
        if self.windows:
            wine_reg("delete", SERIALCOMM, "/v", self.value, "/f")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def run(windows, case, tag):
    """One run of a case; returns (status, stdout, stderr, board)."""
    name, args, board_kind, text, action, data, _ = case
    board = {"silent": SilentBoard, "sim": lambda: SimBoard(tag), "none": lambda: None}[board_kind]()
    port = Port(windows, board.path if board else None, tag, board is not None and action != PLUG)
    argv = ([WINE, win_exe] if windows else [linux_exe]) + [
        a.format(port=port.name, hex=hex_file) for a in args]
    out_path, err_path = (os.path.join(work, "console-%s.%s" % (tag, s)) for s in ("out", "err"))
    console = None
    if action == PIPE:
        stdin_read, stdin_write = os.pipe()
        os.write(stdin_write, data)
        os.close(stdin_write)
        stdin, preexec = stdin_read, None
    else:
        console, stdin = pty.openpty()
        preexec = lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=err, start_new_session=True,
                                preexec_fn=preexec, cwd=work)
    if action != PIPE:
        os.close(stdin)
        # What the console writes to its terminal is read and let go, until
        # the last holder of the terminal (wine's conhost) has closed it.
        reader = threading.Thread(target=lambda: drain(console), daemon=True)
        reader.start()
    if text is not None:
        # Up to 20 s for wine to start on a busy machine; then a moment for
        # the run to get from its text to the wait for a key.
        waited = 0
        while text.encode() not in read(out_path) + read(err_path) and waited < 400 and proc.poll() is None:
            time.sleep(0.05)
            waited += 1
        time.sleep(0.3)
        if action == KEY:
            os.write(console, data)
        elif action == PLUG:
            port.plug()
    try:
        status = proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        status = proc.wait()
        status = "hang"
    if action == PIPE:
        left = os.read(stdin_read, 4096)
        os.close(stdin_read)
        check("%s (%s): the piped bytes left for the next reader" % (name, tag), left == data, repr(left))
    if console is not None:
        reader.join(5)
        os.close(console)
    port.unplug()
    if isinstance(board, SimBoard):
        board.proc.kill()
        board.proc.wait()
    err_text = read(err_path)
    if windows:
        err_text = without_server_dump(err_text, name)
    return status, steady(read(out_path), port.name), steady(err_text, port.name), board


def drain(fd):
    try:
        while os.read(fd, 4096):
            pass
    except OSError:
        pass


# Now and then, on a loaded machine, a wineserver that ends writes the dump of
# all its objects ("0x55e6f965d080:1: Job processes=1 ...", megabytes of it)
# into the stderr of the run under test, after the run's own lines. It is
# wine's, not the program's: it is cut off at its first line, and said so.
SERVER_DUMP = re.compile(rb"^0x[0-9a-f]{6,}:[0-9]+: ", re.M)


def without_server_dump(text, name):
    found = SERVER_DUMP.search(text)
    if not found:
        return text
    print("note %s: wineserver's object dump (%d bytes) cut from the run's stderr" % (name, len(text) - found.start()),
          flush=True)
    return text[:found.start()]


def steady(text, port_name):
    """The bytes with what differs from run to run made the same: the port's
    name, the elapsed time, and how often the spinner turned before the key
    came (wine takes longer to start)."""
    text = text.replace(port_name.encode(), b"PORT")
    text = re.sub(rb"(\x08[-|/\\])+", b"\x08<spinner>", text)
    return re.sub(rb"(Elapsed time: )[0-9.]+", rb"\1T", text)


for number, case in enumerate(CASES):
    name, expected = case[0], case[6]
    linux = run(False, case, "%d-linux" % number)
    win = run(True, case, "%d-win" % number)
    check("%s: status %s as on Linux (%s)" % (name, win[0], linux[0]), win[0] == linux[0] == expected,
          "expected %s" % expected)
    check("%s: stdout as on Linux" % name, win[1] == linux[1], "%r, Linux %r" % (win[1][-120:], linux[1][-120:]))
    check("%s: stderr as on Linux" % name, win[2] == linux[2], "%r, Linux %r" % (win[2][-200:], linux[2][-200:]))
    if case[2] == "silent" and expected == 130:
        for tag, result in (("Linux", linux), ("wine", win)):
            board = result[3]
            check("%s: the port's speed put back (%s)" % (name, tag), board.speed() == (termios.B4800,) * 2,
                  "speed codes %s" % (board.speed(),))

for undo in reversed(cleanup):
    try:
        undo()
    except OSError:
        pass
print("console under wine: %d failed" % failures)
sys.exit(1 if failures else 0)
