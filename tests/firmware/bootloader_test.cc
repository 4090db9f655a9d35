// The bootloader firmware on the simulated chip, driven by a scripted host:
// wake-up, queries, CRC checks, program and verify streams, refusals.
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

using namespace fwtest;

namespace {

class Bootloader : public PartTest {
protected:
    // The flash of a chip that holds `image` below the boot section.
    void expect_flash_holds(const std::vector<uint8_t>& flash, const Image& image)
    {
        ASSERT_EQ(flash.size(), part().flash_size);
        for (uint32_t a = 0; a < boot_start(part()); a++) {
            uint8_t expected = a <= image.top ? image.bytes[a] : 0xFF;
            ASSERT_EQ(flash[a], expected) << "at address " << a;
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Parts, Bootloader, ::testing::ValuesIn(all_parts()), part_name);

TEST(Crc, MatchesTheHostsChecks)
{
    uint16_t crc = 0;
    for (uint8_t b : {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39}) crc = crc16(crc, b);
    EXPECT_EQ(crc, 0xBB3D);
    EXPECT_EQ(crc16(crc16(0, 0xA6), 0x06), 0xA2FB);
}

TEST_P(Bootloader, WakesAndDescribesItself)
{
    SimChip chip(part());
    Host host(chip.pty());
    ASSERT_TRUE(host.wake());
    EXPECT_EQ(host.check_crc(), 0xAA) << "the silent check right after the wake-up: A6 06 FB A2";
    EXPECT_EQ(host.query(0x00), 0x0100) << "version 1.0";
    EXPECT_EQ(host.query(0x02), static_cast<long>(part().signature));
    EXPECT_EQ(host.query(0x01), static_cast<long>(part().block_size));
    EXPECT_EQ(host.query(0x03), static_cast<long>(boot_start(part())));
    EXPECT_EQ(host.check_crc(), 0xAA);
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
}

TEST_P(Bootloader, CrcCoversEveryByteAndRestartsAfterEachVerdict)
{
    SimChip chip(part());
    Host host(chip.pty());
    ASSERT_TRUE(host.wake());
    host.send({0x11, 0x22, 0x55, 0xA5, 0xFF});  // outside any frame: ignored, but received
    EXPECT_EQ(host.check_crc(), 0xAA);
    host.send({0xA6, 0x06, 0x00, 0x00});  // a CRC that does not match
    host.crc = 0;                         // after any verdict both sides start afresh
    EXPECT_EQ(host.receive(5000), 0xAB);
    EXPECT_EQ(host.query(0x00), 0x0100);
    EXPECT_EQ(host.check_crc(), 0xAA);
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
}

TEST_P(Bootloader, AnswersUnknownCommandsWithA7)
{
    SimChip chip(part());
    Host host(chip.pty());
    ASSERT_TRUE(host.wake());
    for (uint8_t code : {0x08, 0x10, 0x7F, 0xA5, 0xA6, 0xAA, 0xFF}) {
        host.send({0xA6, code});
        EXPECT_EQ(host.receive(5000), 0xA7) << "command " << int(code);
    }
    EXPECT_EQ(host.check_crc(), 0xAA);
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
}

TEST_P(Bootloader, TakesNoCommandBeforeThePassword)
{
    SimChip chip(part());
    Host host(chip.pty());
    host.send({0xA6, 0x00, 0xA6, 0x01});
    EXPECT_EQ(host.receive(300), -1);
    const std::string password = AVRLOAD_PASSWORD;
    host.send({password.begin(), password.begin() + 3});  // a partial password, then the whole one
    EXPECT_TRUE(host.wake());
    EXPECT_EQ(host.query(0x00), 0x0100);
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
}

TEST_P(Bootloader, ProgramsVerifiesAndStartsTheExample)
{
    const Image image = load_hex(example_hex(part(), "hello"));
    SimChip chip(part());
    Host host(chip.pty());
    ASSERT_TRUE(host.wake());
    EXPECT_EQ(host.check_crc(), 0xAA);
    int acked = 0;
    EXPECT_EQ(host.program(image, part().block_size, &acked), 0xAA);
    EXPECT_EQ(acked, static_cast<int>((image.top + 1) / part().block_size));
    EXPECT_EQ(host.verify(image), 0xAA);
    EXPECT_EQ(host.check_crc(), 0xAA);
    host.send({0xA6, 0x05});
    const std::string greeting = "Hello from the avrload example!\r\nreset cause 0x02\r\n";
    EXPECT_EQ(host.receive_text(greeting.size(), 20000), greeting) << "the host's open was an external reset";
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
    expect_flash_holds(chip.flash(), image);
}

// Streams whose end falls on, just after or inside a block, with escaped
// bytes at the block ends; each is programmed and verified on one chip.
TEST_P(Bootloader, StreamsOfEveryShapeAreWrittenExactly)
{
    const uint32_t block = part().block_size;
    std::mt19937 random(42);
    struct Case {
        const char* what;
        uint32_t top;
    } cases[] = {
        {"one byte", 0},
        {"two full blocks: A9 before the end pair", 2 * block - 1},
        {"one block and one byte", block},
        {"three blocks less one byte", 3 * block - 2},
    };
    SimChip chip(part());
    Host host(chip.pty());
    ASSERT_TRUE(host.wake());
    Image image;
    for (const Case& c : cases) {
        image = Image{};
        image.top = c.top;
        for (uint32_t a = 0; a <= c.top; a++) {
            const uint8_t protocol_bytes[] = {0xA5, 0xA5, 0xA6, 0xFF, 0xAA};
            uint32_t r = random();
            image.bytes[a] = r % 3 == 0 ? protocol_bytes[(r >> 8) % 5] : static_cast<uint8_t>(r >> 16);
        }
        for (uint32_t a = block - 1; a <= c.top; a += block) image.bytes[a] = 0xA5;  // escape at each block end
        int acked = 0;
        EXPECT_EQ(host.program(image, block, &acked), 0xAA) << c.what;
        EXPECT_EQ(acked, static_cast<int>((c.top + 1) / block)) << c.what;
        EXPECT_EQ(host.verify(image), 0xAA) << c.what;
    }
    EXPECT_EQ(host.check_crc(), 0xAA);
    EXPECT_EQ(chip.stop(), 0) << "no byte lost at full line rate: " << chip.errors();
    expect_flash_holds(chip.flash(), image);
}

// An application shorter than one page is page 0 alone: written after the
// end pair, and the update flag cleared with it, so that it starts after the
// next reset on every page size. The build whose padding runs the page's
// fill count round to 0 on a 256-byte page leaves the flag set there.
TEST_P(Bootloader, AnApplicationShorterThanOnePageStartsAfterAReset)
{
    const uint32_t page = part().page_size;
    struct Case {
        const char* variant;
        uint32_t top;
        bool starts;
    } cases[] = {
        {"", 1, true},
        {"", page - 2, true},
        {"break-pad_wraps", 1, page != 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(*c.variant ? c.variant : "sound build") + ", " + std::to_string(c.top + 1) + " bytes");
        Image image;  // rjmp . at 0, then nops
        image.top = c.top;
        for (uint32_t a = 0; a <= c.top; a++) image.bytes[a] = 0x00;
        image.bytes[0] = 0xFF;
        image.bytes[1] = 0xCF;
        SimChip chip(part().mcu, *c.variant ? bootloader_elf(part(), c.variant) : bootloader_elf(part()), {});
        {
            Host host(chip.pty());
            ASSERT_TRUE(host.wake());
            EXPECT_EQ(host.program(image, page), 0xAA);
            EXPECT_EQ(host.verify(image), 0xAA);
        }
        press_reset(chip);
        // the wake-up window (1 s of the chip's time) and then some
        if (c.starts) {
            EXPECT_TRUE(notes(chip, "application started", 20000)) << chip.errors();
        } else {
            ASSERT_TRUE(wait_chip_ms(chip, 2500, 60000));
            EXPECT_EQ(count(chip.errors(), "application started"), 0u) << chip.errors();
        }
        EXPECT_EQ(chip.stop(), 0) << chip.errors();
        expect_flash_holds(chip.flash(), image);
    }
}

TEST_P(Bootloader, VerifyFindsADifferentImage)
{
    const Image hello = load_hex(example_hex(part(), "hello"));
    Image other = hello;
    other.bytes[hello.top / 2] ^= 0x10;  // one bit of one byte
    SimChip chip(part());
    Host host(chip.pty());
    ASSERT_TRUE(host.wake());
    EXPECT_EQ(host.program(hello, part().block_size), 0xAA);
    EXPECT_EQ(host.verify(other), 0xAB);
    EXPECT_EQ(host.verify(hello), 0xAA) << "a failed verify leaves the bootloader ready";
    Image longer = hello;
    longer.top += 1;
    longer.bytes[longer.top] = 0x00;  // one byte more than programmed: erased flash is FF
    EXPECT_EQ(host.verify(longer), 0xAB);
    EXPECT_EQ(host.check_crc(), 0xAA);
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
}

// A stream that reaches into the boot section: the block there is refused (AB
// instead of A9 when it is complete, AB after the end pair when it is not),
// nothing of the boot section changes, and the bootloader answers afterwards.
TEST_P(Bootloader, RefusesToOverwriteItself)
{
    const uint32_t block = part().block_size, boot = boot_start(part());
    const Image bootloader = load_hex(std::string(AVRLOAD_BOOTLOADER_DIR) + "/bootloader-" + part().mcu + ".hex");
    for (uint32_t reach : {16u, block + 16}) {
        // Paced to the wall clock: unpaced, the chip runs some four times too
        // fast, and a host descheduled for 10 ms of a loaded machine's time
        // would miss the bootloader's 40 ms bound on the gap between blocks.
        SimChip chip(part());
        Host host(chip.pty());
        ASSERT_TRUE(host.wake());
        Image image;
        image.top = boot + reach - 1;
        for (uint32_t a = boot - 16; a <= image.top; a++) image.bytes[a] = static_cast<uint8_t>(a);
        int acked = 0;
        EXPECT_EQ(host.program(image, block, &acked), 0xAB) << "reach " << reach;
        EXPECT_EQ(acked, static_cast<int>(boot / block)) << "every block below the boot section is taken";
        EXPECT_EQ(host.query(0x00), 0x0100) << "the bootloader still answers";
        EXPECT_EQ(host.check_crc(), 0xAA);
        EXPECT_EQ(chip.stop(), 0) << chip.errors();
        const auto flash = chip.flash();
        ASSERT_EQ(flash.size(), part().flash_size);
        EXPECT_EQ(flash[boot - 1], static_cast<uint8_t>(boot - 1));
        for (uint32_t a = boot; a < part().flash_size; a++) {
            uint8_t expected = a < bootloader.bytes.size() ? bootloader.bytes[a] : 0xFF;
            ASSERT_EQ(flash[a], expected) << "boot section changed at " << a;
        }
    }
}

// A5 followed by neither A5 nor FF cannot come from the host tool: the stream
// is damaged, nothing more is written, and the block (or end pair) gets AB.
TEST_P(Bootloader, RefusesADamagedStream)
{
    const uint32_t block = part().block_size;
    struct Case {
        const char* what;
        bool full_block;
    } cases[] = {{"damage in a full block", true}, {"damage in the last, partial block", false}};
    for (const Case& c : cases) {
        SimChip chip(part());
        Host host(chip.pty());
        ASSERT_TRUE(host.wake());
        std::vector<uint8_t> stream{0xA6, 0x04, 0x01, 0x02, 0xA5, 0x00};  // 3 data bytes, one damaged
        if (c.full_block)
            stream.insert(stream.end(), block - 3, 0x33);
        else
            stream.push_back(0xA5), stream.push_back(0xFF);
        host.send(stream);
        EXPECT_EQ(host.receive(2000), 0xAB) << c.what;
        EXPECT_EQ(host.query(0x00), 0x0100) << c.what;
        EXPECT_EQ(host.check_crc(), 0xAA) << c.what;
        EXPECT_EQ(chip.stop(), 0) << chip.errors();
        EXPECT_EQ(chip.flash().at(0), 0xFF) << c.what << ": nothing was written";
    }
}

TEST_P(Bootloader, ThePasswordReconnectsAtAnyTimeOutsideAFrame)
{
    SimChip chip(part());
    Host host(chip.pty());
    ASSERT_TRUE(host.wake());
    EXPECT_EQ(host.query(0x01), static_cast<long>(part().block_size));
    host.send({0x99});
    EXPECT_TRUE(host.wake()) << "a host that lost its session wakes the bootloader again";
    EXPECT_EQ(host.check_crc(), 0xAA) << "the CRC restarts with the acknowledgement";
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
}

TEST_P(Bootloader, FinishWithoutAnApplicationWaitsForThePasswordAgain)
{
    SimChip chip(part());
    Host host(chip.pty());
    ASSERT_TRUE(host.wake());
    host.send({0xA6, 0x05});
    EXPECT_EQ(host.receive(1500), -1);
    host.send({0xA6, 0x00});
    EXPECT_EQ(host.receive(300), -1) << "no commands before the next password";
    EXPECT_TRUE(host.wake());
    EXPECT_EQ(host.query(0x00), 0x0100);
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
}

// At 1 Mbaud a bit is 16 cycles and the tolerance leaves 4 cycles for the
// measurement's two ends: the polls must see each edge within 4 cycles on
// every part, or a start bit that falls in the wrong phase of the polling
// loop costs the host a whole password (55 ms). The phase differs from one
// reset to the next, so each of many resets must be answered by the first
// password sent after it.
TEST_P(Bootloader, EveryPasswordAt1MbaudIsMeasuredTheFirstTime)
{
    SimChip chip(part());
    Host host(chip.pty(), 1000000);
    const std::string password = AVRLOAD_PASSWORD;
    int refused = 0;
    const int resets = 40;
    for (int i = 0; i < resets; i++) {
        press_reset(chip);
        ASSERT_TRUE(notes(chip, "reset button", 20000, static_cast<size_t>(i))) << chip.errors();
        // past the bootloader's first steps after the reset, in the chip's
        // time: a start bit that came before its measurement began is one
        // it could not see
        ASSERT_TRUE(wait_chip_ms(chip, 2, 20000));
        host.send(std::vector<uint8_t>(password.begin(), password.end()));
        // No other password follows, so a refused measurement is never
        // answered; the answer is looked for over 20 ms of the chip's time
        // (it comes within microseconds of it).
        const long sent = chip.stat("sim_ms", true);
        const auto start = std::chrono::steady_clock::now();
        int reply = -1;
        while ((reply = host.receive(5)) != 0xAA && chip.stat("sim_ms", true) < sent + 20 &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {}
        if (reply != 0xAA) refused++;
        while (host.receive(5) >= 0) {}
    }
    EXPECT_EQ(refused, 0) << "of " << resets << " resets";
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
}

// The tolerance still refuses what the UART cannot hold, on every part and
// so through the older parts' polling loops too: 230400, 460800 and 921600
// Bd are more than 2.5 % off what a 16 MHz clock makes, 2000000 is made but
// faster than the receive loop. No password at them gets an answer.
TEST_P(Bootloader, RatesItCannotHoldGetNoAnswer)
{
    for (uint32_t baud : {230400u, 460800u, 921600u, 2000000u}) {
        SimChip chip(part());
        Host host(chip.pty(), baud);
        EXPECT_FALSE(wake_in_chip_time(host, chip, 500)) << baud << " Bd";
        EXPECT_EQ(chip.uart_log(), "") << baud << " Bd: not a byte from the chip";
        EXPECT_EQ(chip.stop(), 0) << baud << " Bd: " << chip.errors();
    }
}

// After a reset the bootloader listens for about a second, then starts the
// application if there is one; without one it keeps listening.
TEST_P(Bootloader, StartsTheApplicationAfterTheWakeUpWindow)
{
    {
        SimChip chip(part(), {"--app", example_hex(part(), "hello")});
        Host host(chip.pty());
        ASSERT_EQ(host.receive(20000), 'H');
        // in the chip's time, from the end of the open's reset (the start-up
        // time the fuses give, 65 ms) to the start
        const double reset = chip_seconds_of(chip, "reset (external)");
        const double started = chip_seconds_of(chip, "application started");
        ASSERT_GE(reset, 0) << chip.errors();
        EXPECT_GT(started - reset, 1.0) << chip.errors();
        EXPECT_LT(started - reset, 1.1) << chip.errors();
        EXPECT_EQ(chip.stop(), 0) << chip.errors();
    }
    {
        SimChip chip(part());
        Host host(chip.pty());
        ASSERT_TRUE(wait_chip_ms(chip, 1500, 30000));
        EXPECT_EQ(host.receive(0), -1);
        EXPECT_EQ(count(chip.errors(), "application started"), 0u) << chip.errors();
        EXPECT_TRUE(host.wake(10000));
        EXPECT_EQ(chip.stop(), 0) << chip.errors();
    }
}

}  // namespace

namespace {

// ---- line rates: the rate is measured on the first byte of the password ----

// Every rate the issue of a 16 MHz board names wakes the bootloader, and its
// answers come back at that rate.
TEST(LineRate, EveryRateAt16MHzIsMeasured)
{
    for (uint32_t baud : {9600u, 19200u, 38400u, 57600u, 115200u, 250000u, 500000u, 1000000u}) {
        SimChip chip(part_328p());
        Host host(chip.pty(), baud);
        ASSERT_TRUE(host.wake()) << baud << " Bd";
        EXPECT_EQ(host.query(0x00), 0x0100) << baud << " Bd";
        EXPECT_EQ(host.check_crc(), 0xAA) << baud << " Bd";
        EXPECT_EQ(chip.stop(), 0) << baud << " Bd: " << chip.errors();
    }
}

// 115200 Bd against a chip clocked at 8 MHz: the closest rates it can make
// are 3.5 % and 8.5 % off, so it stays silent however long the host tries;
// a rate it can make then wakes it without a reset.
// Only the exact password wakes the bootloader. Its first byte is timed on
// the pin, not received: a byte with as many falling edges (the same rate)
// must not pass for it, nor may any later byte one off. The build that
// checks the first byte's edge pattern alone wakes to the first kind.
TEST(LineRate, OnlyTheExactPasswordWakesTheBootloader)
{
    const std::string password = AVRLOAD_PASSWORD;
    const auto falls = [](uint8_t c) {
        int n = 0, before = 0;  // the start bit
        for (int i = 0; i < 8; i++) {
            const int bit = (c >> i) & 1;
            n += before && !bit;
            before = bit;
        }
        return n;
    };
    const uint8_t first = static_cast<uint8_t>(password[0]);
    std::vector<uint8_t> same_edges;  // bit 7 0, bit 6 1, as many falling edges
    for (int c = 0x40; c < 0x80; c++)
        if (c != first && falls(static_cast<uint8_t>(c)) == falls(first)) same_edges.push_back(static_cast<uint8_t>(c));
    ASSERT_FALSE(same_edges.empty());
    std::vector<std::string> near_misses;
    for (size_t k : {size_t{0}, same_edges.size() / 2, same_edges.size() - 1})
        near_misses.push_back(static_cast<char>(same_edges[k]) + password.substr(1));
    for (size_t i = 1; i < password.size(); i++) {
        for (int d : {-1, 1}) {
            std::string near = password;
            near[i] = static_cast<char>(near[i] + d);
            near_misses.push_back(near);
        }
    }
    for (uint32_t baud : {115200u, 1000000u}) {
        SCOPED_TRACE(std::to_string(baud) + " Bd");
        {
            SimChip chip(part_328p());
            Host host(chip.pty(), baud);
            for (const std::string& near : near_misses) EXPECT_FALSE(host.wake(300, near)) << "woken by " << near;
            EXPECT_TRUE(host.wake()) << "and the password itself wakes it";
            EXPECT_EQ(chip.stop(), 0) << chip.errors();
        }
        {
            SimChip chip(part_328p().mcu, bootloader_elf(part_328p(), "break-first_pattern_only"), {});
            Host host(chip.pty(), baud);
            EXPECT_TRUE(host.wake(10000, near_misses.front())) << "the broken build takes " << near_misses.front();
            EXPECT_EQ(chip.stop(), 0) << chip.errors();
        }
    }
}

TEST(LineRate, ARateTheClockCannotMakeGetsNoAnswer)
{
    SimChip chip(part_328p(), {"--frequency", "8000000"});
    Host host(chip.pty(), 115200);
    EXPECT_FALSE(host.wake(1500));
    EXPECT_EQ(chip.uart_log(), "") << "not a byte from the chip";
    host.set_baud(38400);
    EXPECT_TRUE(host.wake(10000)) << "measured again on the new rate";
    EXPECT_EQ(host.query(0x00), 0x0100);
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
}

// The fixed-rate setting still builds and talks at its one rate. On the
// older parts it writes UCSRC (URSEL set) after UBRRH at the same address:
// libsimavr's core alone takes that 0x86 for UBRRH and runs the UART at a
// rate of UBRR 0x610, so these rows fail unless the simulated chip keeps
// the two registers apart as the chip does.
TEST(LineRate, TheFixedRateBuildTalksAt115200)
{
    for (const Part* part : all_parts()) {
        if (!std::filesystem::exists(bootloader_elf(*part, "fixed"))) continue;
        SimChip chip(part->mcu, bootloader_elf(*part, "fixed"), {});
        Host host(chip.pty(), 115200);
        ASSERT_TRUE(host.wake()) << part->mcu;
        EXPECT_EQ(host.query(0x02), static_cast<long>(part->signature)) << part->mcu;
        EXPECT_EQ(chip.stop(), 0) << part->mcu << ": " << chip.errors();
    }
}

// ---- program and verify at full line rate, and what the flash counts ----

struct Transfer {
    const Part* part;
    uint32_t baud;
};

class FullImage : public ::testing::TestWithParam<Transfer> {};

void PrintTo(const Transfer& t, std::ostream* out) { *out << t.part->mcu << " at " << t.baud << " Bd"; }

std::string transfer_name(const ::testing::TestParamInfo<Transfer>& info)
{
    return std::string(info.param.part->mcu) + "_" + std::to_string(info.param.baud);
}

INSTANTIATE_TEST_SUITE_P(Rates, FullImage,
                         ::testing::Values(Transfer{&part_328p(), 115200}, Transfer{&part_328p(), 1000000},
                                           Transfer{&part_644(), 1000000}, Transfer{&part_168(), 115200},
                                           Transfer{&part_168(), 1000000}, Transfer{&part_8(), 115200},
                                           Transfer{&part_8(), 1000000}, Transfer{&part_16(), 115200},
                                           Transfer{&part_16(), 1000000}, Transfer{&part_32(), 115200},
                                           Transfer{&part_32(), 1000000}),
                         transfer_name);

// The whole application section, the pages where the CPU halts included,
// from one build at 115200 and at 1 Mbaud: every byte arrives, the flash
// holds the image, the receiver never overran, and A6 05 starts it (word 0
// jumps to itself).
TEST_P(FullImage, EveryPageArrivesAndIsWritten)
{
    const Part& part = *GetParam().part;
    if (!std::filesystem::exists(bootloader_elf(part))) GTEST_SKIP() << "no bootloader built for " << part.mcu;
    Image image = random_image(boot_start(part) - 1, GetParam().baud);
    image.bytes[0] = 0xFF;  // rjmp .-2
    image.bytes[1] = 0xCF;
    SimChip chip(part);
    Host host(chip.pty(), GetParam().baud);
    ASSERT_TRUE(host.wake());
    int acked = 0;
    EXPECT_EQ(host.program(image, part.block_size, &acked), 0xAA);
    EXPECT_EQ(acked, static_cast<int>(boot_start(part) / part.block_size));
    EXPECT_EQ(host.verify(image), 0xAA);
    EXPECT_EQ(host.check_crc(), 0xAA);
    host.send({0xA6, 0x05});
    EXPECT_TRUE(notes(chip, "application started", 20000)) << chip.errors();
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
    EXPECT_EQ(chip.stat("overruns"), 0);
    EXPECT_EQ(chip.stat("frame_errors"), 0);
    const auto flash = chip.flash();
    ASSERT_EQ(flash.size(), part.flash_size);
    for (uint32_t a = 0; a < boot_start(part); a++) ASSERT_EQ(flash[a], image.bytes[a]) << "at address " << a;
}

// What reaches the flash: a page already there is neither erased nor
// written, erased flash takes only a write, a page of FF only an erase. The
// counts are the bridge's, after each stream on one chip.
TEST(SkipWhatIsThere, OnlyWhatChangesIsErasedOrWritten)
{
    const uint32_t page = part_328p().page_size;
    const Image first = random_image(8 * page - 1, 7);
    Image second = first;
    std::fill(second.bytes.begin() + 2 * page, second.bytes.begin() + 3 * page, 0xFF);  // page 2 blank
    second.bytes[3 * page + 5] ^= 0x40;                                                 // page 3 changed
    second.bytes[4 * page] ^= 0x01;  // page 4 changed in its first bit only
    struct Case {
        const char* what;
        const Image& image;
        long erases, writes;
    } cases[] = {
        {"a blank chip: eight writes, no erase", first, 0, 8},
        {"the same image again: nothing", first, 0, 0},
        {"page 2 blank, pages 3 and 4 changed: page 0 cleared first and written last", second, 4, 3},
        {"the same again: nothing", second, 0, 0},
    };
    SimChip chip(part_328p());
    Host host(chip.pty());
    ASSERT_TRUE(host.wake());
    long erases = 0, writes = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(host.program(c.image, part_328p().block_size), 0xAA) << c.what;
        EXPECT_EQ(host.verify(c.image), 0xAA) << c.what;
        long e = chip.stat("erases", true), w = chip.stat("writes");
        EXPECT_EQ(e - erases, c.erases) << c.what;
        EXPECT_EQ(w - writes, c.writes) << c.what;
        erases = e, writes = w;
    }
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
}

// A page that does not read back as written: the reply that follows it is
// AB (its own block's when it is written while the block still comes, else
// the next block's, or the end pair's), and the pages before it
// stay written. Page 0, held back, is not written: the half-updated
// application cannot start. Blocks of 4 pages.
TEST(WriteBehind, APageThatDoesNotReadBackTurnsTheNextReplyIntoAB)
{
    const uint32_t page = part_328p().page_size, block = part_328p().block_size;
    struct Case {
        const char* what;
        uint32_t pages, faulty;
        int acked;  // A9s before the AB
    } cases[] = {
        {"page 5 of 12, written while its block comes: AB instead of that block's A9", 12, 5, 1},
        {"page 7 of 12, the last of its block: AB instead of the next block's A9", 12, 7, 2},
        {"the last page: AB after the end pair", 6, 5, 1},
        {"page 0x7000, where the CPU halts: AB instead of its block's A9", 0x7200 / 128, 0x7000 / 128, 0x7000 / 512},
    };
    for (const Case& c : cases) {
        const Image image = random_image(c.pages * page - 1, c.faulty);
        // Paced, as the test above and for the same reason.
        SimChip chip(part_328p(), {"--fault-readback", std::to_string(c.faulty * page + 9)});
        Host host(chip.pty());
        ASSERT_TRUE(host.wake()) << c.what;
        int acked = 0;
        EXPECT_EQ(host.program(image, block, &acked), 0xAB) << c.what;
        EXPECT_EQ(acked, c.acked) << c.what;
        EXPECT_EQ(host.query(0x00), 0x0100) << c.what << ": the bootloader answers afterwards";
        EXPECT_EQ(chip.stop(), 0) << chip.errors();
        const auto flash = chip.flash();
        ASSERT_EQ(flash.size(), part_328p().flash_size);
        for (uint32_t a = page; a < c.faulty * page; a++) ASSERT_EQ(flash[a], image.bytes[a]) << c.what << " at " << a;
        EXPECT_EQ(flash[0], 0xFF) << c.what << ": page 0 not written";
        EXPECT_EQ(flash[1], 0xFF) << c.what;
    }
}

// ---- bounds and the quiet line ----

// A stream or a command frame that stops for longer than the bound (40 ms)
// is dropped: the bootloader waits for the password again and writes nothing
// of it. A host that pauses 10 ms, as a busy one may, loses nothing.
TEST(Bounds, AGapEndsAStreamOrAFrameButAShortPauseDoesNot)
{
    const uint32_t block = part_328p().block_size;
    const Image image = random_image(2 * block + 9, 3);
    const auto data = [&](uint32_t from, uint32_t to) { return escaped(image, from, to); };
    struct Case {
        const char* what;
        std::vector<uint8_t> before;
        int pause_ms;
    } cases[] = {
        {"a command frame without its code", {0xA6}, 120},
        {"a CRC check without its high byte", {0xA6, 0x06, 0x00}, 120},
        {"a program stream inside its first block", {0xA6, 0x04, 1, 2, 3}, 120},
        {"a verify stream after an escape", {0xA6, 0x07, 0xA5}, 120},
    };
    for (const Case& c : cases) {
        SimChip chip(part_328p());
        Host host(chip.pty());
        ASSERT_TRUE(host.wake()) << c.what;
        host.send(c.before);
        // the gap in the chip's own time, which a loaded machine may hold back
        ASSERT_TRUE(wait_chip_ms(chip, c.pause_ms, 20000)) << c.what;
        while (host.receive(20) >= 0) {}
        host.send({0xA6, 0x00});
        EXPECT_EQ(host.receive(300), -1) << c.what << ": no command is taken before the password";
        EXPECT_TRUE(host.wake()) << c.what;
        EXPECT_EQ(host.query(0x00), 0x0100) << c.what;
        EXPECT_EQ(chip.stop(), 0) << chip.errors();
        EXPECT_EQ(chip.flash().at(0), 0xFF) << c.what << ": nothing written";
    }
    // Pauses inside a block and between an A9 and the next block.
    SimChip chip(part_328p());
    Host host(chip.pty());
    ASSERT_TRUE(host.wake());
    host.send({0xA6, 0x04});
    host.send(data(0, 60));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    host.send(data(61, block - 1));
    EXPECT_EQ(host.receive(5000), 0xA9);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    host.send(data(block, 2 * block - 1));
    EXPECT_EQ(host.receive(5000), 0xA9);
    host.send(data(2 * block, image.top));
    host.send({0xA5, 0xFF});
    EXPECT_EQ(host.receive(5000), 0xAA);
    EXPECT_EQ(host.verify(image), 0xAA);
    EXPECT_EQ(host.check_crc(), 0xAA);
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
}

// A host that broke off inside a stream and starts again wakes the
// bootloader with its first password, also when that stream had gone wrong
// before it broke off (a damaged escape): its fault is not the password's.
TEST(Bounds, AfterAStreamThatBrokeOffTheFirstPasswordWakesIt)
{
    const struct Case {
        const char* what;
        std::vector<uint8_t> stream;
    } cases[] = {
        {"a program stream", {0xA6, 0x04, 1, 2, 3}},
        {"a program stream after a damaged escape", {0xA6, 0x04, 1, 2, 0xA5, 0x00, 3}},
    };
    for (const Case& c : cases) {
        SimChip chip(part_328p());
        Host host(chip.pty());
        ASSERT_TRUE(host.wake()) << c.what;
        host.send(c.stream);
        ASSERT_TRUE(wait_chip_ms(chip, 120, 20000)) << c.what;
        while (host.receive(20) >= 0) {}
        const std::string password = AVRLOAD_PASSWORD;
        host.send(std::vector<uint8_t>(password.begin(), password.end()));
        EXPECT_EQ(host.receive(10000), 0xAA) << c.what << ": one password, one answer";
        host.crc = 0;
        EXPECT_EQ(host.query(0x00), 0x0100) << c.what;
        EXPECT_EQ(chip.stop(), 0) << chip.errors();
    }
}

// Bytes that keep coming after an end pair are discarded until the line is
// quiet; the answer is then AB, and neither the last partial page nor page 0
// is written. A host that waits for the answer loses nothing.
TEST(Bounds, BytesAfterTheEndPairAreDiscardedAndRefused)
{
    const uint32_t block = part_328p().block_size;
    const Image image = random_image(block + 20, 5);
    for (bool verify : {false, true}) {
        const char* what = verify ? "verify" : "program";
        SimChip chip(part_328p(), {"--trace"});
        Host host(chip.pty());
        ASSERT_TRUE(host.wake()) << what;
        if (verify) {
            EXPECT_EQ(host.program(image, block), 0xAA);
            host.send({0xA6, 0x07});
            EXPECT_EQ(host.receive(5000), 0xAA);
        } else {
            host.send({0xA6, 0x04});
        }
        uint32_t from = 0;
        if (!verify) {
            host.send(escaped(image, 0, block - 1));
            EXPECT_EQ(host.receive(5000), 0xA9);
            from = block;
        }
        std::vector<uint8_t> stream = escaped(image, from, image.top);
        stream.insert(stream.end(), end_pair.begin(), end_pair.end());
        // what a damaged stream leaves behind: more data, commands among it
        for (int i = 0; i < 150; i++) stream.push_back(i % 3 ? 0x11 : 0xA6);
        host.send(stream);
        EXPECT_EQ(host.receive(10000), 0xAB) << what;
        // the answer once the line has been quiet for 5 ms of the chip's time
        // (5 ticks of a millisecond timer that runs free: the first may be short)
        ASSERT_TRUE(notes(chip, "chip wrote UDR AB", 10000)) << what;
        const size_t taken = count(chip.errors(), "to chip");
        const double quiet = chip_seconds_of(chip, "chip wrote UDR AB") - chip_seconds_of(chip, "to chip", taken - 1);
        EXPECT_GT(quiet, 0.0039) << what;
        EXPECT_LT(quiet, 0.0065) << what;
        EXPECT_EQ(host.receive(100), -1) << what << ": one answer, nothing of the rest ran";
        EXPECT_TRUE(host.wake()) << what;
        EXPECT_EQ(host.query(0x00), 0x0100) << what;
        EXPECT_EQ(chip.stop(), 0) << chip.errors();
        const auto flash = chip.flash();
        if (!verify) {
            EXPECT_EQ(flash.at(0), 0xFF) << "page 0 not written";
            EXPECT_EQ(flash.at(block), 0xFF) << "the partial block not written";
        } else {
            EXPECT_EQ(flash.at(block + 3), image.bytes[block + 3]) << "a verify writes nothing";
        }
    }
}

// The factory's CKDIV8 divides the clock by 8 after every reset: the
// bootloader runs at the full clock all the same (every bound it keeps, and
// the rate it measures, are counted in it), keeps a watchdog that WDTON
// forces on from running out, and gives the application the divided clock
// the fuse asks for: the example, built for 16 MHz, then echoes at an eighth
// of its rate. The build that leaves the prescaler alone measures against
// 2 MHz and never answers at 115200.
TEST(DividedClock, TheBootloaderRunsAtTheFullClockAndTheApplicationAtTheFusesClock)
{
    const Image hello = load_hex(example_hex("hello"));
    struct Case {
        const char* what;
        const char* variant;
        const char* fuses;  // CKDIV8 programmed, 2 KB boot section, BOOTRST
        bool answers;
    } cases[] = {
        {"CKDIV8", "", "--fuses=7F:DA:FC:EF", true},
        {"CKDIV8 and WDTON", "", "--fuses=7F:CA:FC:EF", true},
        {"CKDIV8, the prescaler left alone (deliberately broken)", "break-no_prescaler", "--fuses=7F:DA:FC:EF", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimChip chip(part_328p().mcu, *c.variant ? bootloader_elf(part_328p(), c.variant) : bootloader_elf(part_328p()),
                     {c.fuses});
        Host host(chip.pty());
        if (!c.answers) {
            EXPECT_FALSE(host.wake(1500));
            EXPECT_EQ(chip.stop(), 0) << chip.errors();
            continue;
        }
        ASSERT_TRUE(host.wake()) << chip.errors();
        EXPECT_EQ(host.query(0x02), static_cast<long>(part_328p().signature));
        EXPECT_EQ(host.program(hello, part_328p().block_size), 0xAA);
        EXPECT_EQ(host.verify(hello), 0xAA);
        EXPECT_EQ(host.check_crc(), 0xAA);
        EXPECT_EQ(chip.stat("resets", true), 2) << "power-on and the host's open only: " << chip.errors();
        host.send({0xA6, 0x05});
        ASSERT_TRUE(notes(chip, "application started", 20000)) << chip.errors();
        // the example echoes what it receives, at its rate: an eighth of 115200
        // (its greeting, which may have gone out before this host took the
        // rate, is over within 0.5 s of the chip's time)
        host.set_baud(115200 / 8);
        if (std::string(c.fuses).find(":CA:") != std::string::npos) {
            // with WDTON the example, which never resets the watchdog, starts
            // again after each of its resets and the bootloader's window: its
            // greeting comes again, whole, at its rate
            EXPECT_NE(host.receive_until("Hello from", 10000).find("Hello from"), std::string::npos) << chip.errors();
        } else {
            ASSERT_TRUE(wait_chip_ms(chip, 500, 20000));
            while (host.receive(50) >= 0) {}
            host.send({'x', 'y', 'z'});
            EXPECT_EQ(host.receive_text(3, 20000), "xyz") << chip.errors();
        }
        EXPECT_EQ(chip.stop(), 0) << chip.errors();
    }
}

// The update flag is cleared after the new page 0, and the EEPROM takes
// 3.4 ms to write it, during which the chip reads no signature byte (an LPM
// with SIGRD reads the flash): the bootloader answers the end of the stream
// only once the write is done, so that the signature query a host sends
// right after it is answered from the signature row. The build that
// answers at once gives the query application bytes. The write is made to
// take 300 ms, so that the query falls inside it also when a loaded machine
// holds the host back.
TEST(UpdateFlag, TheSignatureRightAfterAnUpdateComesFromTheSignatureRow)
{
    const Image update = random_image(2 * part_328p().page_size - 1, 21);
    for (const char* variant : {"", "break-no_eeprom_wait"}) {
        SCOPED_TRACE(*variant ? variant : "sound build");
        SimChip chip(part_328p().mcu, *variant ? bootloader_elf(part_328p(), variant) : bootloader_elf(part_328p()),
                     {"--app", example_hex("hello"), "--eeprom-write-ms", "300"});
        Host host(chip.pty());
        ASSERT_TRUE(host.wake());
        EXPECT_EQ(host.program(update, part_328p().block_size), 0xAA);
        const long signature = host.query(0x02);
        if (*variant)
            EXPECT_NE(signature, static_cast<long>(part_328p().signature)) << chip.errors();
        else
            EXPECT_EQ(signature, static_cast<long>(part_328p().signature)) << chip.errors();
        EXPECT_EQ(chip.stop(), 0) << chip.errors();
    }
}

// Page 0 is held back: when an update to a different image stops after a
// few blocks, a reset finds no application to start (page 0 is erased) and
// the bootloader waits; a clean run then puts the whole image in place. The
// build that writes page 0 in stream order starts the torn application.
TEST(PageZero, AnInterruptedUpdateLeavesNothingToStart)
{
    const uint32_t block = part_328p().block_size;
    const Image update = random_image(10 * block - 1, 11);
    struct Case {
        const char* what;
        std::string firmware;
        bool starts;
    } cases[] = {
        {"page 0 held back", bootloader_elf(part_328p()), false},
        {"page 0 in stream order (deliberately broken)", bootloader_elf(part_328p(), "break-page0_first"), true},
    };
    for (const Case& c : cases) {
        SimChip chip(part_328p().mcu, c.firmware, {"--app", example_hex("hello")});
        Host host(chip.pty());
        ASSERT_TRUE(host.wake()) << c.what;
        host.send({0xA6, 0x04});
        for (uint32_t from = 0; from < 3 * block; from += block) {
            host.send(escaped(update, from, from + block - 1));
            EXPECT_EQ(host.receive(5000), 0xA9) << c.what;
        }
        ASSERT_TRUE(wait_chip_ms(chip, 100, 20000));  // the host is gone
        const size_t started = count(chip.errors(), "application started");
        press_reset(chip);
        // the wake-up window (1 s) and more, in the chip's own time
        if (c.starts)
            EXPECT_TRUE(notes(chip, "application started", 10000, started)) << c.what << chip.errors();
        else
            ASSERT_TRUE(wait_chip_ms(chip, 2000, 20000));
        EXPECT_EQ(count(chip.errors(), "application started") > started, c.starts) << c.what << chip.errors();
        EXPECT_EQ(chip.stop(), 0) << chip.errors();
        if (!c.starts) {
            EXPECT_EQ(chip.flash().at(0), 0xFF) << c.what;
        }
    }
}

// The other end of an update: after the end pair the new page 0 is written
// last, and a reset during that write leaves it neither erased nor whole,
// its word 0 perhaps already programmed. The bootloader's update flag keeps
// it from starting; the next run of the same image writes page 0 whole,
// clears the flag, and the application starts. The flash takes 200 ms an
// erase or a write here, and the chip resets itself early, halfway and late
// in that write.
TEST(PageZero, AResetWhileTheNewPageZeroIsWrittenLeavesNothingToStart)
{
    const uint32_t page = part_328p().page_size;
    const Image update = random_image(2 * page - 1, 12);
    // two pages: less than a block, so no A9 before the end pair
    const auto send_blocks = [&](Host& host) {
        host.send({0xA6, 0x04});
        host.send(escaped(update, 0, 2 * page - 1));
    };
    // after the end pair the old page 0 is erased, page 1 erased and
    // written; then page 0 is written
    for (int ms_in : {20, 100, 180}) {
        SCOPED_TRACE(ms_in);
        SimChip chip(part_328p().mcu, bootloader_elf(part_328p()),
                     {"--app", example_hex("hello"), "--flash-write-ms", "200",
                      "--reset-when=write@0+" + std::to_string(ms_in)});
        Host host(chip.pty());
        ASSERT_TRUE(host.wake());
        const size_t started = count(chip.errors(), "application started");
        send_blocks(host);
        host.send({0xA5, 0xFF});
        ASSERT_TRUE(notes(chip, "reset at the moment given", 30000)) << chip.errors();
        // the wake-up window (1 s) and more, in the chip's own time
        ASSERT_TRUE(wait_chip_ms(chip, 2500, 60000));
        EXPECT_EQ(count(chip.errors(), "page damaged"), 1u) << chip.errors();
        EXPECT_EQ(count(chip.errors(), "application started"), started) << chip.errors();
        ASSERT_TRUE(host.wake()) << chip.errors();
        send_blocks(host);
        host.send({0xA5, 0xFF});
        EXPECT_EQ(host.receive(5000), 0xAA);
        host.send({0xA6, 0x05});
        EXPECT_TRUE(notes(chip, "application started", 20000, started)) << chip.errors();
        EXPECT_EQ(chip.stop(), 0) << chip.errors();
        const std::vector<uint8_t> flash = chip.flash();
        for (uint32_t a = 0; a < 2 * page; a++) ASSERT_EQ(flash.at(a), update.bytes[a]) << "at " << a;
    }
}

}  // namespace
