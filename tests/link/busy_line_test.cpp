// A receive that starts while the host's last bytes are still on the line:
// the reply is taken the moment it arrives. The wait for a reply must not be
// mistaken for a wait for the line to fall silent, whose naps no arriving
// byte ends (that cost up to a millisecond per block acknowledgement).
#include "harness.h"

#include "link/link.h"
#include "platform/clock.h"
#include "protocol/protocol.h"
#include "results.h"

#include <memory>

namespace {

// A line that takes a millisecond to send each byte and answers once, at a
// time the test sets.
class SlowLine final : public Line {
public:
    int64_t reply_at = CLOCK_NEVER;
    uint8_t reply = 0xA9;

    void set_format(uint32_t, uint8_t) override {}
    void set_modem(uint8_t) override {}
    void flush(bool, bool) override {}
    bool tx_ready() override { return true; }
    bool tx_empty() override { return clock_now_us() >= busy_until_; }
    void send(uint8_t) override { busy_until_ = std::max(busy_until_, clock_now_us()) + 1000; }
    bool rx_ready() override { return clock_now_us() >= reply_at; }
    uint8_t take() override
    {
        if (!rx_ready()) return 0;
        reply_at = CLOCK_NEVER;
        return reply;
    }
    void wait(int64_t deadline_us, bool) override { clock_sleep_until(std::min(deadline_us, reply_at)); }

private:
    int64_t busy_until_ = 0;
};

class BusyLine : public HostTest {};

TEST_F(BusyLine, AReplyIsTakenWhenItArrivesThoughTheLineIsStillSending)
{
    auto owned = std::make_unique<SlowLine>();
    SlowLine& line = *owned;
    line_install(0x3F8, std::move(owned));
    port_base = 0x3F8;

    const struct {
        int64_t reply_after_us;
    } cases[] = {{0}, {200}, {999}, {1500}, {60000}};
    for (const auto& c : cases) {
        link_send(0x41);
        link_send(0x42);
        const int64_t sent = clock_now_us();
        line.reply_at = sent + c.reply_after_us;
        EXPECT_EQ(link_receive(TIMEOUT_BLOCK), 0xA9) << c.reply_after_us;
        EXPECT_EQ(clock_now_us(), sent + c.reply_after_us) << "reply " << c.reply_after_us << " us after the send";
        clock_sleep_until(clock_now_us() + 5000);  // the line falls silent between cases
    }
}

}  // namespace
