// What the Win32 files of the platform layer share beyond os.h, and the pieces
// the Windows unit tests check on their own (no port or console needed).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

// Milliseconds for a Win32 wait that must not end before us microseconds have
// passed: rounded up, and never INFINITE for a finite wait.
DWORD win_wait_ms(int64_t us);

// What CreateFile needs for a port name: COM10 and up (and any name that is
// not COM1..COM9) only work in the \\.\ form, which the user need not type.
std::string win_device_path(const char* name);

// The device's settings for a rate, built from nothing (GetCommState fails on
// some drivers once the port is at an odd rate): 8N1, binary, no flow control
// of any kind, DTR and RTS off.
DCB win_dcb_for(uint32_t baud);

// How far the COM port's writes run ahead of the wire at a rate: at most
// lead bytes handed over and not yet sent; once that many are, the host may
// hand over more only when no more than refill of them are left.
struct WinLead {
    int lead;
    int refill;
};
WinLead win_lead_for(uint32_t baud);

// The key a console key event stands for: its character, ESC and the other
// keys that come as a virtual key code with character 0 mapped to their ASCII
// codes; -1 for releases, shift keys and everything else.
int win_key_from_event(const KEY_EVENT_RECORD& key);

// Whether a handle is a console: GetConsoleMode succeeds on nothing else
// (_isatty would also call the NUL device a terminal).
bool win_is_console(HANDLE handle);

// The status a console event ends the run with, as the same interruption
// ends it on Linux: Ctrl-C and Ctrl-Break 130 (SIGINT), a closed console
// window 129 (a closed terminal's SIGHUP), a logoff or shutdown 143
// (SIGTERM); 0 for an event that is not ours.
int win_console_event_status(DWORD event);

// The console window for the run: output in UTF-8, QuickEdit and insert mode
// off (win_input_mode_for_run); put back by win_console_end, which exit()
// and the console control handler call. Each does nothing the second time.
DWORD win_input_mode_for_run(DWORD mode);
void win_console_begin();
void win_console_end();

// The console control handler's work before the end: keys and port put
// back, stdout and the trace written, an open console line ended and a
// half-written flash said so. Returns the status to end with, or 0 (and
// does nothing) for an event that is not ours.
int win_console_event_end(DWORD event);

// A UTF-8 text as UTF-16 for the wide API, and back. Text that is not UTF-8
// (or UTF-16 with a lone surrogate) comes out with U+FFFD in its place.
std::wstring win_wide(const char* utf8);
std::string win_utf8(const wchar_t* wide);

// Why a call on a COM port failed, as a short English sentence a Windows user
// can act on; at_open: while the port was being opened (access denied is
// another program then, and the device gone under the handle later).
std::string win_error_text(DWORD error, bool at_open);

// Whether an open handle is a serial port: NUL, CON and files are not.
bool win_is_serial_port(HANDLE h);

// The end of an overlapped call, waited for at most bound_us (0: just
// looked at): true once it has ended, with *n what it moved and *error
// why it failed (ERROR_SUCCESS when it did not); false while it is still
// under way.
bool win_overlapped_wait(HANDLE h, OVERLAPPED* ov, int64_t bound_us, DWORD* n, DWORD* error);
// The call cancelled and its end waited for at most bound_us: false when it
// has not ended even so (its OVERLAPPED and buffer are then the driver's
// until it does). *n: what it moved before it ended.
bool win_overlapped_cancel(HANDLE h, OVERLAPPED* ov, int64_t bound_us, DWORD* n);

#include <vector>

// The COM ports this machine has, as the registry's SERIALCOMM key lists
// them, in the order of their numbers (COM2 before COM10).
std::vector<std::string> win_com_ports();

// The vendor and product ids in a hardware or instance id
// (USB\VID_1A86&PID_7523&REV_0264, FTDIBUS\VID_0403+PID_6001+A50285BIA\0000),
// as four hex digits each in capitals; false when it has none.
bool win_usb_ids(const std::string& id, std::string* vendor, std::string* product);
// The serial number a USB device's instance id ends in
// (USB\VID_0403&PID_6001\A50285BI); "" for any other id: an interface of a
// composite device, a number Windows made up (it holds '&'), no USB device.
std::string win_instance_serial(const std::string& instance);

// Orders port names by their number, then by text.
bool win_port_before(const std::string& a, const std::string& b);
