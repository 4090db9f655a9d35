// The bootloader model on its own: bytes handed over at chosen times, the
// bytes that come back and when.
#include "sim_bench.h"

#include <gtest/gtest.h>

using sim::Fault;
using sim::FaultKind;
using sim::Target;
using sim::TargetConfig;

namespace {

TEST(SimWake, OnlyThePasswordWakesTheTarget)
{
    SimBench b;
    EXPECT_EQ(b.exchange({0xA6, 0x00}), bytes_of(""));  // asleep: no commands
    EXPECT_EQ(b.exchange(text_bytes(build_password.substr(0, 3))), bytes_of(""));
    // The password is found in whatever came before it.
    EXPECT_EQ(b.exchange(text_bytes("x" + build_password)), bytes_of("AA"));
    EXPECT_TRUE(b.t.awake());
    EXPECT_EQ(b.exchange({0xA6, 0x00}), bytes_of("A8 03 01 02 AA"));
}

TEST(SimWake, ConfiguredPasswordReplacesTheBuiltInOne)
{
    TargetConfig c;
    c.password = "\x01Z\xA5";
    SimBench b(c);
    EXPECT_EQ(b.exchange(build_password_bytes()), bytes_of(""));
    EXPECT_EQ(b.exchange(text_bytes("\x01Z\xA5")), bytes_of("AA"));
}

// Between commands the password wakes it again, as our bootloader does: a
// host whose session broke off there gets its answer. Inside a frame the
// same bytes are data.
TEST(SimWake, ThePasswordBetweenCommandsWakesItAgain)
{
    SimBench b;
    b.wake();
    EXPECT_EQ(b.exchange(text_bytes(build_password + build_password)), bytes_of("AA AA"));
    EXPECT_EQ(b.t.stats().wakes, 3u);
    EXPECT_EQ(b.exchange({0xA6, 0x07}), bytes_of("AA"));
    EXPECT_EQ(b.exchange(text_bytes(build_password)), bytes_of(""));
    EXPECT_EQ(b.t.stats().wakes, 3u);
}

TEST(SimWake, FinishStartsTheApplicationUntilTheNextPassword)
{
    SimBench b;
    b.wake();
    EXPECT_EQ(b.exchange({0xA6, 0x05}), bytes_of(""));
    EXPECT_FALSE(b.t.awake());
    EXPECT_EQ(b.exchange({0xA6, 0x00}), bytes_of(""));
    b.wake();
    EXPECT_EQ(b.t.stats().wakes, 2u);
    EXPECT_EQ(b.t.stats().finishes, 1u);
}

TEST(SimCommands, BytesOutsideAFrameAreIgnoredAndUnknownCodesRefused)
{
    SimBench b;
    b.wake();
    EXPECT_EQ(b.exchange({0x00, 0xA5, 0xFF, 0x42}), bytes_of(""));
    EXPECT_EQ(b.exchange({0xA6, 0x08}), bytes_of("A7"));
    EXPECT_EQ(b.exchange({0xA6, 0xA6}), bytes_of("A7"));
    EXPECT_EQ(b.exchange({0xA6, 0x00}), bytes_of("A8 03 01 02 AA"));
}

struct DeviceCase {
    const char* name;
    const char* signature;  // the value answer's bytes
    const char* buffer;
    const char* available;
};

void PrintTo(const DeviceCase& d, std::ostream* os) { *os << d.name; }

class SimQueries : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(SimQueries, AnswerWithTheDevicesFigures)
{
    const DeviceCase& d = GetParam();
    const sim::Device* device = sim::device_find(d.name);
    ASSERT_NE(device, nullptr);
    TargetConfig c;
    c.device = *device;
    c.version = 0x0210;
    SimBench b(c);
    b.wake();
    EXPECT_EQ(b.exchange({0xA6, 0x00}), bytes_of("A8 03 02 10 AA"));
    EXPECT_EQ(b.exchange({0xA6, 0x02}), bytes_of(d.signature));
    EXPECT_EQ(b.exchange({0xA6, 0x01}), bytes_of(d.buffer));
    EXPECT_EQ(b.exchange({0xA6, 0x03}), bytes_of(d.available));
}

INSTANTIATE_TEST_SUITE_P(Devices, SimQueries,
                         ::testing::Values(
                             // 32 KB, 128-byte pages, 2 KB boot: 30720 available
                             DeviceCase{"ATmega328P", "A8 04 1E 95 0F AA", "A8 03 00 80 AA", "A8 04 00 78 00 AA"},
                             // 8 KB, 64-byte pages, 2 KB boot: 6144 available
                             DeviceCase{"atmega8", "A8 04 1E 93 07 AA", "A8 03 00 40 AA", "A8 04 00 18 00 AA"},
                             // 16 KB, 128-byte pages, 2 KB boot
                             DeviceCase{"ATMEGA168", "A8 04 1E 94 06 AA", "A8 03 00 80 AA", "A8 04 00 38 00 AA"},
                             DeviceCase{"ATmega16", "A8 04 1E 94 03 AA", "A8 03 00 80 AA", "A8 04 00 38 00 AA"},
                             // 32 KB, 128-byte pages, 2 KB boot
                             DeviceCase{"ATmega32", "A8 04 1E 95 02 AA", "A8 03 00 80 AA", "A8 04 00 78 00 AA"},
                             // 64 KB, 256-byte pages, 2 KB boot
                             DeviceCase{"ATmega644", "A8 04 1E 96 09 AA", "A8 03 01 00 AA", "A8 04 00 F8 00 AA"}));

TEST(SimDevices, UnknownNameIsNotFound)
{
    EXPECT_EQ(sim::device_find("ATmega1284"), nullptr);
    EXPECT_EQ(sim::device_find(""), nullptr);
    EXPECT_STREQ(sim::device_default().name, "ATmega328P");
}

// An image (of at least 256 bytes) holding escapes, frame bytes and end
// markers as data.
std::vector<uint8_t> test_image(size_t size = 300)
{
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; ++i) image[i] = uint8_t(i * 7 + 3);
    image[0] = 0xA5;
    image[1] = 0xFF;
    image[2] = 0xA5;
    image[3] = 0xA5;
    image[127] = 0xA5;  // the escaped byte that ends the first block
    image[128] = 0xA6;
    image[size - 1] = 0xA5;
    return image;
}

TEST(SimProgram, WritesPagesAcknowledgesBlocksAndVerifies)
{
    SimBench b;
    b.t.load_flash(std::vector<uint8_t>(16, 0x11).data(), 16, 0x1000);  // must survive
    b.wake();
    const std::vector<uint8_t> image = test_image();
    // 300 bytes in 128-byte blocks: two A9, then AA for the last 44 bytes.
    EXPECT_EQ(b.program(image), bytes_of("A9 A9 AA"));
    const auto& flash = b.t.flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    for (size_t i = 300; i < 384; ++i) ASSERT_EQ(flash[i], 0xFF) << i;  // rest of the last page erased
    EXPECT_EQ(flash[0x1000], 0x11);
    EXPECT_EQ(b.t.stats().pages_written, 3u);

    EXPECT_EQ(b.verify(image), bytes_of("AA AA"));
    std::vector<uint8_t> other = image;
    other[200] ^= 0x40;
    EXPECT_EQ(b.verify(other), bytes_of("AA AB"));
    // Past the image the flash is erased: a longer image differs only if its
    // extra bytes are not 0xFF.
    std::vector<uint8_t> longer = image;
    longer.resize(384, 0xFF);
    EXPECT_EQ(b.verify(longer), bytes_of("AA AA"));
    longer.push_back(0x00);
    EXPECT_EQ(b.verify(longer), bytes_of("AA AB"));
}

TEST(SimProgram, ExactMultipleOfTheBufferEndsWithAnEmptyEndPair)
{
    SimBench b;
    b.wake();
    EXPECT_EQ(b.program(test_image(256)), bytes_of("A9 A9 AA"));
    EXPECT_EQ(b.t.stats().pages_written, 2u);
}

TEST(SimProgram, BufferOfSeveralPagesWritesThemAllBeforeTheAcknowledgement)
{
    TargetConfig c;
    c.buffer_pages = 2;
    SimBench b(c);
    b.wake();
    EXPECT_EQ(b.exchange({0xA6, 0x01}), bytes_of("A8 03 01 00 AA"));
    EXPECT_EQ(b.program(test_image(600)), bytes_of("A9 A9 AA"));
    EXPECT_EQ(b.t.stats().pages_written, 5u);
    EXPECT_EQ(b.verify(test_image(600)), bytes_of("AA AA"));
}

TEST(SimProgram, BootSectionIsNeverWritten)
{
    SimBench b;
    b.wake();
    // 30720 is where the boot section of an ATmega328P starts: the last
    // block before it is written, the one reaching into it is refused.
    std::vector<uint8_t> image(30720 + 10, 0x00);
    const std::vector<uint8_t> got = b.program(image);
    ASSERT_EQ(got.size(), 241u);
    EXPECT_EQ(got.back(), 0xAB);  // the end pair's partial block is refused
    EXPECT_EQ(b.t.flash()[30719], 0x00);
    EXPECT_EQ(b.t.flash()[30720], 0xFF);
    EXPECT_EQ(b.t.flash()[0], 0xFF) << "after a refusal page 0 stays erased: no half image can start";
    // Back to taking commands.
    EXPECT_EQ(b.exchange({0xA6, 0x00}), bytes_of("A8 03 01 02 AA"));

    // A full block inside the boot section is refused in place of its A9,
    // which ends the stream; the host sends nothing more of it.
    const std::vector<uint8_t> late = b.program(std::vector<uint8_t>(30720 + 128, 0x00));
    ASSERT_EQ(late.size(), 241u);
    EXPECT_EQ(late[239], 0xA9);
    EXPECT_EQ(late.back(), 0xAB);
    EXPECT_EQ(b.exchange({0xA6, 0x00}), bytes_of("A8 03 01 02 AA"));
}

TEST(SimProgram, BadEscapePairRefusesTheBlock)
{
    SimBench b;
    b.wake();
    std::vector<uint8_t> stream = {0xA6, 0x04, 0x01, 0xA5, 0x02};  // A5 02 is no pair the host sends
    stream.insert(stream.end(), 125, 0x00);                        // completes the block
    EXPECT_EQ(b.exchange(stream), bytes_of("AB"));
    EXPECT_EQ(b.t.flash()[0], 0xFF);
    EXPECT_EQ(b.exchange({0xA6, 0x00}), bytes_of("A8 03 01 02 AA"));
}

TEST(SimCrc, CheckCoversEverythingSinceTheLastOne)
{
    SimBench b;
    b.wake();
    // Straight after the wake the host's CRC of A6 06 is 0xA2FB.
    EXPECT_EQ(b.exchange(bytes_of("A6 06 FB A2")), bytes_of("AA"));
    b.exchange({0xA6, 0x00});
    b.program(test_image());
    EXPECT_EQ(b.check_crc(), bytes_of("AA"));
    EXPECT_EQ(b.t.stats().crc_ok, 2u);
}

TEST(SimCrc, WrongCrcIsAnErrorAndTheNextCheckStartsAfresh)
{
    SimBench b;
    b.wake();
    // A stray byte outside a frame spoils the first check only.
    b.send({0x42});
    b.host_crc = 0;
    EXPECT_EQ(b.check_crc(), bytes_of("AB"));
    EXPECT_EQ(b.check_crc(), bytes_of("AA"));
    b.exchange({0xA6, 0x01});
    EXPECT_EQ(b.check_crc(), bytes_of("AA"));
    EXPECT_EQ(b.t.stats().crc_errors, 1u);
}

// ---- Time ----------------------------------------------------------------------

TEST(SimTiming, EveryByteTakesTenBitTimesEachWay)
{
    SimBench b;
    ASSERT_EQ(b.t.byte_time_us(), 87);  // 10 bits at 115200
    b.send(build_password_bytes());     // all handed over at 0: they queue
    EXPECT_EQ(b.t.host_bytes_in_flight(0), 4u);
    EXPECT_EQ(b.t.next_host_byte_done_us(0), 87);
    EXPECT_EQ(b.t.host_bytes_left_us(1, 0), 261);  // the third byte is in
    EXPECT_EQ(b.t.host_bytes_left_us(4, 0), 0);
    EXPECT_FALSE(b.t.line_idle(347));
    EXPECT_TRUE(b.t.line_idle(348));
    // The last byte is taken at 348, the acknowledgement is at the host 87 later.
    EXPECT_EQ(b.t.next_event_us(), 348 + 87);
    uint8_t got[4];
    EXPECT_EQ(b.t.host_receive(got, 4, 434), 0u);
    EXPECT_EQ(b.t.host_receive(got, 4, 435), 1u);

    // A value answer of five bytes is serialized too.
    b.t.host_send(0xA6, 1000);
    b.t.host_send(0x00, 1000);
    EXPECT_EQ(b.t.next_event_us(), 1174 + 87);
    std::vector<int64_t> times;
    while (b.t.next_event_us() != sim::TIME_NEVER) {
        times.push_back(b.t.next_event_us());
        b.t.host_receive(got, 1, times.back());
    }
    EXPECT_EQ(times, (std::vector<int64_t>{1261, 1348, 1435, 1522, 1609}));
}

TEST(SimTiming, LineSpeedFollowsSetBaud)
{
    SimBench b;
    b.t.set_baud(9600);
    EXPECT_EQ(b.t.byte_time_us(), 1042);
    b.t.host_send('a', 0);
    EXPECT_EQ(b.t.next_host_byte_done_us(0), 1042);
}

// A host killed at 2 baud in the middle of its passwords, then a run at
// 115200: the next password is answered at once, not after the minutes the
// old bytes would have taken.
TEST(SimTiming, ANewLineSpeedCutsWhatWasStillOnTheLine)
{
    SimBench b;
    b.t.set_baud(2);
    b.send(text_bytes("xxxxxxxxxxxxxxxx"));  // 80 s of line at 2 baud
    b.t.set_baud(115200);
    b.now = 1000000;
    EXPECT_EQ(b.exchange(build_password_bytes()), bytes_of("AA"));
    EXPECT_LT(b.now, 1000000 + 1000);
}

// A bootloader that writes before it answers: the page's time lies between
// the block's last byte and its A9.
// The page costs, with page 0 written in stream order and no quiet before the
// last answer (a bootloader that holds nothing back).
TargetConfig in_stream_order()
{
    TargetConfig c;
    c.page0_last = false;
    c.quiet_us = 0;
    return c;
}

TEST(SimTiming, PageWriteDelaysTheAcknowledgement)
{
    TargetConfig c = in_stream_order();
    c.write_behind = false;
    SimBench b(c);
    b.wake();
    b.send({0xA6, 0x04});
    b.send(std::vector<uint8_t>(128, 0x00));
    const int64_t last_in = b.now + 130 * 87;  // everything queued from now
    EXPECT_EQ(b.t.next_event_us(), last_in + c.page_write_us + c.page_work_us + 87) << "erased flash: no erase";
    b.settle();
    // Two pages for a two-page buffer: twice the time.
    c.buffer_pages = 2;
    c.page_write_us = 3000;
    SimBench b2(c);
    b2.wake();
    b2.send({0xA6, 0x04});
    b2.send(std::vector<uint8_t>(256, 0x00));
    EXPECT_EQ(b2.t.next_event_us(), b2.now + 258 * 87 + 2 * (3000 + c.page_work_us) + 87);
}

// What a page costs depends on what the flash holds, as in our bootloader.
TEST(SimTiming, APageCostsOnlyTheStepsItNeeds)
{
    TargetConfig c = in_stream_order();
    c.write_behind = false;
    const struct {
        const char* what;
        uint8_t flash, data;
        int64_t cost;
    } cases[] = {
        {"the same bytes", 0x00, 0x00, 0},
        {"erased flash", 0xFF, 0x00, c.page_write_us + c.page_work_us},
        {"a page of 0xFF", 0x00, 0xFF, c.page_erase_us + c.page_work_us},
        {"other data", 0x0F, 0xF0, c.page_erase_us + c.page_write_us + c.page_work_us},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        SimBench b(c);
        std::vector<uint8_t> old(128, k.flash);
        b.t.load_flash(old.data(), old.size());
        b.wake();
        b.send({0xA6, 0x04});
        b.send(std::vector<uint8_t>(128, k.data));
        EXPECT_EQ(b.t.next_event_us(), b.now + 130 * 87 + k.cost + 87);
        b.settle();
        EXPECT_EQ(b.t.stats().pages_written, k.cost ? 1u : 0u);
        EXPECT_EQ(b.t.flash()[0], k.data);
    }
}

// Write-behind: the A9 comes as soon as the block is in; the next one waits
// for the page before it, which at 1 Mbaud takes longer than a block.
TEST(SimTiming, WriteBehindAnswersAtOnceAndTheNextBlockWaitsForThePage)
{
    TargetConfig c = in_stream_order();
    SimBench b(c);
    b.wake();
    b.t.set_baud(1000000);
    const int64_t byte = b.t.byte_time_us();
    b.send({0xA6, 0x04});
    b.send(std::vector<uint8_t>(128, 0x00));
    const int64_t first_in = b.now + 130 * byte;
    EXPECT_EQ(b.t.next_event_us(), first_in + byte) << "the first A9 at once";
    b.settle();
    b.send(std::vector<uint8_t>(128, 0x11));
    EXPECT_EQ(b.t.next_event_us(), first_in + c.page_write_us + c.page_work_us + byte)
        << "the second A9 when the first page is done";
    b.settle();
    const int64_t second_in = first_in + byte + 128 * byte;  // right behind the first A9
    EXPECT_EQ(b.t.stats().flash_wait_us, uint64_t(first_in + c.page_write_us + c.page_work_us - second_in));
}

TEST(SimTiming, BytesSentDuringAPageWriteOverrunTheReceiver)
{
    TargetConfig c = in_stream_order();
    c.write_behind = false;  // ours takes bytes while it writes
    SimBench b(c);
    b.wake();
    b.send({0xA6, 0x04});
    b.send(std::vector<uint8_t>(128 + 10, 0x00));  // no wait for the A9
    b.settle();
    EXPECT_EQ(b.t.stats().overruns, 7u);  // three are held, the rest lost
}

TEST(SimTiming, ReplyLatencyDeliversInBursts)
{
    TargetConfig c;
    c.reply_latency_us = 16000;
    SimBench b(c);
    for (uint8_t byte : build_password_bytes()) b.t.host_send(byte, 0);
    EXPECT_EQ(b.t.next_event_us(), 435 + 16000);
    b.settle();
    b.t.host_send(0xA6, b.now);
    b.t.host_send(0x00, b.now);
    // All five bytes of the answer come with the first one's burst.
    const int64_t first = b.now + 174 + 87 + 16000;
    uint8_t got[8];
    EXPECT_EQ(b.t.host_receive(got, 8, first - 1), 0u);
    EXPECT_EQ(b.t.host_receive(got, 8, first), 5u);
}

// The watchdog of a bootloader without a bound on the gaps in a stream.
TEST(SimTiming, WatchdogRestartsATargetLeftHalfwayThroughAStream)
{
    TargetConfig c;
    c.watchdog_us = 1000000;
    c.stream_gap_us = 0;
    SimBench b(c);
    b.wake();
    b.exchange({0xA6, 0x04, 0x01, 0x02});  // the host gives up here
    b.now += 999000;
    EXPECT_EQ(b.exchange(build_password_bytes()), bytes_of(""));  // still data to it
    b.now += 1000000;
    EXPECT_EQ(b.exchange(build_password_bytes()), bytes_of("AA"));
    EXPECT_EQ(b.t.stats().watchdog_resets, 1u);
    EXPECT_EQ(b.exchange({0xA6, 0x00}), bytes_of("A8 03 01 02 AA"));
}

// ---- The bounds our bootloader puts on a stream -----------------------------------

std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + seed);
    for (uint8_t& byte : image)
        if (byte == 0xA5) byte = 0x5A;
    return image;
}

// A gap of 40 ms inside any frame or stream drops it: the bytes after it are
// heard as the password, not as data. 39 ms is not a gap.
TEST(SimBootloader, AGapInsideAFrameOrStreamDropsItAndThePasswordIsHeardAgain)
{
    const struct {
        const char* where;
        std::vector<uint8_t> before;  // after the wake-up, then the gap
    } cases[] = {
        {"after A6", {0xA6}},
        {"between the CRC bytes", {0xA6, 0x06, 0x00}},
        {"inside a program block", {0xA6, 0x04, 0x01, 0x02, 0x03}},
        {"inside a verify stream", {0xA6, 0x07, 0x01, 0x02}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        for (const int64_t gap_ms : {39, 40}) {
            SimBench b;
            b.wake();
            b.exchange(c.before);
            b.now += gap_ms * 1000;
            const std::vector<uint8_t> answer = b.exchange(build_password_bytes());
            if (gap_ms == 40) {
                EXPECT_EQ(answer, bytes_of("AA"));
                EXPECT_EQ(b.t.stats().streams_dropped, 1u);
                EXPECT_EQ(b.exchange({0xA6, 0x00}), bytes_of("A8 03 01 02 AA"));
            } else {
                EXPECT_EQ(b.t.stats().streams_dropped, 0u);
                EXPECT_EQ(b.t.stats().wakes, 1u);
            }
            EXPECT_EQ(b.t.flash()[0], 0xFF) << "nothing of a partial page is written";
        }
    }
}

// The gap is counted from the moment the bootloader listens again: a block
// written before its A9 (no write-behind, a buffer of many pages) is no gap.
TEST(SimBootloader, ThePageWriteBeforeAnAnswerIsNoGap)
{
    TargetConfig c;
    c.write_behind = false;
    c.buffer_pages = 8;  // 8 pages written before each A9: about 50 ms
    SimBench b(c);
    b.wake();
    const std::vector<uint8_t> image = pattern(3 * 1024, 3);
    EXPECT_EQ(b.program(image), bytes_of("A9 A9 A9 AA"));
    EXPECT_EQ(b.t.stats().streams_dropped, 0u);
    EXPECT_EQ(std::vector<uint8_t>(b.t.flash().begin(), b.t.flash().begin() + image.size()), image);
}

// The end of a stream is answered once the line has been quiet for 5 ms;
// a byte in that time is discarded and turns the answer into AB.
TEST(SimBootloader, TheAnswerToAnEndComesAfterAQuietLine)
{
    const std::vector<uint8_t> image = pattern(200, 1);
    for (const bool stray : {false, true}) {
        SCOPED_TRACE(stray ? "a byte during the quiet" : "a quiet line");
        SimBench b;
        b.wake();
        b.send({0xA6, 0x04});
        b.send(SimBench::escaped(image, 0, 128));
        b.settle();
        b.send(SimBench::escaped(image, 128, image.size()));
        b.send({0xA5, 0xFF});
        const int64_t end_in = b.now + (int64_t(image.size()) - 128 + 2) * 87;
        if (stray) {
            b.now = end_in + 4000;
            b.send({0x00});
        }
        const int64_t first_look = b.t.next_event_us();
        EXPECT_EQ(first_look, stray ? end_in + 4000 + 87 + 5000 : end_in + 5000);
        const std::vector<uint8_t> answer = b.settle();
        EXPECT_EQ(answer, bytes_of(stray ? "AB" : "AA"));
        EXPECT_GT(b.now, first_look) << "the last page and page 0 are written before the answer";
        EXPECT_EQ(b.t.flash()[0], stray ? 0xFF : image[0]) << "page 0 only when the stream was in step";
        EXPECT_EQ(b.t.flash()[199], stray ? 0xFF : image[199]);
    }
    // A verify stream likewise.
    SimBench v;
    v.t.load_flash(image.data(), image.size());
    v.wake();
    EXPECT_EQ(v.exchange({0xA6, 0x07}), bytes_of("AA"));
    v.send(SimBench::escaped(image, 0, image.size()));
    v.send({0xA5, 0xFF, 0x42});
    EXPECT_EQ(v.settle(), bytes_of("AB"));
    EXPECT_EQ(v.verify(image), bytes_of("AA AA"));
}

// Page 0 is erased before the first other page changes and written last:
// an update cut off anywhere leaves no startable half of an application.
TEST(SimBootloader, PageZeroIsErasedFirstAndWrittenLast)
{
    const std::vector<uint8_t> old_image = pattern(512, 9), new_image = pattern(512, 4);
    SimBench b;
    b.t.load_flash(old_image.data(), old_image.size());
    b.wake();
    b.send({0xA6, 0x04});
    EXPECT_EQ(b.exchange(SimBench::escaped(new_image, 0, 128)), bytes_of("A9"));
    EXPECT_EQ(b.t.flash()[0], old_image[0]) << "nothing changed yet";
    EXPECT_EQ(b.exchange(SimBench::escaped(new_image, 128, 256)), bytes_of("A9"));
    EXPECT_EQ(b.t.flash()[0], 0xFF) << "page 0 goes before page 1 changes";
    EXPECT_EQ(b.t.flash()[128], new_image[128]);
    // The host is killed here: the stream is dropped, page 0 stays erased,
    // and the next run's password wakes the bootloader.
    b.exchange(SimBench::escaped(new_image, 256, 300));
    b.now += 100000;
    EXPECT_EQ(b.exchange(build_password_bytes()), bytes_of("AA"));
    EXPECT_EQ(b.t.flash()[0], 0xFF);
    EXPECT_EQ(b.t.flash()[256], old_image[256]) << "the partial page is dropped";
    // A whole run then puts everything in place, page 0 last.
    b.host_crc = 0;
    EXPECT_EQ(b.program(new_image), bytes_of("A9 A9 A9 A9 AA"));
    EXPECT_EQ(std::vector<uint8_t>(b.t.flash().begin(), b.t.flash().begin() + 512), new_image);
}

TEST(SimTiming, TimeNeverRunsBackward)
{
    SimBench b;
    b.t.host_send('a', 1000);
    b.t.host_send('L', 10);  // an earlier time counts as the latest seen
    EXPECT_EQ(b.t.next_host_byte_done_us(1000), 1087);
    EXPECT_FALSE(b.t.line_idle(1173));
    EXPECT_TRUE(b.t.line_idle(1174));
}

}  // namespace
