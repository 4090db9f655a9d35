// The built avrload against the bootloader firmware on the simulated chip,
// as a user runs it: /S<pty> /P<hex> /V<hex>.
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

using namespace fwtest;

namespace {

using Avrload = PartTest;

INSTANTIATE_TEST_SUITE_P(Parts, Avrload, ::testing::ValuesIn(all_parts()), part_name);

std::string hex4(uint32_t v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", v);
    return buf;
}

bool wait_for(const std::function<bool()>& done, int timeout_ms)
{
    auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeout_ms)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST_P(Avrload, ProgramsAndVerifiesTheExample)
{
    const std::string hello = example_hex(part(), "hello");
    const Image image = load_hex(hello);
    SimChip chip(part());
    const Finished run = run_avrload({"/S" + chip.pty(), "/P" + hello, "/V" + hello});
    EXPECT_EQ(run.status, 0) << run.out;
    char target[64];
    std::snprintf(target, sizeof target, "Target: %06X", part().signature);
    EXPECT_NE(run.out.find(target), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Buffer: " + std::to_string(part().block_size) + " Byte\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Size available: " + std::to_string(boot_start(part())) + " Byte\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\b\b\b\b" + hex4(image.top) + " successful\nVerify "), std::string::npos) << run.out;
    EXPECT_EQ(count(run.out, " successful\n"), 2u) << run.out;
    EXPECT_NE(run.out.find("CRC: o.k.\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Elapsed time: "), std::string::npos) << run.out;

    // A6 05 started the application at once, with no reset in between: the
    // chip sent the greeting while the host was leaving.
    const std::string greeting = "Hello from the avrload example!\r\n";
    // (whole, its reset cause line too, before the terminal below opens: a
    // loaded machine runs the chip late)
    EXPECT_TRUE(wait_for(
        [&] {
            const std::string log = chip.uart_log();
            const size_t cause = log.find(greeting + "reset cause");
            return cause != std::string::npos && log.find("\r\n", cause + greeting.size()) != std::string::npos;
        },
        20000))
        << chip.uart_log();
    EXPECT_TRUE(notes(chip, "host closed the pty", 20000)) << chip.errors();
    EXPECT_EQ(count(chip.errors(), "reset ("), 2u) << "power-on and the host's open only: " << chip.errors();
    EXPECT_NE(chip.errors().find("application started"), std::string::npos);

    // On the pseudo-terminal a terminal program that opens it later resets the
    // chip, as a board's auto-reset does, and sees the greeting a second later.
    {
        Host terminal(chip.pty());
        EXPECT_EQ(terminal.receive_until("reset cause 0x02\r\n", 20000), greeting + "reset cause 0x02\r\n");
    }
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
    const auto flash = chip.flash();
    ASSERT_EQ(flash.size(), part().flash_size);
    for (uint32_t a = 0; a < boot_start(part()); a++) {
        ASSERT_EQ(flash[a], a <= image.top ? image.bytes[a] : 0xFF) << "at address " << a;
    }
}

TEST_P(Avrload, VerifyAgainstADifferentFileFails)
{
    SimChip chip(part());
    const Finished run = run_avrload({"/S" + chip.pty(), "/P" + example_hex("hello"), "/V" + example_hex("blink")});
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_NE(run.out.find(" successful\nVerify "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" failed !\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("CRC: o.k.\n"), std::string::npos) << "the line itself was sound: " << run.out;
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
}

// A file with data in the boot section: the host refuses it before the
// program command, naming both sizes, and a later run finds the bootloader
// intact and programs a file that fits.
TEST_P(Avrload, AFileReachingIntoTheBootSectionIsRefused)
{
    Image image = load_hex(example_hex("hello"));
    const uint32_t boot = boot_start(part());
    for (uint32_t a = boot; a < boot + 16; a++) image.bytes[a] = 0x00;
    image.top = boot + 15;
    const std::string file = temp_dir() + "/into-boot-" + part().mcu + ".hex";
    write_hex(file, image, 0, image.top);

    // Paced to the wall clock: the second run's open is a reset, and its
    // wake-up must come within the bootloader's window, as on a board.
    SimChip chip(part());
    const Finished run = run_avrload({"/S" + chip.pty(), "/P" + file});
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_EQ(run.out.find("Program "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("beyond the " + std::to_string(boot) + " bytes"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("; nothing is sent"), std::string::npos) << run.out;

    const Finished again = run_avrload({"/S" + chip.pty(), "/P" + example_hex("hello"), "/V" + example_hex("hello")});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("Connected\nBootloader V1.0\n"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find(" successful\nVerify "), std::string::npos) << again.out;
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
}

}  // namespace

namespace {

// A page that does not read back: avrload reports the failure and exits
// non-zero; the pages before it stay written. Then the same file on a sound
// chip would have gone through: the chip is the difference.
TEST(AvrloadFaults, APageThatDoesNotReadBackFailsTheRun)
{
    const Part& part = part_328p();
    const Image image = random_image(12 * part.page_size - 1, 21);
    const std::string file = temp_dir() + "/twelve-pages.hex";
    write_hex(file, image, 0, image.top);
    SimChip chip(part, {"--fault-readback", std::to_string(7 * part.page_size)});
    const Finished run = run_avrload({"/S" + chip.pty(), "/P" + file});
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_NE(run.out.find(" failed !\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(" successful"), std::string::npos) << run.out;
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
    const auto flash = chip.flash();
    ASSERT_EQ(flash.size(), part.flash_size);
    for (uint32_t a = part.page_size; a < 7 * part.page_size; a++)
        ASSERT_EQ(flash[a], image.bytes[a]) << "a page before the faulty one, at " << a;
}

// A re-flash of the image the chip already holds erases and writes nothing.
TEST(AvrloadFaults, ReflashingTheSameImageCostsNoFlashWear)
{
    const std::string hello = example_hex("hello");
    SimChip chip(part_328p());
    const Finished first = run_avrload({"/S" + chip.pty(), "/P" + hello});
    EXPECT_EQ(first.status, 0) << first.out;
    const long erases = chip.stat("erases", true), writes = chip.stat("writes");
    EXPECT_GT(writes, 0);
    const Finished again = run_avrload({"/S" + chip.pty(), "/P" + hello, "/V" + hello});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(count(again.out, " successful\n"), 2u) << again.out;
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
    EXPECT_EQ(chip.stat("erases"), erases);
    EXPECT_EQ(chip.stat("writes"), writes);
}

// A chip whose clock cannot make the host's rate (115200 Bd at 8 MHz: 3.5 %
// off at best) never answers: the wake-up goes on until /W ends it.
TEST(AvrloadFaults, ARateTheChipCannotMakeNeverWakesIt)
{
    SimChip chip(part_328p(), {"--frequency", "8000000"});
    const Finished run = run_avrload({"/S" + chip.pty(), "/W2", "/P" + example_hex("hello")});
    EXPECT_EQ(run.status, 254) << run.out;
    EXPECT_EQ(run.out.find("Connected"), std::string::npos) << run.out;
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
    EXPECT_EQ(chip.uart_log(), "") << "not a byte from the chip";
}

// The whole application section programmed and verified by avrload at
// 115200 and at 1 Mbaud, against the one build that measures the rate.
TEST(AvrloadRates, TheWholeFlashAt115200AndAt1Mbaud)
{
    const Part& part = part_328p();
    const Image image = random_image(boot_start(part) - 1, 1000);
    const std::string file = temp_dir() + "/whole-flash.hex";
    write_hex(file, image, 0, image.top);
    for (const char* rate : {"--baud=115200", "--baud=1000000"}) {
        SimChip chip(part);
        const Finished run = run_avrload({"/S" + chip.pty(), rate, "/P" + file, "/V" + file});
        EXPECT_EQ(run.status, 0) << rate << ": " << run.out;
        EXPECT_EQ(count(run.out, " successful\n"), 2u) << rate << ": " << run.out;
        EXPECT_NE(run.out.find("CRC: o.k.\n"), std::string::npos) << rate << ": " << run.out;
        EXPECT_EQ(chip.stop(), 0) << rate << ": " << chip.errors();
        EXPECT_EQ(chip.stat("overruns"), 0) << rate;
        const auto flash = chip.flash();
        ASSERT_EQ(flash.size(), part.flash_size);
        for (uint32_t a = 0; a < boot_start(part); a++) ASSERT_EQ(flash[a], image.bytes[a]) << rate << " at " << a;
    }
}

// A clock 3 % off its nominal frequency, as an uncalibrated RC oscillator
// runs: the bootloader times the host's rate from the password, so that the
// rate it makes still meets the host's, at two rates, either way off.
TEST(AvrloadRates, AClockThreePerCentOffStillMeetsTheHostsRate)
{
    const Part& part = part_328p();
    const std::string hello = example_hex(part, "hello");
    const Image image = load_hex(hello);
    for (const char* error : {"-3", "0", "3"}) {
        for (const char* rate : {"--baud=57600", "--baud=115200"}) {
            SCOPED_TRACE(std::string(rate) + ", clock " + error + " %");
            SimChip chip(part, {"--clock-error", error});
            const Finished run = run_avrload({"/S" + chip.pty(), "/W10", rate, "/P" + hello, "/V" + hello});
            EXPECT_EQ(run.status, 0) << run.out;
            EXPECT_EQ(count(run.out, " successful\n"), 2u) << run.out;
            EXPECT_NE(run.out.find("CRC: o.k.\n"), std::string::npos) << run.out;
            EXPECT_EQ(chip.stop(), 0) << chip.errors();
            const auto flash = chip.flash();
            ASSERT_EQ(flash.size(), part.flash_size);
            for (uint32_t a = 0; a <= image.top; a++) ASSERT_EQ(flash[a], image.bytes[a]) << "at " << a;
        }
    }
}

// A board whose low fuse keeps the slowest start-up (0xFF, as an Uno comes)
// stays in reset 65 ms after the reset avrload's open gives it: the first
// passwords are lost, the wake-up goes on, and the run still programs and
// verifies.
TEST(AvrloadRates, TheSlowStartUpCostsTheFirstPasswordsAndTheRunStillSucceeds)
{
    char first[16];
    std::snprintf(first, sizeof first, "host sent %02X\n", static_cast<unsigned char>(AVRLOAD_PASSWORD[0]));
    const std::string hex = example_hex("hello");
    SimChip chip(part_328p(), {"--trace", "--fuses=FF:DA:FC:EF"});
    const size_t before = chip.errors().size();
    const Finished run = run_avrload({"/S" + chip.pty(), "--baud=115200", "/W3", "/P" + hex, "/V" + hex});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(count(run.out, " successful\n"), 2u) << run.out;
    EXPECT_NE(run.out.find("CRC: o.k.\n"), std::string::npos) << run.out;
    const std::string trace = chip.errors();
    const std::string wake = trace.substr(before, trace.find(": to host AA", before) - before);
    EXPECT_GE(count(wake, first), 2u) << "the first password fell into the start-up time\n" << wake;
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
}

// The bootloader answers the very password whose first byte it timed, so
// avrload's first password wakes it, at a low and at a high rate; also after
// a reset that fell in the middle of a password (another program, which keeps
// the port open, so that avrload's open is no reset, sends a burst of them;
// not at 1 Mbaud, where the bootloader cannot keep up with a stream outside
// a frame, which no host sends).
TEST(AvrloadRates, ProgramAndVerifyWakeTheBootloaderWithTheFirstPassword)
{
    char first[16];
    std::snprintf(first, sizeof first, "host sent %02X\n", static_cast<unsigned char>(AVRLOAD_PASSWORD[0]));
    const std::string password = AVRLOAD_PASSWORD;
    const std::string hex = example_hex("hello");
    const struct Case {
        uint32_t baud;
        bool reset_in_a_password;
    } cases[] = {{9600, false}, {1000000, false}, {9600, true}, {115200, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.baud) + (c.reset_in_a_password ? " Bd, reset in a password" : " Bd"));
        // the low fuse 0xDF we recommend: the chip starts without a delay
        // after the reset (with 0xFF it stays in reset 65 ms, above)
        SimChip chip(part_328p(), {"--trace", "--fuses=DF:DA:FC:EF"});
        std::unique_ptr<Host> other;
        if (c.reset_in_a_password) {
            other = std::make_unique<Host>(chip.pty(), c.baud);
            std::string burst;  // back to back for 16 ms, the reset button once two bytes are on the line
            while (burst.size() * 10 * 1000 < 16 * c.baud) burst += password;
            other->send(std::vector<uint8_t>(burst.begin(), burst.end()));
            // what the chip reports, in its own time, not a wall-clock
            // sleep that a loaded machine's simulation lags behind
            ASSERT_TRUE(notes(chip, "host sent", 5000, 1)) << chip.errors();
            press_reset(chip);
            ASSERT_TRUE(notes(chip, "host sent", 10000, burst.size() - 1)) << "the burst's end: " << chip.errors();
            while (other->receive(20) >= 0) {}  // an answer to a later one of them is no matter here
            // avrload comes after a pause of the chip's time too (a loaded
            // machine may squeeze the wall's into less than the 10 ms after
            // which the bootloader measures the rate again)
            ASSERT_TRUE(wait_chip_ms(chip, 50, 20000));
        }
        const size_t before = chip.errors().size();
        const Finished run =
            run_avrload({"/S" + chip.pty(), "--baud=" + std::to_string(c.baud), "/W3", "/P" + hex, "/V" + hex});
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(count(run.out, " successful\n"), 2u) << run.out;
        const std::string trace = chip.errors();
        if (c.reset_in_a_password) {
            const size_t reset = trace.find("reset button");
            ASSERT_LT(reset, before) << trace;
            EXPECT_NE(trace.rfind(first, reset), std::string::npos) << "the burst began before the reset";
            EXPECT_LT(trace.find(first, reset), before) << "and went on after it";
        }
        const std::string wake = trace.substr(before, trace.find(": to host AA", before) - before);
        EXPECT_EQ(count(wake, first), 1u) << wake;
        EXPECT_EQ(chip.stop(), 0) << chip.errors();
    }
}

// Rates a 16 MHz clock cannot make within 2.5 %, and 2 Mbaud, which it makes
// but cannot keep up with: no answer, the wake-up goes on until /W ends it.
TEST(AvrloadRates, RatesA16MHzChipCannotMakeNeverWakeIt)
{
    for (const char* rate : {"--baud=230400", "--baud=460800", "--baud=921600", "--baud=2000000"}) {
        SimChip chip(part_328p());
        const Finished run = run_avrload({"/S" + chip.pty(), rate, "/W2", "/P" + example_hex("hello")});
        EXPECT_EQ(run.status, 254) << rate << ": " << run.out;
        EXPECT_EQ(chip.stop(), 0) << chip.errors();
        EXPECT_EQ(chip.uart_log(), "") << rate << ": not a byte from the chip";
    }
}

// A program that had the port open before (here the tests' own host, raw and
// at 1 Mbaud) leaves its settings behind only in the rate: avrload, or any
// program that shares the port, finds the rest as the port had it.
TEST(AvrloadAfterAnotherProgram, FindsThePortAsItWasButForTheRate)
{
    SimChip chip(part_328p());
    const auto settings = [&] {
        termios t{};
        int fd = open(chip.pty().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        if (fd >= 0) tcgetattr(fd, &t), close(fd);
        return t;
    };
    const termios before = settings();
    {
        Host host(chip.pty(), 1000000);
        ASSERT_TRUE(host.wake());
    }
    const termios after = settings();
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    const Finished run = run_avrload({"/S" + chip.pty(), "/P" + example_hex("hello"), "/V" + example_hex("hello")});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(count(run.out, " successful\n"), 2u) << run.out;
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
}

}  // namespace
