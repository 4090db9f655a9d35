// --wait: a device node that the test makes while avrload waits for it, in
// a temporary directory that stands for /dev; under the virtual clock, so
// the bound of the wait costs no real time.
#include "harness.h"

#include "control/board_options.h"
#include "control/control.h"
#include "fake_sysfs.h"
#include "platform/devwait.h"
#include "platform/platform.h"
#include "results.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace {

// Fixture for waits on a device node. A test either plans nodes by round with make_at or sets its
// own hook; `rounds` counts the hook's calls under make_at and stays 0 otherwise. The hook holds
// `this`, so it must not be called after the fixture is gone.
class DevWait : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        // The constructor of `sys` has already handed its tree over, before this set-up ran; doing
        // it again here makes the fake tree the one in use whatever the base class has set.
        sys.use();
    }
    // Makes the node (or directory) at the given round of the wait.
    void make_at(int round, const std::string& path, bool directory = false)
    {
        plan.push_back({round, path, directory});
        // The hook walks the whole plan on each call, so several make_at calls add up and any
        // number of steps may share a round.
        devwait_set_hook([this](int r) {
            ++rounds;
            for (const Step& s : plan) {
                if (s.round != r) continue;
                if (s.directory)
                    mkdir(s.path.c_str(), 0755);
                else
                    std::ofstream(s.path) << "";
            }
        });
    }
    struct Step {
        int round;
        std::string path;
        bool directory;
    };
    std::vector<Step> plan;
    int rounds = 0;
    FakeSysfs sys;
};

// The node is made in the first round, and a single round must be enough to find it, in under a
// second of virtual time.
TEST_F(DevWait, ANodeMadeDuringTheWaitEndsIt)
{
    const std::string node = sys.dev() + "/ttyUSB0";
    port_set_wait(30);
    make_at(0, node);
    std::string path;
    EXPECT_EQ(device_locate(node, &path), 0) << err;
    EXPECT_EQ(path, node);
    EXPECT_EQ(rounds, 1) << "woken by the node's creation, not by looking again";
    EXPECT_LT(clock_now_us(), 1000000);
    EXPECT_EQ(err, "avrload: waiting up to 30 s for " + node + " to appear (a key or Ctrl-C ends the wait)\n");
}

// Neither the node nor its directory exists at the start, so the wait has to get through two
// stages: round 0 makes the directory and round 1 the node inside it.
TEST_F(DevWait, ADirectoryOnTheWayIsWatchedOnceItExists)
{
    const std::string dir = sys.dev() + "/serial";
    const std::string node = dir + "/by-id";
    port_set_wait(30);
    make_at(0, dir, true);
    make_at(1, node);
    std::string path;
    EXPECT_EQ(device_locate(node, &path), 0) << err;
    EXPECT_EQ(rounds, 2);
}

TEST_F(DevWait, TheWaitEndsAtItsBound)
{
    const std::string node = sys.dev() + "/ttyUSB0";
    port_set_wait(5);
    // This wakes the wait without satisfying it, which accounts for the second round expected
    // below.
    make_at(0, sys.dev() + "/ttyUSB1");  // another device comes: the wait goes on
    std::string path;
    EXPECT_EQ(device_locate(node, &path), RESULT_ERROR);
    EXPECT_EQ(rounds, 2);
    EXPECT_GE(clock_now_us(), 5000000);
    // The upper limit leaves 100 ms above the 5 s bound for the last look to be noticed.
    EXPECT_LT(clock_now_us(), 5100000);
    EXPECT_NE(err.find(node + ": did not appear within 5 s"), std::string::npos) << err;
}

TEST_F(DevWait, AKeyEndsTheWaitAsItEndsTheWakeUp)
{
    keys_script_press(2000000, 'x');
    port_set_wait(30);
    std::string path;
    EXPECT_EQ(device_locate(sys.dev() + "/ttyUSB0", &path), RESULT_ABORTED);
    EXPECT_EQ(out, "Aborted\n");
    EXPECT_LT(clock_now_us(), 2100000);
}

// Runs the whole program with no wait set. The clock still at 0 shows that no virtual time was
// spent before the failure was reported.
TEST_F(DevWait, WithoutWaitAMissingDeviceFailsAtOnce)
{
    args({"/S" + sys.dev() + "/ttyUSB0"});
    EXPECT_EQ(run(), EXIT_DEVICE);
    EXPECT_EQ(err.find("waiting"), std::string::npos) << err;
    EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
    EXPECT_EQ(clock_now_us(), 0);
}

// With the node there beforehand, no round is run and nothing is printed, though a wait is
// allowed.
TEST_F(DevWait, AnExistingDeviceIsNotWaitedFor)
{
    const std::string node = sys.dev() + "/ttyUSB0";
    std::ofstream(node) << "";
    port_set_wait(30);
    std::string path;
    EXPECT_EQ(device_locate(node, &path), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(rounds, 0);
}

// The device is named by its serial number, so the node's name is not known until the adapter
// appears. An own hook is used because an adapter is several files and links, where make_at makes
// one path.
TEST_F(DevWait, AUsbAdapterPluggedInDuringTheWaitIsFound)
{
    port_set_wait(30);
    devwait_set_hook([this](int r) {
        if (r == 0) sys.usb("ttyUSB3", "1-4", "0403", "6001", "B1", "FTDI", "FT232R USB UART", "");
    });
    std::string path;
    EXPECT_EQ(device_locate("usb:B1", &path), 0) << err;
    EXPECT_EQ(path, sys.dev() + "/ttyUSB3");
}

// No file is created here, so a wait that took notice of new names alone would run to its 2 s
// bound. The change must be seen within 100 ms.
TEST_F(DevWait, AChangeOfPermissionsWakesTheWait)
{
    const std::string node = sys.dev() + "/ttyUSB0";
    std::ofstream(node) << "";
    chmod(node.c_str(), 0600);
    devwait_set_hook([&](int r) {
        if (r == 0) chmod(node.c_str(), 0660);
    });
    const auto group_may_use = [&] {
        struct stat st {};
        // Both group bits must be set: 0660 & 0060 is 0060, while 0600 & 0060 is 0. A node that
        // cannot be examined counts as not ready.
        return stat(node.c_str(), &st) == 0 && (st.st_mode & 0060) == 0060;
    };
    EXPECT_EQ(devwait_until(node, group_may_use, 2000000), WAIT_READY);
    EXPECT_LT(clock_now_us(), 100000);
}

// udev gives a new node its group a moment after it appears: a node that
// this user cannot open yet is waited for (two seconds at most) before the
// open reports the permission. Root may open anything, so the case runs in a
// child that has become an ordinary user.
TEST_F(DevWait, ANodeNotYetOpenableIsGivenAMoment)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    ASSERT_EQ(chmod(sys.root().c_str(), 0755), 0);  // the other user passes through to the node
    const struct {
        int chmod_round;  // -1: its permissions never change
        int64_t most_us;  // virtual time the wait may take
        int64_t least_us;
    } cases[] = {{0, 100000, 0}, {-1, 2100000, 2000000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chmod_round);
        // Gives ttyACM1 for round 0 and ttyACM0 for -1, so the cases do not share a node.
        const std::string node = sys.dev() + "/ttyACM" + std::to_string(c.chmod_round + 1);
        std::ofstream(node) << "";
        // The child's user must own the node, or its chmod in the hook would be refused. Mode 0
        // then shuts out even the owner until that chmod.
        ASSERT_EQ(chown(node.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(node.c_str(), 0), 0);
        const pid_t child = fork();
        if (child == 0) {
            // The group goes first: once the user is no longer root, the process may not change
            // its group. The codes 10, 11 and 12 tell the parent which step failed.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
            port_set_wait(30);
            devwait_set_hook([&](int r) {
                if (r == c.chmod_round) chmod(node.c_str(), 0600);
            });
            std::string path;
            // Success is expected in both cases. A node that stays closed is still handed back
            // once its moment is over, and the refusal is left to the open.
            if (device_locate(node, &path) != 0 || path != node) _exit(11);
            // The clock reading serves as the time taken, which needs the clock to be at 0 when
            // the child is forked. Nothing in the parent's loop waits on it.
            const int64_t took = clock_now_us();
            if (took > c.most_us || took < c.least_us) {
                fprintf(stderr, "took %lld\n", (long long)took);
                _exit(12);
            }
            // _exit leaves the child here, without the fixture's tear-down or the remaining tests,
            // which belong to the parent.
            _exit(0);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST_F(DevWait, WaitValuesThatCannotBeUsedAreRefused)
{
    const struct {
        const char* option;
        int seconds;  // -1: refused
    } cases[] = {
        {"--wait", 30},        {"--wait=1", 1},
        {"--wait=3600", 3600}, {"--wait=0", -1},
        {"--wait=3601", -1},   {"--wait=", 30},
        {"--wait=5s", -1},     {"--wait=-5", -1},
        {"--wait=1.5", -1},    {"--wait=99999999999999999999", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        SetUp();
        args({c.option});
        int status = check_arguments();
        if (status == RUN_GOES_ON) status = board_options();
        if (c.seconds < 0) {
            EXPECT_EQ(status, EXIT_INPUT);
            EXPECT_NE(err.find("the wait is a whole number of seconds from 1 to 3600"), std::string::npos) << err;
        } else {
            EXPECT_EQ(status, RUN_GOES_ON) << err;
            EXPECT_EQ(port_wait_seconds(), c.seconds);
        }
        TearDown();
    }
}

}  // namespace
