// A whole run without files against a scripted bootloader: the console text,
// the bytes on the line, the exit status the final CRC verdict gives, and the
// elapsed time of the timed stretch.
#include "harness.h"

#include "control/control.h"
#include "link/link.h"
#include "protocol/protocol.h"
#include "results.h"

#include <string>
#include <vector>

namespace {

const int NONE = -1;  // in a script: the bootloader stays silent
const std::string pw = AVRLOAD_PASSWORD;

// The bytes of a run without files, after the password: the silent check, the
// four queries, the printed check with the CRC of the queries and its own
// frame (0x2343), and the finishing command.
const char* const queries_and_checks = "A6 06 FB A2 A6 00 A6 02 A6 01 A6 03 A6 06 43 23 A6 05";

struct Script {
    int64_t wake_delay_us = 0;   // the acknowledgement, after the first password
    int64_t flash_delay_us = 0;  // the last answer before the timed stretch
    int silent_reply = REPLY_OK;
    int final_reply = REPLY_OK;
    int64_t final_delay_us = 0;
    int32_t finish_until_tick = NONE;  // the finishing frame takes until then
};

class ProtocolRun : public HostTest {
protected:
    ScriptPeer& bootloader(const Script& s)
    {
        ScriptPeer& p = peer();
        p.reply_to({pw.begin(), pw.end()}, {REPLY_OK}, s.wake_delay_us, true);
        p.reply_to(hex_bytes("A6 06 FB A2"), {uint8_t(s.silent_reply)}, 0, true);
        p.reply_to(hex_bytes("A6 00"), hex_bytes("A8 03 01 02 AA"), 0, true);
        p.reply_to(hex_bytes("A6 02"), hex_bytes("A8 04 1E 93 07 AA"), 0, true);
        p.reply_to(hex_bytes("A6 01"), hex_bytes("A8 03 00 80 AA"), 0, true);
        p.reply_to(hex_bytes("A6 03"), hex_bytes("A8 03 1C 00 AA"), s.flash_delay_us, true);
        if (s.final_reply != NONE)
            p.reply_to(hex_bytes("A6 06 43 23"), {uint8_t(s.final_reply)}, s.final_delay_us, true);
        const int32_t until = s.finish_until_tick;
        if (until != NONE)
            p.on_byte([until](ScriptPeer& self, uint8_t byte, int64_t) {
                const auto& sent = self.sent();
                if (byte == CMD_FINISH && sent.size() >= 2 && sent[sent.size() - 2].byte == BYTE_COMMAND)
                    clock_sleep_until(tick_us(until) + 17);
            });
        return p;
    }
};

TEST_F(ProtocolRun, ExitStatusFollowsTheFinalCheck)
{
    const struct {
        int final_reply;
        const char* crc_line;
        int status;
        const char* elapsed;
    } cases[] = {
        {REPLY_OK, "CRC: o.k.\n", EXIT_OK, "0.00"},
        {REPLY_ERROR, "CRC: error !\n", EXIT_FAILED, "0.00"},
        {REPLY_NOT_IMPLEMENTED, "CRC: not implemented\n", EXIT_OK, "0.00"},
        {NONE, "", EXIT_FAILED, "0.49"},  // 9 ticks waited for the reply
        {0x55, "", EXIT_FAILED, "0.00"},
    };
    for (const auto& c : cases) {
        SetUp();
        Script s;
        s.wake_delay_us = tick_us(2) + 5;  // taken by the third attempt
        s.final_reply = c.final_reply;
        // A bootloader without the check says so at the silent check too.
        if (c.final_reply == REPLY_NOT_IMPLEMENTED) s.silent_reply = REPLY_NOT_IMPLEMENTED;
        ScriptPeer& p = bootloader(s);
        EXPECT_EQ(run(), c.status) << c.final_reply;
        EXPECT_EQ(out, std::string("COM 1 at 115200 Baud:  \b/\b-\b\\\bConnected\n"
                                   "Bootloader V1.2\n"
                                   "Target: 1E9307 ATmega8\n"
                                   "Buffer: 128 Byte\n"
                                   "Size available: 7168 Byte\n") +
                           c.crc_line + "Elapsed time: " + c.elapsed + " seconds\n");
        const std::string password = hex_text({pw.begin(), pw.end()});
        EXPECT_EQ(hex_text(p.sent_bytes()), password + " " + password + " " + password + " " + queries_and_checks);
        // No argument at all: which port is woken, and where the options are.
        EXPECT_EQ(err, "avrload: waking the bootloader on /dev/ttyS0 at 115200 baud; avrload --help lists the "
                       "options\n");
        EXPECT_EQ(link_tx_crc(), 0xA3BB) << "only A6 05 went out since the check";
    }
}

TEST_F(ProtocolRun, ElapsedTimeCoversOnlyTheTimedStretch)
{
    // The stretch starts when the size-available answer has been read, at
    // tick 5; the connection and the queries before it do not count.
    const struct {
        int64_t final_delay_us;
        int32_t finish_until_tick;
        const char* elapsed;
    } cases[] = {
        {0, NONE, "0.00"},
        {tick_us(13) - tick_us(5), NONE, "0.44"},  // 8 ticks
        {tick_us(3), 5 + 91, "5.00"},
        {tick_us(3), 5 + 200, "10.99"},
        {0, 5 + 1820, "100.00"},
    };
    for (const auto& c : cases) {
        SetUp();
        Script s;
        s.wake_delay_us = tick_us(1) + 5;
        s.flash_delay_us = tick_us(5) + 1000 - (tick_us(1) + 5);
        s.final_delay_us = c.final_delay_us;
        s.finish_until_tick = c.finish_until_tick;
        bootloader(s);
        EXPECT_EQ(run(), EXIT_OK);
        const std::string tail = std::string("CRC: o.k.\nElapsed time: ") + c.elapsed + " seconds\n";
        ASSERT_GE(out.size(), tail.size());
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    }
}

TEST_F(ProtocolRun, AKeyDuringTheWakeUpEndsTheRunWith254)
{
    ScriptPeer& p = peer();
    keys_script_press(tick_us(1) + 5, ' ');
    EXPECT_EQ(run(), EXIT_ABORTED);
    EXPECT_EQ(out, "COM 1 at 115200 Baud:  \b/\b-\b\\\nAborted\n");
    EXPECT_EQ(p.sent_bytes().size(), 2 * pw.size()) << "nothing but the password went out";
}

}  // namespace
