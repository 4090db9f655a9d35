// The bootloader firmware on the simulated chip, driven by a scripted host:
// wake-up, queries, CRC checks, program and verify streams, refusals.
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

using namespace fwtest;

namespace {

class Bootloader : public ::testing::TestWithParam<const Part *> {
protected:
    const Part &part() const { return *GetParam(); }
    void SetUp() override
    {
        if (!std::filesystem::exists(bootloader_elf(part())))
            GTEST_SKIP() << "no bootloader built for " << part().mcu;
    }
    // The flash of a chip that holds `image` below the boot section.
    void expect_flash_holds(const std::vector<uint8_t> &flash, const Image &image)
    {
        ASSERT_EQ(flash.size(), part().flash_size);
        for (uint32_t a = 0; a < boot_start(part()); a++) {
            uint8_t expected = a <= image.top ? image.bytes[a] : 0xFF;
            ASSERT_EQ(flash[a], expected) << "at address " << a;
        }
    }
};

std::string part_name(const ::testing::TestParamInfo<const Part *> &info) { return info.param->mcu; }

INSTANTIATE_TEST_SUITE_P(Parts, Bootloader, ::testing::Values(&part_328p(), &part_644()), part_name);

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
    EXPECT_EQ(host.query(0x01), static_cast<long>(part().page_size));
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
    EXPECT_EQ(host.receive(500), 0xAB);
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
        EXPECT_EQ(host.receive(500), 0xA7) << "command " << int(code);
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
    host.send({'a', 'L', '4'});  // a partial password, then the whole one
    EXPECT_TRUE(host.wake());
    EXPECT_EQ(host.query(0x00), 0x0100);
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
}

TEST_P(Bootloader, ProgramsVerifiesAndStartsTheExample)
{
    const Image image = load_hex(example_hex("hello"));
    SimChip chip(part());
    Host host(chip.pty());
    ASSERT_TRUE(host.wake());
    EXPECT_EQ(host.check_crc(), 0xAA);
    int acked = 0;
    EXPECT_EQ(host.program(image, part().page_size, &acked), 0xAA);
    EXPECT_EQ(acked, static_cast<int>((image.top + 1) / part().page_size));
    EXPECT_EQ(host.verify(image), 0xAA);
    EXPECT_EQ(host.check_crc(), 0xAA);
    host.send({0xA6, 0x05});
    const std::string greeting = "Hello from the avrload example!\r\nreset cause 0x02\r\n";
    EXPECT_EQ(host.receive_text(greeting.size(), 2000), greeting) << "the host's open was an external reset";
    EXPECT_EQ(chip.stop(), 0) << chip.errors();
    expect_flash_holds(chip.flash(), image);
}

// Streams whose end falls on, just after or inside a block, with escaped
// bytes at the block ends; each is programmed and verified on one chip.
TEST_P(Bootloader, StreamsOfEveryShapeAreWrittenExactly)
{
    const uint32_t page = part().page_size;
    std::mt19937 random(42);
    struct Case {
        const char *what;
        uint32_t top;
    } cases[] = {
        {"one byte", 0},
        {"two full blocks: A9 before the end pair", 2 * page - 1},
        {"one block and one byte", page},
        {"three blocks less one byte", 3 * page - 2},
    };
    SimChip chip(part());
    Host host(chip.pty());
    ASSERT_TRUE(host.wake());
    Image image;
    for (const Case &c : cases) {
        image = Image{};
        image.top = c.top;
        for (uint32_t a = 0; a <= c.top; a++) {
            const uint8_t protocol_bytes[] = {0xA5, 0xA5, 0xA6, 0xFF, 0xAA};
            uint32_t r = random();
            image.bytes[a] = r % 3 == 0 ? protocol_bytes[(r >> 8) % 5] : static_cast<uint8_t>(r >> 16);
        }
        for (uint32_t a = page - 1; a <= c.top; a += page) image.bytes[a] = 0xA5;  // escape at each block end
        int acked = 0;
        EXPECT_EQ(host.program(image, page, &acked), 0xAA) << c.what;
        EXPECT_EQ(acked, static_cast<int>((c.top + 1) / page)) << c.what;
        EXPECT_EQ(host.verify(image), 0xAA) << c.what;
    }
    EXPECT_EQ(host.check_crc(), 0xAA);
    EXPECT_EQ(chip.stop(), 0) << "no byte lost at full line rate: " << chip.errors();
    expect_flash_holds(chip.flash(), image);
}

TEST_P(Bootloader, VerifyFindsADifferentImage)
{
    const Image hello = load_hex(example_hex("hello"));
    const Image blink = load_hex(example_hex("blink"));
    SimChip chip(part());
    Host host(chip.pty());
    ASSERT_TRUE(host.wake());
    EXPECT_EQ(host.program(hello, part().page_size), 0xAA);
    EXPECT_EQ(host.verify(blink), 0xAB);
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
    const uint32_t page = part().page_size, boot = boot_start(part());
    const Image bootloader = load_hex(std::string(AVRLOAD_BOOTLOADER_DIR) + "/bootloader-" + part().mcu + ".hex");
    for (uint32_t reach : {16u, page + 16}) {
        SimChip chip(part(), {"--free-run"});
        Host host(chip.pty());
        ASSERT_TRUE(host.wake());
        Image image;
        image.top = boot + reach - 1;
        for (uint32_t a = boot - 16; a <= image.top; a++) image.bytes[a] = static_cast<uint8_t>(a);
        int acked = 0;
        EXPECT_EQ(host.program(image, page, &acked), 0xAB) << "reach " << reach;
        EXPECT_EQ(acked, static_cast<int>(boot / page)) << "every block below the boot section is taken";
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
    const uint32_t page = part().page_size;
    struct Case {
        const char *what;
        bool full_block;
    } cases[] = {{"damage in a full block", true}, {"damage in the last, partial block", false}};
    for (const Case &c : cases) {
        SimChip chip(part());
        Host host(chip.pty());
        ASSERT_TRUE(host.wake());
        std::vector<uint8_t> stream{0xA6, 0x04, 0x01, 0x02, 0xA5, 0x00};  // 3 data bytes, one damaged
        if (c.full_block) stream.insert(stream.end(), page - 3, 0x33);
        else stream.push_back(0xA5), stream.push_back(0xFF);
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
    EXPECT_EQ(host.query(0x01), static_cast<long>(part().page_size));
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

// After a reset the bootloader listens for about a second, then starts the
// application if there is one; without one it keeps listening.
TEST_P(Bootloader, StartsTheApplicationAfterTheWakeUpWindow)
{
    using Clock = std::chrono::steady_clock;
    {
        SimChip chip(part(), {"--app", example_hex("hello")});
        Host host(chip.pty());
        auto opened = Clock::now();
        int first = host.receive(3000);
        double after = std::chrono::duration<double>(Clock::now() - opened).count();
        ASSERT_EQ(first, 'H');
        EXPECT_GT(after, 0.9);
        EXPECT_LT(after, 3.0) << "about a second, even on a busy machine";
        EXPECT_EQ(chip.stop(), 0) << chip.errors();
    }
    {
        SimChip chip(part());
        Host host(chip.pty());
        EXPECT_EQ(host.receive(1500), -1);
        EXPECT_TRUE(host.wake(500));
        EXPECT_EQ(chip.stop(), 0) << chip.errors();
    }
}

}  // namespace
