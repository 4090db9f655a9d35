// avrload-sim: a simulated AVR with its bootloader behind a pseudo-terminal.
// It prints the terminal's path on the first line of stdout; point avrload at
// it (/S<path>) and it answers like a board on a serial adapter, in real time,
// one run after another, until it is stopped.
#include "flash_file.h"
#include "target.h"
#include "usb_adapter.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

// Connects a simulated target to a pseudo-terminal and moves bytes between them at the speed of a
// serial line. parse_options fills the target's configuration, main builds the target, loads a
// flash image if asked and opens the terminal, and serve then runs the loop until a signal, the
// time limit or the run limit. Times given to the target are microseconds since start_us, so main
// must set that before the first now_us. SIGINT and SIGTERM are let in only during serve's ppoll
// and reach the loop through stop_signal. The flash is saved after runs and once more at the end.
const char* const PROGRAM = "avrload-sim";

struct Options {
    sim::TargetConfig target;
    std::string save, load;
    bool follow = true;
    bool quiet = false;
    long runs = 0;                          // 0: no limit
    double timeout_s = 0;                   // 0: no limit
    const usb::Profile* adapter = nullptr;  // nullptr: the pty is the target's own line
    long latency_ms = -1;                   // -1: not given
};

// A copy of Options::quiet for say, which has no access to the options; main sets it right after
// parsing.
bool quiet = false;
int64_t start_us = 0;

int64_t monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // A tick of 2 s and 500,000 ns gives 2,000,500 us; the widening to 64 bits comes before the
    // multiplication so that it cannot overflow a shorter time_t.
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The one clock of the simulation: deliveries, the time limit and the log's time stamps all count
// from start_us.
int64_t now_us() { return monotonic_us() - start_us; }

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Progress goes to stderr, which leaves stdout to the terminal's path for a script to read. fail
// does not look at quiet, so errors still show.
void say(const char* format, ...)
{
    if (quiet) return;
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "%s: ", PROGRAM);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

[[noreturn]] void fail(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void fail(int status, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "%s: ", PROGRAM);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    if (status == 2) std::fprintf(stderr, "Try '%s --help' for more information.\n", PROGRAM);
    std::exit(status);
}

void usage()
{
    std::printf("Usage: %s [OPTION]...\n"
                "A simulated AVR with the avrload bootloader behind a pseudo-terminal.\n"
                "Prints the terminal's path on the first line, then serves one run after\n"
                "another until it is interrupted:  avrload /S<path> /Pfirmware.hex ...\n"
                "\n"
                "  -d, --device=NAME         the AVR to be (default %s; --list-devices)\n"
                "  -p, --password=TEXT       wake-up password (default \"%s\"); \\ooo (octal)\n"
                "                            and \\xHH give any byte, \\\\ a backslash\n"
                "  -f, --fault=FAULT[,...]   show a fault (repeatable; see below)\n"
                "  -l, --load=FILE           start with this flash (Intel HEX, or binary\n"
                "                            for a name ending in .bin)\n"
                "  -s, --save=FILE           save the flash after every run and at the end\n"
                "                            (Intel HEX, or binary for .bin)\n"
                "  -b, --baud=RATE           line speed until the host sets one (115200)\n"
                "      --baud-follow         time the bytes at the speed the host sets on\n"
                "                            the terminal (default)\n"
                "      --no-baud-follow      keep to --baud whatever the host sets\n"
                "      --adapter=NAME        a USB serial adapter between the terminal and\n"
                "                            the target: ftdi, ch340, cp210x or ideal (none)\n"
                "  -L, --latency-ms=MS       with --adapter=ftdi its latency timer (1 to 255,\n"
                "                            16); alone, hold every burst of answers so long\n"
                "      --bootloader-version=MAJOR.MINOR   version to report (1.2)\n"
                "      --buffer-pages=N      buffer size in pages (1)\n"
                "      --page-write-ms=MS    time of one page erase, and of one page write (4.5)\n"
                "      --no-write-behind     write each block before its A9, taking no byte meanwhile\n"
                "      --one-wire            RX and TX on one wire: echo every byte received\n"
                "                            (collide:N shows a collision on it)\n"
                "      --watchdog=S          restart when awake and hearing nothing for S\n"
                "                            seconds (15; 0: never)\n"
                "  -n, --runs=N              end after N runs (a run ends when the host\n"
                "                            starts the application)\n"
                "  -t, --timeout=S           end after S seconds\n"
                "  -q, --quiet               no messages on stderr but errors\n"
                "      --list-devices        list the devices and end\n"
                "  -h, --help                show this help and end\n"
                "\n"
                "Faults count the bytes and blocks of a session, from the acknowledgement\n"
                "of the password on (it is transmitted byte 1; the first byte received\n"
                "after it is received byte 1), and strike again in every run:\n"
                "%s"
                "\n"
                "Exit status: 0 when ended by a signal, --runs or --timeout; 1 when the\n"
                "terminal or a file cannot be used; 2 for a bad option.\n",
                PROGRAM, sim::device_default().name, sim::default_password().c_str(), sim::fault_help());
}

void list_devices()
{
    std::printf("%-12s %-9s %7s %5s %6s %10s\n", "device", "signature", "flash", "page", "boot", "available");
    for (const sim::Device& d : sim::device_list())
        std::printf("%-12s %06X    %7u %5u %6u %10u\n", d.name, unsigned(d.signature), unsigned(d.flash_size),
                    unsigned(d.page_size), unsigned(d.boot_size), unsigned(d.flash_size - d.boot_size));
}

// \ooo, \xHH and \\ in a password; anything else as it stands.
bool decode_password(const char* text, std::string* out)
{
    // On false, out may hold the part decoded so far; the caller ends the program then.
    out->clear();
    for (const char* p = text; *p;) {
        if (*p != '\\') {
            out->push_back(*p++);
            continue;
        }
        if (p[1] == '\\') {
            out->push_back('\\');
            // The digits are tested from left to right and the test stops at the first misfit, so
            // a text ending in "\x4" is not read past its NUL.
            p += 2;
        } else if (p[1] == 'x' && isxdigit((unsigned char)p[2]) && isxdigit((unsigned char)p[3])) {
            // Exactly two digits are cut out, so in "\x41B" the B stays a character of its own
            // instead of joining the number.
            out->push_back(char(std::strtoul(std::string(p + 2, 2).c_str(), nullptr, 16)));
            p += 4;
        } else if (p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' && p[3] <= '7') {
            out->push_back(char((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0')));
            p += 4;
        } else {
            return false;
        }
    }
    // An empty password counts as an error, like a bad escape.
    return !out->empty();
}

long number(const char* option, const char* text, long low, long high)
{
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // Overflow, no digits, trailing characters and a value out of range end in the same message,
    // so callers may narrow the result to the type their range fits.
    if (errno || end == text || *end || value < low || value > high)
        fail(2, "--%s: \"%s\" is not a whole number from %ld to %ld", option, text, low, high);
    return value;
}

// One part of MAJOR.MINOR, from text up to end (nullptr: the text's end):
// decimal digits only, 0 to 255. The value is held to the range digit by
// digit, so that no number too large wraps into it.
bool version_part(const char* text, const char* end, unsigned* value)
{
    if (!end) end = text + std::strlen(text);
    if (end == text) return false;
    unsigned n = 0;
    for (const char* p = text; p < end; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + unsigned(*p - '0');
        if (n > 255) return false;
    }
    *value = n;
    return true;
}

double seconds(const char* option, const char* text)
{
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text, &end);
    // Written as !(value >= 0) because a NaN compares false and is refused this way. The upper
    // limit keeps the later conversion to microseconds at 1e13 at most, far inside 64 bits.
    if (errno || end == text || *end || !(value >= 0) || value > 1e7)
        fail(2, "--%s: \"%s\" is not a number of seconds", option, text);
    return value;
}

// Milliseconds with a fraction (the page time is 9.236 ms), as microseconds.
int64_t milliseconds(const char* option, const char* text, double high)
{
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text, &end);
    if (errno || end == text || *end || !(value >= 0) || value > high)
        fail(2, "--%s: \"%s\" is not a number of milliseconds from 0 to %g", option, text, high);
    // The half rounds to the nearest microsecond: 9.236 times 1000 may come out just below 9236,
    // and cutting it off would lose one.
    return int64_t(value * 1000 + 0.5);
}

Options parse_options(int argc, char** argv)
{
    enum {
        FOLLOW = 1000,
        NO_FOLLOW,
        VERSION,
        BUFFER_PAGES,
        PAGE_WRITE,
        NO_WRITE_BEHIND,
        WATCHDOG,
        LIST,
        ONE_WIRE,
        ADAPTER
    };
    static const option longs[] = {
        {"device", required_argument, nullptr, 'd'},
        {"password", required_argument, nullptr, 'p'},
        {"fault", required_argument, nullptr, 'f'},
        {"load", required_argument, nullptr, 'l'},
        {"save", required_argument, nullptr, 's'},
        {"baud", required_argument, nullptr, 'b'},
        {"baud-follow", no_argument, nullptr, FOLLOW},
        {"no-baud-follow", no_argument, nullptr, NO_FOLLOW},
        {"latency-ms", required_argument, nullptr, 'L'},
        {"adapter", required_argument, nullptr, ADAPTER},
        {"bootloader-version", required_argument, nullptr, VERSION},
        {"buffer-pages", required_argument, nullptr, BUFFER_PAGES},
        {"page-write-ms", required_argument, nullptr, PAGE_WRITE},
        {"no-write-behind", no_argument, nullptr, NO_WRITE_BEHIND},
        {"one-wire", no_argument, nullptr, ONE_WIRE},
        {"watchdog", required_argument, nullptr, WATCHDOG},
        {"runs", required_argument, nullptr, 'n'},
        {"timeout", required_argument, nullptr, 't'},
        {"quiet", no_argument, nullptr, 'q'},
        {"list-devices", no_argument, nullptr, LIST},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    o.target.watchdog_us = 15'000'000;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":d:p:f:l:s:b:L:n:t:qh", longs, nullptr)) != -1) {
        switch (c) {
        case 'd': {
            const sim::Device* d = sim::device_find(optarg);
            if (!d) fail(2, "--device: unknown device \"%s\" (--list-devices shows them)", optarg);
            o.target.device = *d;
            break;
        }
        case 'p':
            if (!decode_password(optarg, &o.target.password))
                fail(2, "--password: \"%s\" is empty or has a backslash that is not \\ooo, \\xHH or \\\\", optarg);
            break;
        case 'f': {
            std::string error;
            if (!sim::fault_parse(optarg, &o.target.faults, &error)) fail(2, "--fault: %s", error.c_str());
            break;
        }
        case 'l':
            o.load = optarg;
            break;
        case 's':
            o.save = optarg;
            break;
        case 'b':
            o.target.baud = uint32_t(number("baud", optarg, 1, 4000000));
            break;
        case FOLLOW:
            o.follow = true;
            break;
        case NO_FOLLOW:
            o.follow = false;
            break;
        case 'L':
            o.latency_ms = number("latency-ms", optarg, 0, 1000);
            break;
        case ADAPTER:
            o.adapter = usb::find_profile(optarg);
            if (!o.adapter) fail(2, "--adapter: unknown adapter \"%s\" (%s)", optarg, usb::profile_names());
            break;
        case VERSION: {
            const char* dot = std::strchr(optarg, '.');
            unsigned major = 0, minor = 0;
            if (!dot || !version_part(optarg, dot, &major) || !version_part(dot + 1, nullptr, &minor))
                fail(2, "--bootloader-version: \"%s\" is not MAJOR.MINOR with both from 0 to 255", optarg);
            o.target.version = uint16_t(major << 8 | minor);
            break;
        }
        case BUFFER_PAGES:
            o.target.buffer_pages = uint32_t(number("buffer-pages", optarg, 1, 256));
            break;
        case PAGE_WRITE:
            o.target.page_write_us = o.target.page_erase_us = milliseconds("page-write-ms", optarg, 1000);
            break;
        case ONE_WIRE:
            o.target.one_wire = true;
            break;
        case NO_WRITE_BEHIND:
            o.target.write_behind = false;
            break;
        case WATCHDOG:
            o.target.watchdog_us = int64_t(seconds("watchdog", optarg) * 1e6);
            break;
        case 'n':
            o.runs = number("runs", optarg, 1, 1000000000);
            break;
        case 't':
            o.timeout_s = seconds("timeout", optarg);
            break;
        case 'q':
            o.quiet = true;
            break;
        case LIST:
            list_devices();
            std::exit(0);
        case 'h':
            usage();
            std::exit(0);
        case ':':
            fail(2, "option '%s' needs a value", argv[optind - 1]);
        default:
            fail(2, "unknown option '%s'", argv[optind - 1]);
        }
    }
    if (optind < argc) fail(2, "unexpected argument '%s'", argv[optind]);
    if (o.adapter && o.latency_ms >= 0) {
        if (!o.adapter->latency_settable) fail(2, "--latency-ms: the %s adapter has no latency timer", o.adapter->name);
        if (o.latency_ms < 1 || o.latency_ms > 255)
            fail(2, "--latency-ms: \"%ld\" is not a whole number from 1 to 255", o.latency_ms);
    } else if (o.latency_ms > 0) {
        o.target.reply_latency_us = o.latency_ms * 1000;
    }
    if (uint64_t(o.target.device.page_size) * o.target.buffer_pages > 0xFFFFFF)
        fail(2, "--buffer-pages: a buffer of %u pages is too large", unsigned(o.target.buffer_pages));
    return o;
}

// ---- The pseudo-terminal -----------------------------------------------------------

struct Pty {
    int master = -1;
    // It also keeps reads of the master from failing with EIO between two runs, when no host has
    // the terminal open.
    int slave = -1;  // our own handle: the host closing its side gives no hangup
    std::string path;
};

// Returns a terminal ready for use or ends the program with status 1. The caller owns both
// descriptors and closes them.
Pty open_pty(uint32_t baud)
{
    Pty p;
    // Non-blocking, because serve reads until nothing is left and must then go on to the target's
    // events instead of hanging in read.
    p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (p.master < 0) fail(1, "cannot open a pseudo-terminal: %s", std::strerror(errno));
    // Linux refuses to open the slave before unlockpt, so these come ahead of the open below.
    if (grantpt(p.master) != 0 || unlockpt(p.master) != 0)
        fail(1, "cannot set up the pseudo-terminal: %s", std::strerror(errno));
    const char* name = ptsname(p.master);
    if (!name) fail(1, "the pseudo-terminal has no name: %s", std::strerror(errno));
    // ptsname returns a static buffer, so the name is copied for later use.
    p.path = name;
    p.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (p.slave < 0) fail(1, "%s: %s", name, std::strerror(errno));
    // Raw until the host sets its own mode: no echo, no line editing, no
    // translation of any byte.
    termios2 t{};
    if (ioctl(p.slave, TCGETS2, &t) != 0) fail(1, "%s: %s", name, std::strerror(errno));
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    // BOTHER takes the speed from c_ispeed and c_ospeed as a plain number, so rates without a B
    // constant work too. The shifted one does the same for the input side.
    t.c_cflag = CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = t.c_ospeed = baud;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (ioctl(p.slave, TCSETS2, &t) != 0) fail(1, "%s: %s", name, std::strerror(errno));
    return p;
}

// The speed the host set on its side; the master reports the slave's.
uint32_t host_baud(const Pty& p)
{
    termios2 t{};
    // 0 tells serve that there is no speed to follow; it then keeps the one it has.
    if (ioctl(p.master, TCGETS2, &t) != 0) return 0;
    return t.c_ospeed;
}

// How much line time may be queued at the target before serve stops taking bytes off the terminal,
// and the longest it then sleeps before looking again.
constexpr int64_t LINE_WINDOW_US = 20000;

volatile sig_atomic_t stop_signal = 0;
void on_signal(int signal) { stop_signal = signal; }

// SIGINT and SIGTERM are blocked but while the loop sleeps in ppoll, so a
// signal can only end a sleep, never come between a test and the sleep.
sigset_t install_signals()
{
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A reader that closes its end of stdout or stderr then causes a failed write rather than the
    // end of the program.
    signal(SIGPIPE, SIG_IGN);
    sigset_t blocked, during_sleep;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, &during_sleep);
    // Both signals are taken out of the former mask even if the parent process had blocked them;
    // otherwise ppoll could never be ended by them.
    sigdelset(&during_sleep, SIGINT);
    sigdelset(&during_sleep, SIGTERM);
    return during_sleep;
}

// Saves unless the file already holds this very flash.
void save_flash(const Options& o, const sim::Target& target)
{
    // saved tells whether last means anything yet. The comparison is with the image last written
    // by this process; the file itself is not read back.
    static bool saved = false;
    static std::vector<uint8_t> last;
    if (o.save.empty() || (saved && last == target.flash())) return;
    std::string error;
    if (!sim::flash_save(o.save, target.flash(), &error)) {
        std::fprintf(stderr, "%s: cannot save the flash: %s\n", PROGRAM, error.c_str());
        // saved and last stay as they were, so the next call tries again even if the flash has not
        // changed.
        return;
    }
    // Noted only after success. The call at the end of main therefore writes nothing when the last
    // run's save already covers the flash.
    saved = true;
    last = target.flash();
    say("flash saved to %s", o.save.c_str());
}

std::string describe(const Options& o)
{
    const sim::TargetConfig& c = o.target;
    char text[256];
    // snprintf cuts the text at the array's size; the faults, whose number is open, are appended
    // to the string instead.
    std::snprintf(text, sizeof text,
                  "%s (signature %06X, %u bytes of flash, %u-byte pages, %u available), "
                  "bootloader %u.%u, buffer %u bytes",
                  c.device.name, unsigned(c.device.signature), unsigned(c.device.flash_size),
                  unsigned(c.device.page_size), unsigned(c.device.flash_size - c.device.boot_size),
                  unsigned(c.version >> 8), unsigned(c.version & 0xFF), unsigned(c.device.page_size * c.buffer_pages));
    std::string out = text;
    for (const sim::Fault& f : c.faults) out += ", fault " + sim::fault_text(f);
    return out;
}

// With an adapter, the target's bytes go into it at the moment each is
// complete, and its packets go on: towards the host into `out`, towards the
// target onto the line, in time order up to now.
void pass_adapter(usb::Adapter& adapter, sim::Target& target, int64_t now, std::vector<uint8_t>& out)
{
    for (;;) {
        const int64_t byte_at = target.next_event_us(), packet_at = adapter.next_event();
        if (std::min(byte_at, packet_at) > now) return;
        if (byte_at <= packet_at) {
            uint8_t byte;
            if (target.host_receive(&byte, 1, byte_at) == 1) adapter.chip_sent(byte, byte_at);
            continue;
        }
        usb::Packet p;
        if (!adapter.next_packet(packet_at, p)) return;
        if (p.to_host)
            out.insert(out.end(), p.bytes.begin(), p.bytes.end());
        else
            for (uint8_t byte : p.bytes) target.host_send(byte, p.at);
    }
}

// One pass for every wake-up: take what the host wrote, hand the model what
// it delivered by now, and sleep until the next delivery, a byte from the
// host, the end, or a signal.
int serve(const Options& o, Pty& pty, sim::Target& target, const sigset_t& during_sleep)
{
    const int64_t end_us = o.timeout_s > 0 ? int64_t(o.timeout_s * 1e6) : sim::TIME_NEVER;
    std::vector<uint8_t> out;  // delivered to the host but not yet written
    uint64_t finishes = 0;
    long runs = 0;
    uint32_t baud = target.baud();
    bool held_back = false;  // bytes were left on the terminal for the line to carry
    std::unique_ptr<usb::Adapter> adapter;
    if (o.adapter && !usb::passes_at_once(*o.adapter))
        adapter = std::make_unique<usb::Adapter>(*o.adapter, unsigned(std::max(0L, o.latency_ms)), 1000);
    while (true) {
        if (stop_signal) {
            say("stopped by %s", strsignal(stop_signal));
            return 0;
        }
        int64_t now = now_us();
        if (now >= end_us) {
            say("timeout after %g seconds", o.timeout_s);
            return 0;
        }
        if (o.follow) {
            uint32_t rate = host_baud(pty);
            if (rate && rate != baud) {
                baud = rate;
                target.set_baud(rate);
                // Bytes a host wrote ahead at a slow speed and then left (a
                // killed run's passwords) would reach the model at the new
                // one and wake it for nobody: dropped with the line.
                if (held_back) ioctl(pty.master, TCFLSH, TCIFLUSH);
                say("line speed %u baud", unsigned(rate));
            }
        }
        // Bytes are taken off the terminal as the line would carry them, at
        // most LINE_WINDOW_US ahead: at 2 baud a host writes minutes of
        // line at once, and a host killed then would leave them all
        // scheduled, so that no later run at any speed got an answer.
        uint8_t buffer[4096];
        const int64_t byte_us = target.byte_time_us();
        size_t room = 0;
        ssize_t got = 0;
        for (;;) {
            const size_t queued = target.host_bytes_in_flight(now) + (adapter ? adapter->held_to_chip() : 0);
            const int64_t queued_us = int64_t(queued) * byte_us;
            room = queued_us >= LINE_WINDOW_US ? 0 : size_t((LINE_WINDOW_US - queued_us) / byte_us) + 1;
            if (room == 0) break;
            got = read(pty.master, buffer, std::min(room, sizeof buffer));
            if (got <= 0) break;
            if (adapter)
                adapter->host_wrote(buffer, size_t(got), now);
            else
                for (ssize_t i = 0; i < got; ++i) target.host_send(buffer[i], now);
        }
        if (got < 0 && errno != EAGAIN && errno != EINTR && errno != EIO)
            fail(1, "%s: %s", pty.path.c_str(), std::strerror(errno));
        held_back = room == 0;

        if (adapter)
            pass_adapter(*adapter, target, now, out);
        else
            while (size_t n = target.host_receive(buffer, sizeof buffer, now))
                out.insert(out.end(), buffer, buffer + n);
        if (!out.empty()) {
            ssize_t written = write(pty.master, out.data(), out.size());
            if (written > 0) out.erase(out.begin(), out.begin() + written);
        }

        if (target.stats().finishes != finishes) {
            finishes = target.stats().finishes;
            ++runs;
            say("run %ld ended: the application was started", runs);
            if (adapter)
                say("adapter: %llu packets to the host (and %llu with its status only), %llu to the target so far",
                    (unsigned long long)adapter->stats().packets_to_host,
                    (unsigned long long)adapter->stats().status_packets,
                    (unsigned long long)adapter->stats().packets_to_chip);
            save_flash(o, target);
            if (o.runs && runs >= o.runs) return 0;
        }

        int64_t wake = std::min(target.next_event_us(), end_us);
        if (adapter) wake = std::min(wake, adapter->next_event());
        // While bytes wait on the terminal, look again soon: a new line speed
        // set meanwhile must cut the slow bytes still on the line.
        if (room == 0) wake = std::min({wake, target.next_host_byte_done_us(now), now + LINE_WINDOW_US});
        pollfd p{pty.master, short((room ? POLLIN : 0) | (out.empty() ? 0 : POLLOUT)), 0};
        timespec wait{}, *timeout = nullptr;
        if (wake != sim::TIME_NEVER) {
            int64_t left = std::max<int64_t>(0, wake - now_us());
            wait.tv_sec = left / 1000000;
            wait.tv_nsec = (left % 1000000) * 1000;
            timeout = &wait;
        }
        if (ppoll(&p, 1, timeout, &during_sleep) < 0 && errno != EINTR) fail(1, "poll: %s", std::strerror(errno));
        if (p.revents & (POLLHUP | POLLERR)) {
            // Only when our own handle on the slave is gone; do not spin.
            timespec pause{0, 20'000'000};
            nanosleep(&pause, nullptr);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Options o = parse_options(argc, argv);
    quiet = o.quiet;
    start_us = monotonic_us();
    if (!o.quiet)
        o.target.log = [](int64_t at_us, const std::string& what) {
            // Seconds and a six-digit remainder: 1,500,250 us print as 1.500250.
            std::fprintf(stderr, "%s: [%4lld.%06lld] %s\n", PROGRAM, (long long)(at_us / 1000000),
                         (long long)(at_us % 1000000), what.c_str());
        };

    sim::Target target(o.target);
    if (!o.load.empty()) {
        // The file is read into a copy and reaches the target only when it was accepted. This
        // happens before a path is printed, so a bad file ends the program before a host can
        // connect.
        std::vector<uint8_t> flash = target.flash();
        std::string error;
        if (!sim::flash_load(o.load, &flash, &error)) fail(1, "--load: %s", error.c_str());
        target.load_flash(flash.data(), flash.size());
    }
    // Blocked before the terminal exists: a signal during the setup waits for the first ppoll, and
    // the program then ends by way of serve and the final save.
    const sigset_t during_sleep = install_signals();
    Pty pty = open_pty(target.baud());
    std::printf("%s\n", pty.path.c_str());
    // With stdout on a pipe the path would stay in the buffer while serve runs, and a script
    // waiting for it would never go on.
    std::fflush(stdout);
    say("%s", describe(o).c_str());
    say("serving on %s", pty.path.c_str());

    int status = serve(o, pty, target, during_sleep);
    // Covers what changed since the last finished run, such as a flash left half written by a host
    // that was stopped.
    save_flash(o, target);
    close(pty.slave);
    close(pty.master);
    return status;
}
