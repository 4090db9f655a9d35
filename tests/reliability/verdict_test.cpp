// A verdict is the bootloader's answer to what the host just sent, or it is
// none. A byte that was already waiting when the host sent the end of a
// stream or the printed check stands in front of the real answer, and is
// read in its place: such a run must not end in success. Likewise an A7 at
// the printed check from a bootloader that did take the silent one.
#include "eco/bootloader_peer.h"
#include "harness.h"

#include "control/control.h"
#include "protocol/protocol.h"
#include "results.h"

#include <fstream>

namespace {

class Verdicts : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        char dir[] = "/tmp/avrload-verdict-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        file_ = dir_ + "/three.hex";
        std::ofstream(file_) << ":03000000010203F7\n";
    }
    void TearDown() override
    {
        HostTest::TearDown();
        std::remove(file_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_, file_;
};

TEST_F(Verdicts, AByteWaitingBeforeTheEndPairIsNoAnswerToIt)
{
    const struct {
        const char* option;
        const char* frame;  // the stream's command and first data byte
        const char* head;
        const char* what;
    } cases[] = {
        {"/V", "A6 07 01", "Verify ", "verify"},
        {"/P", "A6 04 01", "Program ", "programming"},
    };
    for (const auto& c : cases) {
        HostTest::SetUp();
        ScriptPeer& line = peer();
        BootloaderPeer bootloader(line);
        // An AA as if the stream had ended at its first byte.
        line.reply_to(hex_bytes(c.frame), {REPLY_OK}, 0, true);
        args({c.option + file_});
        EXPECT_EQ(run(), EXIT_FAILED) << c.option;
        EXPECT_NE(out.find(c.head + file_ + ": 0000 - 0000\b\b\b\b0002 failed !\n"), std::string::npos) << out;
        EXPECT_NE(err.find("avrload: " + file_ +
                           ": the bootloader sent a byte before the stream had ended, so the "
                           "reply to the end of the stream cannot be told from it; the " +
                           c.what + " is not confirmed"),
                  std::string::npos)
            << err;
        HostTest::TearDown();
    }
}

TEST_F(Verdicts, BytesWaitingBeforeThePrintedCheckVoidItsVerdict)
{
    const std::string password = AVRLOAD_PASSWORD;
    ScriptPeer& line = peer();
    line.reply_to({password.begin(), password.end()}, {REPLY_OK}, 0, true);
    line.reply_to(hex_bytes("A6 06 FB A2"), {REPLY_OK}, 0, true);
    line.reply_to(hex_bytes("A6 00"), hex_bytes("A8 03 01 02 AA"), 0, true);
    line.reply_to(hex_bytes("A6 02"), hex_bytes("A8 04 1E 93 07 AA"), 0, true);
    line.reply_to(hex_bytes("A6 01"), hex_bytes("A8 03 00 80 AA"), 0, true);
    // The last answer's AA twice: the second answers nothing, and the check
    // reads it as its own reply.
    line.reply_to(hex_bytes("A6 03"), hex_bytes("A8 03 1C 00 AA AA"), 0, true);
    line.reply_to(hex_bytes("A6 06 43 23"), {REPLY_ERROR}, 0, true);
    EXPECT_EQ(run(), EXIT_FAILED);
    EXPECT_NE(out.find("CRC: o.k.\n"), std::string::npos) << out;
    EXPECT_NE(err.find("avrload: CRC check: the bootloader had sent bytes that answer nothing before the check"),
              std::string::npos)
        << err;
}

TEST_F(Verdicts, NotImplementedCountsOnlyFromABootloaderThatSaidSoFromTheStart)
{
    const struct {
        uint8_t silent;
        int status;
        bool warned;
    } cases[] = {
        {REPLY_NOT_IMPLEMENTED, EXIT_OK, false},
        {REPLY_OK, EXIT_FAILED, true},
        {REPLY_ERROR, EXIT_FAILED, true},
    };
    const std::string password = AVRLOAD_PASSWORD;
    for (const auto& c : cases) {
        HostTest::SetUp();
        ScriptPeer& line = peer();
        line.reply_to({password.begin(), password.end()}, {REPLY_OK}, 0, true);
        line.reply_to(hex_bytes("A6 06 FB A2"), {c.silent}, 0, true);
        for (uint8_t query : {0, 1, 2, 3}) line.reply_to({0xA6, query}, hex_bytes("A8 03 01 00 AA"), 0, true);
        line.reply_to(hex_bytes("A6 06 43 23"), {REPLY_NOT_IMPLEMENTED}, 0, true);
        EXPECT_EQ(run(), c.status) << int(c.silent);
        EXPECT_NE(out.find("CRC: not implemented\n"), std::string::npos) << out;
        EXPECT_EQ(err.find("it did not say so at the first check") != std::string::npos, c.warned) << err;
        HostTest::TearDown();
    }
}

}  // namespace
