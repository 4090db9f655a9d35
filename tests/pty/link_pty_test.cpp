// The link over a real pseudo-terminal, in real time: the line speed reaches
// the device, every byte value passes both ways, and a device that cannot be
// used ends the run with a message.
#include "pty/pty_host_test.h"

#include "link/link.h"
#include "platform/clock.h"
#include "results.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using LinkPty = PtyHostTest;

TEST_F(LinkPty, TheDivisorSetsTheLineSpeedEvenWhereItIsNoStandardRate)
{
    const struct {
        const char* option;
        uint32_t baud;
    } cases[] = {{"/B9600", 9600}, {"/B16457", 16457}, {"/B115200", 115200}, {"/B70000", 115200}, {"/B300", 300}};
    for (const auto& c : cases) {
        line_close_all();
        args({"/S" + pty.path(), c.option});
        out.clear();
        ASSERT_GE(open_link(), 0) << err;
        EXPECT_EQ(pty.baud(), c.baud) << c.option;
        EXPECT_EQ(out.substr(0, 4), "COM ");
    }
}

TEST_F(LinkPty, EveryByteValuePassesUnchangedBothWays)
{
    args({"/S" + pty.path()});
    open_link();
    std::vector<uint8_t> all;
    for (int i = 0; i < 256; ++i) all.push_back(uint8_t(i));
    for (uint8_t b : all) link_send(b);
    EXPECT_EQ(link_receive(1), RESULT_TIMEOUT);  // as the host always waits after sending
    EXPECT_EQ(pty.read(256, 5000), all);

    pty.write(all);
    std::vector<uint8_t> got;
    for (int i = 0; i < 256; ++i) {
        const int16_t b = link_receive(9);
        if (b < 0) break;
        got.push_back(uint8_t(b));
    }
    EXPECT_EQ(got, all);
}

TEST_F(LinkPty, OpeningDrainsWhatWaitedInTheReceiver)
{
    args({"/S" + pty.path()});
    open_link();
    pty.write({1, 2, 3});
    usleep(20000);
    line_close_all();
    open_link();
    EXPECT_EQ(link_receive(1), RESULT_TIMEOUT);
}

TEST_F(LinkPty, AMissingDeviceEndsTheRunAfterThePortLine)
{
    args({"/S/dev/does-not-exist-avrload"});
    EXPECT_EQ(open_link(), RESULT_ERROR);
    EXPECT_EQ(out, "COM 1 at 115200 Baud:  \n");
    EXPECT_NE(err.find("avrload: /dev/does-not-exist-avrload: No such file or directory"), std::string::npos) << err;
}

TEST_F(LinkPty, AFileThatIsNoSerialDeviceIsRefused)
{
    args({"/S/dev/null"});
    EXPECT_EQ(open_link(), RESULT_ERROR);
    EXPECT_NE(err.find("not a serial device"), std::string::npos) << err;
}

TEST_F(LinkPty, APortHeldByAnotherRunIsRefused)
{
    const int held = open(pty.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    args({"/S" + pty.path()});
    EXPECT_EQ(open_link(), RESULT_ERROR);
    EXPECT_NE(err.find("in use"), std::string::npos) << err;
    EXPECT_TRUE(pty.read(1, 50).empty()) << "nothing is sent";
    close(held);
}

}  // namespace
