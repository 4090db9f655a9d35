// The four device queries against a scripted bootloader: their order on the
// line, the lines printed for values, refusals and silence, and buffer_size.
#include "harness.h"

#include "link/link.h"
#include "protocol/protocol.h"
#include "results.h"

#include <string>
#include <vector>

namespace {

// Runs show_device_info() against scripted answers and compares the printed text, buffer_size, the
// bytes sent and the virtual time spent. Answers are registered through answer() before the call
// and are tied to the command frame, so their order of registration does not matter. A query
// without an answer costs nine ticks and does not stop the ones after it. Tests with a table call
// SetUp() for each row, which drops the answers of the row before.
class DeviceInfo : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        line = &peer();
        port_base = 0x3F8;
    }
    // The bootloader answers the query's frame with these bytes (nullptr:
    // it stays silent).
    void answer(uint8_t command, const char* bytes, int64_t delay_us = 0)
    {
        if (bytes) line->reply_to({BYTE_COMMAND, command}, hex_bytes(bytes), delay_us, true);
    }
    ScriptPeer* line = nullptr;
};

TEST_F(DeviceInfo, LinesForValuesRefusalsAndSilence)
{
    const struct {
        const char *version, *signature, *buffer, *flash;
        const char* text;
        uint16_t buffer_size;
        int32_t end_tick;
    } cases[] = {
        {"A8 03 01 02 AA", "A8 04 1E 93 07 AA", "A8 03 00 80 AA", "A8 03 1C 00 AA",
         "Bootloader V1.2\nTarget: 1E9307 ATmega8\nBuffer: 128 Byte\nSize available: 7168 Byte\n", 128, 0},
        {"A8 03 02 10 AA", "A8 04 1E 99 99 AA", "A8 04 01 00 00 AA", "A8 04 FF FF FF AA",
         "Bootloader V2.10\nTarget: 1E9999 \nBuffer: 65536 Byte\nSize available: 16777215 Byte\n", 0, 0},
        {"A8 04 01 02 03 AA", "A8 03 12 34 AA", "A8 04 01 23 45 AA", "A8 01 AA",
         "Bootloader V102.3\nTarget: 001234 \nBuffer: 74565 Byte\nSize available: 0 Byte\n", 0x2345, 0},
        {"A8 01 AA", "A8 01 AA", "A8 01 AA", "A8 02 40 AA",
         "Bootloader V0.0\nTarget: 000000 \nBuffer: 0 Byte\nSize available: 64 Byte\n", 0, 0},
        {nullptr, nullptr, nullptr, nullptr,
         "Bootloader VFFFFFFFF.FF\nTarget: FFFFFFFF \nBuffer: -1 Byte\nSize available: -1 Byte\n", 65535, 36},
        {"AB", "AB", "AB", "AB",
         "Bootloader VFFFFFFFF.FE\nTarget: FFFFFFFE \nBuffer: -2 Byte\nSize available: -2 Byte\n", 65534, 0},
        {"A7", "A8 04 1F 93 07 AA", "A8 03 FF FF AA", "AB",
         "Bootloader VFFFFFFFF.FF\nTarget: 1F9307 \nBuffer: 65535 Byte\nSize available: -2 Byte\n", 65535, 9},
    };
    for (const auto& c : cases) {
        SetUp();
        answer(CMD_GET_VERSION, c.version);
        answer(CMD_GET_SIGNATURE, c.signature);
        answer(CMD_GET_BUFFER_SIZE, c.buffer);
        answer(CMD_GET_FLASH_SIZE, c.flash);
        ::DeviceInfo info;
        EXPECT_EQ(show_device_info(&info), 0);
        EXPECT_EQ(out, c.text);
        EXPECT_EQ(uint16_t(info.buffer), c.buffer_size) << c.text;
        EXPECT_EQ(clock_now_us(), tick_us(c.end_tick)) << c.text;
        EXPECT_EQ(hex_text(line->sent_bytes()), "A6 00 A6 02 A6 01 A6 03");
        EXPECT_EQ(line->unread(), 0u);
    }
}

TEST_F(DeviceInfo, EveryKnownSignatureHasItsName)
{
    const struct {
        const char* answer;
        const char* line;
    } cases[] = {
        {"A8 04 1E 90 07 AA", "Target: 1E9007 ATtiny13\n"}, {"A8 04 1E 91 0A AA", "Target: 1E910A ATtiny2313\n"},
        {"A8 04 1E 92 06 AA", "Target: 1E9206 ATtiny45\n"}, {"A8 04 1E 93 07 AA", "Target: 1E9307 ATmega8\n"},
        {"A8 04 1E 94 03 AA", "Target: 1E9403 ATmega16\n"}, {"A8 04 1E 94 06 AA", "Target: 1E9406 ATmega168\n"},
        {"A8 04 1E 95 02 AA", "Target: 1E9502 ATmega32\n"}, {"A8 04 1E 96 09 AA", "Target: 1E9609 ATmega644\n"},
        {"A8 04 1E 9F FF AA", "Target: 1E9FFF \n"},
    };
    for (const auto& c : cases) {
        SetUp();
        answer(CMD_GET_SIGNATURE, c.answer);
        ::DeviceInfo info;
        show_device_info(&info);
        EXPECT_NE(out.find(std::string("\n") + c.line), std::string::npos) << out;
    }
}

TEST_F(DeviceInfo, EachQueryWaitsForTheAnswerBeforeTheNext)
{
    const int64_t d = tick_us(2) + 300;
    answer(CMD_GET_VERSION, "A8 03 01 02 AA", d);
    answer(CMD_GET_SIGNATURE, "A8 04 1E 93 07 AA", d);
    answer(CMD_GET_BUFFER_SIZE, "A8 02 40 AA", d);
    answer(CMD_GET_FLASH_SIZE, "A8 03 1C 00 AA", d);
    ::DeviceInfo info;
    show_device_info(&info);
    ASSERT_EQ(hex_text(line->sent_bytes()), "A6 00 A6 02 A6 01 A6 03");
    for (size_t frame = 0; frame < 4; ++frame) {
        EXPECT_EQ(line->sent()[2 * frame].at_us, int64_t(frame) * d) << frame;
        EXPECT_EQ(line->sent()[2 * frame + 1].at_us, int64_t(frame) * d) << frame;
    }
    EXPECT_EQ(clock_now_us(), 4 * d);
    EXPECT_EQ(info.buffer, 64);
    EXPECT_EQ(info.signature, 0x1E9307);
    EXPECT_EQ(info.flash, 0x1C00);
    EXPECT_EQ(info.version, 0x0102);
}

}  // namespace
