// The clock on Windows: QueryPerformanceCounter, and waits on handles with a
// timer resolution of 1 ms requested for as long as the program runs (the
// default 15.6 ms would stretch every short wait to a whole timer period).
#include "platform/os.h"
#include "platform/os_win32.h"

#include <windows.h>

namespace {

// Asked of ntdll, which timeBeginPeriod calls in turn: winmm would bring in
// user32, whose start-up (under wine a desktop, each piece of it a round trip
// to the wineserver) adds half again to the CPU of the program's start-up.
// In units of 100 ns; a system without the call keeps its resolution.
using SetTimerResolution = LONG(WINAPI*)(ULONG wanted, BOOLEAN set, ULONG* current);
constexpr ULONG ONE_MS = 10000;

struct TimerResolution {
    SetTimerResolution set = nullptr;
    TimerResolution()
    {
        const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        if (ntdll)
            set = reinterpret_cast<SetTimerResolution>(
                reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtSetTimerResolution")));
        ULONG current = 0;
        if (set) set(ONE_MS, TRUE, &current);
    }
    ~TimerResolution()
    {
        ULONG current = 0;
        if (set) set(ONE_MS, FALSE, &current);
    }
} timer_resolution;

int64_t counter_frequency()
{
    static const int64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return int64_t(f.QuadPart);
    }();
    return frequency;
}

}  // namespace

DWORD win_wait_ms(int64_t us)
{
    if (us <= 0) return 0;
    const int64_t ms = (us + 999) / 1000;
    return ms >= int64_t(INFINITE) ? INFINITE - 1 : DWORD(ms);
}

int64_t os_monotonic_us()
{
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    const int64_t f = counter_frequency();
    const int64_t ticks = int64_t(now.QuadPart);
    return ticks / f * 1000000 + ticks % f * 1000000 / f;
}

void os_sleep_until_us(int64_t at_us)
{
    for (;;) {
        const int64_t left = at_us - os_monotonic_us();
        if (left <= 0) return;
        Sleep(win_wait_ms(left));
    }
}

int os_wait_handles(OsHandleWait* handles, int count, int64_t timeout_us)
{
    HANDLE list[4];
    int index[4];
    int n = 0;
    for (int i = 0; i < count && n < 4; ++i) {
        handles[i].ready = false;
        if (handles[i].handle >= 0) {
            index[n] = i;
            list[n++] = reinterpret_cast<HANDLE>(handles[i].handle);
        }
    }
    const DWORD wait_ms = timeout_us <= 0 ? 0 : win_wait_ms(timeout_us);
    if (n == 0) {
        if (wait_ms) Sleep(wait_ms);
        return 0;
    }
    const DWORD r = WaitForMultipleObjects(DWORD(n), list, FALSE, wait_ms);
    if (r >= WAIT_OBJECT_0 + DWORD(n)) return 0;
    int ready = 0;
    for (int k = int(r - WAIT_OBJECT_0); k < n; ++k) {
        if (WaitForSingleObject(list[k], 0) != WAIT_OBJECT_0) continue;
        handles[index[k]].ready = true;
        ++ready;
    }
    return ready;
}
