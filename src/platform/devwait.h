// Waiting for a serial device to appear: a board plugged in after the
// command started. The wait sleeps on inotify events of the directory that
// will hold the node (or of the node itself, for a change of its
// permissions), never on a timer that looks again and again; a key ends it
// as it ends the wake-up, and SIGINT ends the program as always.
#pragma once

#include "platform/boards.h"

#include <cstdint>
#include <functional>
#include <string>

enum { WAIT_READY = 0, WAIT_TIMED_OUT = -1, WAIT_KEY = 1 };

// Sleeps until ready() is true, checking it first and then after every
// change in the nearest existing directory on the way to target (target
// itself once it exists), until a key is waiting (taken: WAIT_KEY) or the
// clock reaches deadline_us (WAIT_TIMED_OUT). ready() runs only after the
// watch is in place, so a node made in between is not missed.
int devwait_until(const std::string& target, const std::function<bool()>& ready, int64_t deadline_us);

// What port_open opens for a /S text: the path itself, or the one adapter
// that a usb: text matches. With a wait set, waits for it to appear and for
// its permissions to be set. Returns 0 with *path set, RESULT_ERROR after a
// message on stderr, or RESULT_ABORTED when a key ended the wait ("Aborted").
int device_locate(const std::string& wanted, std::string* path);

// What every system's wait says: that it waits, on stderr; and, when a key
// has ended it, "Aborted" (RESULT_ABORTED, for the caller to return).
void devwait_announce(const std::string& wanted, int32_t seconds);
int devwait_aborted();

// Tests: called every time the wait is about to sleep, with the round
// (0 the first time); nullptr for none.
void devwait_set_hook(std::function<void(int round)> hook);

// Tests: no wait for a device, no hook.
void devwait_reset();
