// --baud=RATE over a real pseudo-terminal: the device runs at exactly RATE,
// the port line says so, and a rate that is no rate or that the device does
// not run at ends the run before anything is sent.
#include "pty/peer.h"
#include "pty/pty_host_test.h"

#include "control/control.h"
#include "link/link.h"
#include "platform/clock.h"
#include "results.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace {

using BaudOption = PtyHostTest;

TEST_F(BaudOption, TheDeviceRunsAtExactlyTheRateAndThePortLineSaysIt)
{
    const struct {
        std::vector<std::string> options;
        uint32_t baud;
    } cases[] = {
        {{"--baud=1000000"}, 1000000},
        {{"--baud=250000"}, 250000},
        {{"--baud=76800"}, 76800},  // an AVR rate no divisor of 115200 gives
        {{"--baud=9600"}, 9600},
        {{"/B9600", "--baud=500000"}, 500000},  // it replaces /B
        {{"--baud=500000", "/B9600"}, 500000},
        {{"--baud=2000000", "--baud=9600"}, 2000000},  // the first one counts, as for every option
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.back());
        line_close_all();
        std::vector<std::string> a{"/S" + pty.path()};
        a.insert(a.end(), c.options.begin(), c.options.end());
        args(a);
        out.clear();
        ASSERT_GE(open_link(), 0) << err;
        EXPECT_EQ(pty.baud(), c.baud);
        EXPECT_EQ(out, "COM 1 at " + std::to_string(c.baud) + " Baud:  ");
        EXPECT_EQ(baud_rate, c.baud);
    }
}

TEST_F(BaudOption, AValueThatIsNoRateIsRefusedByTheArgumentCheck)
{
    for (const char* option :
         {"--baud=", "--baud", "--baud=fast", "--baud=0", "--baud=-9600", "--baud=+9600", "--baud= 9600",
          "--baud=115200x", "--baud=1e6", "--baud=12000001", "--baud=99999999999999999999"}) {
        SCOPED_TRACE(option);
        line_close_all();
        args({"/S" + pty.path(), option});
        out.clear();
        err.clear();
        EXPECT_EQ(check_arguments(), EXIT_INPUT);
        EXPECT_NE(err.find("is not a line speed"), std::string::npos) << err;
        EXPECT_EQ(out, "");
        EXPECT_EQ(line_at(com_ports[0]), nullptr) << "the device was not opened";
    }
    EXPECT_TRUE(pty.read(1, 50).empty()) << "nothing is sent";
}

// A device whose driver keeps its speed (here: a pty with its speed bits
// locked, as TIOCSLCKTRMIOS does for a port an administrator pinned) takes
// the request without an error; only reading it back shows the rate is not
// what was asked.
TEST_F(BaudOption, ARateTheDeviceDoesNotRunAtEndsTheRunBeforeAnythingIsSent)
{
    termios locked{};
    locked.c_cflag = CBAUD | (CBAUD << IBSHIFT);
    if (ioctl(pty.master(), TIOCSLCKTRMIOS, &locked) != 0)
        GTEST_SKIP() << "cannot lock the pty's speed (needs CAP_SYS_ADMIN): " << strerror(errno);
    args({"/S" + pty.path(), "--baud=1000000"});
    EXPECT_EQ(open_link(), RESULT_DEVICE);
    EXPECT_NE(err.find(pty.path() + ": the line cannot run at 1000000 baud: the device runs at"), std::string::npos)
        << err;
    EXPECT_TRUE(pty.read(1, 50).empty()) << "nothing is sent";
    termios unlocked{};
    ioctl(pty.master(), TIOCSLCKTRMIOS, &unlocked);
}

TEST(BaudOptionRun, AWholeRunAtOneMegabaud)
{
    Pty pty;
    ASSERT_TRUE(pty.ok());
    PtyPeer peer(pty, PeerScript{});
    const Ran r = run_binary(AVRLOAD_BINARY, {"/S" + pty.path(), "--baud=1000000"});
    peer.stop();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("COM 1 at 1000000 Baud:  ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Connected\n"), std::string::npos) << r.out;
    // the rate while it ran is read back by the test above; at the end the
    // port is left at the speed it was found with
    EXPECT_NE(pty.baud(), 1000000u);
    EXPECT_TRUE(peer.finished);
}

}  // namespace
