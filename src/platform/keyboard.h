// The keyboard's parts for the rest of the platform layer (key_waiting,
// key_read and key_release are in platform.h).
#pragma once

#include <cstdint>

// Where a key would come from, for a wait that sleeps on other handles too
// (devwait); -1 when none can come or the tests script the keys.
intptr_t key_wait_handle();

// Tests: real keys again, none scripted, none pending.
void keyboard_reset();
