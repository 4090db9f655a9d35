// Ctrl-C, Ctrl-Break and a closed console window on Windows: the port put
// back, the trace written, the end with the status the same interruption
// gives on Linux (130 after Ctrl-C).
// Also stdout and stderr in binary mode, so that the console bytes are those
// of every other system (no \r before \n, backspaces as they are), and the
// console window set up for the run and put back at its end.
#include "platform/console.h"
#include "platform/exit.h"
#include "platform/line_tty.h"
#include "platform/os.h"
#include "platform/os_win32.h"
#include "platform/trace.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

void write_text(DWORD which, const char* text, size_t size)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(which), text, DWORD(size), &written, nullptr);
}

void write_text(DWORD which, const char* text) { write_text(which, text, strlen(text)); }

HANDLE main_thread = nullptr;

// The console as the user had it. Its output code page becomes UTF-8 for the
// run, so that a name prints as it was typed (the program's texts are ASCII,
// the same bytes in any code page); QuickEdit goes off, since a click in the
// window starts a selection that holds every later write to the console, and
// the program with it, until the user ends it; insert mode goes with it
// (both are one switch in the console's properties).
UINT saved_output_cp = 0;  // 0: left as it was
HANDLE console_input = INVALID_HANDLE_VALUE;
DWORD saved_input_mode = 0;
volatile LONG console_set = 0;

// Runs on a thread of its own that the system starts; the main thread is
// somewhere in the run. It is stopped first, as a signal stops it on Linux:
// otherwise it goes on printing behind the line the handler ended, and
// sending at the speed put back. Having stopped it, nothing here may take a
// lock that it can hold (stdio's), and the end is TerminateProcess, which
// like _exit flushes nothing: the console's text is flushed as it is printed.
// For a closed window the system ends the process itself a few seconds after
// the handler returns, so the handler ends it.
BOOL WINAPI on_console_event(DWORD event)
{
    if (win_console_event_status(event) == 0) return FALSE;
    if (main_thread) SuspendThread(main_thread);
    const int status = win_console_event_end(event);
    TerminateProcess(GetCurrentProcess(), UINT(status));
    return TRUE;
}

}  // namespace

DWORD win_input_mode_for_run(DWORD mode)
{
    return (mode | ENABLE_EXTENDED_FLAGS) & ~DWORD(ENABLE_QUICK_EDIT_MODE | ENABLE_INSERT_MODE);
}

void win_console_begin()
{
    if (InterlockedExchange(&console_set, 1)) return;
    const UINT cp = GetConsoleOutputCP();
    saved_output_cp = cp != 0 && cp != CP_UTF8 && SetConsoleOutputCP(CP_UTF8) ? cp : 0;
    // The window's input, even with stdin a pipe or a file: it is the window
    // that is clicked.
    console_input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (console_input != INVALID_HANDLE_VALUE &&
        (!GetConsoleMode(console_input, &saved_input_mode) ||
         !SetConsoleMode(console_input, win_input_mode_for_run(saved_input_mode)))) {
        CloseHandle(console_input);
        console_input = INVALID_HANDLE_VALUE;
    }
    atexit(win_console_end);
}

// From exit(), the console control handler and the tests; the first call
// puts things back, later ones find nothing to do. Only console calls: safe
// with the main thread stopped anywhere.
void win_console_end()
{
    if (!InterlockedExchange(&console_set, 0)) return;
    if (saved_output_cp) SetConsoleOutputCP(saved_output_cp);
    saved_output_cp = 0;
    if (console_input != INVALID_HANDLE_VALUE) {
        // With the extended flags, so that QuickEdit and insert mode are set
        // as they were, not left off.
        SetConsoleMode(console_input, saved_input_mode | ENABLE_EXTENDED_FLAGS);
        CloseHandle(console_input);
        console_input = INVALID_HANDLE_VALUE;
    }
}

// The statuses a shell on Linux shows for the same ends: SIGINT, a closed
// terminal (SIGHUP), the system going down (SIGTERM).
int win_console_event_status(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        return 130;
    case CTRL_CLOSE_EVENT:
        return 129;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        return 143;
    default:
        return 0;
    }
}

// What a signal handler restores on Linux.
int win_console_event_end(DWORD event)
{
    const int status = win_console_event_status(event);
    if (status == 0) return 0;
    os_key_restore();
    tty_restore_for_signal();
    console_drain_for_signal();
    trace_flush_for_signal();
    if (console_line_open()) write_text(STD_OUTPUT_HANDLE, "\n");
    if (const char* name = flash_writing_name()) {
        write_text(STD_ERROR_HANDLE, "avrload: ");
        write_text(STD_ERROR_HANDLE, name);
        write_text(STD_ERROR_HANDLE, ": interrupted while programming; the flash is now partly written: "
                                     "program it again\n");
    }
    win_console_end();  // after the last text, which may hold a name in UTF-8
    return status;
}

void os_standard_streams_open()
{
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    win_console_begin();
}

void os_write_for_signal(const char* text, size_t size) { write_text(STD_ERROR_HANDLE, text, size); }

void os_signals_install()
{
    if (!main_thread) main_thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, GetCurrentThreadId());
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

// A console event comes on a thread the system starts, never on this one.
void os_thread_start_quiet(void (*body)()) { std::thread(body).detach(); }
