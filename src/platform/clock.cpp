// One clock for the host, the simulated target and the tests: real time from
// the operating system, or a virtual time that tests move forward.
#include "platform/clock.h"

#include "platform/os.h"
#include "platform/platform.h"
#include "platform/state_resets.h"

namespace {

bool virtual_on = false;
int64_t virtual_now = 0;
int64_t real_origin = -1;

}  // namespace

int64_t clock_now_us()
{
    if (virtual_on) return virtual_now;
    if (real_origin < 0) real_origin = os_monotonic_us();
    return os_monotonic_us() - real_origin;
}

void clock_sleep_until(int64_t at_us)
{
    if (virtual_on) {
        if (at_us > virtual_now && at_us != CLOCK_NEVER) virtual_now = at_us;
        return;
    }
    if (at_us == CLOCK_NEVER) return;  // nobody sleeps forever by accident
    clock_now_us();
    os_sleep_until_us(real_origin + at_us);
}

int clock_wait_handles(OsHandleWait* handles, int count, int64_t deadline_us)
{
    if (virtual_on) {
        // The tests' time is virtual: look at the handles as they are, then
        // move on to the next tick (or the deadline) if none is ready.
        const int ready = os_wait_handles(handles, count, 0);
        if (ready == 0) {
            const int64_t tick = clock_tick_start_us(clock_tick_at(virtual_now) + 1);
            clock_sleep_until(tick < deadline_us ? tick : deadline_us);
        }
        return ready;
    }
    const int64_t left_us = deadline_us - clock_now_us();
    return os_wait_handles(handles, count, left_us <= 0 ? 0 : left_us);
}

// 18.2 ticks a second: tick n starts at n * 5,000,000 / 91 microseconds.
int64_t clock_tick_start_us(int32_t tick)
{
    const int64_t scaled = int64_t(tick) * 5000000;
    return (scaled + 90) / 91;  // the first whole microsecond inside tick n
}

int32_t clock_tick_at(int64_t at_us) { return int32_t(at_us * 91 / 5000000); }

void clock_use_virtual(bool on, int64_t start_us)
{
    virtual_on = on;
    virtual_now = start_us;
    if (!on) real_origin = os_monotonic_us();
}

int32_t tick_count() { return clock_tick_at(clock_now_us()); }

STATE_RESET(RESET_PLATFORM, [] { clock_use_virtual(false); })
