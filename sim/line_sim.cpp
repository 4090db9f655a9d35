// The line of debug mode: the 16550 model's bytes go to a simulated target in
// this process, timed by the program clock (real in a run, virtual in tests).
#include "sim_debug.h"

#include "platform/byte_ring.h"
#include "platform/clock.h"
#include "platform/line.h"
#include "platform/state_resets.h"

namespace {

// A 16550 holds 16 bytes in its transmit FIFO. Once it is full the host waits
// until half of it has gone, so that a stream costs one sleep per 8 bytes and
// not one per byte (each sleep oversleeps by the kernel's timer slack).
constexpr size_t TX_FIFO = 16;
constexpr size_t TX_REFILL = 8;

class SimLine : public Line {
public:
    explicit SimLine(std::shared_ptr<sim::Target> target) : target_(std::move(target)) {}

    void set_format(uint32_t baud, uint8_t) override { target_->set_baud(baud); }
    void set_modem(uint8_t) override {}

    void flush(bool rx, bool) override
    {
        // Bytes handed over are on the model's line already, so only the
        // receiver has anything to clear.
        if (!rx) return;
        bool more = true;
        while (more) {  // a full receiver leaves the rest with the target
            collect();
            more = received_.full();
            received_.clear();
        }
    }

    bool tx_ready() override
    {
        size_t in_flight = target_->host_bytes_in_flight(clock_now_us());
        if (in_flight >= TX_FIFO) filling_ = false;
        if (in_flight <= TX_REFILL) filling_ = true;
        return filling_;
    }
    bool tx_empty() override { return target_->line_idle(clock_now_us()); }
    void send(uint8_t byte) override { target_->host_send(byte, clock_now_us()); }

    bool rx_ready() override
    {
        collect();
        return !received_.empty();
    }

    uint8_t take() override
    {
        collect();
        return received_.take();
    }

    void wait(int64_t deadline_us, bool for_tx) override
    {
        int64_t now = clock_now_us();
        int64_t event;
        if (for_tx) {
            event = tx_ready() ? now : target_->host_bytes_left_us(TX_REFILL, now);
        } else {
            event = rx_ready() ? now : target_->next_event_us();
        }
        int64_t until = event < deadline_us ? event : deadline_us;
        if (until > now) clock_sleep_until(until);
    }

    void wait_silent(int64_t deadline_us) override
    {
        const int64_t idle = target_->host_bytes_left_us(0, clock_now_us());
        clock_sleep_until(idle < deadline_us ? idle : deadline_us);
    }

private:
    // Move what has arrived by now into the receiver, as much as it holds;
    // the rest waits in the target, already arrived, for the next look.
    void collect()
    {
        const int64_t now = clock_now_us();
        size_t room = 0;
        for (uint8_t* into = received_.room(&room); room > 0; into = received_.room(&room)) {
            const size_t count = target_->host_receive(into, room, now);
            if (count == 0) break;
            received_.keep(count);
        }
    }

    std::shared_ptr<sim::Target> target_;
    ByteRing<256> received_;
    bool filling_ = true;  // false from a full FIFO until it is half empty
};

sim::TargetConfig& debug_config()
{
    static sim::TargetConfig config;
    return config;
}

std::shared_ptr<sim::Target> chosen_target;
std::shared_ptr<sim::Target> last_target;

std::unique_ptr<Line> make_debug_line()
{
    last_target = chosen_target ? chosen_target : std::make_shared<sim::Target>(debug_config());
    return sim_line_make(last_target);
}

}  // namespace

void sim_debug_install() { line_set_debug_factory(&make_debug_line); }

void sim_debug_configure(const sim::TargetConfig& config) { debug_config() = config; }

void sim_debug_use(std::shared_ptr<sim::Target> target) { chosen_target = std::move(target); }

std::shared_ptr<sim::Target> sim_debug_target() { return last_target; }

std::unique_ptr<Line> sim_line_make(std::shared_ptr<sim::Target> target)
{
    return std::make_unique<SimLine>(std::move(target));
}

void sim_debug_reset()
{
    debug_config() = sim::TargetConfig{};
    chosen_target = nullptr;
    last_target = nullptr;
    sim_debug_install();
}

// After the lines (whose reset takes the factory away and closes the line
// to the last target), so that the factory is installed again.
STATE_RESET(RESET_PLATFORM, sim_debug_reset)
