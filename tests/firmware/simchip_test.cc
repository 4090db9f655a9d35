// avrload-simchip itself: its pty, resets on open, the line model (rates,
// receive buffer, overruns), the flash write time, time limit and saving.
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

using namespace fwtest;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Waits until the chip's transmit log holds `text`.
bool log_shows(const SimChip &chip, const std::string &text, int timeout_ms)
{
    auto start = Clock::now();
    while (seconds_since(start) * 1000 < timeout_ms) {
        if (chip.uart_log().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(SimChip, ChipsSideBySideHaveTheirOwnPty)
{
    SimChip a(part_328p()), b(part_328p());
    EXPECT_NE(a.pty(), b.pty());
    Host ha(a.pty()), hb(b.pty());
    EXPECT_TRUE(ha.wake());
    EXPECT_TRUE(hb.wake());
    EXPECT_EQ(ha.query(0x01), 128);
    EXPECT_EQ(hb.query(0x01), 128);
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
        EXPECT_TRUE(host.wake(500)) << "the bootloader runs again";
        host.send({0xA6, 0x05});
        const std::string greeting = "Hello from the avrload example!\r\nreset cause 0x02\r\n";
        EXPECT_EQ(host.receive_text(greeting.size(), 1000), greeting);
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
    EXPECT_NE(host.receive_until("reset cause 0x00\r\n", 2000).find("Hello"), std::string::npos)
        << "no bootloader passes the reset cause on";
    host.send({'x'});
    EXPECT_EQ(host.receive(200), 'x') << "a single byte is echoed";
    host.send(std::vector<uint8_t>(64, 'y'));
    std::string echo = host.receive_text(64, 1000);
    EXPECT_LT(echo.size(), 64u);
    EXPECT_EQ(chip.stop(), 3) << "overruns make the exit status an error";
    EXPECT_NE(chip.errors().find("the chip's receiver lost"), std::string::npos) << chip.errors();
}

TEST(SimChip, AHostAtAnotherBaudRateIsNotUnderstood)
{
    SimChip chip(part_328p());
    Host host(chip.pty(), 57600);
    EXPECT_FALSE(host.wake(600));
    host.set_baud(115200);
    EXPECT_TRUE(host.wake(600));
    EXPECT_EQ(host.query(0x00), 0x0100);
    EXPECT_EQ(chip.stop(), 0);
    EXPECT_EQ(chip.errors().find(" 0 framing errors"), std::string::npos) << "the slow frames broke the stop bit";
}

// Each page takes an erase and a write; with 50 ms for each, the block
// acknowledgement cannot come before 100 ms.
TEST(SimChip, PageWritesTakeTheFlashWriteTime)
{
    SimChip chip(part_328p(), {"--flash-write-ms", "50"});
    Host host(chip.pty());
    ASSERT_TRUE(host.wake());
    Image image;
    image.top = 2 * 128 - 1;
    auto start = Clock::now();
    int acked = 0;
    EXPECT_EQ(host.program(image, 128, &acked), 0xAA);
    EXPECT_EQ(acked, 2);
    EXPECT_GE(seconds_since(start), 0.2);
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
    }
    {
        Host host(chip.pty());
        EXPECT_TRUE(host.wake(500));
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

TEST(SimChip, RefusesBadArgumentsWithAMessage)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--mcu", "atmega9999", example_hex("hello")}, "unknown MCU"},
        {{"/nonexistent.hex"}, "cannot"},
        {{"--app", example_hex("hello"), "--boot-start", "0x100", example_hex("hello")}, "boot section"},
        {{"--time-limit", "soon", example_hex("hello")}, "bad time limit"},
        {{}, "usage"},
    };
    for (const Case &c : cases) {
        std::string out;
        int status = run_simchip(c.args, out);
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

}  // namespace
