// The software UART (firmware/tinyboot/uart_soft.S) on the simulated ATtiny13
// and ATtiny45, whose pins the chip drives as levels at the host's rate: a
// probe that times the password's first byte and echoes a stream, and the
// small bootloader built with it on the ATtiny45, on two wires (PB0 in, PB1
// out) and on one (PB1), from an RC clock 3 % off either way.
#include "hostile_support.h"
#include "support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>

using namespace fwtest;

namespace {

struct SoftPart {
    const char* mcu;
    const char* f_cpu;
};
const SoftPart tiny13{"attiny13", "9600000"};
const SoftPart tiny45{"attiny45", "8000000"};

std::string hex_text(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

// Builds the probe of tests/firmware/apps with the software UART for a part,
// once per set of settings.
std::string build_probe(const SoftPart& part, bool one_wire, int count)
{
    const std::string name =
        temp_dir() + "/soft-probe-" + part.mcu + (one_wire ? "-1" : "-2") + "-" + std::to_string(count) + ".elf";
    if (std::filesystem::exists(name)) return name;
    const std::string source = AVRLOAD_SOURCE_DIR;
    const std::string command = std::string("avr-gcc -mmcu=") + part.mcu + " -nostartfiles -DF_CPU=" + part.f_cpu +
                                " -DPASSWORD_FIRST=0x" + hex_text(std::string(1, AVRLOAD_PASSWORD[0])).substr(0, 2) +
                                " -DUART_ONE_WIRE=" + (one_wire ? "1" : "0") + " -DCOUNT=" + std::to_string(count) +
                                // the probe's turn between two looks for a start bit is 26 cycles
                                " -DUART_LATE_START=13" + " -I" + source + "/firmware/tinyboot -o " + name + " " +
                                source + "/tests/firmware/apps/soft_uart_probe.S " + source +
                                "/firmware/tinyboot/uart_soft.S";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot build the probe: " + command);
    return name;
}

const char* const greeting = "Hello from the ATtiny45!";

// tests/firmware/apps/soft_uart_greeting.S for the ATtiny45: the greeting at
// 9600 Bd through the software UART, on two wires or one.
std::string greeting_app(bool one_wire)
{
    const std::string base = temp_dir() + "/greeting-45" + (one_wire ? "-1" : "-2");
    if (std::filesystem::exists(base + ".hex")) return base + ".hex";
    const std::string source = AVRLOAD_SOURCE_DIR;
    const std::string command =
        std::string(
            "avr-gcc -mmcu=attiny45 -nostartfiles -DF_CPU=8000000 -DAUTOBAUD=0 -DBAUD=9600 -DPASSWORD_FIRST=0x61") +
        " -DUART_ONE_WIRE=" + (one_wire ? "1" : "0") + " '-DGREETING=\"" + greeting + "\"' -I" + source +
        "/firmware/tinyboot -o " + base + ".elf " + source + "/tests/firmware/apps/soft_uart_greeting.S " + source +
        "/firmware/tinyboot/uart_soft.S && avr-objcopy -O ihex " + base + ".elf " + base + ".hex";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot build the application: " + command);
    return base + ".hex";
}

// tests/firmware/apps/tx_greeting.S for the ATtiny13: the greeting at 9600
// Bd on PB1, small enough for the flash its bootloader leaves.
std::string greeting_app13(bool)
{
    const std::string base = temp_dir() + "/greeting-13";
    if (std::filesystem::exists(base + ".hex")) return base + ".hex";
    const std::string source = AVRLOAD_SOURCE_DIR;
    const std::string command = std::string("avr-gcc -mmcu=attiny13 -nostartfiles -DF_CPU=9600000 -DBAUD=9600") +
                                " '-DGREETING=\"" + greeting + "\"' -o " + base + ".elf " + source +
                                "/tests/firmware/apps/tx_greeting.S && avr-objcopy -O ihex " + base + ".elf " + base +
                                ".hex";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot build the application: " + command);
    return base + ".hex";
}

std::string tinyboot(const char* mcu, const std::string& variant = "")
{
    return std::string(AVRLOAD_BOOTLOADER_DIR) + "/bootloader-" + mcu + (variant.empty() ? "" : "-" + variant) + ".elf";
}
std::string tinyboot45(const std::string& variant = "") { return tinyboot("attiny45", variant); }

// Each part's bootloader as avrload sees it.
struct BootPart {
    const SoftPart* part;
    const char* target;
    const char* buffer;
    uint32_t flash, page, vectors;  // vectors: the application's page 0, also the size available
    std::string (*app)(bool one_wire);
};
const BootPart boot_parts[] = {
    {&tiny45, "Target: 1E9206 ATtiny45", "Buffer: 64 Byte", 4096, 64, AVRLOAD_BOOT_START_attiny45 - 64, greeting_app},
    {&tiny13, "Target: 1E9007 ATtiny13", "Buffer: 32 Byte", 1024, 32, AVRLOAD_BOOT_START_attiny13 - 32, greeting_app13},
};

// The internal 8 MHz RC oscillator without CKDIV8, SUT 00 (no start-up delay
// after a reset, so that the first password lands), SELFPRGEN.
const char* const fuses45 = "--fuses=C2:DF:FE:FF";

std::vector<std::string> chip_options(const SoftPart& part, const char* error, bool one_wire)
{
    std::vector<std::string> options = {"--frequency", part.f_cpu, "--clock-error", error};
    if (std::string(part.mcu) == "attiny45") options.push_back(fuses45);
    if (one_wire) options.push_back("--one-wire=PB1");
    return options;
}

// The application greets once the bootloader hands over: the host's open
// resets the chip, and after the wake-up window the application starts.
bool greets(SimChip& chip) { return greets_in_chip_time(chip, greeting, 9600, 4000); }

class SoftUart : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(tinyboot45()))
            GTEST_SKIP() << "the small bootloader for the ATtiny45 is not built (AVRLOAD_TINY_MCUS)";
    }
};

uint16_t crc_of(const std::string& bytes)
{
    uint16_t crc = 0;
    for (unsigned char c : bytes) crc = crc16(crc, c);
    return crc;
}

}  // namespace

// The host's first byte placed by the chip at each few cycles across the
// moment its timer's flag gives the probe (each millisecond), or the
// bootloader (each 16384 cycles), its turn between two looks for a start
// bit (the turn is some 26 and 45 cycles): a
// start bit that falls in it is still timed from its own edge, so the probe
// takes the whole stream and the bootloader answers the first password.
TEST_F(SoftUart, AStartBitThatFallsWhileTheCoreTicksIsTimedFromItsEdge)
{
    struct Case {
        const SoftPart* part;
        std::string firmware;
        long first;  // the cycle after the reset the sweep starts at
        std::string sent, expected;
        int to_offset;
    };
    std::string payload = "0123456789";
    const uint16_t crc = crc_of(payload);
    const std::string probe_answer = payload + static_cast<char>(crc & 0xFF) + static_cast<char>(crc >> 8) + ".";
    const std::string password = AVRLOAD_PASSWORD;
    const Case cases[] = {
        // 100 ms of the chip's time for the host's write to come first
        {&tiny13, build_probe(tiny13, false, 10), 100 * 9600, password[0] + payload, probe_answer, 64},
        {&tiny45, build_probe(tiny45, false, 10), 100 * 8000, password[0] + payload, probe_answer, 64},
        {&tiny45, tinyboot45(), 49 * 16384 - 48, password, "\xAA", 128},
    };
    for (const Case& c : cases) {
        for (int offset = 0; offset < c.to_offset; offset += 3) {
            const long delay = c.first + offset;
            SCOPED_TRACE(c.firmware + ", " + std::to_string(delay) + " cycles after the reset");
            std::vector<std::string> options = chip_options(*c.part, "0", false);
            options.insert(options.end(), {"--trace", "--open-delay=" + std::to_string(delay)});
            std::string seen;
            bool in_time = false;
            for (int attempt = 0; attempt < 3 && !in_time; attempt++) {
                SimChip chip(c.part->mcu, c.firmware, options);
                Host host(chip.pty(), 115200);
                host.send(std::vector<uint8_t>(c.sent.begin(), c.sent.end()));
                seen = host.receive_text(c.expected.size(), 10000);
                ASSERT_TRUE(notes(chip, "host sent", 10000)) << chip.errors();
                // a host held back past the delay put its byte elsewhere
                in_time = chip_seconds_of(chip, "host sent") < 0.099;
            }
            ASSERT_TRUE(in_time) << "the host's write came after the delay three times";
            EXPECT_EQ(hex_text(seen), hex_text(c.expected));
        }
    }
}

// The UART alone, on both parts: the rate measured on the password's first
// byte, then 40 bytes at line rate (the probe folds each into a CRC as the
// bootloader does), sent back with the CRC; on one wire the host hears its
// own bytes first.
TEST_F(SoftUart, TheProbeTakesAndSendsAStreamOnBothPartsAtAnUncalibratedClock)
{
    std::mt19937 random(45);
    std::string payload;
    for (int i = 0; i < 40; i++) payload += static_cast<char>(random());
    const uint16_t crc = crc_of(payload);
    const std::string answer = payload + static_cast<char>(crc & 0xFF) + static_cast<char>(crc >> 8) + ".";
    for (const SoftPart* part : {&tiny13, &tiny45}) {
        for (bool one_wire : {false, true}) {
            const std::string probe = build_probe(*part, one_wire, 40);
            for (uint32_t baud : {9600u, 115200u}) {
                for (const char* error : {"-3", "0", "3"}) {
                    SCOPED_TRACE(std::string(part->mcu) + (one_wire ? ", one wire, " : ", two wires, ") +
                                 std::to_string(baud) + " Bd, clock " + error + " %");
                    SimChip chip(part->mcu, probe, chip_options(*part, error, one_wire));
                    Host host(chip.pty(), baud);
                    // the host's open resets the chip, when the chip takes it
                    ASSERT_TRUE(notes(chip, "host opened the pty", 20000)) << chip.errors();
                    ASSERT_TRUE(wait_chip_ms(chip, 100, 60000)) << "past the chip's start-up time";
                    const std::string sent = AVRLOAD_PASSWORD[0] + payload;
                    host.send(std::vector<uint8_t>(sent.begin(), sent.end()));
                    const std::string expected = (one_wire ? sent : "") + answer;
                    const std::string seen = host.receive_text(expected.size(), 10000);
                    EXPECT_EQ(hex_text(seen), hex_text(expected)) << chip.errors();
                }
            }
        }
    }
}

// avrload with the bootloader on the ATtiny45: program, verify, the CRC and
// the application's start, on two wires and on one, at two rates, with the
// clock 3 % slow, exact and 3 % fast.
TEST_F(SoftUart, AvrloadProgramsVerifiesAndStartsTheApplication)
{
    for (const BootPart& p : boot_parts) {
        if (!std::filesystem::exists(tinyboot(p.part->mcu))) continue;
        for (bool one_wire : {false, true}) {
            const std::string app = p.app(one_wire);
            const Image image = load_hex(app);
            for (uint32_t baud : {38400u, 115200u}) {
                for (const char* error : {"-3", "0", "3"}) {
                    SCOPED_TRACE(std::string(p.part->mcu) + (one_wire ? ", one wire, " : ", two wires, ") +
                                 std::to_string(baud) + " Bd, clock " + error + " %");
                    SimChip chip(p.part->mcu, tinyboot(p.part->mcu, one_wire ? "1wire" : ""),
                                 chip_options(*p.part, error, one_wire));
                    std::vector<std::string> args = {"/S" + chip.pty(), "--baud=" + std::to_string(baud), "/P" + app,
                                                     "/V" + app};
                    if (one_wire) args.push_back("--one-wire");
                    const Finished run = run_avrload(args);
                    EXPECT_EQ(run.status, 0) << run.out << chip.errors();
                    EXPECT_NE(run.out.find(p.target), std::string::npos) << run.out;
                    EXPECT_NE(run.out.find(p.buffer), std::string::npos) << run.out;
                    EXPECT_NE(run.out.find("Size available: " + std::to_string(p.vectors) + " Byte"), std::string::npos)
                        << run.out;
                    EXPECT_EQ(count(run.out, "successful"), 2u) << run.out;
                    EXPECT_NE(run.out.find("CRC: o.k."), std::string::npos) << run.out;
                    EXPECT_TRUE(greets(chip)) << chip.uart_log() << chip.errors();
                    ASSERT_EQ(chip.stop(), 0) << chip.errors();
                    const auto flash = chip.flash();
                    ASSERT_EQ(flash.size(), p.flash);
                    for (uint32_t a = p.page; a <= image.top; a++) ASSERT_EQ(flash[a], image.bytes[a]) << "at " << a;
                }
            }
        }
    }
}

// A rate the software UART cannot hold (230400 Bd is 35 cycles a bit at
// 8 MHz): the bootloader stays silent, and avrload's wake-up gives up.
TEST_F(SoftUart, ARateTooFastForTheClockIsNotAnswered)
{
    SimChip chip("attiny45", tinyboot45(), chip_options(tiny45, "0", false));
    const Finished run = run_avrload({"/S" + chip.pty(), "--baud=230400", "/W2"});
    EXPECT_EQ(run.status, 254) << run.out;
    EXPECT_EQ(chip.uart_log(), "") << "not a byte sent";
}

// On one wire, a chip that answers while the host still sends (the probe
// answers the byte after the password's first at once, while avrload sends
// the rest): avrload hears what it sent garbled, ends with status 3 and
// reports no success.
TEST_F(SoftUart, ACollisionOnOneWireEndsWithStatus3)
{
    const std::string probe = build_probe(tiny45, true, 1);
    SimChip chip("attiny45", probe, chip_options(tiny45, "0", true));
    const Finished run = run_avrload({"/S" + chip.pty(), "--one-wire", "--baud=38400", "/P" + greeting_app(true)});
    EXPECT_EQ(run.status, 3) << run.out;
    EXPECT_NE(run.out.find("one-wire line"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("successful"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Connected"), std::string::npos) << run.out;
}

// The software UART's broken builds, which the strict chip catches: samples
// three quarters of a bit late take the next bit's level at the host's
// edges, so the bootloader never wakes; on one wire, a 1 driven
// high instead of left to the pull-up is what the chip counts (drove_high),
// which the real build never does. And those of the virtual boot: without
// the jump at word 0 kept, a reset starts the application and the
// bootloader is out of reach; without the reset jump saved, the application
// never starts.
TEST_F(SoftUart, TheSimulatedChipCatchesTheBrokenBuilds)
{
    for (const BootPart& p : boot_parts) {
        if (!std::filesystem::exists(tinyboot(p.part->mcu))) continue;
        for (const BrokenBoot& c : broken_boots) {
            SCOPED_TRACE(std::string(p.part->mcu) + " " + c.variant);
            SimChip chip(p.part->mcu, tinyboot(p.part->mcu, c.variant), chip_options(*p.part, "0", false));
            const Finished run = run_avrload({"/S" + chip.pty(), "--baud=38400", "/P" + p.app(false)});
            EXPECT_EQ(run.status, 0) << run.out << chip.errors();
            EXPECT_EQ(greets(chip), c.starts) << chip.uart_log();
            const Finished second = run_avrload({"/S" + chip.pty(), "--baud=38400", "/W2"});
            EXPECT_EQ(second.status == 0, c.reachable) << second.out;
        }
    }
    {
        SimChip chip("attiny45", tinyboot45("break-sample_late"), chip_options(tiny45, "0", false));
        const Finished run = run_avrload({"/S" + chip.pty(), "--baud=38400", "/W2"});
        EXPECT_EQ(run.status, 254) << run.out;
    }
    for (const char* variant : {"1wire", "break-one_wire_drives_high"}) {
        SCOPED_TRACE(variant);
        const bool broken = std::string(variant) != "1wire";
        SimChip chip("attiny45", tinyboot45(variant), chip_options(tiny45, "0", true));
        const Finished run = run_avrload({"/S" + chip.pty(), "--one-wire", "--baud=38400", "/W3"});
        if (!broken) {
            EXPECT_EQ(run.status, 0) << run.out << chip.errors();
        }
        ASSERT_EQ(chip.stop(), 0) << chip.errors();
        EXPECT_EQ(chip.stat("drove_high") > 0, broken) << chip.stat("drove_high");
    }
}

namespace {

constexpr uint32_t page45 = 64;
constexpr uint32_t vectors45 = AVRLOAD_BOOT_START_attiny45 - page45;  // also the size available

}  // namespace

// What a hostile or broken host sends, on the software UART at 38400 Bd;
// each row starts from a chip programmed with the greeting application and
// ends with a command the bootloader answers in step.
TEST_F(SoftUart, HostileHostRows)
{
    struct Row {
        const char* what;
        int (*act)(Host&, const BootPart&, const Image&, const Image&);
        int expected, expected13;  // the ATtiny13's build answers without waiting for quiet
    };
    const Row rows[] = {
        {"a stream that reaches the vectors' page is refused",
         [](Host& h, const BootPart& p, const Image& t, const Image&) { return h.program(t, p.page); }, 0xAB, 0xAB},
        {"a verify of another image fails",
         [](Host& h, const BootPart&, const Image&, const Image& o) { return h.verify(o); }, 0xAB, 0xAB},
        {"a damaged escape refuses the stream",
         [](Host& h, const BootPart& p, const Image&, const Image&) {
             std::vector<uint8_t> bytes{0xA6, 0x04, 0x12, 0xC0, 0xA5, 0x01};
             bytes.resize(bytes.size() + p.page - 3, 0x00);
             h.send(bytes);
             return h.receive(10000);
         },
         0xAB, 0xAB},
        {"bytes after the end pair make it AB",
         [](Host& h, const BootPart& p, const Image&, const Image& o) {
             std::vector<uint8_t> block{0xA6, 0x04};  // in one write: no gap inside the stream
             const std::vector<uint8_t> data = escaped(o, 0, p.page - 1);
             block.insert(block.end(), data.begin(), data.end());
             h.send(block);
             if (h.receive(10000) != 0xA9) return -1;
             h.send({0x12, 0xA5, 0xFF, 0x55});
             return h.receive(10000);
         },
         0xAB, 0xAA},
        {"an unknown command",
         [](Host& h, const BootPart&, const Image&, const Image&) {
             h.send({0xA6, 0x09});
             return h.receive(10000);
         },
         0xA7, 0xA7},
        {"the values",
         [](Host& h, const BootPart& p, const Image&, const Image&) {
             const uint32_t signature = p.part == &tiny13 ? 0x1E9007 : 0x1E9206;
             return h.query(0) == 0x0100 && h.query(1) == p.page && h.query(2) == signature && h.query(3) == p.vectors
                        ? 1
                        : 0;
         },
         1, 1},
    };
    for (const BootPart& p : boot_parts) {
        if (!std::filesystem::exists(tinyboot(p.part->mcu))) continue;
        const std::string hello = p.app(false);
        Image too_long = app_then_random(hello, p.vectors, 7);
        too_long.top = p.vectors;  // one byte into the vectors' page
        Image other = load_hex(hello);
        other.bytes[p.page + 3] ^= 0x40;
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(p.part->mcu) + ": " + row.what);
            SimChip chip(p.part->mcu, tinyboot(p.part->mcu), chip_options(*p.part, "3", false));
            ASSERT_EQ(run_avrload({"/S" + chip.pty(), "--baud=38400", "/P" + hello}).status, 0) << chip.errors();
            {
                Host host(chip.pty(), 38400);
                ASSERT_TRUE(wake_unhurried(host, chip)) << chip.errors();
                EXPECT_EQ(row.act(host, p, too_long, other), p.part == &tiny13 ? row.expected13 : row.expected);
                EXPECT_EQ(host.query(0), 0x0100) << "a command after it is answered";
            }
            EXPECT_EQ(chip.stop(), 0) << chip.errors();
        }
    }
}

// The waits of a session, in the chip's own clock (the bootloader counts
// them in ticks of about 2 ms of its RC clock, here 3 % fast): a pause of
// 100 ms inside a frame drops it, and the bootloader waits for the password
// again; a session that stays quiet hands over to the application after
// 3 s of the chip's clock, not before.
TEST_F(SoftUart, TheWaitsOfASessionHoldInTheChipsTime)
{
    for (const BootPart& p : boot_parts) {
        if (!std::filesystem::exists(tinyboot(p.part->mcu))) continue;
        SCOPED_TRACE(p.part->mcu);
        SimChip chip(p.part->mcu, tinyboot(p.part->mcu), chip_options(*p.part, "3", false));
        ASSERT_EQ(run_avrload({"/S" + chip.pty(), "--baud=38400", "/P" + p.app(false)}).status, 0) << chip.errors();
        Host host(chip.pty(), 38400);
        ASSERT_TRUE(wake_unhurried(host, chip)) << chip.errors();
        host.receive_text(100, 200);  // what the application sent before the open's reset
        EXPECT_EQ(host.query(0), 0x0100);
        host.send({0xA6});
        ASSERT_TRUE(wait_chip_ms(chip, 100, 60000));
        host.send({0x00});
        ASSERT_TRUE(wait_chip_ms(chip, 100, 60000));
        EXPECT_EQ(host.receive(50), -1) << "no command is taken before the password";

        ASSERT_TRUE(wake_unhurried(host, chip)) << chip.errors();
        const size_t starts = count(chip.errors(), "application started");
        ASSERT_TRUE(wait_chip_ms(chip, 2700, 60000));
        EXPECT_EQ(count(chip.errors(), "application started"), starts) << "started within the session";
        ASSERT_TRUE(wait_chip_ms(chip, 1000, 60000));
        EXPECT_EQ(count(chip.errors(), "application started"), starts + 1) << "not started after the session";
    }
}

// Resets at random moments of an update (in the chip's own clock), each
// followed by one clean run at another rate, which must leave the exact image
// and start it. AVRLOAD_SOFT_RESET_RUNS sets how many (3 by default).
TEST_F(SoftUart, AResetAtAnyMomentIsRecoveredByOneCleanRun)
{
    const char* env = std::getenv("AVRLOAD_SOFT_RESET_RUNS");
    const int runs = env ? std::atoi(env) : 3;
    for (const BootPart& p : boot_parts) {
        if (!std::filesystem::exists(tinyboot(p.part->mcu))) continue;
        for (int run = 0; run < runs; run++) {
            SCOPED_TRACE(std::string(p.part->mcu) + " " + std::to_string(run));
            std::mt19937 random(4545u + static_cast<uint32_t>(run));
            const Image before = app_then_random(p.app(false), p.vectors, random());
            const Image after = app_then_random(p.app(false), p.vectors, random());
            const std::string before_file = hostile::save_hex(before, "soft-before");
            const std::string after_file = hostile::save_hex(after, "soft-after");
            const long delay = static_cast<long>(random() % 900);

            SimChip chip(p.part->mcu, tinyboot(p.part->mcu), chip_options(*p.part, "-3", false));
            ASSERT_EQ(run_avrload({"/S" + chip.pty(), "--baud=57600", "/P" + before_file}).status, 0) << chip.errors();
            {
                Host host(chip.pty(), 57600);
                ASSERT_TRUE(wake_unhurried(host, chip)) << chip.errors();
                update_cut_by_reset(chip, host, after, p.page, delay);
            }
            const Finished clean =
                run_avrload({"/S" + chip.pty(), "--baud=38400", "/P" + after_file, "/V" + after_file});
            EXPECT_EQ(clean.status, 0) << "reset " << delay << " ms into the update\n" << clean.out << chip.errors();
            EXPECT_TRUE(greets(chip)) << chip.uart_log();
            ASSERT_EQ(chip.stop(), 0) << chip.errors();
            const auto flash = chip.flash();
            for (uint32_t a = p.page; a <= after.top; a++) ASSERT_EQ(flash[a], after.bytes[a]) << "at " << a;
        }
    }
}
