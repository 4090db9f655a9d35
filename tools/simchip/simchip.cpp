// avrload-simchip: runs bootloader firmware on a simulated ATmega (libsimavr)
// and bridges its UART0 to a pseudo-terminal, so that the host tool can talk
// to real firmware as it would to a board on a serial port.
//
// The bridge models the wire itself instead of simavr's pty part:
//   - host bytes go out on the "wire", the RXD pin, one frame after another
//     at the rate the host set on its end of the pty; the chip's receiver
//     samples that line at its own rate into its two-byte receive buffer; a
//     third byte waits in the receive shift register, and is lost (an
//     overrun) when the start bit of a fourth arrives while the buffer is
//     still full;
//   - chip bytes reach the host at the end of their stop bit, at the rate the
//     firmware programmed;
//   - frames of both directions are sampled at the receiver's own rate, so a
//     baud-rate mismatch garbles bytes as it would on a real line; firmware
//     can also time the host's frames on the pin with its receiver off;
//   - simulated time is paced to the wall clock (unless --free-run);
//   - SPM as the chip does it: busy for the flash's write time, writes AND
//     into the page, RWW section unreadable until RWWSRE, CPU halted during
//     NRWW writes, only from the boot section and as the lock bits allow, a
//     page damaged by a reset during its erase or write;
//   - with --adapter, a USB serial adapter between the pty and the UART
//     (usb_adapter.h): packets, 1 ms frames and the latency timer;
//   - a watchdog reset keeps the bridge running;
//   - each open of the pty by a host is an external reset (EXTRF in MCUSR),
//     seen through inotify on the slave's device node (or, without inotify,
//     by the master's POLLHUP going away); while no host has the pty open,
//     what the chip sends is lost, as on a port that nobody listens to.
#include "clock.h"
#include "eeprom_write.h"
#include "fuses.h"
#include "host_line.h"
#include "receive_flags.h"
#include "receiver_samples.h"
#include "reset_trigger.h"
#include "testkit/ihex.h"
#include "usb_adapter.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <gelf.h>
#include <libelf.h>
#include <memory>
#include <poll.h>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include <avr_eeprom.h>
#include <avr_flash.h>
#include <avr_ioport.h>
#include <avr_uart.h>
#include <avr_watchdog.h>
#include <sim_avr.h>
#include <sim_io.h>
#include <sim_irq.h>
}

namespace {

// ---- options --------------------------------------------------------------

struct Options {
    std::string firmware;
    std::string application;
    std::string mcu = "atmega328p";
    uint32_t frequency = 16000000;
    double clock_error = 0;        // per cent: the clock runs this much off its nominal frequency
    int rx_pin = -1, tx_pin = -1;  // PBn of the software UART; -1: the part's default
    int one_wire_pin = -1;         // PBn that is RX and TX at once; -1: two wires
    long boot_start = -1;          // byte address; -1: lowest address of the firmware
    double time_limit = 0;         // wall-clock seconds; 0: none
    bool free_run = false;
    double flash_write_ms = 4.5;  // erase and write time of one page
    double eeprom_write_ms = EepromWrite::write_seconds * 1000;
    std::string save_bin;
    std::string save_hex;
    std::string uart_log;
    bool verbose = false;
    bool trace = false;
    bool fuses_given = false;
    Fuses fuses;
    bool wdton = false;
    std::string stats;
    std::vector<uint32_t> fault_readback;   // addresses whose page reads back wrong once
    const usb::Profile* adapter = nullptr;  // nullptr: the pty is the chip's own line
    unsigned latency_ms = 0;                // 0: the profile's
    std::vector<ResetTrigger> reset_when;
    long open_delay = -1;  // cycles from a host's open to its first byte; -1: one poll period
};

const char usage_text[] =
    "usage: avrload-simchip [options] FIRMWARE\n"
    "  FIRMWARE            bootloader as ELF or Intel HEX; the chip starts at its lowest\n"
    "                      address (the boot reset vector) unless --boot-start says otherwise\n"
    "  -m, --mcu NAME      atmega328p (default), atmega644, atmega168, atmega8,\n"
    "                      atmega16, atmega32, attiny2313, attiny13, attiny45 (no boot\n"
    "                      section: they start at 0, and SPM works from anywhere with\n"
    "                      SELFPRGEN programmed; the last two have no UART)\n"
    "  -f, --frequency HZ  clock frequency, default 16000000\n"
    "      --rx-pin=PBn, --tx-pin=PBn  the software UART's pins on the ATtiny13\n"
    "                      and ATtiny45 (PB0 and PB1)\n"
    "      --one-wire=PBn  RX and TX on that one pin: the line is the wired AND of\n"
    "                      the host's TX and the pin, and the host's RX hears it\n"
    "      --clock-error=PCT  the clock runs PCT per cent off --frequency, as an\n"
    "                      uncalibrated RC oscillator does (e.g. -3 or 3)\n"
    "  -a, --app FILE      Intel HEX image preloaded into the flash\n"
    "  -B, --boot-start A  byte address of the boot reset vector (0x... or decimal)\n"
    "  -t, --time-limit S  stop after S seconds of wall-clock time\n"
    "      --free-run      do not pace simulated time to the wall clock\n"
    "      --flash-write-ms MS  time of one page erase or page write, default 4.5\n"
    "      --eeprom-write-ms MS  time of one EEPROM byte's write, default 3.4\n"
    "      --save-bin FILE write the whole flash to FILE at exit\n"
    "      --save-hex FILE write the flash as Intel HEX at exit (blank rows left out)\n"
    "      --uart-log FILE append every byte the chip sends to FILE\n"
    "  -v, --verbose       report resets, opens and closes on stderr\n"
    "      --trace         also report every byte on the line, and each page erase,\n"
    "                      write, end of either, RWW enable and first page fill\n"
    "      --fuses=L:H:E:K low, high, extended fuse and lock byte in hex (BOOTSZ,\n"
    "                      BOOTRST, WDTON, CKDIV8, BLB0x, BLB1x are modelled); default:\n"
    "                      a boot section that holds the firmware, BOOTRST programmed\n"
    "      --wdton         the watchdog is always on (as the WDTON fuse)\n"
    "      --stats=FILE    write erases, writes, overruns, frame_errors, resets,\n"
    "                      spm_refused, late_ms, sim_ms (and with --one-wire drove_high:\n"
    "                      how often the pin drove the line high) to FILE at exit and on SIGUSR2\n"
    "      --fault-readback=ADDR  the page holding ADDR reads back wrong after its next\n"
    "                      write (may be given more than once)\n"
    "      --adapter=NAME  a USB serial adapter between the pty and the chip: ftdi,\n"
    "                      ch340, cp210x or ideal (none, the default)\n"
    "      --latency-ms=MS the FTDI adapter's latency timer, 1 to 255 (default 16)\n"
    "      --reset-when=WHEN  an external reset at a moment of the chip's own: ms:T\n"
    "                      (its time), erase:N, write:N (the N-th page erase or\n"
    "                      write starts), erase@ADDR, write@ADDR (of the page that\n"
    "                      holds hex ADDR), byte:K (its receiver takes the K-th\n"
    "                      byte); +MS: that many ms of its time later; once each,\n"
    "                      may be given more than once\n"
    "      --open-delay=CYCLES  what a host sends with its open reaches the pin this\n"
    "                      many cycles of the chip's clock after the reset the open\n"
    "                      causes (default: one poll period, 250 us), to put a start\n"
    "                      bit at a chosen instant of the firmware\n"
    "Options take their value as --name=VALUE or --name VALUE. SIGUSR1 is a press of\n"
    "the reset button.\n"
    "The first line on stdout is the path of the pseudo-terminal. The chip stops on\n"
    "SIGINT, SIGTERM or at the time limit; exit status 0, 1 for bad arguments or\n"
    "files, 2 when the pty fails, 3 when the chip's receiver overran, 4 when the\n"
    "simulated core crashed in the bootloader (an application that crashes only\n"
    "halts the chip until the next reset).\n";

enum ExitCode { EXIT_OK = 0, EXIT_USAGE = 1, EXIT_PTY = 2, EXIT_OVERRUN = 3, EXIT_CRASH = 4 };

bool parse_number(const char* text, double& out)
{
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0';
}

bool parse_integer(const char* text, long& out)
{
    char* end = nullptr;
    errno = 0;
    out = std::strtol(text, &end, 0);
    return errno == 0 && end != text && *end == '\0' && out >= 0;
}

// simavr reports a load or store outside the chip's RAM (code that is not
// code, or X, Y, Z or SP pointing anywhere) and stops the core, but still
// carries the access out on its data array, which only holds the chip's RAM;
// an ELPM or EIJMP on a part without RAMPZ or EIND is reported as an invalid
// opcode and still runs, with r0 in their place, on the flash array, which
// only holds the chip's flash. A far address took the simulator down. So
// every address such an access can form gets a place (zeros, beyond the
// chip's own), and a chip that runs garbage stops or goes on as simavr has
// it, with its messages, instead of taking the simulator down.
uint8_t* widened(uint8_t* old, size_t used, size_t size)
{
    auto* wide = static_cast<uint8_t*>(std::calloc(size, 1));
    if (!wide) return old;
    std::memcpy(wide, old, used);
    std::free(old);
    return wide;
}

void widen_memories(avr_t* avr)
{
    avr->data = widened(avr->data, avr->ramend + 1u, 0x10000 + 2);
    // (RAMPZ or EIND) << 16 | Z, and a word's second byte
    avr->flash = widened(avr->flash, avr->flashend + 1u, (0x100u << 16) + 0x20000 + 2);
}

bool parse_options(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        std::string inline_value;
        bool has_inline = a.size() > 2 && a[0] == '-' && a[1] == '-' && a.find('=') != std::string::npos;
        if (has_inline) {
            inline_value = a.substr(a.find('=') + 1);
            a.resize(a.find('='));
        }
        auto value = [&](const char*& v) {
            if (has_inline) {
                v = inline_value.c_str();
                has_inline = false;
                return true;
            }
            if (i + 1 >= argc) {
                std::fprintf(stderr, "avrload-simchip: %s needs a value\n", a.c_str());
                return false;
            }
            v = argv[++i];
            return true;
        };
        const char* v = nullptr;
        double d = 0;
        long n = 0;
        if (a == "-h" || a == "--help") {
            std::fputs(usage_text, stdout);
            std::exit(EXIT_OK);
        } else if (a == "-m" || a == "--mcu") {
            if (!value(v)) return false;
            o.mcu = v;
        } else if (a == "-f" || a == "--frequency") {
            if (!value(v) || !parse_integer(v, n) || n < 1000 || n > 100000000) {
                std::fprintf(stderr, "avrload-simchip: bad frequency\n");
                return false;
            }
            o.frequency = static_cast<uint32_t>(n);
        } else if (a == "--rx-pin" || a == "--tx-pin" || a == "--one-wire") {
            if (!value(v)) return false;
            const char* digits = (std::strncmp(v, "PB", 2) == 0 || std::strncmp(v, "pb", 2) == 0) ? v + 2 : v;
            if (!parse_integer(digits, n) || n < 0 || n > 5) {
                std::fprintf(stderr, "avrload-simchip: %s: a pin of port B, PB0 to PB5\n", a.c_str());
                return false;
            }
            (a == "--rx-pin" ? o.rx_pin : a == "--tx-pin" ? o.tx_pin : o.one_wire_pin) = static_cast<int>(n);
        } else if (a == "--clock-error") {
            if (!value(v) || !parse_number(v, d) || d < -20 || d > 20) {
                std::fprintf(stderr, "avrload-simchip: bad clock error (per cent, -20 to 20)\n");
                return false;
            }
            o.clock_error = d;
        } else if (a == "-a" || a == "--app") {
            if (!value(v)) return false;
            o.application = v;
        } else if (a == "-B" || a == "--boot-start") {
            if (!value(v) || !parse_integer(v, n)) {
                std::fprintf(stderr, "avrload-simchip: bad boot start address\n");
                return false;
            }
            o.boot_start = n;
        } else if (a == "-t" || a == "--time-limit") {
            if (!value(v) || !parse_number(v, d) || d < 0) {
                std::fprintf(stderr, "avrload-simchip: bad time limit\n");
                return false;
            }
            o.time_limit = d;
        } else if (a == "--free-run") {
            o.free_run = true;
        } else if (a == "--flash-write-ms") {
            if (!value(v) || !parse_number(v, d) || d < 0 || d > 1000) {
                std::fprintf(stderr, "avrload-simchip: bad flash write time\n");
                return false;
            }
            o.flash_write_ms = d;
        } else if (a == "--eeprom-write-ms") {
            if (!value(v) || !parse_number(v, d) || d <= 0 || d > 1000) {
                std::fprintf(stderr, "avrload-simchip: bad EEPROM write time\n");
                return false;
            }
            o.eeprom_write_ms = d;
        } else if (a == "--save-bin") {
            if (!value(v)) return false;
            o.save_bin = v;
        } else if (a == "--save-hex") {
            if (!value(v)) return false;
            o.save_hex = v;
        } else if (a == "--uart-log") {
            if (!value(v)) return false;
            o.uart_log = v;
        } else if (a == "-v" || a == "--verbose") {
            o.verbose = true;
        } else if (a == "--trace") {
            o.verbose = o.trace = true;
        } else if (a == "--fuses") {
            if (!value(v) || !parse_fuses(v, o.fuses)) {
                std::fprintf(stderr, "avrload-simchip: bad fuses (LOW:HIGH:EXT:LOCK in hex)\n");
                return false;
            }
            o.fuses_given = true;
        } else if (a == "--wdton") {
            o.wdton = true;
        } else if (a == "--stats") {
            if (!value(v)) return false;
            o.stats = v;
        } else if (a == "--fault-readback") {
            if (!value(v) || !parse_integer(v, n) || n > 0xFFFFF) {
                std::fprintf(stderr, "avrload-simchip: bad fault address\n");
                return false;
            }
            o.fault_readback.push_back(static_cast<uint32_t>(n));
        } else if (a == "--reset-when") {
            ResetTrigger t;
            if (!value(v) || !parse_reset_trigger(v, t)) {
                std::fprintf(stderr, "avrload-simchip: bad reset moment (%s)\n", v ? v : "");
                return false;
            }
            o.reset_when.push_back(t);
        } else if (a == "--adapter") {
            if (!value(v) || !(o.adapter = usb::find_profile(v))) {
                std::fprintf(stderr, "avrload-simchip: bad adapter (%s)\n", usb::profile_names());
                return false;
            }
        } else if (a == "--latency-ms") {
            if (!value(v) || !parse_integer(v, n) || n < 1 || n > 255) {
                std::fprintf(stderr, "avrload-simchip: bad latency (1 to 255 ms)\n");
                return false;
            }
            o.latency_ms = static_cast<unsigned>(n);
        } else if (a == "--open-delay") {
            if (!value(v) || !parse_integer(v, n) || n > 1000000000) {
                std::fprintf(stderr, "avrload-simchip: bad open delay (cycles, 0 to 1000000000)\n");
                return false;
            }
            o.open_delay = n;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "avrload-simchip: unknown option %s\n%s", a.c_str(), usage_text);
            return false;
        } else if (o.firmware.empty()) {
            o.firmware = a;
        } else {
            std::fprintf(stderr, "avrload-simchip: more than one firmware file given\n");
            return false;
        }
        if (has_inline) {
            std::fprintf(stderr, "avrload-simchip: %s takes no value\n", a.c_str());
            return false;
        }
    }
    if (o.firmware.empty()) {
        std::fputs(usage_text, stderr);
        return false;
    }
    if (o.latency_ms && !(o.adapter && o.adapter->latency_settable)) {
        std::fprintf(stderr, "avrload-simchip: --latency-ms needs --adapter=ftdi\n");
        return false;
    }
    return true;
}

// ---- the serial line ---------------------------------------------------------

// What a receiver sampling at `receiver_rate` makes of a frame sent at
// `sender_rate`: it samples the middle of each of its own bit periods counted
// from the start edge. Past the sender's frame the line is idle (1).
// Returns the byte; `framing_ok` tells whether the stop bit was seen high.
uint8_t resample(uint8_t byte, double sender_rate, double receiver_rate, bool& framing_ok)
{
    if (sender_rate == receiver_rate) {
        framing_ok = true;
        return byte;
    }
    auto line_at = [&](double receiver_bit) {
        long sender_bit = static_cast<long>((receiver_bit + 0.5) * sender_rate / receiver_rate);
        if (sender_bit == 0) return 0;  // start bit
        if (sender_bit >= 1 && sender_bit <= 8) return (byte >> (sender_bit - 1)) & 1;
        return 1;  // stop bit and idle line
    };
    uint8_t value = 0;
    for (int i = 0; i < 8; i++) value |= static_cast<uint8_t>(line_at(1 + i) << i);
    framing_ok = line_at(9) == 1;
    return value;
}

struct TimedByte {
    uint8_t value;
    uint64_t when;  // absolute cycle: arrival from the host, or delivery to it
};

// A line's level at `when`, from its edges (cycle, level) in time order:
// `before` until the first of them.
template <typename Edges>
int level_in(const Edges& edges, uint64_t when, int before)
{
    int level = before;
    for (const auto& edge : edges) {
        if (edge.first > when) break;
        level = edge.second;
    }
    return level;
}

// 8N1 frames read off a pin's level at the host's rate, as the adapter's
// receiver does: a falling edge on an idle line starts one, and its bits
// are taken in the middle of their bit times.
struct SoftFrames {
    int level = 1;
    bool in_frame = false;
    uint64_t start = 0;
    double bit = 0;                               // cycles
    std::vector<std::pair<uint64_t, int>> edges;  // since the start bit's edge

    uint64_t due() const { return start + static_cast<uint64_t>(bit * 9.5); }
    int level_at(uint64_t t) const { return level_in(edges, t, 0); }
    uint8_t value() const
    {
        uint8_t v = 0;
        for (int i = 0; i < 8; i++)
            v |= static_cast<uint8_t>(level_at(start + static_cast<uint64_t>(bit * (1.5 + i))) << i);
        return v;
    }
};

// ---- the chip ----------------------------------------------------------------

// SPMCSR (SPMCR) and MCUSR (MCUCSR) lie here on every part; WDTCSR and PIND
// (RXD is PD0 everywhere) are in the part's layout.
constexpr uint16_t SPMCSR_ADDRESS = 0x57;
constexpr uint16_t MCUSR_ADDRESS = 0x54;
constexpr uint8_t SPMEN = 0x01, PGERS = 0x02, PGWRT = 0x04, BLBSET = 0x08, RWWSRE = 0x10, SIGRD = 0x20, RWWSB = 0x40;
constexpr uint8_t WDE = 0x08, WDCE = 0x10, WDIE = 0x40;
constexpr uint16_t OPCODE_SPM = 0x95E8, OPCODE_LPM_R0 = 0x95C8;

volatile std::sig_atomic_t stop_signal = 0, reset_signal = 0, stats_signal = 0;
void on_signal(int) { stop_signal = 1; }
void on_reset_signal(int) { reset_signal = 1; }
void on_stats_signal(int) { stats_signal = 1; }

bool is_lpm(uint16_t op) { return op == OPCODE_LPM_R0 || (op & 0xFE0E) == 0x9004; }
unsigned lpm_target(uint16_t op) { return op == OPCODE_LPM_R0 ? 0 : (op >> 4) & 0x1F; }

// Which bits of a page an erase or write cut short by a reset had already
// done: a fixed pseudo-random pattern (about half the bits), so runs repeat.
uint8_t damage_mask(uint32_t& state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<uint8_t>(state >> 8);
}

struct Chip {
    Options opt;
    avr_t* avr = nullptr;
    avr_uart_t* uart = nullptr;
    avr_irq_t* uart_irq = nullptr;
    uint32_t flash_size = 0;
    uint32_t boot_start = 0;  // the reset vector; on a part without a boot section, where the bootloader begins
    // a part without a boot section always starts at 0
    uint32_t reset_vector() const { return part->boot_section ? boot_start : 0; }
    uint32_t boot_section = 0;  // where BOOTSZ puts the boot section: SPM runs only from there
    const PartLayout* part = nullptr;
    Fuses fuses;
    bool wdton = false;
    avr_flash_t* selfprog = nullptr;
    avr_irq_t* rxd_irq = nullptr;
    uint8_t signature[3] = {0, 0, 0};

    int master = -1;
    bool pty_failed = false;  // setup failed at the pseudo-terminal, not at the arguments or files
    bool host_open = false;
    bool reset_requested = false;
    bool reset_by_open = false;
    bool in_application = false;
    FILE* uart_log = nullptr;

    // simavr's cycle count goes on across resets: it is the chip's clock.
    uint64_t now() const { return avr->cycle; }
    std::chrono::steady_clock::time_point wall_start;
    // The wall-clock moment of cycle 0 for pacing; moves on when the
    // simulation fell behind (see pace()).
    std::chrono::steady_clock::time_point pace_origin;
    std::chrono::nanoseconds given_up{0};  // lateness not caught up

    // host -> chip
    std::deque<TimedByte> from_host;
    bool wire_busy = false;
    uint64_t wire_end = 0;
    bool shift_held = false;  // a complete byte waiting in the receive shift register
    uint8_t shift_byte = 0;
    bool shift_framing_ok = true, shift_dor = false;
    ReceiveFlags receive_flags;  // DOR of each byte in the receive buffer

    // chip -> host
    std::deque<TimedByte> to_host;
    uint64_t tx_free_at = 0;

    // the RXD pin: the host's frames as level changes, so that firmware can
    // time them while its receiver is off
    std::deque<std::pair<uint64_t, int>> rxd_edges;
    int rxd_level = 1;
    std::deque<std::pair<uint64_t, int>> rxd_history;  // edges the receiver may still sample
    bool rx_active = false;                            // the receiver is inside a frame that began at rx_start
    uint64_t receiver_on_at = 0;                       // the first cycle of the receiver's last turning on
    uint64_t wire_held_until = 0;                      // no frame from the host starts before (after a reset)
    uint64_t rx_start = 0, rx_done_at = 0;
    ReceiverSamples rx_samples{0, 0, 16, 1};  // where the receiver samples the frame it is in
    bool rx_pending = false;                  // a start edge after the stop bit's middle sample
    uint64_t rx_pending_at = 0;

    // self-programming
    bool flash_busy = false;
    uint64_t flash_busy_until = 0;
    uint32_t busy_page = 0;
    std::vector<uint8_t> busy_before;  // the page before its erase or write began
    bool rww_busy = false;             // RWWSB: set by an erase or write of an RWW page until RWWSRE
    std::set<uint32_t> faulty_pages;
    avr_eeprom_t* eeprom = nullptr;
    EepromWrite eeprom_write;
    uint32_t damage_state = 0x2545F491;
    // What a read of the busy RWW section gives: the datasheet leaves it
    // undefined, so firmware must not take it for erased flash (0xFF).
    uint32_t undefined_state = 0x9E3779B9;
    uint8_t undefined_byte() { return damage_mask(undefined_state); }

    // statistics
    unsigned long overruns = 0, framing_errors = 0, bytes_in = 0, bytes_out = 0, resets = 0, ignored = 0, erases = 0,
                  writes = 0, spm_refused = 0, eeprom_refused = 0, drove_high = 0;

    // The oscillator through the prescaler that CKDIV8 and CLKPR set.
    ChipClock clock;
    uint64_t cycles(double seconds) const { return clock.cycles_for(seconds); }
    double seconds_now() const { return clock.seconds_at(now()); }

    void trace_byte(const char* direction, uint8_t value)
    {
        if (opt.trace) std::fprintf(stderr, "avrload-simchip: %.6f s: %s %02X\n", seconds_now(), direction, value);
    }

    // The steps of self-programming, for where the time of a page goes.
    void trace_flash(const char* what, uint32_t address)
    {
        if (opt.trace)
            std::fprintf(stderr, "avrload-simchip: %.6f s: flash %s %04X\n", seconds_now(), what,
                         static_cast<unsigned>(address));
    }

    void note(const char* what)
    {
        if (opt.verbose) std::fprintf(stderr, "avrload-simchip: %.3f s: %s\n", seconds_now(), what);
    }

    // ---- UART0 settings as the firmware programmed them ----
    // UCSRC: UPM1 in bit 5, USBS in bit 3, UCSZ1:0 in bits 2:1 on every part
    uint8_t chip_ucsrc() const { return part->older ? ucsrc_older : avr->data[uart->r_ucsrc]; }
    unsigned chip_frame_bits() const
    {
        const unsigned databits[8] = {5, 6, 7, 8, 8, 8, 8, 9};
        const uint8_t ucsrc = chip_ucsrc();
        unsigned db = databits[((ucsrc >> 1) & 3) | (avr_regbit_get(avr, uart->ucsz2) << 2)];
        unsigned sb = 1 + ((ucsrc >> 3) & 1);
        unsigned parity = (ucsrc & 0x20) ? 1 : 0;
        return 1 + db + parity + sb;
    }
    uint32_t chip_cycles_per_bit() const
    {
        uint32_t ubrr = avr_regbit_get(avr, uart->ubrrl) | (avr_regbit_get(avr, uart->ubrrh) << 8);
        return (avr_regbit_get(avr, uart->u2x) ? 8 : 16) * (ubrr + 1);
    }
    double chip_rate() const { return clock.hz() / chip_cycles_per_bit(); }

    // simavr counts a parity bit in every frame; the firmware's transmitter
    // timing (UDRE, TXC) must see the real frame length.
    void correct_frame_time()
    {
        if (!uart) return;
        avr_cycle_count_t frame = static_cast<avr_cycle_count_t>(chip_cycles_per_bit()) * chip_frame_bits();
        if (uart->cycles_per_byte != frame) uart->cycles_per_byte = frame;
    }

    // bytes waiting in simavr's receive fifo (its accessors are not exported)
    unsigned receive_buffer_fill() const
    {
        return (uart->input.write + uart_fifo_fifo_size - uart->input.read) & (uart_fifo_fifo_size - 1);
    }

    // Writes to the UART's control and baud registers pass through here after
    // simavr's own handling, which needs two corrections:
    //  - it works out the frame time only when UBRRnL is written (so a U2X set
    //    afterwards is missed) and counts a parity bit in every frame;
    //  - it clears UDRE when the firmware turns the transmitter off and does not
    //    set it again when it is turned on; on the chip UDRE stays set while
    //    the transmit buffer is empty. Without this a bootloader that hands the
    //    application a UART in its reset state leaves it waiting for UDRE.
    struct RegisterHook {
        Chip* chip = nullptr;
        avr_io_addr_t address = 0;
        avr_io_write_t original = nullptr;
        void* param = nullptr;
    };
    RegisterHook hooks[5];

    static void register_written(avr_t* avr, avr_io_addr_t addr, uint8_t v, void* param)
    {
        auto* hook = static_cast<RegisterHook*>(param);
        Chip* c = hook->chip;
        const bool receiver_was_on = avr_regbit_get(avr, c->uart->rxen);
        if (hook->original)
            hook->original(avr, addr, v, hook->param);
        else
            avr->data[addr] = v;
        if (c->part->older && addr == c->uart->r_ucsrc) c->ubrrh_or_ucsrc_written(v);
        c->correct_frame_time();
        // The write lands at the end of the two cycles of STS (simavr counts
        // an instruction's cycles after it); edges before that find it off.
        if (!receiver_was_on && avr_regbit_get(avr, c->uart->rxen)) c->receiver_on_at = c->now() + 2;
        if (addr == c->uart->r_ucsrb && c->uart->tx_cnt == 0 && !avr_regbit_get(avr, c->uart->udrc.raised))
            avr_raise_interrupt(avr, &c->uart->udrc);
    }

    // UBRRH and UCSRC of the older parts share an address, and URSEL (bit 7)
    // of what is written picks the register. simavr stores every write
    // there, so that the 8N1 setting 0x86 written to UCSRC would read to its
    // baud rate as UBRRH 6; the two registers are kept apart here, and the
    // address holds UBRRH, which is what a single read of it returns.
    uint8_t ucsrc_older = 0x86, ubrrh_older = 0;  // their values after a reset

    void ubrrh_or_ucsrc_written(uint8_t v)
    {
        if (v & 0x80)
            ucsrc_older = v;
        else
            ubrrh_older = v & 0x0F;
        avr->data[uart->r_ucsrc] = ubrrh_older;
    }

    void hook_uart_registers()
    {
        const avr_io_addr_t addresses[5] = {uart->r_ucsra, uart->r_ucsrb, uart->r_ucsrc,
                                            static_cast<avr_io_addr_t>(uart->ubrrl.reg),
                                            static_cast<avr_io_addr_t>(uart->ubrrh.reg)};
        for (int i = 0; i < 5; i++) {
            bool seen = false;  // parts where two of them share an address
            for (int j = 0; j < i; j++) seen = seen || addresses[j] == addresses[i];
            if (!addresses[i] || seen) continue;
            auto& slot = avr->io[AVR_DATA_TO_IO(addresses[i])].w;
            hooks[i] = RegisterHook{this, addresses[i], slot.c, slot.param};
            slot.c = register_written;
            slot.param = &hooks[i];
        }
    }

    // ---- resets at a moment of the chip's own (--reset-when) ----
    unsigned long bytes_taken = 0;  // by the receiver, since the chip started

    void trigger_scheduled()
    {
        for (const ResetTrigger& t : opt.reset_when) {
            const double left = t.seconds_left(seconds_now());
            if (left >= 0) schedule(now() + cycles(left));
        }
    }

    void triggers_due()
    {
        for (ResetTrigger& t : opt.reset_when) {
            if (!t.due(seconds_now())) continue;
            reset_requested = true;
            note("reset at the moment given");
        }
    }

    // ---- pacing ----
    // Lateness up to this is caught up (sleep_for wakes late by tens of
    // microseconds); a gap the host sees shrinks by no more.
    static constexpr std::chrono::milliseconds max_lateness{2};
    void pace()
    {
        if (opt.free_run) return;
        auto sim = std::chrono::nanoseconds(static_cast<int64_t>(seconds_now() * 1e9));
        auto ahead = pace_origin + sim - std::chrono::steady_clock::now();
        if (ahead > std::chrono::microseconds(50)) {
            std::this_thread::sleep_for(ahead);
        } else if (ahead < -max_lateness) {
            // The process was not scheduled for a while. Catching up at full
            // speed would squeeze the chip's time into less of the host's: a
            // host that answers within the bootloader's 40 ms bound of the
            // chip's time would miss it. So the chip goes on from where it
            // stopped, as if paused, and the lateness is counted.
            auto behind = -ahead - max_lateness;
            pace_origin += behind;
            given_up += behind;
        }
    }

    double wall_seconds() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    }

    // ---- host -> chip ----
    // The host's end of the line as it set it; 9600 8N1 where it left the
    // rate at B0 or the pty does not say.
    HostLine host_line() const
    {
        HostLine line;
        if (!read_host_line(master, line) || line.baud == 0) line = HostLine{9600, 10};
        return line;
    }

    void start_wire()
    {
        // a host's open resets the chip before anything it sends arrives
        if (wire_busy || from_host.empty() || reset_by_open) return;
        TimedByte b = from_host.front();
        from_host.pop_front();
        const HostLine line = host_line();
        uint64_t start = std::max({now(), b.when, wire_held_until});
        if (uart && !avr_regbit_get(avr, uart->rxen)) ignored++;
        wire_busy = true;
        double bit = clock.hz() / line.baud;
        wire_end = start + static_cast<uint64_t>(line.frame_bits * bit + 0.5);
        trace_byte("host sent", b.value);
        // start bit, eight data bits from the lowest, then the line stays high
        int level = 1;
        for (int k = 0; k <= 9; k++) {
            int next = k == 0 ? 0 : k <= 8 ? (b.value >> (k - 1)) & 1 : 1;
            if (next != level) rxd_edges.emplace_back(start + static_cast<uint64_t>(k * bit + 0.5), next);
            level = next;
        }
        schedule(rxd_edges.empty() ? wire_end : std::min(wire_end, rxd_edges.front().first));
    }

    // `when`: the edge's own cycle, which the event that applies it may be a
    // few cycles past.
    void set_rxd(int level, uint64_t when)
    {
        if (!uart) {
            host_level = level;
            pins_changed(when);
            return;
        }
        const bool falling = rxd_level == 1 && level == 0;
        rxd_level = level;
        if (!rx_active) rxd_history.clear();  // a frame samples only edges from its start bit on
        rxd_history.emplace_back(when, level);
        if (falling) start_bit_edge(when);
        if (rxd_irq) avr_raise_irq(rxd_irq, static_cast<uint32_t>(level));
        // the pin reads the line whatever the port's direction and the UART
        if (level)
            avr->data[part->pind_address] |= 0x01;
        else
            avr->data[part->pind_address] &= static_cast<uint8_t>(~0x01);
    }

    void rxd_due()
    {
        while (!rxd_edges.empty() && rxd_edges.front().first <= now()) {
            set_rxd(rxd_edges.front().second, rxd_edges.front().first);
            rxd_edges.pop_front();
        }
    }

    void wire_done()
    {
        wire_busy = false;
        start_wire();
    }

    // ---- the chip's receiver: it samples the RXD line at its own rate ----
    // A high-to-low edge while it is on and idle starts a frame; it samples
    // the eight data bits and the stop bit in the middle of its own bit
    // times, and has the byte at the middle of the stop bit. Turned on in the
    // middle of a frame it starts at the next falling edge, as the chip does.
    void start_bit_edge(uint64_t when)
    {
        // The edge's event may run a few cycles after the edge: a receiver
        // turned on meanwhile was still off at the edge, and the line is low
        // from before it was on, which starts nothing.
        if (!avr_regbit_get(avr, uart->rxen) || receiver_on_at > when) return;
        if (rx_active) {
            // the sender's next frame, begun after the stop bit's middle sample
            if (when >= rx_samples.next_start_from()) {
                rx_pending = true;
                rx_pending_at = when;
            }
            return;
        }
        // the start bit of a fourth byte while two wait in the buffer and one
        // in the shift register: the shift register's byte is lost
        if (shift_held) {
            shift_held = false;
            overruns++;
            receive_flags.overrun();
            note("receiver overrun");
        }
        rx_active = true;
        rx_start = when;
        const unsigned per_bit = avr_regbit_get(avr, uart->u2x) ? 8 : 16;
        rx_samples = ReceiverSamples(receiver_on_at, when, per_bit, chip_cycles_per_bit() / per_bit);
        rx_done_at = std::max(rx_samples.done(), now() + 1);
        schedule(rx_done_at);
    }

    int line_at(uint64_t when) const { return level_in(rxd_history, when, 1); }

    void frame_received()
    {
        rx_active = false;
        const SampledFrame frame = rx_samples.frame([this](uint64_t t) { return line_at(t); });
        const bool pending = rx_pending;
        rx_pending = false;
        // what the receiver may still need: the edges since its last start
        // bit, or since the next frame's, which began before this one ended
        const uint64_t keep_from = pending ? rx_pending_at : rx_done_at;
        while (rxd_history.size() > 1 && rxd_history[1].first <= keep_from) rxd_history.pop_front();
        take_frame(frame);
        if (pending) start_bit_edge(rx_pending_at);
    }

    void take_frame(const SampledFrame& frame)
    {
        const uint8_t value = frame.value;
        const bool framing_ok = frame.framing_ok;
        if (!frame.start_ok) {
            note("receiver: a false start bit");
            return;
        }
        trace_byte("to chip", value);
        const bool dor = receive_flags.take_pending();
        if (!avr_regbit_get(avr, uart->rxen)) return;
        bytes_taken++;
        for (ResetTrigger& t : opt.reset_when) t.byte_taken(bytes_taken, seconds_now());
        trigger_scheduled();
        if (!framing_ok) framing_errors++;
        if (receive_buffer_fill() < 2) {
            put_into_receiver(value, framing_ok, dor);
        } else {
            shift_held = true;
            shift_byte = value;
            shift_framing_ok = framing_ok;
            shift_dor = dor;
        }
    }

    void put_into_receiver(uint8_t value, bool framing_ok, bool dor)
    {
        avr_raise_irq(uart_irq + UART_IRQ_INPUT, framing_ok ? value : (value | UART_INPUT_FE));
        receive_flags.entered(dor);
        keep_receiver_flag();
    }

    // The receive-complete flag stands for "the buffer holds unread data", at
    // once and for as long as it does (simavr delays and rate-limits it).
    void keep_receiver_flag()
    {
        if (receive_buffer_fill() > 0 && !avr_regbit_get(avr, uart->rxc.raised)) avr_raise_interrupt(avr, &uart->rxc);
    }

    void after_instruction()
    {
        if (!uart) {
            sample_tx_pin();
            return;
        }
        if (shift_held && receive_buffer_fill() < 2) {
            shift_held = false;
            put_into_receiver(shift_byte, shift_framing_ok, shift_dor);
        } else if (receive_buffer_fill() > 0) {
            keep_receiver_flag();
        }
        // simavr sets DOR only when its own 64-byte buffer overflows
        const bool dor = receive_flags.head_dor(receive_buffer_fill());
        if (avr_regbit_get(avr, uart->dor) != dor) avr_regbit_setto(avr, uart->dor, dor);
    }

    // ---- the software UART's pins (the ATtiny13 and ATtiny45) ----
    // The host's TX drives the RX pin; the chip drives its TX pin low when
    // the pin is an output at 0 and leaves it high (its pull-up, or the
    // adapter's) otherwise. With --one-wire both are one line, the wired AND
    // of the two, which the pin reads and the host's RX hears, echo and all.
    int rx_pin = 0, tx_pin = 1;
    avr_irq_t* rx_pin_irq = nullptr;
    int host_level = 1, chip_level = 1, pin_level = 1;
    SoftFrames host_rx, chip_tx;

    bool driven_high = false;

    void sample_tx_pin()
    {
        const uint8_t ddr = avr->data[part->pind_address + 1], port = avr->data[part->pind_address + 2];
        const int level = ((ddr >> tx_pin) & 1) && !((port >> tx_pin) & 1) ? 0 : 1;
        // On one wire the pin may pull the line low or leave it to the
        // pull-ups; driven high, it fights a host that pulls it low.
        const bool high = opt.one_wire_pin >= 0 && ((ddr & port) >> tx_pin & 1);
        if (high && !driven_high) {
            drove_high++;
            note("the one-wire pin drove the line high");
        }
        driven_high = high;
        if (level == chip_level) return;
        chip_level = level;
        pins_changed(now());
    }

    void pins_changed(uint64_t when)
    {
        const int line = opt.one_wire_pin >= 0 ? (host_level & chip_level) : host_level;
        if (line != pin_level) {
            pin_level = line;
            avr_raise_irq(rx_pin_irq, static_cast<uint32_t>(line));
            const uint8_t mask = static_cast<uint8_t>(1u << rx_pin);
            if (line)
                avr->data[part->pind_address] |= mask;
            else
                avr->data[part->pind_address] &= static_cast<uint8_t>(~mask);
        }
        heard(host_rx, opt.one_wire_pin >= 0 ? line : chip_level, when);
        heard(chip_tx, chip_level, when);
    }

    void heard(SoftFrames& f, int level, uint64_t when)
    {
        if (level == f.level) return;
        f.level = level;
        if (!f.in_frame && level == 0) {
            f.in_frame = true;
            f.start = when;
            f.bit = clock.hz() / host_line().baud;
            f.edges.clear();
            schedule(f.due());
        }
        if (f.in_frame) f.edges.emplace_back(when, level);
    }

    // A frame complete on the host's RX goes to the host at the end of its
    // stop bit; one the chip drove is its byte, for --uart-log.
    void frames_due()
    {
        if (host_rx.in_frame && now() >= host_rx.due()) {
            host_rx.in_frame = false;
            const uint64_t stop = host_rx.due();
            const uint64_t end = host_rx.start + static_cast<uint64_t>(host_rx.bit * 10);
            to_host.push_back({host_rx.value(), end});
            schedule(end);
            // A line low after the stop bit's sample starts the next frame
            // there, as a receiver that looks for a low level does.
            if (host_rx.level == 0) {
                host_rx.in_frame = true;
                host_rx.start = stop;
                host_rx.edges.clear();
                host_rx.edges.emplace_back(stop, 0);
                schedule(host_rx.due());
            }
        }
        if (chip_tx.in_frame && now() >= chip_tx.due()) {
            chip_tx.in_frame = false;
            const uint8_t v = chip_tx.value();
            trace_byte("chip sent", v);
            if (uart_log) std::fputc(v, uart_log);
        }
    }

    bool setup_pins(std::string& error)
    {
        if (opt.one_wire_pin >= 0) rx_pin = tx_pin = opt.one_wire_pin;
        if (opt.rx_pin >= 0 && opt.one_wire_pin < 0) rx_pin = opt.rx_pin;
        if (opt.tx_pin >= 0 && opt.one_wire_pin < 0) tx_pin = opt.tx_pin;
        if (rx_pin == tx_pin && opt.one_wire_pin < 0) {
            error = "RX and TX on one pin: give --one-wire=PIN";
            return false;
        }
        rx_pin_irq = avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ('B'), rx_pin);
        if (!rx_pin_irq) {
            error = "the simulated " + opt.mcu + " has no pin PB" + std::to_string(rx_pin);
            return false;
        }
        avr_raise_irq(rx_pin_irq, 1);
        avr->data[part->pind_address] |= static_cast<uint8_t>(1u << rx_pin);
        return true;
    }

    // ---- chip -> host ----
    static void uart_output(avr_irq_t*, uint32_t value, void* param)
    {
        static_cast<Chip*>(param)->chip_sent(static_cast<uint8_t>(value));
    }

    void chip_sent(uint8_t value)
    {
        correct_frame_time();
        uint64_t start = std::max(now(), tx_free_at);
        tx_free_at = start + static_cast<uint64_t>(chip_cycles_per_bit()) * chip_frame_bits();
        const HostLine line = host_line();
        bool framing_ok = true;
        uint8_t seen = resample(value, chip_rate(), line.baud, framing_ok);
        to_host.push_back({seen, tx_free_at});
        trace_byte("chip wrote UDR", value);
        if (uart_log) std::fputc(value, uart_log);
        schedule(tx_free_at);
    }

    void deliver_due()
    {
        while (!to_host.empty() && to_host.front().when <= now()) {
            pace();
            const TimedByte b = to_host.front();
            to_host.pop_front();
            // A port that nobody has open receives nothing: the pty would keep
            // the bytes for the next open, so they are dropped here.
            if (!host_open) continue;
            trace_byte("to host", b.value);
            if (adapter)
                adapter->chip_sent(b.value, adapter_time(b.when));
            else if (write(master, &b.value, 1) == 1)
                bytes_out++;
        }
    }

    // ---- the USB adapter, when there is one ----
    // Its clock is the simulated time in nanoseconds: the length of a cycle
    // changes with the prescaler, a USB frame's does not.
    static constexpr int64_t ADAPTER_TICKS_PER_MS = 1000000;
    std::unique_ptr<usb::Adapter> adapter;

    int64_t adapter_time(uint64_t cycle) const { return std::llround(clock.seconds_at(cycle) * 1e9); }
    // The cycle at which an adapter time comes, at the present clock rate.
    uint64_t adapter_cycle(int64_t t) const
    {
        const double ahead = static_cast<double>(t) * 1e-9 - seconds_now();
        return now() + (ahead > 0 ? clock.cycles_for(ahead) : 0);
    }

    void trace_packet(const usb::Packet& p)
    {
        if (opt.trace)
            std::fprintf(stderr, "avrload-simchip: %.6f s: usb %s %zu bytes in %u packet%s\n",
                         static_cast<double>(p.at) * 1e-9, p.to_host ? "to host" : "to chip", p.bytes.size(), p.packets,
                         p.packets == 1 ? "" : "s");
    }

    // Packets that left by now: towards the host onto the pty, towards the
    // chip onto the wire.
    void adapter_due()
    {
        if (!adapter) return;
        usb::Packet p;
        while (adapter->next_packet(adapter_time(now()), p)) {
            trace_packet(p);
            if (!p.to_host) {
                for (uint8_t v : p.bytes) from_host.push_back({v, now()});
                start_wire();
                continue;
            }
            pace();
            if (!host_open) continue;
            ssize_t n = write(master, p.bytes.data(), p.bytes.size());
            if (n > 0) bytes_out += static_cast<unsigned long>(n);
        }
    }

    // ---- pty: opens, closes, bytes from the host ----
    // Opens and closes of the slave come from inotify, which queues every one
    // of them, so a host that closes and opens again between two polls is seen
    // too. Where inotify is not available, the master's POLLHUP (set while no
    // slave is open) stands in, and such a quick reopen can go unnoticed.
    int watch = -1;
    unsigned slave_opens = 0;
    std::string slave_name;
    unsigned own_opens = 0, own_closes = 0;  // our own, still to come from inotify
    // With inotify the bridge holds the slave open itself, so that it can
    // drop what the last host left unread without a brief open of its own:
    // inotify merges an event with the one before it when that is the same
    // and still unread, so a host's open that came while the bridge's was
    // queued became one event with it, taken for the bridge's own, and the
    // host's open went unseen (a busy machine widens that moment).
    int slave_keeper = -1;

    void host_opened()
    {
        if (slave_opens++ > 0) return;  // like DTR: only the first open resets
        host_open = true;
        reset_requested = true;
        reset_by_open = true;
        // what the chip sent while the last host was closing is not for this one
        tcflush(master, TCOFLUSH);
        if (adapter) adapter->purge();  // as the driver does at an open
        note("host opened the pty: external reset");
    }

    void host_closed()
    {
        if (slave_opens == 0 || --slave_opens > 0) return;
        host_open = false;
        if (adapter) adapter->purge();
        discard_unread();
        note("host closed the pty");
    }

    // A serial port's last close throws away what came in and was not read; a
    // pty keeps it for the next open, which would see what the chip sent to
    // the host before. A brief open of our own drops it, as the port would.
    void discard_unread()
    {
        if (slave_keeper >= 0) {
            tcflush(slave_keeper, TCIFLUSH);
            return;
        }
        const int fd = open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return;
        tcflush(fd, TCIFLUSH);
        close(fd);
        if (watch >= 0) {
            own_opens++;
            own_closes++;
        }
    }

    void watch_opens()
    {
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        while ((n = read(watch, buf, sizeof buf)) > 0) {
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                if (e->mask & IN_OPEN) {
                    if (own_opens > 0)
                        own_opens--;
                    else
                        host_opened();
                }
                if (e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
                    if (own_closes > 0)
                        own_closes--;
                    else
                        host_closed();
                }
                p += sizeof(inotify_event) + e->len;
            }
        }
    }

    void poll_pty()
    {
        if (watch >= 0) watch_opens();
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 0) < 0) return;
            if (watch < 0) {
                bool open = !(p.revents & POLLHUP);
                if (open && !host_open) host_opened();
                if (!open && host_open) host_closed();
            }
            if (!(p.revents & POLLIN)) return;
            uint8_t buf[256];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) return;
            if (adapter)
                adapter->host_wrote(buf, static_cast<size_t>(n), adapter_time(now()));
            else
                for (ssize_t i = 0; i < n; i++) from_host.push_back({buf[i], now()});
            bytes_in += static_cast<unsigned long>(n);
            start_wire();
        }
    }

    // ---- events: one simavr cycle timer, always set to the next thing due ----
    uint64_t service_period = 0;
    uint64_t next_service = 0;

    bool in_callback = false;

    static avr_cycle_count_t timer_callback(avr_t*, avr_cycle_count_t, void* param)
    {
        Chip* c = static_cast<Chip*>(param);
        c->in_callback = true;
        c->events();
        c->in_callback = false;
        return c->next_event();
    }

    // Inside the callback its return value sets the next call, which covers
    // everything that events() may have added.
    void schedule(uint64_t when)
    {
        if (in_callback) return;
        if (when < now() + 1) when = now() + 1;
        // the status is the distance to the timer plus one, 0 when none is set
        avr_cycle_count_t status = avr_cycle_timer_status(avr, timer_callback, this);
        if (status == 0 || now() + status - 1 > when) {
            avr_cycle_timer_cancel(avr, timer_callback, this);
            avr_cycle_timer_register(avr, when - now(), timer_callback, this);
        }
    }

    uint64_t next_event() const
    {
        uint64_t next = next_service;
        if (wire_busy) next = std::min(next, wire_end);
        if (!to_host.empty()) next = std::min(next, to_host.front().when);
        if (adapter && adapter->next_event() != usb::NEVER) next = std::min(next, adapter_cycle(adapter->next_event()));
        if (flash_busy) next = std::min(next, flash_busy_until);
        if (eeprom_write.busy()) next = std::min(next, eeprom_write.until());
        if (!rxd_edges.empty()) next = std::min(next, rxd_edges.front().first);
        if (rx_active) next = std::min(next, rx_done_at);
        if (host_rx.in_frame) next = std::min(next, host_rx.due());
        for (const ResetTrigger& r : opt.reset_when) {
            const double left = r.seconds_left(seconds_now());
            if (left >= 0) next = std::min(next, now() + cycles(left));
        }
        if (chip_tx.in_frame) next = std::min(next, chip_tx.due());
        return std::max(next, now() + 1);
    }

    void events()
    {
        uint64_t t = now();
        triggers_due();
        if (flash_busy && t >= flash_busy_until) {
            flash_busy = false;
            trace_flash("done", busy_page);
            avr->data[SPMCSR_ADDRESS] &= static_cast<uint8_t>(~(SPMEN | PGERS | PGWRT));
        }
        rxd_due();
        if (rx_active && t >= rx_done_at) frame_received();
        frames_due();
        if (wire_busy && t >= wire_end) wire_done();
        deliver_due();
        adapter_due();
        if (t >= next_service) {
            next_service = t + service_period;
            correct_frame_time();
            pace();
            poll_pty();
            if (opt.time_limit > 0 && wall_seconds() >= opt.time_limit) stop_signal = 1;
            if (reset_signal) {
                reset_signal = 0;
                reset_requested = true;
                note("reset button");
            }
            if (stats_signal) {
                stats_signal = 0;
                write_stats();
            }
        }
    }

    // ---- self-programming ----
    // SPM is modelled here rather than by simavr, which writes a page without
    // erasing, from anywhere, with no lock bits and no busy time: firmware
    // that forgot an erase or the re-enabling of the RWW section would pass.
    // simavr keeps only the temporary page buffer (fill and RWWSRE clear it).
    uint16_t opcode_at_pc() const
    {
        uint32_t pc = avr->pc;
        if (pc + 1 >= flash_size) return 0;
        return static_cast<uint16_t>(avr->flash[pc] | (avr->flash[pc + 1] << 8));
    }

    struct Step {
        uint16_t op = 0;
        uint32_t pc = 0;
        uint16_t z = 0;
        uint8_t spm = 0;  // SPMCSR command bits of an SPM, 0 for other instructions
        bool spm_allowed = false;
    };

    Step before_instruction()
    {
        Step s;
        s.op = opcode_at_pc();
        s.pc = avr->pc;
        s.z = static_cast<uint16_t>(avr->data[30] | (avr->data[31] << 8));
        uint8_t cmd = avr->data[SPMCSR_ADDRESS] & 0x3F;
        if (s.op != OPCODE_SPM || !(cmd & SPMEN) || (cmd & SIGRD)) return s;
        s.spm = cmd;
        // While the flash is busy the chip ignores SPM; outside the boot
        // section SPM does nothing at all.
        s.spm_allowed = !flash_busy && !eeprom_write.busy() && s.pc >= boot_section && s.pc < flash_size;
        if (!s.spm_allowed || (cmd & (PGERS | PGWRT | BLBSET)))
            avr->data[SPMCSR_ADDRESS] &= static_cast<uint8_t>(~SPMEN);  // simavr leaves it alone
        return s;
    }

    void spm_executed(const Step& s)
    {
        if (!s.spm_allowed) {
            spm_refused++;
            note(flash_busy            ? "SPM while the flash is busy: ignored"
                 : eeprom_write.busy() ? "SPM while the EEPROM is written: ignored"
                                       : "SPM outside the boot section: ignored");
            return;
        }
        uint32_t page = page_bytes();
        uint32_t base = s.z & ~(page - 1);
        if (s.spm & (PGERS | PGWRT)) {
            if (!spm_may_change(*part, fuses, base)) {
                spm_refused++;
                note("SPM into a section the lock bits protect: ignored");
                return;
            }
            busy_before.assign(avr->flash + base, avr->flash + base + page);
            trace_flash(s.spm & PGERS ? "erase" : "write", base);
            if (s.spm & PGERS) {
                std::memset(avr->flash + base, 0xFF, page);
                erases++;
            } else {
                page_write(base, page);
            }
            for (ResetTrigger& t : opt.reset_when)
                t.spm_started(s.spm & PGERS, base, page, erases, writes, seconds_now());
            trigger_scheduled();
            start_busy(base);
        } else if (s.spm & BLBSET) {
            // only the boot lock bits can be set this way, and only programmed
            fuses.lock &= static_cast<uint8_t>(avr->data[0] | 0xC3);
        } else if ((s.spm & RWWSRE) && !part->boot_section) {
            clear_page_buffer();  // CTPB on a part without an RWW section
        } else if (s.spm & RWWSRE) {
            trace_flash("rww enabled", base);
            rww_busy = false;
        } else {
            if (!selfprog) own_page[(s.z & (page - 1)) / 2] = static_cast<uint16_t>(avr->data[0] | avr->data[1] << 8);
            // the fill is done with the instruction: the chip clears
            // SPMEN (SELFPRGEN), which firmware may poll as after any SPM
            avr->data[SPMCSR_ADDRESS] &= static_cast<uint8_t>(~SPMEN);
            if ((s.z & (page - 1)) == 0) trace_flash("fill from", base);
        }
    }

    // The temporary page buffer: simavr's, or the bridge's own for a core
    // that has no self-programming (the ATtiny2313's).
    std::vector<uint16_t> own_page;
    uint32_t page_bytes() const { return selfprog ? selfprog->spm_pagesize : part->page_size; }
    uint16_t page_word(uint32_t i) const { return selfprog ? selfprog->tmppage[i] : own_page[i]; }

    // A write can only clear bits: the page gets old AND new, as flash cells
    // that were not erased keep their zeros.
    void page_write(uint32_t base, uint32_t page)
    {
        for (uint32_t i = 0; i < page / 2; i++) {
            avr->flash[base + 2 * i] &= static_cast<uint8_t>(page_word(i));
            avr->flash[base + 2 * i + 1] &= static_cast<uint8_t>(page_word(i) >> 8);
        }
        clear_page_buffer();
        writes++;
        for (auto it = faulty_pages.begin(); it != faulty_pages.end(); ++it) {
            if (*it / page != base / page) continue;
            avr->flash[*it] ^= 0x01;
            note("injected a read-back fault");
            faulty_pages.erase(it);
            break;
        }
    }

    void clear_page_buffer()
    {
        if (!selfprog) {
            own_page.assign(page_bytes() / 2, 0xFFFF);
            return;
        }
        for (uint32_t i = 0; i < selfprog->spm_pagesize / 2u; i++) {
            selfprog->tmppage[i] = 0xFFFF;
            selfprog->tmppage_used[i] = 0;
        }
    }

    // The firmware sees SPMEN until the flash is done; a page of the RWW
    // section sets RWWSB until RWWSRE, one of the NRWW section halts the CPU.
    void start_busy(uint32_t base)
    {
        bool rww = base < part->nrww_start;
        if (rww) rww_busy = true;
        if (opt.flash_write_ms <= 0) return;
        flash_busy = true;
        busy_page = base;
        flash_busy_until = now() + cycles(opt.flash_write_ms / 1000.0);
        avr->data[SPMCSR_ADDRESS] |= SPMEN;
        schedule(flash_busy_until);
        if (!rww) halt_while_flash_busy();
    }

    // The core stands still; the peripherals, the line and the pty go on.
    void halt_while_flash_busy()
    {
        while (flash_busy && !stop_signal && !reset_requested) {
            avr_cycle_count_t next = avr_cycle_timer_process(avr);
            avr->cycle = std::min<uint64_t>(now() + std::max<avr_cycle_count_t>(next, 1), flash_busy_until);
        }
        avr_cycle_timer_process(avr);
    }

    // Bits of SPMCSR that the hardware drives, whatever the firmware writes.
    void keep_spm_status()
    {
        uint8_t& r = avr->data[SPMCSR_ADDRESS];
        if (flash_busy) r |= SPMEN;
        r = rww_busy ? static_cast<uint8_t>(r | RWWSB) : static_cast<uint8_t>(r & ~RWWSB);
    }

    // LPM of the RWW section while it is busy reads undefined values (pseudo-random); LPM with SIGRD
    // reads the signature row, which simavr does not model.
    void lpm_executed(const Step& s, uint8_t spmcsr_before)
    {
        if (!is_lpm(s.op)) return;
        unsigned rd = lpm_target(s.op);
        if (eeprom_write.busy() && (spmcsr_before & (SIGRD | BLBSET))) {
            // no fuse, lock or signature byte while the EEPROM is written:
            // the LPM reads the flash
            avr->data[SPMCSR_ADDRESS] &= static_cast<uint8_t>(~(SIGRD | BLBSET | SPMEN));
            note("signature, fuse or lock read while the EEPROM is written: flash read instead");
            if (rww_busy && s.z < part->nrww_start) avr->data[rd] = undefined_byte();
        } else if ((spmcsr_before & (SIGRD | SPMEN)) == (SIGRD | SPMEN)) {
            uint8_t value = 0xFF;
            if (s.z == 0)
                value = signature[0];
            else if (s.z == 2)
                value = signature[1];
            else if (s.z == 4)
                value = signature[2];
            else if (s.z == 1)
                value = 0x80;  // oscillator calibration byte
            avr->data[rd] = value;
            avr->data[SPMCSR_ADDRESS] &= static_cast<uint8_t>(~(SIGRD | SPMEN));
        } else if ((spmcsr_before & (BLBSET | SPMEN)) == (BLBSET | SPMEN)) {
            // LPM with BLBSET reads the fuses and lock bits (Z: 0 low, 1 lock, 2 extended, 3 high)
            const uint8_t bytes[4] = {fuses.low, fuses.lock, fuses.extended, fuses.high};
            avr->data[rd] = s.z < 4 ? bytes[s.z] : 0xFF;
            avr->data[SPMCSR_ADDRESS] &= static_cast<uint8_t>(~(BLBSET | SPMEN));
        } else if (rww_busy && s.z < part->nrww_start) {
            avr->data[rd] = undefined_byte();
        }
    }

    // ---- EEPROM writes take their time (eeprom_write.h) ----
    RegisterHook eecr_hook;

    uint16_t eeprom_address() const
    {
        return static_cast<uint16_t>(avr->data[eeprom->r_eearl] | (avr->data[eeprom->r_eearh] << 8)) % eeprom->size;
    }

    static void eecr_written(avr_t* avr, avr_io_addr_t addr, uint8_t v, void* param)
    {
        auto* hook = static_cast<RegisterHook*>(param);
        Chip* c = hook->chip;
        avr_eeprom_t* ee = c->eeprom;
        const bool busy = c->eeprom_write.busy();
        // while a write runs, EEPE stays set and another write does not
        // start; nor does one while SPM erases or writes a page (the
        // datasheet: the software must wait for the flash first)
        const bool asked = !busy && (v & 0x02) && avr_regbit_get(avr, ee->eempe);
        const bool starts = asked && !c->flash_busy;
        const uint16_t address = c->eeprom_address();
        const uint8_t before = ee->eeprom[address];
        if (asked && !starts) {
            c->eeprom_refused++;
            c->note("EEPROM write while SPM runs: ignored");
        }
        if (!starts) v = static_cast<uint8_t>(v & ~0x02);
        hook->original(avr, addr, v, hook->param);
        if (starts) {
            c->eeprom_write.start(address, before, ee->eeprom[address],
                                  c->now() + c->cycles(c->opt.eeprom_write_ms / 1000));
            c->schedule(c->eeprom_write.until());
        }
        if (c->eeprom_write.busy()) avr_regbit_set(avr, ee->eepe);
    }

    void hook_eeprom()
    {
        for (avr_io_t* io = avr->io_port; io; io = io->next)
            if (io->kind && std::strcmp(io->kind, "eeprom") == 0) eeprom = reinterpret_cast<avr_eeprom_t*>(io);
        if (!eeprom) return;
        auto& slot = avr->io[AVR_DATA_TO_IO(eeprom->r_eecr)].w;
        if (!slot.c) return;
        eecr_hook = RegisterHook{this, eeprom->r_eecr, slot.c, slot.param};
        slot.c = eecr_written;
        slot.param = &eecr_hook;
    }

    // EEPE as the chip drives it
    void keep_eeprom_status()
    {
        if (!eeprom) return;
        if (eeprom_write.ended(now())) {
            avr_regbit_clear(avr, eeprom->eepe);
        } else if (eeprom_write.busy()) {
            avr_regbit_set(avr, eeprom->eepe);
        }
    }

    // A reset during a write: the byte lies between old and new.
    void cut_eeprom_write()
    {
        if (!eeprom || !eeprom_write.busy()) return;
        const uint16_t address = eeprom_write.address();
        eeprom->eeprom[address] = eeprom_write.cut_short(damage_mask(damage_state));
        note("reset during an EEPROM write: byte damaged");
    }

    // ---- the clock prescaler (CLKPR), which CKDIV8 starts at 8 ----
    RegisterHook clock_hook;

    static void clkpr_written(avr_t* avr, avr_io_addr_t, uint8_t v, void* param)
    {
        Chip* c = static_cast<RegisterHook*>(param)->chip;
        bool changed = false;
        avr->data[c->part->clkpr_address] = c->clock.write(c->now(), v, changed);
        if (changed) c->clock_changed();
    }

    void hook_clock_prescaler()
    {
        if (!part->clkpr_address) return;  // none: 0x61 is RAM on the ATmega8, 16 and 32
        clock_hook = RegisterHook{this, part->clkpr_address, nullptr, nullptr};
        avr_register_io_write(avr, part->clkpr_address, clkpr_written, &clock_hook);
    }

    // simavr converts times into cycles at avr->frequency (the watchdog's
    // period among them, which on the chip comes from its own oscillator
    // and does not change with the prescaler); the bridge's own periods are
    // counted in cycles too.
    void clock_changed()
    {
        const double before = avr->frequency;
        avr->frequency = static_cast<uint32_t>(clock.hz());
        service_period = cycles(250e-6);
        for (avr_io_t* io = avr->io_port; io; io = io->next) {
            if (!io->kind || std::strcmp(io->kind, "watchdog") != 0) continue;
            auto* wd = reinterpret_cast<avr_watchdog_t*>(io);
            wd->cycle_count =
                static_cast<avr_cycle_count_t>(static_cast<double>(wd->cycle_count) * clock.hz() / before);
        }
        note(clock.division() == 1 ? "clock prescaler: full clock" : "clock prescaler: divided");
    }

    void reset_clock()
    {
        clock.reset(now(), clock_divided(*part, fuses));
        avr->frequency = static_cast<uint32_t>(clock.hz());
        if (part->clkpr_address) avr->data[part->clkpr_address] = clock.clkpr();
        service_period = cycles(250e-6);
    }

    // ---- watchdog: the WDTON fuse keeps it on in reset mode ----
    RegisterHook watchdog_hook;

    static void watchdog_written(avr_t* avr, avr_io_addr_t addr, uint8_t v, void* param)
    {
        auto* hook = static_cast<RegisterHook*>(param);
        if (hook->chip->wdton) v = static_cast<uint8_t>((v | WDE) & ~WDIE);
        hook->original(avr, addr, v, hook->param);
    }

    void hook_watchdog()
    {
        auto& slot = avr->io[AVR_DATA_TO_IO(part->wdtcsr_address)].w;
        if (!slot.c) return;
        watchdog_hook = RegisterHook{this, part->wdtcsr_address, slot.c, slot.param};
        slot.c = watchdog_written;
        slot.param = &watchdog_hook;
    }

    void start_forced_watchdog()
    {
        if (!wdton || !watchdog_hook.original) return;
        watchdog_hook.original(avr, part->wdtcsr_address, WDCE | WDE, watchdog_hook.param);
        watchdog_hook.original(avr, part->wdtcsr_address, WDE, watchdog_hook.param);
    }

    // ---- reset ----
    void reset(bool external)
    {
        avr_reset(avr);
        simavr_reset = false;
        avr->pc = reset_vector();
        uint16_t mcusr = avr->reset_flags.extrf.reg ? avr->reset_flags.extrf.reg : MCUSR_ADDRESS;
        avr->data[mcusr] = external ? 0x02 : 0x01;  // EXTRF : PORF
        power_on = !external;
        after_reset(external ? "reset (external)" : "reset (power-on)");
    }

    // The chip stays in reset for the start-up time CKSEL and SUT give: the
    // core does not run and the UART is off (what the host sends meanwhile
    // is lost), while time, the line and the pty go on.
    bool power_on = false;
    void hold_for_start_up()
    {
        const uint64_t until = now() + cycles(start_up_seconds(*part, fuses, power_on, clock.hz()));
        power_on = false;
        while (now() < until && !stop_signal && !reset_requested) {
            avr->cycle = std::min<uint64_t>(now() + service_period, until);
            in_callback = true;
            events();
            in_callback = false;
        }
        next_service = now();
        // the watchdog counts from the end of the reset, not from its start
        avr_ioctl(avr, AVR_IOCTL_WATCHDOG_RESET, nullptr);
    }

    // Also after a reset that simavr did itself (the watchdog), which cancels
    // every cycle timer: the bridge's timer is set again here.
    void after_reset(const char* what)
    {
        if (flash_busy) {
            // Cut short, each bit that the erase was to set (or the write to
            // clear) is done or not in a fixed pseudo-random pattern: the page
            // lies between what it was and what it was to become.
            for (uint32_t i = 0; i < page_bytes(); i++) {
                uint8_t& cell = avr->flash[busy_page + i];
                const uint8_t before = busy_before[i], target = cell, done = damage_mask(damage_state);
                const uint8_t set = target & ~before, clear = before & ~target;
                cell = static_cast<uint8_t>((before & ~(clear & done)) | (set & done));
            }
            note("reset during an erase or write: page damaged");
        }
        flash_busy = false;
        rww_busy = false;
        cut_eeprom_write();
        reset_clock();
        clear_page_buffer();
        if (uart) {
            uart->cycles_per_byte = 1;  // recomputed by the baud write; keep it non-zero
            ucsrc_older = 0x86;
            ubrrh_older = 0;
            if (part->older) avr->data[uart->r_ucsrc] = 0;
        }
        shift_held = false;
        receive_flags.clear();
        host_rx = SoftFrames{};
        chip_tx = SoftFrames{};
        if (!uart) {
            // the reset cleared PINB: the pin reads the line again, and the
            // TX pin is an input (high) until the firmware drives it
            pin_level = -1;
            chip_level = 1;
            pins_changed(now());
        }
        to_host.clear();  // a reset cuts the transmitter off
        tx_free_at = now();
        next_service = now();
        schedule(now() + 1);
        rx_active = false;
        rx_pending = false;
        set_rxd(rxd_level, now());
        // What a host sends with its open (or in the poll right after its
        // reset) reaches the pin one poll period after that reset at the
        // earliest; an adapter passes it on after the open's DTR edge, in a
        // later USB frame. Other resets leave the line as it is.
        if (reset_by_open)
            wire_held_until = now() + (opt.open_delay >= 0 ? static_cast<uint64_t>(opt.open_delay) : service_period);
        reset_by_open = false;
        resets++;
        reset_requested = false;
        start_wire();
        in_application = false;
        note(what);
        hold_for_start_up();
        start_forced_watchdog();
    }

    // simavr tells every I/O module of each reset; this one notes those that
    // the bridge did not ask for (the watchdog's), for after_reset.
    struct ResetWatch {
        avr_io_t io{};
        Chip* chip = nullptr;
    } reset_watch;
    bool simavr_reset = false;

    void watch_resets()
    {
        reset_watch.chip = this;
        reset_watch.io.kind = "bridge";
        reset_watch.io.reset = [](avr_io_t* io) { reinterpret_cast<ResetWatch*>(io)->chip->simavr_reset = true; };
        avr_register_io(avr, &reset_watch.io);
    }

    void write_stats()
    {
        if (opt.stats.empty()) return;
        // whole or not at all for a reader that comes after SIGUSR2
        const std::string temp = opt.stats + ".part";
        FILE* f = std::fopen(temp.c_str(), "w");
        if (!f) {
            std::fprintf(stderr, "avrload-simchip: %s: cannot write the statistics\n", opt.stats.c_str());
            return;
        }
        std::fprintf(
            f,
            "erases %lu\nwrites %lu\noverruns %lu\nframe_errors %lu\nresets %lu\nspm_refused %lu\nlate_ms %lld\n"
            "sim_ms %lld\neeprom_refused %lu\n",
            erases, writes, overruns, framing_errors, resets, spm_refused,
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(given_up).count()),
            static_cast<long long>(seconds_now() * 1000), eeprom_refused);
        if (opt.one_wire_pin >= 0) std::fprintf(f, "drove_high %lu\n", drove_high);
        if (adapter)
            std::fprintf(f, "usb_packets_to_host %llu\nusb_status_packets %llu\nusb_packets_to_chip %llu\n",
                         static_cast<unsigned long long>(adapter->stats().packets_to_host),
                         static_cast<unsigned long long>(adapter->stats().status_packets),
                         static_cast<unsigned long long>(adapter->stats().packets_to_chip));
        if (std::fclose(f) != 0 || std::rename(temp.c_str(), opt.stats.c_str()) != 0)
            std::fprintf(stderr, "avrload-simchip: %s: cannot write the statistics\n", opt.stats.c_str());
    }

    bool setup(std::string& error);
    bool open_pty(std::string& error);
    int run();
    void halt_until_reset();
    bool save(std::string& error);
};

// Copies the loadable segments of an AVR ELF file that lie in flash (physical
// addresses below the data space at 0x800000) into `flash`.
bool load_elf(const std::string& path, uint8_t* flash, uint32_t flash_size, uint32_t& lowest, std::string& error)
{
    if (elf_version(EV_CURRENT) == EV_NONE) {
        error = "libelf unusable";
        return false;
    }
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        error = path + ": cannot open";
        return false;
    }
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    size_t count = 0;
    bool ok = elf && elf_kind(elf) == ELF_K_ELF && elf_getphdrnum(elf, &count) == 0;
    bool any = false;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; ok && i < count; i++) {
        GElf_Phdr ph;
        if (!gelf_getphdr(elf, static_cast<int>(i), &ph)) {
            ok = false;
            break;
        }
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0 || ph.p_paddr >= 0x800000) continue;
        if (ph.p_paddr + ph.p_filesz > flash_size) {
            char where[128];
            std::snprintf(where, sizeof where, ": data at 0x%llX..0x%llX lie beyond the %u-byte flash",
                          static_cast<unsigned long long>(ph.p_paddr),
                          static_cast<unsigned long long>(ph.p_paddr + ph.p_filesz - 1), flash_size);
            error = path + where + " (is --mcu right?)";
            ok = false;
            break;
        }
        bytes.resize(ph.p_filesz);
        if (pread(fd, bytes.data(), ph.p_filesz, static_cast<off_t>(ph.p_offset)) !=
            static_cast<ssize_t>(ph.p_filesz)) {
            ok = false;
            break;
        }
        std::memcpy(flash + ph.p_paddr, bytes.data(), ph.p_filesz);
        if (!any || ph.p_paddr < lowest) lowest = static_cast<uint32_t>(ph.p_paddr);
        any = true;
    }
    if (elf) elf_end(elf);
    close(fd);
    if (ok && !any)
        error = path + ": no flash contents in the ELF file";
    else if (!ok && error.empty())
        error = path + ": cannot read the ELF file";
    return ok && any;
}

// Boot loaders built for a family (Debian's optiboot, for one) may carry
// data past the end of a smaller part's flash: it is left out with a warning.
bool read_hex_within_flash(const std::string& path, uint32_t flash_size, HexImage& image, std::string& error)
{
    unsigned long dropped = 0;
    if (!read_hex_file(path, flash_size, image, error, &dropped)) return false;
    if (dropped > 0)
        std::fprintf(stderr, "avrload-simchip: warning: %s: %lu bytes beyond the %u-byte flash left out\n",
                     path.c_str(), dropped, flash_size);
    return true;
}

bool load_firmware(Chip& c, std::string& error)
{
    const std::string& path = c.opt.firmware;
    uint32_t lowest = 0;
    std::ifstream probe(path, std::ios::binary);
    char magic[4] = {0, 0, 0, 0};
    probe.read(magic, 4);
    if (!probe) {
        error = path + ": cannot read";
        return false;
    }
    if (std::memcmp(magic,
                    "\x7f"
                    "ELF",
                    4) == 0) {
        if (!load_elf(path, c.avr->flash, c.flash_size, lowest, error)) return false;
    } else {
        HexImage image;
        if (!read_hex_within_flash(path, c.flash_size, image, error)) return false;
        if (!image.any_data) {
            error = path + ": no data records";
            return false;
        }
        for (uint32_t a = 0; a < c.flash_size; a++)
            if (image.written[a]) c.avr->flash[a] = image.bytes[a];
        lowest = image.lowest;
    }
    // The reset vector: as given, else where BOOTRST points, else the
    // firmware's lowest address; without --fuses the fuses are those of a
    // board whose boot section starts there.
    if (c.opt.fuses_given) {
        c.fuses = c.opt.fuses;
        c.boot_start = boot_reset(*c.part, c.fuses) ? boot_section_start(*c.part, c.fuses) : 0;
    } else {
        c.boot_start = lowest;
    }
    if (c.opt.boot_start >= 0) {
        c.boot_start = static_cast<uint32_t>(c.opt.boot_start);
    } else if (!c.part->boot_section) {
        // The chip starts at 0, where a bootloader at the top of the flash
        // keeps its own page of jumps: it begins at its lowest byte past
        // page 0.
        uint32_t a = c.part->page_size;
        while (a < c.flash_size && c.avr->flash[a] == 0xFF) a++;
        c.boot_start = a & ~1u;
    }
    if (!c.opt.fuses_given) {
        bool at_boot = c.boot_start > 0;
        c.fuses = default_fuses(*c.part, at_boot ? c.flash_size - c.boot_start : 1024, at_boot);
    }
    c.boot_section = boot_section_start(*c.part, c.fuses);
    c.wdton = c.opt.wdton || watchdog_forced(*c.part, c.fuses);
    if (c.boot_start >= c.flash_size || c.boot_start % 2 != 0) {
        error = "boot start address outside the flash or odd";
        return false;
    }
    return true;
}

bool load_application(Chip& c, std::string& error)
{
    if (c.opt.application.empty()) return true;
    HexImage image;
    if (!read_hex_within_flash(c.opt.application, c.flash_size, image, error)) return false;
    // with BOOTRST unprogrammed the chip starts at 0, and the boot section
    // still begins where BOOTSZ puts it
    const uint32_t limit = c.boot_start > 0 ? c.boot_start : c.boot_section;
    for (uint32_t a = 0; a < c.flash_size; a++) {
        if (!image.written[a]) continue;
        if (a >= limit) {
            error = c.opt.application + ": application reaches into the boot section";
            return false;
        }
        c.avr->flash[a] = image.bytes[a];
    }
    return true;
}

bool Chip::setup(std::string& error)
{
    // simavr logs to stdout, whose first line belongs to the pty path
    avr_global_logger_set([](avr_t*, const int level, const char* format, va_list ap) {
        if (level <= LOG_ERROR) std::vfprintf(stderr, format, ap);
    });
    part = find_part(opt.mcu);
    // simavr's cores of the older parts print a note of the ports they lack
    // (with a NUL in it) on stdout, whose first line is the pty's path: it
    // is dropped.
    std::fflush(stdout);
    const int saved_stdout = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    avr = part ? avr_make_mcu_by_name(opt.mcu.c_str()) : nullptr;
    if (avr) {
        avr->log = LOG_ERROR;
        avr_init(avr);
    }
    std::fflush(stdout);
    if (saved_stdout >= 0) {
        dup2(saved_stdout, STDOUT_FILENO);
        close(saved_stdout);
    }
    if (!avr) {
        error = "unknown MCU " + opt.mcu;
        return false;
    }
    flash_size = avr->flashend + 1;
    widen_memories(avr);
    std::memcpy(signature, avr->signature, 3);
    // Pacing is done here; simavr's own sleeping while the core sleeps would count twice.
    avr->sleep = [](avr_t*, avr_cycle_count_t) {};
    std::memset(avr->flash, 0xFF, flash_size);
    if (!load_firmware(*this, error) || !load_application(*this, error)) return false;
    avr->reset_pc = reset_vector();
    // The firmware was built for the nominal clock; the line, the flash's
    // write time and the watchdog keep real time, so the chip's cycles are
    // counted at the frequency its oscillator actually runs at.
    opt.frequency = static_cast<uint32_t>(opt.frequency * (1 + opt.clock_error / 100) + 0.5);
    clock.set_oscillator(opt.frequency);
    avr->frequency = opt.frequency;
    for (uint32_t a : opt.fault_readback) {
        if (a >= flash_size) {
            error = "fault address beyond the flash";
            return false;
        }
        faulty_pages.insert(a);
    }

    for (avr_io_t* io = avr->io_port; io; io = io->next) {
        if (io->kind && std::strcmp(io->kind, "uart") == 0 && reinterpret_cast<avr_uart_t*>(io)->name == '0') {
            uart = reinterpret_cast<avr_uart_t*>(io);
        }
    }
    for (avr_io_t* io = avr->io_port; io; io = io->next)
        if (io->kind && std::strcmp(io->kind, "flash") == 0) selfprog = reinterpret_cast<avr_flash_t*>(io);
    if (!selfprog && part->page_size) clear_page_buffer();  // the bridge keeps the page buffer
    if ((!uart && !part->software_uart) || (!selfprog && !part->page_size)) {
        error = "the simulated " + opt.mcu + " has no UART0 or no self-programming";
        return false;
    }
    hook_watchdog();
    hook_clock_prescaler();
    hook_eeprom();
    watch_resets();
    if (!uart) return setup_pins(error) && open_pty(error);
    rxd_irq = avr_io_getirq(avr, AVR_IOCTL_IOPORT_GETIRQ('D'), 0);
    // Polling-sleep would slow the firmware's busy loops and skew the pacing.
    uint32_t flags = 0;
    avr_ioctl(avr, AVR_IOCTL_UART_GET_FLAGS('0'), &flags);
    flags &= ~(AVR_UART_FLAG_POLL_SLEEP | AVR_UART_FLAG_STDIO);
    avr_ioctl(avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
    hook_uart_registers();
    uart_irq = avr_io_getirq(avr, AVR_IOCTL_UART_GETIRQ('0'), 0);
    avr_irq_register_notify(uart_irq + UART_IRQ_OUTPUT, uart_output, this);

    return open_pty(error);
}

// The --uart-log file and the pseudo-terminal, whose path is the first line
// on stdout.
bool Chip::open_pty(std::string& error)
{
    if (!opt.uart_log.empty()) {
        uart_log = std::fopen(opt.uart_log.c_str(), "ab");
        if (!uart_log) {
            error = opt.uart_log + ": cannot open";
            return false;
        }
        std::setvbuf(uart_log, nullptr, _IONBF, 0);
    }

    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        pty_failed = true;
        return false;
    }
    const char* name = ptsname(master);
    if (!name) {
        error = "ptsname failed";
        pty_failed = true;
        return false;
    }
    slave_name = name;
    make_host_line_raw(master);
    // The master reports POLLHUP only after a slave has been opened and closed
    // once; do that here, so that the first host's open shows as well.
    int slave = open(name, O_RDWR | O_NOCTTY);
    if (slave >= 0) close(slave);
    watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch >= 0 && inotify_add_watch(watch, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        close(watch);
        watch = -1;
    }
    if (watch >= 0) {
        // its open event is read here, before any host knows the pty's name:
        // left unread, a host's open would be merged with it
        slave_keeper = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        alignas(inotify_event) char events[4096];
        while (read(watch, events, sizeof events) > 0) {}
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    std::printf("%s\n", name);
    std::fflush(stdout);

    if (opt.adapter && !usb::passes_at_once(*opt.adapter))
        adapter = std::make_unique<usb::Adapter>(*opt.adapter, opt.latency_ms, ADAPTER_TICKS_PER_MS);
    reset_clock();
    wall_start = std::chrono::steady_clock::now();
    pace_origin = wall_start;
    return true;
}

int Chip::run()
{
    reset(false);
    int status = EXIT_OK;
    while (!stop_signal) {
        uint8_t spmcsr = avr->data[SPMCSR_ADDRESS];
        Step step = before_instruction();

        int state = avr_run(avr);

        if (simavr_reset) {
            simavr_reset = false;
            after_reset("reset (watchdog)");
            continue;
        }
        if (!in_application && avr->pc < boot_start) {
            in_application = true;
            note("application started");
        }
        lpm_executed(step, spmcsr);
        if (step.spm) spm_executed(step);
        keep_spm_status();
        keep_eeprom_status();
        after_instruction();
        if (rww_busy && avr->pc < part->nrww_start && state != cpu_Crashed && !reset_requested) {
            std::fprintf(stderr,
                         "avrload-simchip: the core ran into the RWW section at pc 0x%04x while it was "
                         "not readable (RWWSB set)\n",
                         static_cast<unsigned>(avr->pc));
            halt_until_reset();
        }
        if (state == cpu_Done || state == cpu_Crashed) {
            std::fprintf(stderr, "avrload-simchip: the simulated core %s at pc 0x%04x in the %s\n",
                         state == cpu_Crashed ? "crashed" : "stopped (sleep with interrupts off)",
                         static_cast<unsigned>(avr->pc), in_application ? "application" : "bootloader");
            // A broken bootloader is what this tool exists to show; an
            // application that runs astray only waits for the next reset.
            if (!in_application) {
                status = EXIT_CRASH;
                break;
            }
            halt_until_reset();
        }
        if (reset_requested) reset(true);
    }
    return status;
}

// The core does nothing, but time, the line and the pty go on, so that the
// next open of the pty can reset the chip.
void Chip::halt_until_reset()
{
    while (!stop_signal && !reset_requested) {
        avr->cycle += service_period;
        in_callback = true;
        events();
        in_callback = false;
        if (opt.free_run) std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
}

bool Chip::save(std::string& error)
{
    if (!opt.save_bin.empty()) {
        std::ofstream out(opt.save_bin, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(avr->flash), flash_size);
        if (!out) {
            error = opt.save_bin + ": write failed";
            return false;
        }
    }
    return opt.save_hex.empty() || write_hex_file(opt.save_hex, avr->flash, flash_size, error);
}

}  // namespace

int main(int argc, char** argv)
{
    Chip chip;
    if (!parse_options(argc, argv, chip.opt)) return EXIT_USAGE;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGUSR1, on_reset_signal);
    std::signal(SIGUSR2, on_stats_signal);

    std::string error;
    if (!chip.setup(error)) {
        std::fprintf(stderr, "avrload-simchip: %s\n", error.c_str());
        return chip.pty_failed ? EXIT_PTY : EXIT_USAGE;
    }
    int status = chip.run();
    if (!chip.save(error)) {
        std::fprintf(stderr, "avrload-simchip: %s\n", error.c_str());
        if (status == EXIT_OK) status = EXIT_USAGE;
    }
    std::fprintf(stderr,
                 "avrload-simchip: %.3f s simulated, %lu bytes from the host, %lu to it, %lu resets, "
                 "%lu framing errors, %lu overruns\n",
                 chip.seconds_now(), chip.bytes_in, chip.bytes_out, chip.resets, chip.framing_errors, chip.overruns);
    if (chip.ignored > 0)
        std::fprintf(stderr, "avrload-simchip: %lu bytes came while the chip's receiver was off\n", chip.ignored);
    if (chip.overruns > 0) {
        std::fprintf(stderr, "avrload-simchip: the chip's receiver lost %lu bytes\n", chip.overruns);
        if (status == EXIT_OK) status = EXIT_OVERRUN;
    }
    if (chip.uart_log) std::fclose(chip.uart_log);
    chip.write_stats();
    return status;
}
