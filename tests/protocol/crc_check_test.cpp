// The transmission check: the CRC of everything sent goes out behind its own
// frame, unescaped, the register ends at 0, and the verdict is printed only
// when asked for.
#include "harness.h"
#include "testkit/crc16_arc.h"

#include "link/link.h"
#include "protocol/protocol.h"
#include "results.h"

#include <string>
#include <vector>

namespace {

class CrcCheck : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        line = &peer();
        port_base = 0x3F8;
    }
    ScriptPeer* line = nullptr;

    // Two bytes through the link that bring its CRC to crc (two bytes reach
    // every value), so that the check's frame starts from there.
    void send_to_crc(uint16_t crc)
    {
        for (unsigned pair = 0; pair < 0x10000; ++pair) {
            const std::vector<uint8_t> bytes = {uint8_t(pair), uint8_t(pair >> 8)};
            if (testkit::crc16_arc(bytes) != crc) continue;
            for (uint8_t b : bytes) link_send(b);
            ASSERT_EQ(link_tx_crc(), crc);
            return;
        }
        FAIL() << "no two bytes give " << crc;
    }
    // What the host sent after the first skip bytes.
    std::string sent_after(size_t skip) const
    {
        const std::vector<uint8_t> all = line->sent_bytes();
        return hex_text({all.begin() + long(skip), all.end()});
    }
};

TEST_F(CrcCheck, TheSilentCheckAfterTheConnectionCoversOnlyItsOwnFrame)
{
    const std::string pw = AVRLOAD_PASSWORD;
    line->reply_to({pw.begin(), pw.end()}, {REPLY_OK}, 0, true);
    line->reply_to(hex_bytes("A6 06 FB A2"), {REPLY_OK});
    ASSERT_EQ(open_and_connect(), 0);
    const size_t before = line->sent().size();
    EXPECT_EQ(check_crc(0), REPLY_OK);
    const std::vector<uint8_t> all = line->sent_bytes();
    EXPECT_EQ(hex_text({all.begin() + long(before), all.end()}), "A6 06 FB A2");
    EXPECT_EQ(link_tx_crc(), 0);
    EXPECT_EQ(out, "COM 1 at 115200 Baud:  \b/\bConnected\n") << "the silent check prints nothing";
}

TEST_F(CrcCheck, CrcBytesEqualToA5AreNotDoubled)
{
    const struct {
        uint16_t crc_before;  // the link's CRC ahead of the frame
        const char* wire;
    } cases[] = {
        {0x0000, "A6 06 FB A2"},
        {0xCB29, "A6 06 A5 A5"},
        {0x00D5, "A6 06 A5 32"},
    };
    for (const auto& c : cases) {
        SetUp();
        send_to_crc(c.crc_before);
        check_crc(1);
        EXPECT_EQ(sent_after(2), c.wire);
        EXPECT_EQ(link_tx_crc(), 0) << c.wire;
    }
}

TEST_F(CrcCheck, VerdictsAndWhatIsPrinted)
{
    const int NONE = -1;
    const struct {
        int reply;  // NONE: the bootloader stays silent
        int16_t verbose;
        const char* text;
        int16_t result;
    } cases[] = {
        {REPLY_OK, 1, "CRC: o.k.\n", REPLY_OK},
        {REPLY_ERROR, 1, "CRC: error !\n", REPLY_ERROR},
        {REPLY_NOT_IMPLEMENTED, 1, "CRC: not implemented\n", REPLY_NOT_IMPLEMENTED},
        {REPLY_OK, -1, "CRC: o.k.\n", REPLY_OK},  // any nonzero flag prints
        {REPLY_ERROR, 2, "CRC: error !\n", REPLY_ERROR},
        {0x55, 1, "", 0x55},
        {REPLY_VALUE, 1, "", REPLY_VALUE},
        {REPLY_BLOCK_ACCEPTED, 1, "", REPLY_BLOCK_ACCEPTED},
        {NONE, 1, "", RESULT_TIMEOUT},
        {REPLY_OK, 0, "", REPLY_OK},
        {REPLY_ERROR, 0, "", REPLY_ERROR},
        {REPLY_NOT_IMPLEMENTED, 0, "", REPLY_NOT_IMPLEMENTED},
        {NONE, 0, "", RESULT_TIMEOUT},
    };
    for (const uint16_t start : {0x0000, 0x1234, 0xFFFF}) {
        for (const auto& c : cases) {
            SetUp();
            send_to_crc(start);
            if (c.reply != NONE) line->deliver({uint8_t(c.reply), 0x55}, tick_us(1));
            EXPECT_EQ(check_crc(c.verbose), c.result) << c.reply << " verbose " << c.verbose;
            EXPECT_EQ(out, c.text) << c.reply << " verbose " << c.verbose;
            EXPECT_EQ(link_tx_crc(), 0) << "whatever the reply";
            EXPECT_EQ(line->sent().size(), 6u);
            EXPECT_EQ(line->unread(), c.reply == NONE ? 0u : 1u) << "one reply byte is read, no more";
            EXPECT_EQ(clock_now_us(), c.reply == NONE ? tick_us(9) : tick_us(1));
        }
    }
}

TEST_F(CrcCheck, AReplyAfterNineTicksComesTooLate)
{
    line->deliver({REPLY_OK}, tick_us(9) - 1);
    EXPECT_EQ(check_crc(1), REPLY_OK);
    EXPECT_EQ(out, "CRC: o.k.\n");

    SetUp();
    // With the reply at one microsecond less, this pins the limit to tick 9. unread() also counts
    // bytes not yet due, since the clock has stopped before this one arrives.
    line->deliver({REPLY_ERROR}, tick_us(9) + 1);
    EXPECT_EQ(check_crc(1), RESULT_TIMEOUT);
    EXPECT_EQ(out, "");
    EXPECT_EQ(clock_now_us(), tick_us(9));
    EXPECT_EQ(line->unread(), 1u) << "the late reply stays for the next read";
}

}  // namespace
