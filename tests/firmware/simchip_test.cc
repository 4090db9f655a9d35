// avrload-simchip itself: its pty, resets on open, the line model (rates,
// receive buffer, overruns, the RXD pin), self-programming as the chip does
// it, fuses, lock bits, the watchdog, the reset button, statistics, time
// limit and saving.
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace fwtest;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Waits until `log` (the chip's transmit log, or what it reports on stderr)
// holds `text`.
bool shows(const SimChip& chip, std::string (SimChip::*log)() const, const std::string& text, int timeout_ms)
{
    auto start = Clock::now();
    while (seconds_since(start) * 1000 < timeout_ms) {
        if ((chip.*log)().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool log_shows(const SimChip& chip, const std::string& text, int timeout_ms)
{
    return shows(chip, &SimChip::uart_log, text, timeout_ms);
}

TEST(SimChip, ChipsSideBySideHaveTheirOwnPty)
{
    SimChip a(part_328p()), b(part_328p());
    EXPECT_NE(a.pty(), b.pty());
    Host ha(a.pty()), hb(b.pty());
    EXPECT_TRUE(ha.wake());
    EXPECT_TRUE(hb.wake());
    EXPECT_EQ(ha.query(0x01), 512);
    EXPECT_EQ(hb.query(0x01), 512);
    EXPECT_EQ(a.stop(), 0);
    EXPECT_EQ(b.stop(), 0);
}

// Power-on runs the application after the bootloader's window with PORF in
// MCUSR; each open of the pty is an external reset (EXTRF) into the bootloader.
TEST(SimChip, EachOpenOfThePtyIsAnExternalReset)
{
    SimChip chip(part_328p(), {"--app", example_hex("hello")});
    EXPECT_TRUE(log_shows(chip, "reset cause 0x01\r\n", 3000)) << chip.uart_log();
    {
        Host host(chip.pty());
        EXPECT_EQ(host.receive_text(9, 100), "") << "bytes sent before the open are not kept";
        EXPECT_TRUE(host.wake(10000)) << "the bootloader runs again";
        host.send({0xA6, 0x05});
        const std::string greeting = "Hello from the avrload example!\r\nreset cause 0x02\r\n";
        EXPECT_EQ(host.receive_text(greeting.size(), 20000), greeting);
    }
    EXPECT_EQ(chip.stop(), 0);
    const std::string err = chip.errors();
    EXPECT_NE(err.find("reset (external)"), std::string::npos) << err;
    EXPECT_NE(err.find(" 2 resets"), std::string::npos) << err;
}

// The example application polls its UART once a millisecond: a burst at
// 115200 Bd overruns the chip's two-byte receive buffer, which the bridge
// must show (simavr's own pty part would buffer 64 bytes and hide it).
TEST(SimChip, ReportsBytesTheFirmwareLost)
{
    SimChip chip("atmega328p", example_hex("hello"), {"--boot-start", "0"});
    Host host(chip.pty());
    EXPECT_NE(host.receive_until("reset cause 0x00\r\n", 20000).find("Hello"), std::string::npos)
        << "no bootloader passes the reset cause on";
    host.send({'x'});
    EXPECT_EQ(host.receive(20000), 'x') << "a single byte is echoed";
    host.send(std::vector<uint8_t>(64, 'y'));
    std::string echo = host.receive_text(64, 20000);
    EXPECT_LT(echo.size(), 64u);
    EXPECT_EQ(chip.stop(), 3) << "overruns make the exit status an error";
    EXPECT_NE(chip.errors().find("the chip's receiver lost"), std::string::npos) << chip.errors();
}

TEST(SimChip, AHostAtAnotherBaudRateIsNotUnderstood)
{
    SimChip chip(part_328p().mcu, bootloader_elf(part_328p(), "fixed"), {});  // no rate measurement
    Host host(chip.pty(), 57600);
    EXPECT_FALSE(host.wake(600));
    host.set_baud(115200);
    EXPECT_TRUE(host.wake(10000));
    EXPECT_EQ(host.query(0x00), 0x0100);
    EXPECT_EQ(chip.stop(), 0);
    EXPECT_EQ(chip.errors().find(" 0 framing errors"), std::string::npos) << "the slow frames broke the stop bit";
}

// Each page of zeros takes a write on the blank chip; with 50 ms for each,
// the two cannot be done before 100 ms.
TEST(SimChip, PageWritesTakeTheFlashWriteTime)
{
    SimChip chip(part_328p(), {"--flash-write-ms", "50"});
    Host host(chip.pty());
    ASSERT_TRUE(host.wake());
    Image image;
    image.top = 2 * 128 - 1;
    std::fill(image.bytes.begin(), image.bytes.begin() + 256, 0x00);
    auto start = Clock::now();
    int acked = 0;
    EXPECT_EQ(host.program(image, part_328p().block_size, &acked), 0xAA);
    EXPECT_EQ(acked, 0) << "less than a block";
    EXPECT_GE(seconds_since(start), 0.1);
    EXPECT_EQ(chip.stop(), 0);
}

// An application that halts the core (cli; sleep) leaves the chip waiting
// for a reset; the next open of the pty brings the bootloader back.
TEST(SimChip, AHaltedApplicationWaitsForTheNextReset)
{
    Image halt;
    halt.bytes[0] = 0xF8, halt.bytes[1] = 0x94;  // cli
    halt.bytes[2] = 0x88, halt.bytes[3] = 0x95;  // sleep
    halt.top = 3;
    const std::string file = temp_dir() + "/halt.hex";
    write_hex(file, halt, 0, halt.top);
    SimChip chip(part_328p(), {"--app", file});
    {
        Host host(chip.pty());
        ASSERT_TRUE(host.wake());
        host.send({0xA6, 0x05});
        EXPECT_EQ(host.receive(300), -1);
        // The next host opens only once the chip has halted, in its own time:
        // a simulation that lags a loaded machine's clock may not be there yet.
        ASSERT_TRUE(notes(chip, "stopped (sleep with interrupts off)", 20000)) << chip.errors();
    }
    // and only once the halted chip has seen the close: an open that comes
    // before it would find the pty still open to the chip and go unseen.
    ASSERT_TRUE(notes(chip, "host closed the pty", 20000)) << chip.errors();
    {
        Host host(chip.pty());
        EXPECT_TRUE(host.wake(10000)) << chip.errors();
    }
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
    EXPECT_NE(chip.errors().find("stopped (sleep with interrupts off) at pc 0x0004 in the application"),
              std::string::npos)
        << chip.errors();
}

TEST(SimChip, RunsTheBootloaderFromIntelHexToo)
{
    SimChip chip("atmega328p", std::string(AVRLOAD_BOOTLOADER_DIR) + "/bootloader-atmega328p.hex", {});
    Host host(chip.pty());
    ASSERT_TRUE(host.wake()) << "it starts at the lowest address of the file, the boot reset vector";
    EXPECT_EQ(host.query(0x03), static_cast<long>(boot_start(part_328p())));
    EXPECT_EQ(chip.stop(), 0);
}

TEST(SimChip, StopsOnSigintAndSigtermAndSavesTheFlash)
{
    for (int signal : {SIGINT, SIGTERM}) {
        SimChip chip(part_328p(), {"--app", example_hex("hello")});
        EXPECT_EQ(chip.stop(signal), 0) << "signal " << signal;
        const auto flash = chip.flash();
        ASSERT_EQ(flash.size(), 32768u);
        EXPECT_EQ(flash[0], load_hex(example_hex("hello")).bytes[0]);
    }
}

TEST(SimChip, StopsAtItsTimeLimit)
{
    SimChip chip(part_328p(), {"--time-limit", "0.5"});
    EXPECT_EQ(chip.wait(5000), 0);
}

TEST(SimChip, SavesTheFlashAsBinaryAndIntelHex)
{
    const Image hello = load_hex(example_hex("hello"));
    const std::string hex = temp_dir() + "/saved-flash.hex";
    SimChip chip(part_328p(), {"--app", example_hex("hello"), "--save-hex", hex});
    EXPECT_EQ(chip.stop(), 0);
    const auto flash = chip.flash();
    ASSERT_EQ(flash.size(), 32768u);
    const Image saved = load_hex(hex);
    for (uint32_t a = 0; a < 32768; a++) {
        uint8_t from_hex = a < saved.bytes.size() ? saved.bytes[a] : 0xFF;
        ASSERT_EQ(from_hex, flash[a]) << "at " << a;
        if (a <= hello.top) {
            ASSERT_EQ(flash[a], hello.bytes[a]) << "at " << a;
        }
    }
}

// Pseudo-random bytes as the whole flash, run from the reset: the simulated
// core soon reads or writes far outside the chip's RAM, or runs an ELPM on a
// part without RAMPZ, and the chip stops with a message (status 4, a crash
// in the bootloader) or runs on to its time limit, never taking the
// simulator down with it.
TEST(SimChip, GarbageForFirmwareStopsTheChipNotTheSimulator)
{
    const struct {
        const char* mcu;
        uint32_t flash;
    } parts[] = {{"attiny13", 1024}, {"attiny2313", 2048}, {"attiny45", 4096}};
    for (const auto& part : parts) {
        for (uint32_t seed = 1; seed <= 20; seed++) {
            SCOPED_TRACE(std::string(part.mcu) + ", seed " + std::to_string(seed));
            const std::string file = temp_dir() + "/garbage-" + part.mcu + "-" + std::to_string(seed) + ".hex";
            write_hex(file, random_image(part.flash - 1, seed), 0, part.flash - 1);
            std::string out;
            const int status = run_simchip({"--mcu", part.mcu, "--free-run", "--time-limit", "0.2", file}, out);
            EXPECT_TRUE(status == 0 || status == 4) << "status " << status << ": " << out;
            if (status == 4) {
                EXPECT_NE(out.find("the simulated core crashed"), std::string::npos) << out;
            }
        }
    }
}

TEST(SimChip, RefusesBadArgumentsWithAMessage)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--mcu", "atmega9999", example_hex("hello")}, "unknown MCU"},
        {{"/nonexistent.hex"}, "cannot"},
        {{"--app", example_hex("hello"), "--boot-start", "0x100", example_hex("hello")}, "boot section"},
        {{"--time-limit", "soon", example_hex("hello")}, "bad time limit"},
        {{}, "usage"},
        {{"--fuses=FF:DC:FD", example_hex("hello")}, "bad fuses"},
        {{"--fuses", "FF:DC:FD:FFF", example_hex("hello")}, "bad fuses"},
        {{"--fuses=GG:DC:FD:FF", example_hex("hello")}, "bad fuses"},
        {{"--fault-readback=0x8000", example_hex("hello")}, "fault address beyond the flash"},
        {{"--fault-readback=page", example_hex("hello")}, "bad fault address"},
        {{"--stats"}, "needs a value"},
        {{"--wdton=1", example_hex("hello")}, "takes no value"},
        {{"--adapter=pl2303", example_hex("hello")}, "bad adapter"},
        {{"--latency-ms=4", example_hex("hello")}, "needs --adapter=ftdi"},
        {{"--adapter=ch340", "--latency-ms=4", example_hex("hello")}, "needs --adapter=ftdi"},
        {{"--adapter=ftdi", "--latency-ms=0", example_hex("hello")}, "bad latency"},
        {{"--adapter=ftdi", "--latency-ms=256", example_hex("hello")}, "bad latency"},
        {{"--eeprom-write-ms=0", example_hex("hello")}, "bad EEPROM write time"},
        {{"--reset-when=erase", example_hex("hello")}, "bad reset moment"},
        {{"--reset-when=erase:0", example_hex("hello")}, "bad reset moment"},
        {{"--reset-when=write@7E0G", example_hex("hello")}, "bad reset moment"},
        {{"--reset-when=byte:3+", example_hex("hello")}, "bad reset moment"},
        {{"--reset-when=ms@20", example_hex("hello")}, "bad reset moment"},
        {{"--reset-when=spm:1", example_hex("hello")}, "bad reset moment"},
        {{"--open-delay=-5", example_hex("hello")}, "bad open delay"},
        {{"--open-delay=soon", example_hex("hello")}, "bad open delay"},
    };
    for (const Case& c : cases) {
        std::string out;
        int status = run_simchip(c.args, out);
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

// ---- the chip's self-programming, the RXD pin, fuses and resets ----
//
// Small probe programs, built here with avr-gcc, do one thing each to the
// simulated chip and report what they saw over the UART (115200 Bd, U2X), so
// that every rule of the model is checked by code that runs on it.

// Sends 'R' when it is ready; erases (ERASE) and writes the page at PAGE with
// WORD in every word once the host sends a byte, and reports: 'E', the page's first byte right after the
// erase, 'W', timer-1 ticks (64 us) that the write instruction itself took,
// the first byte right after the write, after the busy wait, after RWWSRE
// (RWW_ENABLE), '.'.
const char probe_spm[] = R"(
#include <avr/io.h>
#include <avr/boot.h>
#include <avr/pgmspace.h>
static void put(uint8_t b) { while (!(UCSR0A & _BV(UDRE0))) {} UDR0 = b; }
int main(void)
{
    UCSR0A = _BV(U2X0);
    UBRR0 = 16;
    UCSR0B = _BV(TXEN0) | _BV(RXEN0);
    TCCR1B = _BV(CS12) | _BV(CS10);
    put('R');
    while (!(UCSR0A & _BV(RXC0))) {}
    (void)UDR0;
    put('E');
#if ERASE
    boot_page_erase(PAGE);
    put(pgm_read_byte(PAGE));
    boot_spm_busy_wait();
#endif
    for (uint16_t i = 0; i < SPM_PAGESIZE; i += 2) boot_page_fill(PAGE + i, WORD);
    put('W');
    uint16_t t0 = TCNT1;
    boot_page_write(PAGE);
    uint16_t t1 = TCNT1;
    put((uint8_t)(t1 - t0));
    put(pgm_read_byte(PAGE));
    boot_spm_busy_wait();
    put(pgm_read_byte(PAGE));
#if RWW_ENABLE
    boot_rww_enable();
#endif
    put(pgm_read_byte(PAGE));
    put('.');
    for (;;) {}
}
)";

// With the receiver off, counts the falling edges on RXD (PD0) and sends the
// count once the line has been idle for 50 ms: time for the host to go back
// to the rate it reads the count at.
const char probe_rxd[] = R"(
#include <avr/io.h>
int main(void)
{
    UCSR0A = _BV(U2X0);
    UBRR0 = 16;
    UCSR0B = _BV(TXEN0);
    TCCR1B = _BV(CS12) | _BV(CS10);
    uint8_t n = 0;
    for (;;) {
        while (PIND & 1) {
            if (n && TCNT1 > 780) {
                while (!(UCSR0A & _BV(UDRE0))) {}
                UDR0 = n;
                n = 0;
            }
        }
        n++;
        while (!(PIND & 1)) {}
        TCNT1 = 0;
    }
}
)";

// Builds a probe for the part (the ATmega328P unless named) at `address` with these -D settings.
std::string build_probe(const char* source, const std::string& name, uint32_t address,
                        const std::vector<std::string>& defines, const char* mcu = "atmega328p",
                        const char* f_cpu = "16000000UL")
{
    const std::string base = temp_dir() + "/" + name;
    {
        std::ofstream out(base + ".c");
        out << source;
    }
    std::string command = std::string("avr-gcc -mmcu=") + mcu + " -Os -DF_CPU=" + f_cpu;
    for (const auto& d : defines) command += " -D" + d;
    char start[64];
    std::snprintf(start, sizeof start, " -Wl,--section-start=.text=0x%X", address);
    command += start + (" -o " + base + ".elf " + base + ".c");
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot build the probe: " + command);
    return base + ".elf";
}

// For the ATtiny2313 at 8 MHz (38400 Bd, U2X): sends 'R'; once the host
// sends a byte, erases and writes the page at PAGE with WORD in every word,
// and reports the timer-1 ticks
// (128 us) that the erase and the write instructions took, the page's first
// byte after them, '.'.
const char probe_tiny_spm[] = R"(
#include <avr/io.h>
#include <avr/boot.h>
#include <avr/pgmspace.h>
static void put(uint8_t b) { while (!(UCSRA & _BV(UDRE))) {} UDR = b; }
int main(void)
{
    UCSRA = _BV(U2X);
    UBRRL = 25;
    UCSRB = _BV(TXEN) | _BV(RXEN);
    TCCR1B = _BV(CS12) | _BV(CS10);
    put('R');
    while (!(UCSRA & _BV(RXC))) {}
    (void)UDR;
    uint16_t t0 = TCNT1;
    boot_page_erase(PAGE);
    uint16_t t1 = TCNT1;
    put((uint8_t)(t1 - t0));
    for (uint8_t i = 0; i < SPM_PAGESIZE; i += 2) boot_page_fill(PAGE + i, WORD);
    t0 = TCNT1;
    boot_page_write(PAGE);
    t1 = TCNT1;
    put((uint8_t)(t1 - t0));
    put(pgm_read_byte(PAGE));
    put('.');
    for (;;) {}
}
)";

void signal_chip(const SimChip& chip, int signal)
{
    ASSERT_GT(chip.pid(), 0);
    kill(chip.pid(), signal);
}

std::string stats_file(const char* name) { return temp_dir() + "/" + name + ".stats"; }

std::string hex_of(const std::string& bytes)
{
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

// An application image with `value` in every byte of [from, to].
std::string filled_app(const char* name, uint32_t from, uint32_t to, uint8_t value)
{
    Image image;
    for (uint32_t a = from; a <= to; a++) image.bytes[a] = value;
    image.top = to;
    const std::string file = temp_dir() + "/" + name + ".hex";
    write_hex(file, image, from, to);
    return file;
}

TEST(SimChipFlash, SelfProgrammingFollowsTheChip)
{
    constexpr uint32_t rww_page = 0x1000, nrww_page = 0x7100, boot_page = 0x7F80;
    struct Case {
        const char* name;
        uint32_t probe_at;  // where the probe runs: 0x7E00 is the boot section
        uint32_t page;
        bool erase, rww_enable;
        std::vector<std::string> options;
        const char* reports;  // E, after erase, W, -, after write, after wait, after RWWSRE, .; ? undefined
        bool halted;          // the write instruction took the write time itself
        uint8_t flash;        // the page's first byte at the end
        long erases, writes, refused;
    } cases[] = {
        {"an RWW page reads undefined values until RWWSRE",
         0x7E00,
         rww_page,
         true,
         true,
         {},
         "E?"
         "W-??\x3c.",
         false,
         0x3C,
         1,
         1,
         0},
        {"without RWWSRE the section stays unreadable",
         0x7E00,
         rww_page,
         true,
         false,
         {},
         "E?"
         "W-???.",
         false,
         0x3C,
         1,
         1,
         0},
        {"a write ANDs into a page that was not erased",
         0x7E00,
         rww_page,
         false,
         true,
         {"--app", filled_app("f0", rww_page, rww_page + 127, 0xF0)},
         "EW-??\x30.",
         false,
         0x30,
         0,
         1,
         0},
        {"an NRWW page halts the CPU",
         0x7E00,
         nrww_page,
         true,
         true,
         {},
         "E\xff"
         "W-\x3c\x3c\x3c.",
         true,
         0x3C,
         1,
         1,
         0},
        {"SPM outside the boot section does nothing",
         0x0000,
         rww_page,
         true,
         true,
         {"--boot-start", "0"},
         "E\xff"
         "W-\xff\xff\xff.",
         false,
         0xFF,
         0,
         0,
         67},  // 64 fills too
        {"BLB01 locks the application section",
         0x7E00,
         rww_page,
         true,
         true,
         {"--fuses=FF:DE:FD:FB"},
         "E\xff"
         "W-\xff\xff\xff.",
         false,
         0xFF,
         0,
         0,
         2},
        {"BLB11 locks the boot section",
         0x7E00,
         boot_page,
         true,
         true,
         {"--fuses=FF:DE:FD:EF"},
         "E\xff"
         "W-\xff\xff\xff.",
         false,
         0xFF,
         0,
         0,
         2},
        {"without lock bits the boot section can be written",
         0x7E00,
         boot_page,
         true,
         true,
         {"--fuses=FF:DE:FD:FF"},
         "E\xff"
         "W-\x3c\x3c\x3c.",
         true,
         0x3C,
         1,
         1,
         0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char page[16];
        std::snprintf(page, sizeof page, "PAGE=0x%X", c.page);
        const std::string probe = build_probe(probe_spm, "spm" + std::to_string(n++), c.probe_at,
                                              {page, "WORD=0x3C3C", std::string("ERASE=") + (c.erase ? "1" : "0"),
                                               std::string("RWW_ENABLE=") + (c.rww_enable ? "1" : "0")});
        const std::string stats = stats_file("spm");
        std::vector<std::string> options = c.options;
        options.push_back("--stats=" + stats);
        SimChip chip("atmega328p", probe, options);
        std::string seen;
        {
            Host host(chip.pty());
            ASSERT_EQ(host.receive(20000), 'R');
            host.send({'g'});
            seen = host.receive_until(".", 20000);
        }
        const std::string expected = c.reports;
        ASSERT_EQ(seen.size(), expected.size()) << hex_of(seen);
        for (size_t i = 0; i < expected.size(); i++) {
            if (expected[i] == '?') {
                continue;  // the busy RWW section: undefined, and the firmware must not care
            } else if (expected[i] != '-') {
                EXPECT_EQ(hex_of(seen.substr(i, 1)), hex_of(expected.substr(i, 1)))
                    << "report " << i << ": " << hex_of(seen);
            } else if (c.halted) {
                EXPECT_GE(static_cast<uint8_t>(seen[i]), 60) << "4.5 ms is 70 ticks";
            } else {
                EXPECT_LE(static_cast<uint8_t>(seen[i]), 2) << "the CPU runs on during an RWW write";
            }
        }
        EXPECT_EQ(chip.stop(), 0) << chip.errors();
        EXPECT_EQ(chip.flash()[c.page], c.flash);
        EXPECT_EQ(chip.flash()[c.page + 127], c.flash);
        auto counts = read_stats(stats);
        EXPECT_EQ(counts["erases"], c.erases);
        EXPECT_EQ(counts["writes"], c.writes);
        EXPECT_EQ(counts["spm_refused"], c.refused);
    }
}

// The reset button during a long erase or write: the page is neither what it
// was nor what it was to become, but lies between: a write cut short never
// clears a bit that its data keeps.
// libsimavr's core of the ATtiny2313 has no self-programming at all: SPM
// there changes nothing. The simulated chip supplies it as the part does it:
// from anywhere in the flash once SELFPRGEN is programmed (the extended
// fuse), nowhere without it, with the CPU halted through every erase and
// write (the part has no read-while-write section) and the page buffer kept
// by the bridge.
TEST(SimChipFlash, TheAttiny2313SelfProgramsWithSelfprgen)
{
    const std::string probe =
        build_probe(probe_tiny_spm, "tiny-spm", 0, {"PAGE=0x400", "WORD=0x3C5A"}, "attiny2313", "8000000UL");
    struct Case {
        const char* what;
        const char* fuses;
        bool written;
    } cases[] = {
        {"SELFPRGEN programmed", "--fuses=E4:DB:FE:FF", true},
        {"SELFPRGEN unprogrammed", "--fuses=E4:DB:FF:FF", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stats = stats_file("tiny-spm");
        SimChip chip("attiny2313", probe, {c.fuses, "--frequency", "8000000", "--stats=" + stats});
        std::string seen;
        {
            Host host(chip.pty(), 38400);
            ASSERT_EQ(host.receive(20000), 'R') << chip.errors();
            host.send({'g'});
            seen = host.receive_until(".", 20000);
        }
        ASSERT_EQ(seen.size(), 4u) << hex_of(seen);
        if (c.written) {
            EXPECT_GE(static_cast<uint8_t>(seen[0]), 30) << "the CPU halts through the erase: 4.5 ms is 35 ticks";
            EXPECT_GE(static_cast<uint8_t>(seen[1]), 30) << "and through the write";
            EXPECT_EQ(hex_of(seen.substr(2, 1)), hex_of("\x5A")) << "the page reads as written";
        } else {
            EXPECT_LE(static_cast<uint8_t>(seen[0]), 1) << hex_of(seen);
            EXPECT_LE(static_cast<uint8_t>(seen[1]), 1) << hex_of(seen);
            EXPECT_EQ(hex_of(seen.substr(2, 1)), hex_of("\xFF")) << "nothing was written";
        }
        EXPECT_EQ(chip.stop(), 0) << chip.errors();
        const auto flash = chip.flash();
        ASSERT_EQ(flash.size(), 2048u);
        for (uint32_t a = 0x400; a < 0x420; a += 2) {
            EXPECT_EQ(flash[a], c.written ? 0x5A : 0xFF) << "at " << a;
            EXPECT_EQ(flash[a + 1], c.written ? 0x3C : 0xFF) << "at " << a + 1;
        }
        EXPECT_EQ(flash[0x420], 0xFF) << "one page of 32 bytes";
        auto counts = read_stats(stats);
        EXPECT_EQ(counts["erases"], c.written ? 1 : 0);
        EXPECT_EQ(counts["writes"], c.written ? 1 : 0);
        EXPECT_EQ(counts["spm_refused"], c.written ? 0 : 2 + 16) << "the erase, the 16 fills and the write";
    }
}

// For the ATtiny13 and ATtiny45, which have no UART: a software UART at
// BAUD, 8N1, RX on PB0 and TX on PB1, or both on PB1 (ONE_WIRE: an input
// with pull-up that is driven low only for 0 bits). Sends 'R'; answers each
// byte with the next one, and 'W' by erasing and writing the page at PAGE
// with WORD in every word, then its first byte and '.'.
const char probe_soft_uart[] = R"(
#include <avr/io.h>
#include <avr/boot.h>
#include <avr/pgmspace.h>
#define BIT (F_CPU / BAUD)
#if ONE_WIRE
#define RX _BV(PB1)
#else
#define RX _BV(PB0)
#endif
#define TX _BV(PB1)
static void level(uint8_t high)
{
#if ONE_WIRE
    if (high) { DDRB &= ~TX; PORTB |= TX; } else { PORTB &= ~TX; DDRB |= TX; }
#else
    if (high) PORTB |= TX; else PORTB &= ~TX;
#endif
}
static void put(uint8_t b)
{
    level(0);
    __builtin_avr_delay_cycles(BIT - 6);
    for (uint8_t i = 0; i < 8; i++, b >>= 1) {
        level(b & 1);
        __builtin_avr_delay_cycles(BIT - 12);
    }
    level(1);
    __builtin_avr_delay_cycles(BIT);
}
static uint8_t get(void)
{
    while (PINB & RX) {}
    __builtin_avr_delay_cycles(BIT + BIT / 2 - 8);
    uint8_t v = 0;
    for (uint8_t i = 0; i < 8; i++) {
        v >>= 1;
        if (PINB & RX) v |= 0x80;
        __builtin_avr_delay_cycles(BIT - 8);
    }
    __builtin_avr_delay_cycles(BIT / 2);  // the stop bit, before a reply drives the line
    return v;
}
int main(void)
{
    PORTB = RX | TX;
#if !ONE_WIRE
    DDRB = TX;
#endif
    put('R');
    for (;;) {
        uint8_t b = get();
        if (b != 'W') { put(b + 1); continue; }
        boot_page_erase(PAGE);
        for (uint8_t i = 0; i < SPM_PAGESIZE; i += 2) boot_page_fill(PAGE + i, WORD);
        boot_page_write(PAGE);
        put(pgm_read_byte(PAGE));
        put('.');
    }
}
)";

struct SoftPart {
    const char* mcu;
    const char* f_cpu;
    const char* frequency;
    uint32_t flash, page;
};
const SoftPart soft_parts[] = {
    {"attiny13", "9600000UL", "9600000", 1024, 32},
    {"attiny45", "8000000UL", "8000000", 4096, 64},
};

// The software UART's pins carry the host's frames and the chip's, on two
// wires or on one (where the host hears its own bytes first), with the
// chip's clock 3 % off either way; SPM programs a page of the part's size.
TEST(SimChipSoftUart, TwoWiresOrOneAtAnUncalibratedClock)
{
    for (const SoftPart& p : soft_parts) {
        for (bool one_wire : {false, true}) {
            const std::string probe = build_probe(
                probe_soft_uart, std::string("soft-") + p.mcu + (one_wire ? "-1" : "-2"), 0,
                {"BAUD=9600", one_wire ? "ONE_WIRE=1" : "ONE_WIRE=0", "PAGE=0x200", "WORD=0x3C5A"}, p.mcu, p.f_cpu);
            for (const char* error : {"-3", "0", "3"}) {
                SCOPED_TRACE(std::string(p.mcu) + (one_wire ? ", one wire" : ", two wires") + ", clock " + error +
                             " %");
                const std::string stats = stats_file("soft");
                std::vector<std::string> options = {"--frequency", p.frequency, "--clock-error", error,
                                                    "--stats=" + stats};
                if (one_wire) options.push_back("--one-wire=PB1");
                SimChip chip(p.mcu, probe, options);
                std::string seen;
                {
                    Host host(chip.pty(), 9600);
                    ASSERT_EQ(host.receive(20000), 'R') << chip.errors();
                    host.send({'a'});
                    seen = host.receive_text(one_wire ? 2 : 1, 20000);
                    host.send({'W'});
                    seen += host.receive_until(".", 20000);
                }
                EXPECT_EQ(hex_of(seen), hex_of(one_wire ? "abW\x5A." : "b\x5A.")) << chip.errors();
                EXPECT_EQ(chip.stop(), 0) << chip.errors();
                const auto flash = chip.flash();
                ASSERT_EQ(flash.size(), p.flash);
                EXPECT_EQ(flash[0x200], 0x5A);
                EXPECT_EQ(flash[0x200 + p.page - 1], 0x3C) << "a whole page";
                EXPECT_EQ(flash[0x200 + p.page], 0xFF) << "and no more";
                EXPECT_EQ(read_stats(stats)["erases"], 1);
                EXPECT_EQ(read_stats(stats)["writes"], 1);
            }
        }
    }
}

// SELFPRGEN of the ATtiny13 is bit 0 of its high fuse: unprogrammed, SPM
// changes nothing.
TEST(SimChipSoftUart, TheAttiny13NeedsSelfprgenInItsHighFuse)
{
    const SoftPart& p = soft_parts[0];
    const std::string probe = build_probe(probe_soft_uart, "soft-selfprgen", 0,
                                          {"BAUD=9600", "ONE_WIRE=0", "PAGE=0x200", "WORD=0x3C5A"}, p.mcu, p.f_cpu);
    for (const char* fuses : {"--fuses=7A:EB:FF:FF", "--fuses=7A:FB:FF:FF"}) {
        SCOPED_TRACE(fuses);
        const bool enabled = std::string(fuses) == "--fuses=7A:EB:FF:FF";
        const std::string stats = stats_file("soft-selfprgen");
        SimChip chip(p.mcu, probe, {"--frequency", p.frequency, fuses, "--stats=" + stats});
        std::string seen;
        {
            Host host(chip.pty(), 9600);
            ASSERT_EQ(host.receive(20000), 'R') << chip.errors();
            host.send({'W'});
            seen = host.receive_until(".", 20000);
        }
        EXPECT_EQ(hex_of(seen), hex_of(enabled ? "\x5A." : "\xFF."));
        EXPECT_EQ(chip.stop(), 0) << chip.errors();
        EXPECT_EQ(chip.flash()[0x200], enabled ? 0x5A : 0xFF);
        EXPECT_EQ(read_stats(stats)["spm_refused"], enabled ? 0 : 2 + 16) << "the erase, the 16 fills and the write";
    }
}

// On one wire, a chip that answers while the host still sends: the line is
// the AND of both, and what the host hears is not what it sent.
TEST(SimChipSoftUart, ACollisionOnOneWireGarblesWhatTheHostHears)
{
    const SoftPart& p = soft_parts[0];
    const std::string probe = build_probe(probe_soft_uart, "soft-collide", 0,
                                          {"BAUD=9600", "ONE_WIRE=1", "PAGE=0x200", "WORD=0x3C5A"}, p.mcu, p.f_cpu);
    SimChip chip(p.mcu, probe, {"--frequency", p.frequency, "--one-wire=PB1"});
    Host host(chip.pty(), 9600);
    ASSERT_EQ(host.receive(20000), 'R') << chip.errors();
    host.send(std::vector<uint8_t>(8, 'a'));
    const std::string seen = host.receive_text(8, 2000);
    EXPECT_NE(seen.find_first_not_of("ab"), std::string::npos) << hex_of(seen);
}

// An EEPROM write started while a page erase runs (on an RWW page the CPU
// goes on) is ignored, as the datasheet forbids it: EEPE stays clear and the
// byte keeps its value; started once the flash is done, it takes.
const char probe_eeprom_spm[] = R"(
#include <avr/io.h>
#include <avr/boot.h>
#include <avr/eeprom.h>
static void put(uint8_t b) { while (!(UCSR0A & _BV(UDRE0))) {} UDR0 = b; }
static void start_write(uint8_t address, uint8_t value)
{
    EEAR = address;
    EEDR = value;
    EECR = _BV(EEMPE);
    EECR |= _BV(EEPE);
}
int main(void)
{
    UCSR0A = _BV(U2X0);
    UBRR0 = 16;
    UCSR0B = _BV(TXEN0) | _BV(RXEN0);
    put('R');
    while (!(UCSR0A & _BV(RXC0))) {}
    (void)UDR0;
    boot_page_erase(0x1000);
    start_write(5, 0x42);
    put(EECR & _BV(EEPE) ? 'b' : 'i');
    boot_spm_busy_wait();
    eeprom_busy_wait();
    put(eeprom_read_byte((const uint8_t*)5));
    start_write(6, 0x43);
    put(EECR & _BV(EEPE) ? 'b' : 'i');
    eeprom_busy_wait();
    put(eeprom_read_byte((const uint8_t*)6));
    put('.');
    for (;;) {}
}
)";

TEST(SimChipFlash, AnEepromWriteStartedWhileSpmRunsIsIgnored)
{
    const std::string probe = build_probe(probe_eeprom_spm, "eeprom-spm", 0x7E00, {});
    SimChip chip("atmega328p", probe, {});
    std::string seen;
    {
        Host host(chip.pty());
        ASSERT_EQ(host.receive(20000), 'R');
        host.send({'g'});
        seen = host.receive_until(".", 20000);
    }
    ASSERT_EQ(seen.size(), 5u) << hex_of(seen);
    EXPECT_EQ(seen[0], 'i') << "no write started during the erase";
    EXPECT_NE(static_cast<uint8_t>(seen[1]), 0x42) << "the byte kept its value";
    EXPECT_EQ(seen[2], 'b') << "the write after the erase runs";
    EXPECT_EQ(static_cast<uint8_t>(seen[3]), 0x43);
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
    EXPECT_EQ(chip.stat("eeprom_refused"), 1) << chip.errors();
}

// The button is pressed by the chip itself (--reset-when), at a moment of its
// own work: here and in the bootloader's tests a reset meant for the middle
// of an erase falls there however late the machine runs the simulation.
TEST(SimChipFlash, AResetDuringAnEraseOrWriteDamagesThePage)
{
    constexpr uint32_t page = 0x1000;
    const std::string probe =
        build_probe(probe_spm, "spm-reset", 0x7E00, {"PAGE=0x1000", "WORD=0x3C3C", "ERASE=1", "RWW_ENABLE=1"});
    struct Case {
        const char* what;
        char during;
        const char* when;
    } cases[] = {
        {"the first erase, 300 ms in", 'E', "--reset-when=erase:1+300"},
        {"the erase of the page at 0x1000, 1 ms in", 'E', "--reset-when=erase@107F+1"},
        {"300 ms after the byte that starts the probe", 'E', "--reset-when=byte:1+300"},
        {"the first write, 300 ms in", 'W', "--reset-when=write:1+300"},
        {"the write of the page at 0x1000, near its end", 'W', "--reset-when=write@1000+999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const char during = c.during;
        const std::string stats = stats_file("damage");
        SimChip chip("atmega328p", probe,
                     {"--flash-write-ms", "1000", "--stats=" + stats, "--app", filled_app("zero", page, page + 127, 0),
                      "--reset-when=erase@0", "--reset-when=write:2", c.when});
        {
            Host host(chip.pty());
            ASSERT_EQ(host.receive(20000), 'R');
            host.send({'g'});
            ASSERT_NE(host.receive_until(std::string(1, during), 5000).find(during), std::string::npos);
            // the chip's report of its own reset, in its own time
            ASSERT_TRUE(notes(chip, "page damaged", 20000)) << chip.errors();
        }
        EXPECT_EQ(chip.stop(), 0);
        const auto flash = chip.flash();
        bool all_old = true, all_new = true, all_erased = true;
        for (uint32_t a = page; a < page + 128; a++) {
            all_old = all_old && flash[a] == 0x00;
            all_new = all_new && flash[a] == 0x3C;
            all_erased = all_erased && flash[a] == 0xFF;
            if (during == 'W') {
                ASSERT_EQ(flash[a] & 0x3C, 0x3C) << "at " << a;
            }
        }
        EXPECT_FALSE(all_old || all_new || all_erased);
        EXPECT_EQ(read_stats(stats)["resets"], 3) << "power-on, the host's open, the button";
        EXPECT_NE(chip.errors().find("page damaged"), std::string::npos) << chip.errors();
    }
}

TEST(SimChip, TheRxdPinShowsTheHostsFramesWhileTheReceiverIsOff)
{
    const std::string probe = build_probe(probe_rxd, "rxd", 0x7E00, {});
    struct Case {
        std::vector<uint8_t> bytes;
        int falling_edges;
    } cases[] = {
        {{0x00}, 1}, {{0xFF}, 1}, {{0x55}, 5}, {{0xF0}, 1}, {{0x0F}, 2}, {{0x55, 0x55}, 10}, {{0x61}, 3},
    };
    // boot section at 0x7E00, no start-up delay
    SimChip chip("atmega328p", probe, {"--fuses=DF:DE:FD:FF", "--trace"});
    Host host(chip.pty());
    for (uint32_t baud : {9600u, 115200u, 230400u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(baud) + " Bd, first byte " + std::to_string(c.bytes[0]));
            host.set_baud(baud);
            const size_t sent = count(chip.errors(), "host sent");
            host.send(c.bytes);
            // The chip takes each byte at the rate the pty has as the byte
            // goes onto its line, so the rate is held until the chip reports
            // the last of them there; the count comes at 115200 and is read
            // there.
            ASSERT_TRUE(notes(chip, "host sent", 20000, sent + c.bytes.size() - 1)) << chip.errors();
            host.set_baud(115200);
            EXPECT_EQ(host.receive(500), c.falling_edges);
        }
    }
    EXPECT_EQ(chip.stop(), 0);
}

// With its receiver off, sends 'R' every 2 ms until a start bit comes on
// RXD, lets 2.5 bit times of 9600 Bd pass, turns the receiver on and sends
// back what it then receives, and 'F' for a framing error or 'o'.
const char probe_late_receiver[] = R"(
#include <avr/io.h>
#include <util/delay.h>
static void put(uint8_t b) { while (!(UCSR0A & _BV(UDRE0))) {} UDR0 = b; }
int main(void)
{
    UBRR0 = 103;
    UCSR0B = _BV(TXEN0);
    TCCR1B = _BV(CS12) | _BV(CS10);
    while (PIND & 1) {
        if (TCNT1 > 30) {
            TCNT1 = 0;
            if (UCSR0A & _BV(UDRE0)) UDR0 = 'R';
        }
    }
    _delay_us(260);
    UCSR0B = _BV(TXEN0) | _BV(RXEN0);
    while (!(UCSR0A & _BV(RXC0))) {}
    uint8_t fe = UCSR0A & _BV(FE0);
    put(UDR0);
    put(fe ? 'F' : 'o');
    for (;;) {}
}
)";

// A receiver turned on in the middle of a frame takes the next falling edge
// for a start bit, as the chip's does, and reads the rest of the frame and
// the idle line after it as a byte.
TEST(SimChip, AReceiverTurnedOnInTheMiddleOfAFrameStartsAtTheNextFallingEdge)
{
    const std::string probe = build_probe(probe_late_receiver, "late-receiver", 0x7800, {});
    struct Case {
        uint8_t sent;
        const char* received;  // "" when no falling edge was left in the frame
    } cases[] = {
        {0x55, "\xf5o"},  // the edge of bit 3 starts it: bits 4..7, the stop bit and idle
        {0x0F, "\xf8o"},  // the edge of bit 4
        {0x00, ""},       // low up to the stop bit: no edge left
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex_of(std::string(1, static_cast<char>(c.sent))));
        SimChip chip("atmega328p", probe, {});
        Host host(chip.pty(), 9600);
        // what came before the host had set its rate is garbled
        ASSERT_NE(host.receive_until("R", 20000).find('R'), std::string::npos);
        // the 'R's that came while the host was not looking, however many
        while (host.receive(0) >= 0) {}
        host.send({c.sent});
        // the probe answers with 'o' last
        std::string answer = host.receive_until("o", *c.received ? 20000 : 1000);
        answer.erase(0, answer.find_first_not_of('R'));  // 'R's on their way as the byte came
        EXPECT_EQ(hex_of(answer), hex_of(c.received));
        EXPECT_EQ(chip.stop(), 0);
    }
}

TEST(SimChip, StatisticsCountErasesWritesAndResetsAlsoOnSigusr2)
{
    const std::string stats = stats_file("count");
    // a page that needs an erase and a write on any bootloader
    SimChip chip(part_328p(), {"--stats=" + stats, "--app", filled_app("zeros", 0, 255, 0x00)});
    Host host(chip.pty());
    ASSERT_TRUE(host.wake());
    Image image;
    for (uint32_t a = 0; a < 256; a++) image.bytes[a] = static_cast<uint8_t>(a * 7 + 1);
    image.top = 255;
    EXPECT_EQ(host.program(image, part_328p().block_size), 0xAA);
    signal_chip(chip, SIGUSR2);
    auto counts = read_stats(stats);
    for (int tries = 0; counts.empty() && tries < 50; tries++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        counts = read_stats(stats);
    }
    EXPECT_EQ(counts["erases"], 2);
    EXPECT_EQ(counts["writes"], 2);
    EXPECT_EQ(counts["resets"], 2);
    EXPECT_EQ(counts["overruns"], 0);
    EXPECT_EQ(counts["frame_errors"], 0);
    EXPECT_EQ(chip.stop(), 0);
}

// A host that opens the port right after the last one closed it (a script
// that runs avrload again at once) resets the chip every time, however late
// the chip reads the close and the open: the bridge's way of dropping what
// the last host left unread must never hide the next open.
TEST(SimChip, AnOpenRightAfterACloseResetsTheChipEveryTime)
{
    SimChip chip(part_328p());
    int fd = open(chip.pty().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(notes(chip, "host opened the pty", 20000)) << chip.errors();
    const int reopens = 1000;
    for (int i = 1; i <= reopens; i++) {
        close(fd);
        // the next open at moments spread over the chip's handling of the close
        std::this_thread::sleep_for(std::chrono::microseconds(i % 64 * 5));
        fd = open(chip.pty().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(notes(chip, "host opened the pty", 20000, i)) << "open " << i << " went unseen";
    }
    close(fd);
    EXPECT_EQ(chip.stop(), 0);
    EXPECT_EQ(chip.stat("resets"), reopens + 2) << "power-on and every open";
}

// A reset at a moment of the chip's own time comes then, whatever the wall
// clock did meanwhile.
TEST(SimChip, AResetAtAMomentOfItsOwnTimeComesThen)
{
    SimChip chip(part_328p(), {"--reset-when=ms:700", "--reset-when=ms:300+100"});
    ASSERT_TRUE(notes(chip, "reset at the moment given", 20000, 1)) << chip.errors();
    EXPECT_NEAR(chip_seconds_of(chip, "reset at the moment given", 0), 0.4, 0.001) << chip.errors();
    EXPECT_NEAR(chip_seconds_of(chip, "reset at the moment given", 1), 0.7, 0.001) << chip.errors();
    EXPECT_EQ(chip.stop(), 0);
    EXPECT_EQ(chip.stat("resets"), 3) << "power-on and the two given: " << chip.errors();
}

TEST(SimChip, TheResetButtonRestartsTheBootloader)
{
    const std::string stats = stats_file("button");
    SimChip chip(part_328p(), {"--stats=" + stats});
    Host host(chip.pty());
    ASSERT_TRUE(host.wake());
    host.send({0xA6});  // a frame left half-sent
    signal_chip(chip, SIGUSR1);
    EXPECT_TRUE(host.wake(10000)) << "the bootloader listens for the password again";
    EXPECT_EQ(host.query(0x01), 512);
    EXPECT_EQ(chip.stop(), 0);
    EXPECT_EQ(read_stats(stats)["resets"], 3);
    EXPECT_NE(chip.errors().find("reset button"), std::string::npos) << chip.errors();
}

// The page after the faulty one is not written over and the one before it is
// kept; where the refusal shows depends on how far the bootloader writes
// behind, not whether.
TEST(SimChip, AnInjectedReadBackFaultIsRefused)
{
    SimChip chip(part_328p(), {"--fault-readback=0x105"});
    Host host(chip.pty());
    ASSERT_TRUE(host.wake());
    Image image;
    for (uint32_t a = 0; a < 4 * 128; a++) image.bytes[a] = static_cast<uint8_t>(a ^ 0x5A);
    image.top = 4 * 128 - 1;
    EXPECT_NE(host.program(image, part_328p().block_size), 0xAA);
    EXPECT_EQ(chip.stop(), 0);
    const auto flash = chip.flash();
    for (uint32_t a = 0x80; a < 0x100; a++) ASSERT_EQ(flash[a], image.bytes[a]) << "at " << a;
    EXPECT_NE(flash[0x105], image.bytes[0x105]);
    EXPECT_NE(chip.errors().find("read-back fault"), std::string::npos) << chip.errors();
}

// One data record at 0x8000 (after an extended linear address of 0), put
// before the end record of a HEX file's text.
std::string with_data_past_the_flash(std::string hex)
{
    hex.insert(hex.rfind(":00000001FF"), ":020000040000FA\n:02800000123438\n");
    return hex;
}

TEST(SimChip, HexDataPastTheFlashIsLeftOutWithAWarning)
{
    Image image;
    image.bytes[0] = 0x12;
    image.top = 0;
    const std::string app = temp_dir() + "/past-flash.hex", firmware = temp_dir() + "/bootloader-past-flash.hex";
    write_hex(app, image, 0, 0);
    std::ofstream(app + ".tmp") << with_data_past_the_flash(read_text(app));
    std::filesystem::rename(app + ".tmp", app);
    std::ofstream(firmware) << with_data_past_the_flash(
        read_text(std::string(AVRLOAD_BOOTLOADER_DIR) + "/bootloader-atmega328p.hex"));
    SimChip chip("atmega328p", firmware, {"--app", app});
    {
        Host host(chip.pty());
        EXPECT_TRUE(host.wake());
    }
    EXPECT_EQ(chip.stop(), 0);
    EXPECT_EQ(chip.flash()[0], 0x12);
    const std::string err = chip.errors();
    for (const std::string& file : {firmware, app})
        EXPECT_NE(err.find(file + ": 2 bytes beyond the 32768-byte flash left out"), std::string::npos) << err;
}

// An application that lets the watchdog run out: the chip resets every
// 16 ms, and the bridge still reads the pty, paces and keeps its time limit.
TEST(SimChip, WatchdogResetsKeepTheBridgeRunning)
{
    Image app;
    const uint8_t code[] = {0x08, 0xE1, 0x00, 0x93, 0x60, 0x00,  // WDTCSR = WDCE | WDE
                            0x08, 0xE0, 0x00, 0x93, 0x60, 0x00,  // WDTCSR = WDE (16 ms)
                            0xFF, 0xCF};                         // loop
    std::copy(std::begin(code), std::end(code), app.bytes.begin());
    app.top = sizeof code - 1;
    const std::string file = temp_dir() + "/watchdog.hex";
    write_hex(file, app, 0, app.top);
    const std::string stats = stats_file("watchdog");
    SimChip chip(part_328p(), {"--app", file, "--stats=" + stats, "--time-limit", "4"});
    {
        Host host(chip.pty());
        EXPECT_TRUE(notes(chip, "reset (watchdog)", 20000)) << "past the wake-up window the application runs";
        EXPECT_TRUE(host.wake(10000)) << "after a watchdog reset the bootloader is heard again";
    }
    EXPECT_EQ(chip.wait(8000), 0) << "the time limit still ends it";
    EXPECT_GE(read_stats(stats)["resets"], 3);
    EXPECT_NE(chip.errors().find("reset (watchdog)"), std::string::npos) << chip.errors();
}

// A simulation that was not scheduled for a while goes on from where it
// stopped rather than running the lost time at full speed: the host's next
// block, 20 ms after the chip runs again, is well within the bootloader's
// 40 ms bound, and must not be squeezed past it.
TEST(SimChip, LatenessOfTheSimulationIsNotCaughtUpAtFullSpeed)
{
    const uint32_t size = part_328p().block_size;
    Image image;
    image.top = 2 * size - 1;
    for (uint32_t a = 0; a <= image.top; a++) image.bytes[a] = static_cast<uint8_t>(a & 0x7F);  // no escapes
    const auto block = [&](uint32_t n) {
        return std::vector<uint8_t>(image.bytes.begin() + n * size, image.bytes.begin() + (n + 1) * size);
    };
    SimChip chip(part_328p());
    Host host(chip.pty());
    ASSERT_TRUE(host.wake());
    host.send({0xA6, 0x04});
    host.send(block(0));
    ASSERT_EQ(host.receive(2000), 0xA9);
    signal_chip(chip, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    signal_chip(chip, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    host.send(block(1));
    EXPECT_EQ(host.receive(2000), 0xA9) << "the stream survived the simulator's pause";
    host.send({0xA5, 0xFF});
    EXPECT_EQ(host.receive(2000), 0xAA);
    EXPECT_GE(chip.stat("late_ms", true), 250) << "the pause is counted";
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
    const auto flash = chip.flash();
    ASSERT_EQ(flash.size(), part_328p().flash_size);
    for (uint32_t a = 0; a <= image.top; a++) ASSERT_EQ(flash[a], image.bytes[a]) << "at " << a;
}

TEST(SimChip, WdtonKeepsTheWatchdogOn)
{
    Image loop;
    loop.bytes[0] = 0xFF, loop.bytes[1] = 0xCF;  // rjmp .-2; the watchdog is never touched
    loop.top = 1;
    const std::string file = temp_dir() + "/loop.hex";
    write_hex(file, loop, 0, loop.top);
    struct Case {
        std::vector<std::string> options;
        bool resets;
    } cases[] = {
        {{"--boot-start", "0"}, false},
        // low fuse 0xDF: no start-up delay after each of the resets counted
        {{"--fuses=DF:DB:FD:FF", "--wdton"}, true},  // BOOTRST not programmed: the reset vector is 0
        {{"--fuses=DF:CF:FD:FF"}, true},             // WDTON programmed too
    };
    for (const Case& c : cases) {
        const std::string stats = stats_file("wdton");
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--stats=" + stats, "--time-limit", "0.5"});
        SimChip chip("atmega328p", file, options);
        EXPECT_EQ(chip.wait(5000), 0);
        long resets = read_stats(stats)["resets"];
        if (c.resets) {
            EXPECT_GE(resets, 20) << c.options.back();
        } else {
            EXPECT_EQ(resets, 1);
        }
    }
}

// Sends the low, lock, extended and high fuse bytes as LPM with BLBSET reads
// them, at 115200 Bd from a 16 MHz clock.
const char probe_fuses[] = R"(
#include <avr/io.h>
#include <avr/boot.h>
static void put(uint8_t b) { while (!(UCSR0A & _BV(UDRE0))) {} UDR0 = b; }
int main(void)
{
    UCSR0A = _BV(U2X0);
    UBRR0 = 16;
    UCSR0B = _BV(TXEN0);
    put(boot_lock_fuse_bits_get(GET_LOW_FUSE_BITS));
    put(boot_lock_fuse_bits_get(GET_LOCK_BITS));
    put(boot_lock_fuse_bits_get(GET_EXTENDED_FUSE_BITS));
    put(boot_lock_fuse_bits_get(GET_HIGH_FUSE_BITS));
    for (;;) {}
}
)";

// Echoes every byte it receives at 250000 Bd (U2X as the define says),
// '!' for one with a framing error.
const char probe_echo[] = R"(
#include <avr/io.h>
int main(void)
{
#if U2X
    UCSR0A = _BV(U2X0);
    UBRR0 = 7;
#else
    UBRR0 = 3;
#endif
    UCSR0B = _BV(TXEN0) | _BV(RXEN0);
    for (;;) {
        while (!(UCSR0A & _BV(RXC0))) {}
        uint8_t fe = UCSR0A & _BV(FE0), b = UDR0;
        while (!(UCSR0A & _BV(UDRE0))) {}
        UDR0 = fe ? '!' : b;
    }
}
)";

// The receiver takes three samples in the middle of each bit and goes by
// their majority, so a host's rate is received within the datasheet's
// tolerance (95.4 % to 104.6 % of the chip's rate at normal speed, 96.0 % to
// 103.9 % at double speed) and not beyond it, where one sample in the middle
// of each bit would still have read it.
TEST(SimChip, TheReceiverTakesTheDatasheetsToleranceOfTheHostsRate)
{
    const std::string bytes("\x00\x55\xF0\x0F\xAA\xFF", 6);
    struct Case {
        bool u2x;
        double ratio;  // the host's rate over the chip's
        bool received;
    } cases[] = {
        {false, 0.965, true}, {false, 1.035, true}, {false, 0.945, false}, {false, 1.055, false},
        {true, 0.975, true},  {true, 1.025, true},  {true, 0.950, false},  {true, 1.050, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.u2x ? "double speed, " : "normal speed, ") + std::to_string(c.ratio));
        const std::string probe =
            build_probe(probe_echo, c.u2x ? "echo-u2x" : "echo", 0x7800, {c.u2x ? "U2X=1" : "U2X=0"});
        SimChip chip("atmega328p", probe, {"--fuses=DF:DA:FC:EF"});  // no start-up delay: the host sends at once
        Host host(chip.pty(), static_cast<uint32_t>(250000 * c.ratio + 0.5));
        host.send(std::vector<uint8_t>(bytes.begin(), bytes.end()));
        const std::string echo = host.receive_text(bytes.size(), 20000);  // a bound for a loaded machine
        EXPECT_EQ(echo == bytes, c.received) << hex_of(echo);
        chip.stop();
    }
}

TEST(SimChip, TheFirmwareReadsTheFusesItRunsWith)
{
    const std::string probe = build_probe(probe_fuses, "fuses", 0x7800, {});
    struct Case {
        std::vector<std::string> options;
        std::string bytes;  // low, lock, extended, high
    } cases[] = {
        {{}, "\xdf\xef\xfc\xda"},  // what the bootloader's README gives a 2 KB boot section
        {{"--fuses=F7:D8:FD:CF"}, "\xf7\xcf\xfd\xd8"},
    };
    for (const Case& c : cases) {
        SimChip chip("atmega328p", probe, c.options);
        Host host(chip.pty());
        EXPECT_EQ(hex_of(host.receive_text(4, 20000)), hex_of(c.bytes));
        EXPECT_EQ(chip.stop(), 0);
    }
}

// BOOTRST unprogrammed: the chip starts the application at 0 at once, and
// the bootloader is not run.
TEST(SimChip, WithBootrstUnprogrammedTheApplicationStartsAtZero)
{
    SimChip chip(part_328p(), {"--fuses=FF:DB:FC:EF", "--app", example_hex("hello")});
    EXPECT_TRUE(log_shows(chip, "Hello from the avrload example!\r\nreset cause 0x00\r\n", 500)) << chip.uart_log();
    EXPECT_EQ(chip.stop(), 0);
}

// CKDIV8 divides the clock: firmware set up for 115200 Bd at 16 MHz sends at
// an eighth of that, which a host at 115200 cannot read.
// After a reset the chip stays in reset for the start-up time CKSEL and SUT
// give, its UART off: with the low fuse 0xFF (crystal, SUT = 11) 65 ms, and
// the password a host sends with its open is lost; with 0xDF (SUT = 01)
// there is no delay after a reset, and the same password wakes the
// bootloader.
TEST(SimChip, TheStartUpTimeOfTheFusesKeepsTheUartDeaf)
{
    const std::string password = AVRLOAD_PASSWORD;
    struct Case {
        const char* fuses;
        bool answered;
    } cases[] = {{"--fuses=DF:DA:FC:EF", true}, {"--fuses=FF:DA:FC:EF", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fuses);
        SimChip chip(part_328p(), {c.fuses});
        Host host(chip.pty());
        host.send(std::vector<uint8_t>(password.begin(), password.end()));
        EXPECT_EQ(host.receive(300) == 0xAA, c.answered) << chip.errors();
        EXPECT_TRUE(host.wake()) << "a later password wakes it either way";
        EXPECT_EQ(chip.stop(), 0) << chip.errors();
    }
}

TEST(SimChip, CkDiv8SlowsTheClockTheBaudRateComesFrom)
{
    const std::string probe = build_probe(probe_fuses, "fuses-ckdiv8", 0x7800, {});
    SimChip chip("atmega328p", probe, {"--fuses=7F:DA:FC:EF"});
    Host host(chip.pty());
    const std::string seen = host.receive_text(4, 1000);
    EXPECT_NE(hex_of(seen), hex_of("\x7f\xef\xfc\xda")) << "the bytes came at the full rate";
    EXPECT_EQ(chip.stop(), 0);
}

// ---- broken bootloader builds that the model must catch ----
//
// Each rule of the chip's self-programming that a bootloader can get wrong
// has a build with that one fault (firmware/CMakeLists.txt), and a run here
// that the sound build passes and the broken one fails on the simulated chip.

struct Session {
    int program = -1;
    int verify = -1;
    std::vector<uint8_t> flash;
};

Image pseudo_random_pages(uint32_t pages, uint32_t seed, uint32_t page = 128)
{
    Image image;
    uint32_t x = seed;
    for (uint32_t a = 0; a < pages * page; a++) {
        x = x * 1103515245u + 12345u;
        image.bytes[a] = static_cast<uint8_t>(x >> 16);
    }
    image.top = pages * page - 1;
    return image;
}

bool holds(const std::vector<uint8_t>& flash, const Image& image)
{
    for (uint32_t a = 0; a <= image.top; a++)
        if (flash.at(a) != image.bytes[a]) return false;
    return true;
}

// Program, then verify, the image with the scripted host on a chip running
// `variant` ("" for the sound build).
Session program_and_verify(const Part& part, const std::string& variant, const Image& image,
                           const std::vector<std::string>& options)
{
    const std::string firmware = variant.empty() ? bootloader_elf(part) : bootloader_elf(part, variant);
    SimChip chip(part.mcu, firmware, options);
    Session s;
    {
        Host host(chip.pty());
        if (host.wake()) {
            s.program = host.program(image, part.block_size);
            s.verify = host.verify(image);
        }
    }
    chip.stop();
    s.flash = chip.flash();
    return s;
}

// On every part the bootloader is built for.
using SimChipCatchesOnPart = PartTest;

INSTANTIATE_TEST_SUITE_P(Parts, SimChipCatchesOnPart, ::testing::ValuesIn(all_parts()), part_name);

TEST_P(SimChipCatchesOnPart, BrokenBootloadersThatASofterChipWouldPass)
{
    const uint32_t page = part().page_size;
    const Image image = pseudo_random_pages(4, 7, page);
    // a page not erased keeps its zeros
    const std::string old_app = filled_app((std::string("old-app-") + part().mcu).c_str(), 0, 4 * page - 1, 0x0F);
    const std::string faulty = "--fault-readback=" + std::to_string(2 * page + 5);
    struct Case {
        const char* variant;
        const char* rule;
        std::vector<std::string> options;
        bool reports_success;  // what the broken build says although the flash is wrong
    } cases[] = {
        {"break-no_rww_enable", "the RWW section reads 0xFF until RWWSRE", {}, false},
        {"break-no_erase", "a write ANDs into the page", {"--app", old_app}, false},
        {"break-no_readback", "a page that does not read back", {faulty}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variant) + ": " + c.rule);
        const Session sound = program_and_verify(part(), "", image, c.options);
        const Session broken = program_and_verify(part(), c.variant, image, c.options);
        const bool faulty_chip = c.options.size() == 1;  // the injected fault fails the sound build too
        if (faulty_chip) {
            EXPECT_NE(sound.program, 0xAA) << "the sound build refuses the page";
        } else {
            EXPECT_EQ(sound.program, 0xAA);
            EXPECT_EQ(sound.verify, 0xAA);
            EXPECT_TRUE(holds(sound.flash, image));
        }
        EXPECT_FALSE(holds(broken.flash, image)) << "the fault left its mark";
        if (c.reports_success) {
            EXPECT_EQ(broken.program, 0xAA) << "and the broken build does not notice it";
        } else {
            EXPECT_NE(broken.program, 0xAA) << "the broken build's own read-back sees it";
        }
    }
}

// Pages of 0xFF over an application are only erased, and the build that
// never enables the RWW section again reads them back while it is still
// busy: a chip whose busy section read 0xFF would pass that read-back, the
// datasheet's leaves the values undefined, and the broken build's own
// check fails. The sound build passes.
TEST(SimChipCatches, AReadBackOfTheBusyRwwSectionIsNotTakenForErasedFlash)
{
    const std::string old_app = filled_app("old-app-ff", 0, 2 * 128 - 1, 0x0F);
    Image erased;
    erased.top = 2 * 128 - 1;  // all 0xFF
    const Session sound = program_and_verify(part_328p(), "", erased, {"--app", old_app});
    const Session broken = program_and_verify(part_328p(), "break-no_rww_enable", erased, {"--app", old_app});
    EXPECT_EQ(sound.program, 0xAA);
    EXPECT_EQ(sound.verify, 0xAA);
    EXPECT_TRUE(holds(sound.flash, erased));
    EXPECT_NE(broken.program, 0xAA) << "the broken build took undefined bytes for erased flash";
}

// A reset in the middle of an update: the sound build holds page 0 back
// (and erases the old one first), so no half-written application can start;
// one that writes page 0 in stream order leaves a startable half.
TEST_P(SimChipCatchesOnPart, AResetInTheMiddleOfAnUpdateLeavesNoStartableApplication)
{
    const uint32_t page = part().page_size;
    const Image image = pseudo_random_pages(8, 11, page);
    for (const char* variant : {"", "break-page0_first"}) {
        SCOPED_TRACE(*variant ? variant : "sound build");
        SimChip chip(part().mcu, *variant ? bootloader_elf(part(), variant) : bootloader_elf(part()),
                     {"--app", example_hex(part(), "hello")});
        {
            Host host(chip.pty());
            ASSERT_TRUE(host.wake());
            host.send({0xA6, 0x04});
            // The first four pages of the image (one block, or two where a
            // block is two pages), as the stream sends them: page 0 is held
            // back, and the flash has begun on the pages after it.
            const uint32_t block = part().block_size, sent = std::max(block, 4 * page);
            Image first;
            std::copy(image.bytes.begin(), image.bytes.begin() + sent, first.bytes.begin());
            first.top = sent - 1;
            for (uint32_t a = 0; a <= first.top; a++) {
                if (first.bytes[a] == 0xA5)
                    host.send({0xA5, 0xA5});
                else
                    host.send({first.bytes[a]});
                if (a % block == block - 1) {
                    ASSERT_EQ(host.receive(5000), 0xA9) << "block at " << a + 1 - block;
                }
            }
            signal_chip(chip, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(chip.stop(), 0);
        const auto flash = chip.flash();
        const bool startable = flash[0] != 0xFF || flash[1] != 0xFF;
        EXPECT_EQ(startable, *variant != '\0') << "word 0 after the reset: " << int(flash[0]) << " " << int(flash[1]);
    }
}

// The update flag must be in the EEPROM before the older page 0 is erased: a
// reset in that erase leaves page 0 damaged, not blank. The sound build
// writes the flag first and waits for it; the build that starts its write
// while the erase runs has it ignored by the chip (on a chip that took it,
// the flag would be written 3.4 ms later, before this reset 4 ms into the
// erase, and the fault would pass), and starts the damaged application.
TEST_P(SimChipCatchesOnPart, TheUpdateFlagIsWrittenBeforeThePageZeroItGuardsIsErased)
{
    const uint32_t page = part().page_size;
    const Image update = pseudo_random_pages(2, 13, page);
    for (const char* variant : {"", "break-eeprom_during_spm"}) {
        SCOPED_TRACE(*variant ? variant : "sound build");
        SimChip chip(part().mcu, *variant ? bootloader_elf(part(), variant) : bootloader_elf(part()),
                     {"--app", example_hex(part(), "hello"), "--reset-when=erase@0+4"});
        Host host(chip.pty());
        ASSERT_TRUE(host.wake());
        const size_t started = count(chip.errors(), "application started");
        host.send({0xA6, 0x04});
        host.send(escaped(update, 0, 2 * page - 1));
        ASSERT_TRUE(notes(chip, "reset at the moment given", 30000)) << chip.errors();
        // the wake-up window (1 s) and more, in the chip's own time
        ASSERT_TRUE(wait_chip_ms(chip, 2500, 60000));
        EXPECT_EQ(count(chip.errors(), "page damaged"), 1u) << chip.errors();
        EXPECT_EQ(count(chip.errors(), "application started") > started, *variant != '\0') << chip.errors();
        EXPECT_EQ(chip.stop(), 0) << chip.errors();
        EXPECT_EQ(chip.stat("eeprom_refused"), *variant ? 1 : 0) << chip.errors();
    }
}

// An application that runs into the bootloader with its stack pointer low in
// the I/O space, where the chip does not reset it: the sound build sets its
// own and answers; one that trusts the stack pointer pushes into the UART's
// registers.
TEST_P(SimChipCatchesOnPart, EnteredByAJumpTheBootloaderNeedsItsOwnStack)
{
    // On the older parts the I/O space ends at 0x5F, below the UART of the
    // others: a stack there runs through registers that this probe's broken
    // build survives (or that a watchdog reset recovers), so it proves nothing.
    if (part().older) GTEST_SKIP() << "no stack in the I/O space that this probe tells apart on " << part().mcu;
    const uint32_t boot = boot_start(part()) / 2;  // word address
    const uint8_t low_stack = 0xC7;                // just above UDR0 at 0xC6
    auto ldi = [](unsigned reg, uint8_t k) {
        return std::vector<uint8_t>{static_cast<uint8_t>((reg - 16) << 4 | (k & 0x0F)),
                                    static_cast<uint8_t>(0xE0 | k >> 4)};
    };
    std::vector<uint8_t> code;
    auto add = [&code](const std::vector<uint8_t>& bytes) { code.insert(code.end(), bytes.begin(), bytes.end()); };
    add(ldi(16, low_stack));
    add({0x0D, 0xBF});  // out SPL, r16
    add(ldi(16, 0));
    add({0x0E, 0xBF});  // out SPH, r16
    add(ldi(30, static_cast<uint8_t>(boot)));
    add(ldi(31, static_cast<uint8_t>(boot >> 8)));
    add({0x09, 0x94});  // ijmp: the boot start on every part (the ATmega8 has no JMP)
    Image app;
    std::copy(code.begin(), code.end(), app.bytes.begin());
    app.top = static_cast<uint32_t>(code.size()) - 1;
    const std::string file = temp_dir() + "/jump-low-stack-" + part().mcu + ".hex";
    write_hex(file, app, 0, app.top);
    for (const char* variant : {"", "break-no_sp_init"}) {
        SCOPED_TRACE(*variant ? variant : "sound build");
        SimChip chip(part().mcu, *variant ? bootloader_elf(part(), variant) : bootloader_elf(part()), {"--app", file});
        bool answered = false;
        {
            Host host(chip.pty());
            EXPECT_TRUE(notes(chip, "application started", 20000)) << chip.errors();  // and jumps at once
            answered = wake_in_chip_time(host, chip, 1500) && host.query(0x01) == static_cast<long>(part().block_size);
        }
        chip.stop();
        EXPECT_EQ(answered, *variant == '\0') << chip.errors();
    }
}

// Through an FTDI adapter with an 8 ms latency timer: every packet leaves at
// a 1 ms frame, one towards the host that is not full leaves a whole number
// of timer periods after the last one (the timer restarts at every packet,
// its status-only ones too), and the packets are counted.
TEST(SimChip, AnFtdiAdapterHoldsRepliesForItsLatencyTimer)
{
    const std::string stats = stats_file("adapter");
    SimChip chip(part_328p(), {"--adapter=ftdi", "--latency-ms=8", "--trace", "--stats=" + stats});
    Host host(chip.pty());
    ASSERT_TRUE(host.wake());
    EXPECT_EQ(host.query(0x00), 0x0100);
    Image image = random_image(1023, 7);
    EXPECT_EQ(host.program(image, part_328p().block_size), 0xAA);
    EXPECT_EQ(chip.stop(), 0);

    std::istringstream trace(chip.errors());
    std::string line;
    long last_to_host = -1, to_host = 0, to_chip = 0;
    while (std::getline(trace, line)) {
        double seconds = 0;
        char direction[8] = "";
        unsigned bytes = 0;
        if (std::sscanf(line.c_str(), "avrload-simchip: %lf s: usb to %7s %u bytes", &seconds, direction, &bytes) != 3)
            continue;
        const long us = std::lround(seconds * 1e6);
        EXPECT_EQ(us % 1000, 0) << line;
        if (std::string(direction) == "chip") {
            to_chip++;
            continue;
        }
        to_host++;
        EXPECT_LE(bytes, 62u) << line;
        if (bytes < 62 && last_to_host >= 0) {
            EXPECT_EQ((us - last_to_host) % 8000, 0) << line;
        }
        last_to_host = us;
    }
    EXPECT_GE(to_host, 4) << "the wake-up, the query, two blocks and the end";
    auto counts = read_stats(stats);
    EXPECT_EQ(counts["usb_packets_to_host"], to_host);
    EXPECT_GE(counts["usb_packets_to_chip"], to_chip);
    EXPECT_GT(counts["usb_status_packets"], 0);
}

}  // namespace
