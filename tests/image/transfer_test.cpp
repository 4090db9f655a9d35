// Programming and verifying against a scripted bootloader under the virtual
// clock: the bytes on the line, the block waits, the progress figures and the
// verdicts.
#include "harness.h"
#include "testkit/crc16_arc.h"
#include "testkit/ihex.h"

#include "image/image.h"
#include "link/link.h"
#include "platform/platform.h"
#include "protocol/protocol.h"
#include "results.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Records of up to 16 bytes, with checksums, holding data from address at.
std::string hex_of(const std::vector<uint8_t>& data, unsigned at = 0)
{
    return testkit::ihex_data(uint16_t(at), data.data(), data.size()) + testkit::ihex_end();
}

std::vector<uint8_t> counting(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(i);
    return v;
}

const uint8_t NONE = 0;  // in a script: send nothing

// A bootloader as the host sees it: decodes the stream, acknowledges blocks,
// answers the end pair, and notes every byte that came when the host should
// have been waiting.
struct Bootloader {
    // What it does.
    uint16_t block = 0;              // data bytes per acknowledged block; 0: none
    int blocks_accepted = -1;        // then instead of A9: refusal (-1: accept all)
    uint8_t refusal = NONE;          // REPLY_ERROR, say, or NONE for silence
    int32_t block_ticks = 0;         // each acknowledgement comes this many ticks on
    int32_t first_block_ticks = -1;  // the first one, when not -1
    std::vector<uint8_t> verify_reply = {REPLY_OK};
    uint8_t final_reply = REPLY_OK;  // NONE for silence

    // What it saw.
    std::vector<uint8_t> data;
    std::vector<std::string> faults;
    int acks = 0;
    bool ended = false;
    std::string out_at_command;  // console text when the command frame came

    enum { FRAME, COMMAND, STREAM, ESCAPED, DONE, ABANDONED } state = FRAME;
    bool verify = false;
    int64_t busy_until = 0;

    void attach(ScriptPeer& peer, const std::string* out)
    {
        peer.on_byte([this, out](ScriptPeer& p, uint8_t b, int64_t now) { take(p, b, now, *out); });
    }

    void take(ScriptPeer& p, uint8_t b, int64_t now, const std::string& out)
    {
        if (now < busy_until) faults.push_back("byte sent before the block was accepted");
        switch (state) {
        case FRAME:
            if (b != BYTE_COMMAND) faults.push_back("no command frame");
            state = COMMAND;
            return;
        case COMMAND:
            out_at_command = out;
            verify = b == CMD_VERIFY;
            if (verify) p.deliver(verify_reply, now);
            state = STREAM;
            return;
        case STREAM:
            if (b == BYTE_ESCAPE)
                state = ESCAPED;
            else
                data_byte(p, b, now);
            return;
        case ESCAPED:
            state = STREAM;
            if (b == BYTE_ESCAPE) {
                data_byte(p, b, now);
            } else if (b == 0xFF) {
                ended = true;
                state = DONE;
                if (final_reply != NONE) p.deliver({final_reply}, now);
            } else {
                faults.push_back("A5 followed by something else");
            }
            return;
        case DONE:
            faults.push_back("byte after the end pair");
            return;
        case ABANDONED:
            faults.push_back("byte after a refused block");
            return;
        }
    }

    void data_byte(ScriptPeer& p, uint8_t b, int64_t now)
    {
        data.push_back(b);
        if (verify || block == 0 || data.size() % block != 0) return;
        if (blocks_accepted >= 0 && acks == blocks_accepted) {
            if (refusal != NONE) p.deliver({refusal}, now);
            state = ABANDONED;
            return;
        }
        acks++;
        const int32_t ticks = acks == 1 && first_block_ticks >= 0 ? first_block_ticks : block_ticks;
        busy_until = tick_us(clock_tick_at(now) + ticks);
        if (busy_until <= now) busy_until = now + 1;
        p.deliver({REPLY_BLOCK_ACCEPTED}, busy_until);
    }
};

class Transfer : public HostTest {
protected:
    std::string dir;
    ScriptPeer* line = nullptr;
    Bootloader boot;
    ::DeviceInfo target;  // what the queries told: the block size matters here

    void SetUp() override
    {
        HostTest::SetUp();
        boot = Bootloader{};
        target = ::DeviceInfo{};
        target.buffer = 0;
        char tmpl[] = "/tmp/avrload-transfer-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        line = &peer();
        port_base = 0x3F8;
        boot.attach(*line, &out);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        HostTest::TearDown();
    }

    // A fresh start for the next case of a table.
    void fresh()
    {
        TearDown();
        SetUp();
    }

    // Writes the file as f.hex and returns its name.
    std::string file(const std::string& content)
    {
        std::string path = dir + "/f.hex";
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        return path;
    }

    int16_t program(const std::string& content) { return transfer_file(file(content).c_str(), 0, target); }
    int16_t verify(const std::string& content) { return transfer_file(file(content).c_str(), 1, target); }
    std::string name() const { return dir + "/f.hex"; }
    std::string sent() const { return hex_text(line->sent_bytes()); }
};

// ---- what goes on the line ---------------------------------------------------------

TEST_F(Transfer, EscapesA5AndEndsWithTheEndPair)
{
    EXPECT_EQ(program(hex_of({0xA5, 0xA6, 0xFF})), LOAD_OK);
    EXPECT_EQ(sent(), "A6 04 A5 A5 A6 FF A5 FF");
    EXPECT_EQ(out, "Program " + name() + ": 0000 - 0000\b\b\b\b0002 successful\n");
    EXPECT_TRUE(boot.faults.empty());
}

TEST_F(Transfer, GapsGoOutAsErasedBytes)
{
    EXPECT_EQ(program(hex_of({0x11}, 2) + hex_of({0x22}, 5)), LOAD_OK);
    EXPECT_EQ(sent(), "A6 04 FF FF 11 FF FF 22 A5 FF");
    EXPECT_EQ(out, "Program " + name() + ": 0000 - 0000\b\b\b\b0005 successful\n");
}

// One erased byte and the end pair would make the bootloader erase the page
// at 0000, the application's vectors: such a file sends nothing.
TEST_F(Transfer, FileWithoutDataSendsNothing)
{
    EXPECT_EQ(program(":00000001FF\n"), LOAD_REFUSED);
    EXPECT_EQ(sent(), "");
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("holds no data to program"), std::string::npos) << err;
}

TEST_F(Transfer, TheWholeImageGoesOut)
{
    std::vector<uint8_t> image = counting(IMAGE_SIZE);
    EXPECT_EQ(program(hex_of(image)), LOAD_OK);
    EXPECT_EQ(boot.data, image);
    EXPECT_TRUE(boot.ended);
    EXPECT_NE(out.find("\b\b\b\bFFFE successful\n"), std::string::npos);
}

// ---- blocks ---------------------------------------------------------------------------

TEST_F(Transfer, BlocksAreCountedBeforeEscaping)
{
    target.buffer = 2;
    boot.block = 2;
    boot.block_ticks = 1;
    EXPECT_EQ(program(hex_of({0xA5, 0xA5, 0x11, 0xA5, 0x22})), LOAD_OK);
    EXPECT_EQ(sent(), "A6 04 A5 A5 A5 A5 11 A5 A5 22 A5 FF");
    EXPECT_EQ(boot.acks, 2);
    EXPECT_TRUE(boot.faults.empty()) << boot.faults[0];
}

TEST_F(Transfer, WaitsForTheLastBlockBeforeTheEndPair)
{
    target.buffer = 4;
    boot.block = 4;
    boot.block_ticks = 3;
    EXPECT_EQ(program(hex_of(counting(8))), LOAD_OK);
    EXPECT_EQ(boot.acks, 2);
    EXPECT_TRUE(boot.ended);
    EXPECT_TRUE(boot.faults.empty()) << boot.faults[0];
    // The end pair went out once the second acknowledgement had come.
    const auto& s = line->sent();
    EXPECT_GE(s[s.size() - 2].at_us, tick_us(6));
}

// Blocks as a bootloader sizes them to its RAM: a size that is no multiple of
// the flash page, and a last block shorter than the rest, which goes out
// with the end pair and waits for no A9 of its own.
TEST_F(Transfer, BlocksOfAnySizeAndAShorterLastOne)
{
    const struct {
        uint16_t block;
        size_t bytes;
        int acks;
    } cases[] = {{300, 1000, 3}, {512, 1300, 2}, {200, 600, 3}, {96, 95, 0}};
    for (const auto& c : cases) {
        fresh();
        target.buffer = c.block;
        boot.block = c.block;
        boot.block_ticks = 2;
        EXPECT_EQ(program(hex_of(counting(c.bytes))), LOAD_OK) << c.block;
        EXPECT_EQ(boot.acks, c.acks) << c.block;
        EXPECT_EQ(boot.data, counting(c.bytes)) << c.block;
        EXPECT_TRUE(boot.ended) << c.block;
        EXPECT_TRUE(boot.faults.empty()) << c.block << ": " << boot.faults[0];
        // the end pair once the last A9 had come
        const auto& sent = line->sent();
        EXPECT_GE(sent[sent.size() - 2].at_us, tick_us(2 * c.acks)) << c.block;
    }
}

TEST_F(Transfer, BlockSizesThatEndNoBlockWithinTheImage)
{
    // 0 wraps to 65535 after the first byte; neither it nor 65534 ends a block
    // below FFFD. The bootloader acknowledges nothing, so a wait would fail.
    for (uint16_t size : {uint16_t(0), uint16_t(65535), uint16_t(65534)}) {
        fresh();
        target.buffer = size;
        EXPECT_EQ(program(hex_of({1, 2, 3}, 0xFFF0)), LOAD_OK) << size;
        EXPECT_TRUE(boot.ended);
        EXPECT_LT(clock_now_us(), tick_us(1));
    }
}

TEST_F(Transfer, FullImageWithBuffer65535WaitsOnceBeforeTheEndPair)
{
    target.buffer = 65535;
    boot.block = 65535;
    boot.block_ticks = 5;
    EXPECT_EQ(program(hex_of({0x42}, 0xFFFE)), LOAD_OK);
    EXPECT_EQ(boot.acks, 1);
    EXPECT_TRUE(boot.faults.empty()) << boot.faults[0];
    EXPECT_TRUE(boot.ended);
}

TEST_F(Transfer, MissingAcknowledgementAbandonsTheStream)
{
    const struct {
        int accepted;
        uint8_t refusal;
        const char* line_end;
        int32_t ticks;  // virtual time the transfer took
    } cases[] = {
        {0, NONE, ": 0000 - 0000 failed !\n", 180},
        {0, REPLY_ERROR, ": 0000 - 0000 failed !\n", 0},
        {0, REPLY_OK, ": 0000 - 0000 failed !\n", 0},
        {2, NONE, ": 0000 - 0000 failed !\n", 180 + 2},
        {2, REPLY_BLOCK_ACCEPTED + 1, ": 0000 - 0000 failed !\n", 2},
    };
    for (const auto& c : cases) {
        fresh();
        target.buffer = 16;
        boot.block = 16;
        boot.block_ticks = 1;
        boot.blocks_accepted = c.accepted;
        boot.refusal = c.refusal;
        EXPECT_EQ(program(hex_of(counting(64))), TRANSFER_FAILED);
        EXPECT_EQ(out, "Program " + name() + c.line_end);
        EXPECT_FALSE(boot.ended);
        EXPECT_EQ(boot.data.size(), size_t(16 * (c.accepted + 1)));
        EXPECT_TRUE(boot.faults.empty()) << boot.faults[0];
        EXPECT_EQ(tick_count(), c.ticks);
    }
}

TEST_F(Transfer, FailureAfterAFigureEndsBehindIt)
{
    target.buffer = 16;
    boot.block = 16;
    boot.block_ticks = 2;
    boot.blocks_accepted = 6;
    boot.refusal = REPLY_ERROR;
    EXPECT_EQ(program(hex_of(counting(256))), TRANSFER_FAILED);
    EXPECT_EQ(out, "Program " + name() + ": 0000 - 0000\b\b\b\b0060 failed !\n");
    EXPECT_FALSE(boot.ended);
}

// ---- progress -------------------------------------------------------------------------

TEST_F(Transfer, FiguresAtBlockEndsEveryNineTicksAtMost)
{
    // Two ticks a block: block k ends at tick 2(k-1). A figure shows when more
    // than 9 ticks have passed since the mark, and the mark moves on by 9:
    // blocks 6 (tick 10), 11 (tick 20) and 15 (tick 28).
    target.buffer = 16;
    boot.block = 16;
    boot.block_ticks = 2;
    EXPECT_EQ(program(hex_of(counting(256))), LOAD_OK);
    EXPECT_EQ(out, "Program " + name() + ": 0000 - 0000\b\b\b\b0060\b\b\b\b00B0\b\b\b\b00F0\b\b\b\b00FF successful\n");
    EXPECT_EQ(boot.acks, 16);
}

TEST_F(Transfer, SlowBlockIsCaughtUpOnByTheFollowingOnes)
{
    // The first block takes 30 ticks; the mark lags behind and every block end
    // shows a figure until it has caught up: 30 > 9, 31 > 18, 32 > 27.
    target.buffer = 4;
    boot.block = 4;
    boot.first_block_ticks = 30;
    boot.block_ticks = 1;
    EXPECT_EQ(program(hex_of(counting(24))), LOAD_OK);
    EXPECT_EQ(out, "Program " + name() + ": 0000 - 0000\b\b\b\b0008\b\b\b\b000C\b\b\b\b0010\b\b\b\b0017 successful\n");
}

TEST_F(Transfer, VerifyStreamsWithoutWaits)
{
    // The bootloader answers CMD_VERIFY at once and never acknowledges a block.
    target.buffer = 4;
    boot.block = 4;
    EXPECT_EQ(verify(hex_of(counting(64))), LOAD_OK);
    EXPECT_EQ(sent().substr(0, 5), "A6 07");
    EXPECT_EQ(boot.data, counting(64));
    EXPECT_TRUE(boot.ended);
    EXPECT_EQ(out, "Verify " + name() + ": 0000 - 0000\b\b\b\b003F successful\n");
    EXPECT_EQ(boot.out_at_command, "");  // the line comes after the reply
    EXPECT_EQ(tick_count(), 0);
}

TEST_F(Transfer, VerifyGoesOnAfterAnyReplyButARefusal)
{
    const struct {
        std::vector<uint8_t> reply;
        int32_t ticks;
    } cases[] = {{{REPLY_ERROR}, 0}, {{REPLY_BLOCK_ACCEPTED}, 0}, {{REPLY_OK}, 0}};
    for (const auto& c : cases) {
        fresh();
        target.buffer = 16;
        boot.verify_reply = c.reply;
        EXPECT_EQ(verify(hex_of(counting(40))), LOAD_OK);
        EXPECT_TRUE(boot.ended);
        EXPECT_EQ(out, "Verify " + name() + ": 0000 - 0000\b\b\b\b0027 successful\n");
        EXPECT_EQ(tick_count(), c.ticks);
    }
}

// A bootloader that says nothing to CMD_VERIFY may have been reset: it
// would measure its rate on the stream and could wake on the image data.
TEST_F(Transfer, SilentVerifyReplySendsNoStream)
{
    target.buffer = 16;
    boot.verify_reply = {};
    EXPECT_EQ(verify(hex_of(counting(40))), TRANSFER_FAILED);
    EXPECT_EQ(sent(), "A6 07") << "a byte after the verify command";
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find(name() + ": the bootloader did not answer the verify command within 9 ticks, so its state "
                                "is unknown; the verify stream is not sent"),
              std::string::npos)
        << err;
    EXPECT_EQ(tick_count(), 9);
}

TEST_F(Transfer, VerifyRefusedByTheBootloader)
{
    boot.verify_reply = {REPLY_NOT_IMPLEMENTED};
    EXPECT_EQ(verify(hex_of(counting(40))), TRANSFER_FAILED);
    EXPECT_EQ(out, "Verify not implemented !\n");
    EXPECT_EQ(sent(), "A6 07");
}

TEST_F(Transfer, ProgramLineComesBeforeTheCommand)
{
    program(hex_of({1}));
    EXPECT_EQ(boot.out_at_command, "Program " + name() + ": 0000 - 0000");
}

// ---- verdicts ---------------------------------------------------------------------------

TEST_F(Transfer, FinalReplyDecides)
{
    const struct {
        uint8_t reply;
        int16_t outcome;
        const char* verdict;
        int32_t ticks;
    } cases[] = {
        {REPLY_OK, LOAD_OK, " successful\n", 0},
        {REPLY_ERROR, TRANSFER_FAILED, " failed !\n", 0},
        {REPLY_BLOCK_ACCEPTED, TRANSFER_FAILED, " failed !\n", 0},
        {NONE, TRANSFER_FAILED, " failed !\n", 180},
    };
    for (int mode = 0; mode < 2; mode++)
        for (const auto& c : cases) {
            fresh();
            boot.final_reply = c.reply;
            EXPECT_EQ(transfer_file(file(hex_of({1, 2})).c_str(), int16_t(mode), target), c.outcome);
            EXPECT_EQ(out,
                      std::string(mode ? "Verify " : "Program ") + name() + ": 0000 - 0000\b\b\b\b0001" + c.verdict);
            EXPECT_EQ(tick_count(), c.ticks);
        }
}

TEST_F(Transfer, WarnedLoadStaysWarnedWhenConfirmed)
{
    EXPECT_EQ(program(":0100000011EE\nend\n"), LOAD_WARNED);
    EXPECT_EQ(sent(), "A6 04 11 A5 FF");
    EXPECT_NE(err.find("line 2: not a well-formed record; this last line is not loaded"), std::string::npos) << err;
    EXPECT_EQ(out, "Program " + name() + ": 0000 - 0000\b\b\b\b0000 successful\n");
}

TEST_F(Transfer, NothingIsSentForAFileThatDoesNotLoad)
{
    EXPECT_EQ(transfer_file((dir + "/none.hex").c_str(), 0, target), LOAD_FAILED);
    EXPECT_EQ(out, "File " + dir + "/none.hex open failed !\n");
    EXPECT_EQ(program(":020000040001F9\n" + hex_of({1})), LOAD_REFUSED);
    EXPECT_EQ(out, "File " + dir + "/none.hex open failed !\n");  // the refusal is on stderr
    EXPECT_NE(err.find("the file is refused"), std::string::npos);
    mem_fail_after(1);
    EXPECT_EQ(verify(hex_of({1})), LOAD_FAILED);
    EXPECT_EQ(out, "File " + dir + "/none.hex open failed !\nMemory allocation error !\n");
    EXPECT_EQ(sent(), "");
}

TEST_F(Transfer, EveryByteSentIsInTheCrc)
{
    target.buffer = 2;
    boot.block = 2;
    program(hex_of({0xA5, 0xA5, 0xA5}));
    EXPECT_EQ(link_tx_crc(), testkit::crc16_arc(line->sent_bytes()));
    EXPECT_EQ(sent(), "A6 04 A5 A5 A5 A5 A5 A5 A5 FF");
}

}  // namespace
