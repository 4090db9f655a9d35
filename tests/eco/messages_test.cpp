// Our own messages about the serial device: "avrload: <what>: <why>" on
// stderr, naming the usual fix.
#include "pty.h"

#include "platform/line_tty.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

const std::string avrload = AVRLOAD_BINARY;

class DeviceMessages : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/avrload-device-XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path = name;
    }
    void TearDown() override { std::remove(path.c_str()); }

    bool in_session(gid_t gid)
    {
        gid_t groups[256];
        const int n = getgroups(256, groups);
        for (int i = 0; i < n; ++i)
            if (groups[i] == gid) return true;
        return getegid() == gid;
    }

    std::string path;
};

// Tested on the hint itself: as root, a device we may not open cannot be
// made, and as a user we cannot give a file to another group.
TEST_F(DeviceMessages, APermissionRefusalNamesTheDevicesGroupAndHowToJoinIt)
{
    const group* dialout = getgrnam("dialout");
    if (!dialout) GTEST_SKIP() << "no group dialout here";
    if (chown(path.c_str(), uid_t(-1), dialout->gr_gid) != 0) GTEST_SKIP() << "cannot give a file to dialout";
    if (in_session(dialout->gr_gid)) GTEST_SKIP() << "this session is in dialout already";
    chmod(path.c_str(), 0660);
    EXPECT_EQ(
        tty_permission_hint(path.c_str()),
        " (the device belongs to group dialout; join it with: sudo usermod -aG dialout $USER, then log in again)");
    // Joining a group that may not use the device would not help.
    chmod(path.c_str(), 0600);
    EXPECT_NE(tty_permission_hint(path.c_str()).find("no group of users may open it"), std::string::npos);
}

TEST_F(DeviceMessages, ARegularFileIsNoSerialDevice)
{
    const Ran r = run_binary(avrload, {"/S" + path});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "COM 1 at 115200 Baud:  \n");
    EXPECT_EQ(r.err.rfind("avrload: " + path + ": not a serial device (", 0), 0u) << r.err;
}

// Which devices exist depends on the machine; either way the message says.
TEST_F(DeviceMessages, AMissingDeviceListsTheOnesThatExist)
{
    const Ran r = run_binary(avrload, {"/S" + path + ".missing"});
    EXPECT_EQ(r.status, 3);
    const std::string head = "avrload: " + path + ".missing: No such file or directory (";
    ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    const std::string rest = r.err.substr(head.size());
    EXPECT_TRUE(rest.rfind("serial devices present: ", 0) == 0 ||
                rest.rfind("no USB serial device is connected", 0) == 0)
        << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
}

TEST_F(DeviceMessages, ABusyDeviceSaysAnotherProgramHoldsItAndHowToFindIt)
{
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const int held = open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const Ran r = run_binary(avrload, {"/S" + pty.path()});
    close(held);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err,
              "avrload: " + pty.path() + ": in use; another program holds it (fuser -v " + pty.path() + " names it)\n");
    EXPECT_TRUE(pty.read(1, 50).empty()) << "nothing is sent";
}

}  // namespace
