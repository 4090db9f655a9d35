// What the wake-up heard, said once it gives up: nothing, bytes that are not
// our bootloader's, or the password coming back; and --identify's STK500
// sync request, sent only when asked for. Over a scripted peer under the
// virtual clock, then the built program over avrload-sim and pseudo-terminals.
#include "build_password.h"
#include "harness.h"
#include "pty.h"
#include "sim_process.h"

#include "platform/test_hooks.h"
#include "results.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace {

class WakeHeard : public HostTest {};

const char nothing[] = "avrload: wake-up: nothing came back at all: check the wiring";
const char foreign[] = "not our bootloader's";
const char echo[] = "what came back was the password itself";
const char arduino[] = "avrload: this board runs an Arduino-type bootloader; put ours on with an ISP programmer: "
                       "avrload --bootloader=PART\n";
const char no_sync[] = "--identify: no answer to the STK500 sync request either";

enum Peer { SILENT, GARBAGE, ECHO, STK500, STK500_TALKING };

// Bytes an application at a quarter of the host's rate leaves in its receiver.
const std::vector<uint8_t> garbage = {0x00, 0xF8, 0x80, 0x00, 0xE0};

// The peer answers the first passwords only: the scripted line takes bytes
// in no time, so a peer that answered every one would keep the host's
// receiver full and its clock still.
void script(ScriptPeer& line, Peer peer)
{
    auto answered = std::make_shared<int>(0);
    line.on_byte([peer, answered](ScriptPeer& l, uint8_t byte, int64_t now) {
        if (++*answered > 200) return;
        if (peer == ECHO) l.deliver({byte}, now + 100);
        if (peer == GARBAGE && byte == uint8_t(build_password[0])) l.deliver(garbage, now + 2000);
        if (peer == STK500_TALKING && byte == uint8_t(build_password[0])) l.deliver({0x48, 0x69}, now + 500);
    });
    if (peer == STK500 || peer == STK500_TALKING) line.reply_to({0x30, 0x20}, {0x14, 0x10}, 300);
}

bool sent_sync(const std::vector<uint8_t>& sent)
{
    for (size_t i = 0; i + 1 < sent.size(); ++i)
        if (sent[i] == 0x30 && sent[i + 1] == 0x20) return true;
    return false;
}

TEST_F(WakeHeard, SaysWhatCameBackAndProbesOnlyWhenAsked)
{
    const struct {
        Peer peer;
        bool identify;
        const char* said;
        const char* after;  // what --identify adds; nullptr: nothing
    } cases[] = {
        {SILENT, false, nothing, nullptr}, {GARBAGE, false, foreign, nullptr},       {ECHO, false, echo, nullptr},
        {STK500, false, nothing, nullptr},  // a factory bootloader ignores our password
        {SILENT, true, nothing, no_sync},  {GARBAGE, true, foreign, no_sync},        {ECHO, true, echo, no_sync},
        {STK500, true, nothing, arduino},  {STK500_TALKING, true, foreign, arduino},
    };
    for (const auto& c : cases) {
        SetUp();
        const std::string name = "peer " + std::to_string(c.peer) + (c.identify ? " --identify" : "");
        std::vector<std::string> list{"/W1"};
        if (c.identify) list.push_back("--identify");
        args(list);
        ScriptPeer& line = peer();
        script(line, c.peer);
        EXPECT_EQ(run(), EXIT_ABORTED) << name;
        EXPECT_EQ(out.substr(out.size() - 9), "\nAborted\n") << name;
        EXPECT_EQ(out.find("avrload"), std::string::npos) << name << ": the console keeps its text";
        EXPECT_NE(err.find(c.said), std::string::npos) << name << "\n" << err;
        const std::vector<uint8_t> sent = line.sent_bytes();
        EXPECT_EQ(sent_sync(sent), c.identify) << name;
        if (c.after) {
            EXPECT_NE(err.find(c.after), std::string::npos) << name << "\n" << err;
        } else if (c.peer != GARBAGE) {
            EXPECT_EQ(err.find("--identify"), std::string::npos) << name << "\n" << err;
        }
        if (!c.identify) {
            // Only passwords went out.
            for (size_t i = 0; i < sent.size(); ++i)
                ASSERT_EQ(sent[i], uint8_t(build_password[i % build_password.size()])) << name << " byte " << i;
        }
    }
}

// The bytes heard are shown, and a bootloader of another kind is suggested
// only where --identify could still tell.
TEST_F(WakeHeard, ForeignBytesAreShownInHex)
{
    args({"/W1"});
    ScriptPeer& line = peer();
    script(line, GARBAGE);
    EXPECT_EQ(run(), EXIT_ABORTED);
    EXPECT_NE(err.find("(00 F8 80 00 E0 00 F8 80 ...): an application is running, or a bootloader of another kind "
                       "(--identify asks for an Arduino's), or the board talks at another rate (/B, --baud)\n"),
              std::string::npos)
        << err;
}

// A key ends the wake-up as /W does, and what was heard is said all the
// same; a key before the first password leaves nothing to say.
TEST_F(WakeHeard, AKeySaysWhatWasHeardToo)
{
    args({});
    ScriptPeer& line = peer();
    script(line, ECHO);
    keys_script_press(tick_us(10), ' ');
    EXPECT_EQ(run(), EXIT_ABORTED);
    EXPECT_NE(err.find(echo), std::string::npos) << err;
    EXPECT_EQ(err.find("did not answer within"), std::string::npos) << err;

    SetUp();
    args({"--identify"});
    ScriptPeer& early = peer();
    keys_script_press(0, ' ');
    EXPECT_EQ(run(), EXIT_ABORTED);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(early.sent().empty());
}

// The built program on real terminals: avrload-sim that never wakes, and a
// peer on a pseudo-terminal that echoes, talks garbage or answers STK500.
class WakeHeardPty : public ::testing::Test {
protected:
    struct Heard {
        Ran ran;
        std::vector<uint8_t> received;
    };
    Heard run_against(Peer peer, const std::vector<std::string>& extra)
    {
        Heard h;
        Pty pty;
        EXPECT_TRUE(pty.ok());
        std::atomic<bool> stop{false};
        std::thread serve([&] {
            std::vector<uint8_t> tail;
            while (!stop) {
                const std::vector<uint8_t> got = pty.read(64, 10);
                if (got.empty()) continue;
                h.received.insert(h.received.end(), got.begin(), got.end());
                if (peer == ECHO) pty.write(got);
                if (peer == GARBAGE) pty.write(garbage);
                if (peer == STK500 && sent_sync(h.received)) {
                    pty.write({0x14, 0x10});
                    h.received.clear();
                }
            }
        });
        std::vector<std::string> args{"/S" + pty.path(), "/W1"};
        args.insert(args.end(), extra.begin(), extra.end());
        h.ran = run_binary(AVRLOAD_BINARY, args);
        stop = true;
        serve.join();
        return h;
    }
};

TEST_F(WakeHeardPty, TheBuiltProgramSaysWhatCameBack)
{
    const struct {
        Peer peer;
        std::vector<std::string> extra;
        const char* said;
    } cases[] = {
        {GARBAGE, {}, foreign},
        {ECHO, {}, echo},
        {STK500, {"--identify"}, arduino},
    };
    for (const auto& c : cases) {
        const Heard h = run_against(c.peer, c.extra);
        EXPECT_EQ(h.ran.status, EXIT_ABORTED) << h.ran.err;
        EXPECT_NE(h.ran.err.find(c.said), std::string::npos) << c.peer << "\n" << h.ran.err;
        EXPECT_EQ(h.ran.out.find("avrload"), std::string::npos) << h.ran.out;
    }
}

TEST_F(WakeHeardPty, ASilentSimulatedTargetHeardNothing)
{
    if (!SIM) GTEST_SKIP() << "avrload-sim was not built";
    SimProcess sim({"--quiet", "--timeout", "30", "--fault", "silent:0"});
    ASSERT_FALSE(sim.path().empty());
    const Ran r = run_binary(AVRLOAD_BINARY, {"/S" + sim.path(), "/W1"});
    EXPECT_EQ(r.status, EXIT_ABORTED) << r.err;
    EXPECT_NE(r.err.find(nothing), std::string::npos) << r.err;
}

}  // namespace
