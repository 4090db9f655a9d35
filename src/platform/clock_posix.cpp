// The monotonic clock and sleeps of a POSIX system.
#include "platform/os.h"

#include <poll.h>

#include <cerrno>
#include <ctime>

// Times here are microseconds on CLOCK_MONOTONIC, so a sleep's target must come from
// os_monotonic_us plus an offset.
int64_t os_monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void os_sleep_until_us(int64_t at_us)
{
    timespec ts{};
    ts.tv_sec = at_us / 1000000;
    ts.tv_nsec = (at_us % 1000000) * 1000;
    // The target is absolute, so restarting after a signal does not lengthen the sleep.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {}
}

int os_wait_handles(OsHandleWait* handles, int count, int64_t timeout_us)
{
    pollfd p[4];
    int n = 0;
    for (int i = 0; i < count && n < 4; ++i) {
        handles[i].ready = false;
        if (handles[i].handle >= 0) p[n++] = {int(handles[i].handle), POLLIN, 0};
    }
    // Rounded up, so 1 us waits 1 ms instead of polling without sleep.
    const int timeout_ms = timeout_us <= 0 ? 0 : int((timeout_us + 999) / 1000);
    if (poll(p, nfds_t(n), timeout_ms) <= 0) return 0;
    int ready = 0;
    for (int i = 0, k = 0; i < count && k < n; ++i) {
        // Skipped as when filling p, which keeps k on the matching entry.
        if (handles[i].handle < 0) continue;
        handles[i].ready = (p[k++].revents & POLLIN) != 0;
        ready += handles[i].ready;
    }
    return ready;
}
