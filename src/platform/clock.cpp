// One clock for the host, the simulated target and the tests.
#include "platform/clock.h"
#include "platform/platform.h"

#include <cerrno>
#include <ctime>

namespace {

bool virtual_on = false;
int64_t virtual_now = 0;
int64_t real_origin = -1;

int64_t monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace


int64_t clock_now_us()
{
    if (virtual_on) return virtual_now;
    if (real_origin < 0) real_origin = monotonic_us();
    return monotonic_us() - real_origin;
}

void clock_sleep_until(int64_t at_us)
{
    if (virtual_on) {
        if (at_us > virtual_now && at_us != CLOCK_NEVER) virtual_now = at_us;
        return;
    }
    if (at_us == CLOCK_NEVER) return;  // nobody sleeps forever by accident
    clock_now_us();
    const int64_t target = real_origin + at_us;
    timespec ts{};
    ts.tv_sec = target / 1000000;
    ts.tv_nsec = (target % 1000000) * 1000;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// 18.2 ticks a second: tick n starts at n * 5,000,000 / 91 microseconds.
int64_t clock_tick_start_us(int32_t tick)
{
    const int64_t scaled = int64_t(tick) * 5000000;
    return (scaled + 90) / 91;  // the first whole microsecond inside tick n
}

int32_t clock_tick_at(int64_t at_us)
{
    return int32_t(at_us * 91 / 5000000);
}

void clock_use_virtual(bool on, int64_t start_us)
{
    virtual_on = on;
    virtual_now = start_us;
    if (!on) real_origin = monotonic_us();
}

bool clock_is_virtual() { return virtual_on; }

int32_t tick_count()
{
    uart_clock_read();
    return clock_tick_at(clock_now_us());
}
