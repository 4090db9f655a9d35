// /W<seconds>: a bound on the wake-up, for scripts and production lines.
#include "harness.h"

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class WakeLimit : public HostTest {};

const std::string port_line = "COM 1 at 115200 Baud:  ";

TEST_F(WakeLimit, ASilentTargetEndsTheRunWhenTheTimeIsUp)
{
    const struct {
        const char* option;
        int32_t end_tick;  // seconds * 18.2, rounded up
        const char* said;
    } cases[] = {
        {"/W2", 37, "within 2 seconds"},
        {"-w1", 19, "within 1 second;"},
        {"/W10", 182, "within 10 seconds"},
    };
    for (const auto& c : cases) {
        SetUp();
        args({c.option});
        ScriptPeer& line = peer();
        EXPECT_EQ(run(), 254) << c.option;
        EXPECT_EQ(out.compare(0, port_line.size(), port_line), 0) << out;
        EXPECT_EQ(out.substr(out.size() - 9), "\nAborted\n") << c.option;
        EXPECT_EQ(out.find("Connected"), std::string::npos);
        EXPECT_NE(err.find(std::string("avrload: wake-up: the bootloader did not answer ") + c.said), std::string::npos)
            << err;
        // It gave up at the first attempt on or after the bound, not later.
        EXPECT_GE(clock_now_us(), tick_us(c.end_tick)) << c.option;
        EXPECT_LT(clock_now_us(), tick_us(c.end_tick + 1)) << c.option;
        // Only passwords went out, one per tick.
        EXPECT_EQ(line.sent_bytes().size(), size_t(4 * c.end_tick)) << c.option;
    }
}

TEST_F(WakeLimit, ABootloaderThatAnswersInTimeIsTaken)
{
    args({"/W2"});
    ScriptPeer& line = peer();
    line.deliver({0xAA}, 1500000);
    run();
    EXPECT_NE(out.find("\bConnected\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Aborted"), std::string::npos);
    EXPECT_EQ(err.find("did not answer"), std::string::npos) << err;
}

// Without a bound (or with 0) the loop waits for the bootloader or a key as
// it always has: here a minute.
TEST_F(WakeLimit, IsOffUnlessAPositiveNumberOfSecondsIsGiven)
{
    for (const char* option : {"", "/W0"}) {
        SetUp();
        args({option});
        peer();
        keys_script_press(60000000, 'q');
        EXPECT_EQ(run(), 254) << option;
        EXPECT_GE(clock_now_us(), 60000000) << option;
        EXPECT_EQ(out.substr(out.size() - 9), "\nAborted\n");
        EXPECT_EQ(err.rfind("avrload: wake-up: nothing came back at all", 0), 0u) << option << err;
    }
}

// A value that is no whole number of seconds would leave a script without
// the bound it asked for: refused before the port is touched.
TEST_F(WakeLimit, AValueThatIsNoWholeNumberOfSecondsIsRefused)
{
    for (const char* option : {"/W-5", "/W", "/Wx", "/W0.5", "/W10s", "/W99999", "/W+5"}) {
        SetUp();
        args({option});
        ScriptPeer& line = peer();
        EXPECT_EQ(run(), 2) << option;
        EXPECT_EQ(out, "") << option;
        EXPECT_EQ(err.rfind(std::string("avrload: option ") + std::string(option, 2) + ": takes whole seconds", 0), 0u)
            << err;
        EXPECT_TRUE(line.sent().empty());
    }
}

TEST_F(WakeLimit, AKeyStillEndsTheWakeUpBeforeTheBound)
{
    args({"/W30"});
    peer();
    keys_script_press(tick_us(5), ' ');
    EXPECT_EQ(run(), 254);
    EXPECT_LT(clock_now_us(), tick_us(7));
    EXPECT_EQ(err.find("did not answer within"), std::string::npos) << "a key is the user's choice, not a timeout";
    EXPECT_EQ(err.rfind("avrload: wake-up: nothing came back at all", 0), 0u) << err;
}

}  // namespace
