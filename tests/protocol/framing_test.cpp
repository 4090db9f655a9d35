// Command frames and value answers against a scripted bootloader under the
// virtual clock: what the reader returns, how long it waits, and which bytes
// it leaves for the next read.
#include "harness.h"

#include "link/link.h"
#include "protocol/protocol.h"
#include "results.h"

#include <string>
#include <vector>

namespace {

// Feeds read_answer() bytes at set virtual times and checks its result, the bytes it leaves and
// the moment it returns; send_command() is checked to send its frame without reading or waiting.
// An answer is A8, a length, the value with its high byte first, then AA. The length counts the
// closing AA, so 04 announces three value bytes. Both tables call SetUp() for each row, so the
// times in a row count from 0.
class Framing : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        line = &peer();
        port_base = 0x3F8;
    }
    ScriptPeer* line = nullptr;
};

struct Arrival {
    int64_t at_us;
    const char* bytes;
};

TEST_F(Framing, ReadAnswer)
{
    // Lengths 1 to 4 are accepted. After another length one more byte is read before the error is
    // returned: A8 05 01 leaves 02 03 04 AA, four unread, and A8 AB with nothing behind it ends as
    // a timeout.
    const struct {
        const char* what;
        std::vector<Arrival> arrivals;
        // A value lies between 0 and 0xFFFFFF, so the negative RESULT_TIMEOUT and RESULT_ERROR
        // cannot be mistaken for one.
        int32_t result;
        size_t unread;   // bytes still in the receiver afterwards
        // The wait for a byte lasts nine ticks, counted from the tick in which it begins: the 12
        // comes 100 microseconds into tick 4, and the next wait ends at tick 13 sharp. With bytes
        // at ticks 0, 8 and 16 the last window runs to 25, so the answer just after 24 is in time.
        int64_t end_us;  // virtual time when read_answer returned
    } cases[] = {
        {"three value bytes", {{0, "A8 04 1E 93 07 AA"}}, 0x1E9307, 0, 0},
        {"one value byte", {{0, "A8 02 2A AA"}}, 42, 0, 0},
        {"no value bytes", {{0, "A8 01 AA"}}, 0, 0, 0},
        {"the largest value is not negative", {{0, "A8 04 FF FF FF AA"}}, 0xFFFFFF, 0, 0},
        {"bytes ahead of the marker are passed over", {{0, "AA A7 55 A8 02 10 AA"}}, 16, 0, 0},
        {"nothing is read past the closing AA", {{0, "A8 02 2A AA 55 A8"}}, 42, 2, 0},
        {"AB as the value byte is a value", {{0, "A8 02 AB AA"}}, 0xAB, 0, 0},
        {"A8 as the length byte is a length", {{0, "A8 A8 01 AA"}}, RESULT_ERROR, 1, 0},
        {"AB first is a refusal", {{0, "AB A8 01 AA"}}, RESULT_ERROR, 3, 0},
        {"length AB, then any byte", {{0, "A8 AB 00 AA"}}, RESULT_ERROR, 1, 0},
        {"length AB, then silence", {{0, "A8 AB"}}, RESULT_TIMEOUT, 0, tick_us(9)},
        {"length 0", {{0, "A8 00 AA 55"}}, RESULT_ERROR, 1, 0},
        {"length 5", {{0, "A8 05 01 02 03 04 AA"}}, RESULT_ERROR, 4, 0},
        {"closing byte not AA", {{0, "A8 02 10 55 AA"}}, RESULT_ERROR, 1, 0},
        {"AB as the closing byte", {{0, "A8 01 AB"}}, RESULT_ERROR, 0, 0},
        {"silence after the 12", {{0, "A8 03"}, {tick_us(4) + 100, "12"}}, RESULT_TIMEOUT, 0, tick_us(13)},
        {"no byte at all", {}, RESULT_TIMEOUT, 0, tick_us(9)},
        {"a refusal by A7 reads as silence", {{0, "A7"}}, RESULT_TIMEOUT, 0, tick_us(9)},
        {"a late rest stays unread", {{0, "A8 02"}, {tick_us(9) + 1, "10 AA"}}, RESULT_TIMEOUT, 2, tick_us(9)},
        {"each byte opens its own window",
         {{0, "55"}, {tick_us(8), "55"}, {tick_us(16), "55"}, {tick_us(24) + 7, "A8 01 AA"}},
         0,
         0,
         tick_us(24) + 7},
    };
    for (const auto& c : cases) {
        SetUp();
        for (const Arrival& a : c.arrivals) line->deliver(hex_bytes(a.bytes), a.at_us);
        EXPECT_EQ(read_answer(), c.result) << c.what;
        EXPECT_EQ(line->unread(), c.unread) << c.what;
        EXPECT_EQ(clock_now_us(), c.end_us) << c.what;
        EXPECT_TRUE(line->sent().empty()) << c.what;
    }
}

TEST_F(Framing, SendCommandPutsTheFrameOnTheLineAndReadsNothing)
{
    const struct {
        uint8_t command;
        const char* frame;
    } cases[] = {
        {CMD_GET_VERSION, "A6 00"},    {CMD_GET_BUFFER_SIZE, "A6 01"}, {CMD_GET_SIGNATURE, "A6 02"},
        {CMD_GET_FLASH_SIZE, "A6 03"}, {CMD_PROGRAM, "A6 04"},         {CMD_FINISH, "A6 05"},
        {CMD_CHECK_CRC, "A6 06"},      {CMD_VERIFY, "A6 07"},
    };
    for (const auto& c : cases) {
        SetUp();
        line->deliver({REPLY_OK});
        send_command(c.command);
        EXPECT_EQ(hex_text(line->sent_bytes()), c.frame);
        EXPECT_EQ(line->unread(), 1u) << c.frame;
        EXPECT_EQ(clock_now_us(), 0) << c.frame;
    }
    // Both bytes went through link_send: CRC-16/ARC of A6 05.
    SetUp();
    send_command(CMD_FINISH);
    EXPECT_EQ(link_tx_crc(), 0xA3BB);
}

}  // namespace
