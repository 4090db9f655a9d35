// What each operating system's files give the rest of the platform layer.
// The build picks one set: the *_posix.cpp files on Linux; another system
// adds its own files beside them, each defining the functions below, and
// nothing else changes. Only platform/ includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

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

// ---- Keyboard (keyboard_<os>.cpp) -------------------------------------------

enum { OS_KEY_NONE = -1, OS_KEY_ENDED = -2 };
// Whether keys can come at all: stdin is a terminal (a console), not a pipe
// or a file. The same answer every time.
bool os_key_terminal();
// Keys one at a time, without echo, until os_key_restore. Harmless when done.
void os_key_raw();
// A key that comes within wait_ms (-1: wait for one): 0..255, OS_KEY_NONE,
// or OS_KEY_ENDED when none can ever come (end of file, no stdin).
int os_key_byte(int wait_ms);
// What os_wait_handles may wait on for a key.
intptr_t os_key_handle();
// The terminal's own settings back; harmless when nothing was changed, and
// safe from a signal handler.
void os_key_restore();

// ---- Start and signals (signals_<os>.cpp) ------------------------------------

// Standard streams that the caller left closed are opened on the null device.
void os_standard_streams_open();
// Text to stderr from a signal handler: no locks, no allocation.
void os_write_for_signal(const char* text, size_t size);
// Interruptions (Ctrl-C and the like) restore the terminal and the port,
// write the trace, and end with 128 + the signal's number.
void os_signals_install();
// Runs body on a thread of its own, detached, that no signal is delivered to
// (the console's writer): interruptions stay with the main thread.
void os_thread_start_quiet(void (*body)());

// ---- Names and files (files_<os>.cpp) -------------------------------------------
// file_kind (platform.h), and:

// The program's arguments in UTF-8, as the rest of the program takes every
// name. POSIX keeps main's; Windows reads them again from the wide command
// line, since main's are in the ANSI code page, which holds few of the names
// a user types (блинк.hex, 日本.hex).
void os_arguments(int* argc, char*** argv);
// A file opened for reading in binary, its name in UTF-8; nullptr on failure.
FILE* os_file_open(const char* name);

// ---- Serial devices (line_tty_<os>.cpp, port_<os>.cpp) -------------------------
// tty_line_open, tty_permission_hint, tty_existing_devices and
// tty_restore_for_signal (line_tty.h), and:

// What the system calls the PC's COM port number (1 to 4), the default
// device of /C: "/dev/ttyS0" to "/dev/ttyS3", or "COM1" to "COM4".
const char* os_com_port_path(int number);

// ---- Boards (serial_list_<os>.cpp, devwait_<os>.cpp) ---------------------------
// serial_ports, usb_matches, usb_resolve, serial_list_print, usb_text_check,
// serial_set_roots, serial_dev_root, serial_list_reset (serial_list.h,
// boards.h); devwait_until, device_locate, devwait_set_hook, devwait_reset,
// port_set_wait, port_wait_seconds (devwait.h, boards.h).
