// The serial adapter pulled out in the middle of a run, in each phase: the
// built avrload must say so on stderr, end with status 3 at once (well
// within one timeout), use no CPU while it waits, and leave the terminal it
// was started from as it found it.
#include "reliability/terminal_run.h"

#include "platform/line.h"
#include "platform/line_tty.h"
#include "platform/platform.h"
#include "results.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct LossCase {
    const char* phase;
    PluggedPeer::Cut cut;
};

class DeviceLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(DeviceLoss, EndsWithStatus3AndAMessageAtOnce)
{
    const LossCase& c = GetParam();
    TempHex hex(600);
    PluggedPeer peer(c.cut);
    ASSERT_TRUE(peer.ok());
    TerminalRun run(AVRLOAD_BINARY, {"/S" + peer.path(), "/P" + hex.path()});

    for (int waited = 0; !peer.cut_done() && waited < 10000; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(peer.cut_done()) << run.out();
    const Finished f = run.wait(15000);

    EXPECT_EQ(f.status, 3) << f.out << f.err;
    EXPECT_NE(f.err.find("avrload: " + peer.path() + ": "), std::string::npos) << f.err;
    // The message stands on a line of its own: the console line that was
    // open (spinner, progress figures) was ended first.
    ASSERT_FALSE(f.out.empty());
    EXPECT_EQ(f.out.back(), '\n') << f.out;
    // Noticed from the hangup, not from a timeout running out: the shortest
    // wait of the phase is far longer than this.
    const double after_cut = std::chrono::duration<double>(f.ended - peer.cut_at()).count();
    EXPECT_LT(after_cut, 1.0) << c.phase;
    // Waiting is sleeping: no spinning on a dead device.
    EXPECT_LT(f.cpu_seconds, 0.5 * f.seconds + 0.05) << f.cpu_seconds << " s of CPU in " << f.seconds << " s";
    EXPECT_TRUE(same_settings(run.settings(), run.settings_before()));
    EXPECT_TRUE(run.settings().c_lflag & ICANON);
    EXPECT_TRUE(run.settings().c_lflag & ECHO);
}

INSTANTIATE_TEST_SUITE_P(Phases, DeviceLoss,
                         ::testing::Values(LossCase{"wake-up", PluggedPeer::IN_WAKE_UP},
                                           LossCase{"queries", PluggedPeer::AT_FIRST_QUERY},
                                           LossCase{"program stream", PluggedPeer::IN_PROGRAM_STREAM},
                                           LossCase{"block acknowledgement", PluggedPeer::AT_BLOCK_ACK}),
                         [](const auto& info) {
                             std::string name = info.param.phase;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// The end of the program on a device that is gone while bytes still wait
// for their batch: the line is closed as the program ends, and must not
// report the loss again (which ends the program again, which closes the line
// again, ... until the stack runs out).
TEST(DeviceLossDeathTest, EndingWithBytesLeftForADeviceThatIsGoneEndsOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const int master = posix_openpt(O_RDWR | O_NOCTTY);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(100);
            std::string why;
            std::unique_ptr<Line> line = tty_line_open(ptsname(master), &why);
            if (!line) _exit(101);
            line->set_format(1200, 0x03);
            Line* l = line.get();
            line_install(0x3F8, std::move(line));
            // The first byte on an idle line goes at once; the rest wait.
            for (int i = 0; i < 4; ++i) l->send(0x55);
            close(master);
            program_exit(EXIT_DEVICE);
        },
        ::testing::ExitedWithCode(EXIT_DEVICE), "");
}

}  // namespace
