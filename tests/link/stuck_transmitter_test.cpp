// A transmitter that takes no byte (flow control held off, a hung adapter)
// is a stuck device: a message and EXIT_DEVICE after 180 ticks, under the
// virtual clock, never a wait without end.
#include "harness.h"

#include "platform/clock.h"
#include "platform/line.h"
#include "results.h"

#include <memory>

namespace {

// Takes the first `room` bytes, then none at all.
class StuckLine final : public Line {
public:
    explicit StuckLine(int room) : room_(room) {}
    void set_format(uint32_t, uint8_t) override {}
    void set_modem(uint8_t) override {}
    void flush(bool, bool) override {}
    bool tx_ready() override { return taken_ < room_; }
    bool tx_empty() override { return taken_ < room_; }
    void send(uint8_t) override
    {
        ++taken_;
        stuck_since_us = clock_now_us();
    }
    bool rx_ready() override { return false; }
    uint8_t take() override { return 0; }
    void wait(int64_t deadline_us, bool) override { clock_sleep_until(deadline_us); }
    int taken() const { return taken_; }
    int64_t stuck_since_us = 0;

private:
    int room_;
    int taken_ = 0;
};

class StuckTransmitter : public HostTest {};

TEST_F(StuckTransmitter, EndsTheRunAfter180TicksWithoutAByte)
{
    const struct {
        int room;
        std::vector<std::string> args;
    } cases[] = {
        {0, {}},        // before the UART is programmed
        {2, {"/W30"}},  // in the middle of a password, /W longer than the stuck time
        {2, {}},        // the same without /W
    };
    for (const auto& c : cases) {
        SetUp();
        args(c.args);
        auto line = std::make_unique<StuckLine>(c.room);
        StuckLine* stuck = line.get();
        line_install(0x3F8, std::move(line));
        EXPECT_EQ(run(), EXIT_DEVICE) << c.room;
        EXPECT_NE(err.find("avrload: /dev/ttyS0: the transmitter took no byte for 180 ticks"), std::string::npos)
            << err;
        EXPECT_EQ(stuck->taken(), c.room);
        EXPECT_GE(clock_now_us(), stuck->stuck_since_us + tick_us(179));
        EXPECT_LE(clock_now_us(), stuck->stuck_since_us + tick_us(182));
    }
}

// /W bounds the wake-up also while a password byte is waiting to go out.
TEST_F(StuckTransmitter, TheWakeUpBoundHoldsWhileAPasswordIsBeingSent)
{
    args({"/W2"});
    auto line = std::make_unique<StuckLine>(2);
    line_install(0x3F8, std::move(line));
    EXPECT_EQ(run(), EXIT_ABORTED);
    EXPECT_NE(err.find("did not answer within 2 seconds"), std::string::npos) << err;
    EXPECT_LE(clock_now_us(), tick_us(38));
}

}  // namespace
