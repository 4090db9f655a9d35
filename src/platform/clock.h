// The one clock of the program: real monotonic time, or a virtual time that
// tests (and the simulated target under test) move forward.
#pragma once

#include <cstdint>

constexpr int64_t CLOCK_NEVER = INT64_MAX;

// Microseconds since the program started (or since the virtual clock was set).
int64_t clock_now_us();

// Sleep until the clock reaches at_us. Under the virtual clock this just moves
// the time forward (never back).
void clock_sleep_until(int64_t at_us);

// The first microsecond of tick n: ticks are 1/18.2 s, i.e. 5,000,000/91 us.
int64_t clock_tick_start_us(int32_t tick);

// The tick that holds the time at_us.
int32_t clock_tick_at(int64_t at_us);

struct OsHandleWait;
// Sleep until one of the handles is ready (see os.h) or the clock reaches
// deadline_us; returns how many are ready. Under the virtual clock the
// handles are looked at once and the time moves to the next tick at most.
int clock_wait_handles(OsHandleWait* handles, int count, int64_t deadline_us);

// Tests: switch to a virtual clock that starts at start_us; false goes back
// to real time. Real time restarts counting from the moment of the switch.
void clock_use_virtual(bool on, int64_t start_us = 0);
