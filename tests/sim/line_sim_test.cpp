// Debug mode's line to the bootloader model, under the virtual clock.
#include "sim_bench.h"
#include "sim_debug.h"

#include "platform/clock.h"
#include "platform/line.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

namespace {

class SimLineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock_use_virtual(true, 0);
        target = std::make_shared<sim::Target>();
        line = sim_line_make(target);
    }
    void TearDown() override { clock_use_virtual(false); }

    void send(const std::string& text)
    {
        for (char c : text) line->send(uint8_t(c));
    }

    std::shared_ptr<sim::Target> target;
    std::unique_ptr<Line> line;
};

TEST_F(SimLineTest, TransmitterTakesSixteenBytesThenWaitsForHalfOfThemToGo)
{
    for (int i = 0; i < 15; ++i) line->send('x');
    EXPECT_TRUE(line->tx_ready());
    line->send('x');
    EXPECT_FALSE(line->tx_ready());
    EXPECT_FALSE(line->tx_empty());
    line->wait(CLOCK_NEVER, true);
    EXPECT_EQ(clock_now_us(), 8 * 87);  // eight bytes have left the FIFO
    EXPECT_TRUE(line->tx_ready());
    line->wait(CLOCK_NEVER, true);  // room already: no time passes
    EXPECT_EQ(clock_now_us(), 8 * 87);
    clock_sleep_until(16 * 87);
    EXPECT_TRUE(line->tx_empty());
}

TEST_F(SimLineTest, ReceiverWaitEndsAtTheNextByteOrTheDeadline)
{
    send(build_password);
    EXPECT_FALSE(line->rx_ready());
    line->wait(300, false);
    EXPECT_EQ(clock_now_us(), 300);  // the deadline comes first
    line->wait(CLOCK_NEVER, false);
    EXPECT_EQ(clock_now_us(), 435);  // 4 bytes in, the acknowledgement out
    EXPECT_TRUE(line->rx_ready());
    EXPECT_EQ(line->take(), 0xAA);
    EXPECT_EQ(line->take(), 0x00);  // as RBR reads with nothing in it
    line->wait(1000, false);
    EXPECT_EQ(clock_now_us(), 1000);
}

TEST_F(SimLineTest, ReceiverFlushDropsOnlyWhatHasArrived)
{
    send(build_password);
    clock_sleep_until(435);
    line->send(0xA6);
    line->send(0x00);
    clock_sleep_until(435 + 174 + 87);  // the first byte of the answer is in
    line->flush(true, false);
    EXPECT_FALSE(line->rx_ready());
    line->wait(CLOCK_NEVER, false);
    EXPECT_EQ(line->take(), 0x03);  // the rest of A8 03 01 02 AA still comes
}

// 600 bytes of noise after the acknowledgement: more than the receiver
// holds at once arrives by the time the host looks.
class SimLineFlood : public SimLineTest {
protected:
    void SetUp() override
    {
        clock_use_virtual(true, 0);
        std::string error;
        ASSERT_TRUE(sim::fault_parse("noise:0:600", &config.faults, &error)) << error;
        target = std::make_shared<sim::Target>(config);
        line = sim_line_make(target);
        send(build_password);
        clock_sleep_until(200000);  // every byte is in
    }
    sim::TargetConfig config;
};

TEST_F(SimLineFlood, EveryByteComesInOrderThoughTheReceiverHoldsFewer)
{
    sim::Target same(config);  // the same bytes, read from the target itself
    for (char c : build_password) same.host_send(uint8_t(c), 0);
    std::vector<uint8_t> expected(1000);
    expected.resize(same.host_receive(expected.data(), expected.size(), 200000));
    ASSERT_EQ(expected.size(), 601u);
    std::vector<uint8_t> got;
    while (line->rx_ready()) got.push_back(line->take());
    EXPECT_EQ(got, expected);
}

TEST_F(SimLineFlood, AReceiverFlushDropsEverythingArrived)
{
    line->flush(true, false);
    EXPECT_FALSE(line->rx_ready());
    line->wait(400000, false);
    EXPECT_FALSE(line->rx_ready()) << "bytes left with the target came after the flush";
}

TEST_F(SimLineTest, LineSpeedComesFromTheDivisor)
{
    line->set_format(9600, 0x03);
    EXPECT_EQ(target->byte_time_us(), 1042);
}

TEST(SimDebug, EveryDebugLineGetsAFreshTargetOfTheConfiguration)
{
    sim::TargetConfig config;
    config.device = *sim::device_find("ATmega8");
    sim_debug_configure(config);
    sim_debug_install();
    line_close_all();
    ASSERT_EQ(port_open(UART_NO_PORT), 0);
    auto first = sim_debug_target();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->flash().size(), 8192u);
    line_close_all();
    port_open(UART_NO_PORT);
    EXPECT_NE(sim_debug_target(), first);
    line_close_all();
    sim_debug_configure(sim::TargetConfig{});
}

}  // namespace
