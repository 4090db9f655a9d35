// A stream over a real serial device goes out in batches, not one write per
// byte: every byte of a stream is preceded by a line-status read, and if
// that read pushed out what was pending, each byte would cost a system call
// and a wake-up of whoever reads the other side. Under the virtual clock the
// host hands bytes over back to back, so what has reached the pseudo-terminal
// shows exactly what was written.
#include "harness.h"
#include "pty.h"

#include "link/link.h"
#include "platform/clock.h"
#include "platform/line.h"
#include "platform/platform.h"

namespace {

class LineBatching : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        ASSERT_TRUE(pty.ok());
        args({"/S" + pty.path()});
        open_link();
    }
    // Everything written to the device so far.
    size_t arrived()
    {
        got_ += pty.read(64, 20).size();
        return got_;
    }
    void send(int n)
    {
        for (int i = 0; i < n; ++i) link_send(uint8_t(0x40 + i));
    }
    Pty pty;
    size_t got_ = 0;
};

TEST_F(LineBatching, BytesHandedOverBackToBackGoOutWhenTheFifoIsFull)
{
    // At 115200 baud the host may be 5 ms of the line ahead: 57 bytes of 87 us.
    const size_t fifo = 5000 / 87;
    send(5);
    EXPECT_EQ(arrived(), 1u) << "the first byte on an idle line goes at once, the rest wait for their batch";
    send(int(fifo) - 5);
    EXPECT_EQ(arrived(), 1u);
    send(1);
    EXPECT_EQ(arrived(), fifo) << "a full FIFO goes out before the host waits for room";
}

TEST_F(LineBatching, PendingBytesGoOutOnceTheHostStopsSending)
{
    send(3);
    EXPECT_EQ(arrived(), 1u);
    // A loop that waits for the line to fall silent asks for TEMT, and that
    // look writes them.
    clock_sleep_until(clock_now_us() + 100);
    uart_read(uint16_t(port_base + 5));
    EXPECT_EQ(arrived(), 3u);

    // Any wait for a reply writes them at once. (The wait itself is not run
    // here: a real device's waits sleep in real time, which the virtual
    // clock would never see pass.)
    clock_sleep_until(clock_now_us() + 1000);  // the line is idle again
    send(3);
    EXPECT_EQ(arrived(), 4u);
    line_at(port_base)->wait(clock_now_us(), false);
    EXPECT_EQ(arrived(), 6u);
}

}  // namespace
