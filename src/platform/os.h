// What each operating system's files give the rest of the platform layer.
// The build picks one set: the *_posix.cpp files on Linux; another system
// adds its own files beside them, each defining the functions below, and
// nothing else changes. Only platform/ includes this header.
#pragma once

#include <cstdint>

// ---- Clock (clock_<os>.cpp) -------------------------------------------------

// Microseconds of a clock that never falls back; any origin.
int64_t os_monotonic_us();
// Sleep until os_monotonic_us() reaches at_us.
void os_sleep_until_us(int64_t at_us);

// One thing a wait may end on: a descriptor (POSIX) or a handle, and whether
// it was found ready. A negative handle is skipped.
struct OsHandleWait {
    intptr_t handle;
    bool ready;
};
// Sleep until one of at most 4 handles is readable or timeout_us passes
// (0: just look). Returns how many are ready.
int os_wait_handles(OsHandleWait* handles, int count, int64_t timeout_us);
