// Ctrl-C, Ctrl-Break and a closed console window on Windows: the port put
// back, the trace written, the end as a shell expects after Ctrl-C (130).
// Also stdout and stderr in binary mode, so that the console bytes are those
// of every other system (no \r before \n, backspaces as they are).
#include "platform/console.h"
#include "platform/exit.h"
#include "platform/line_tty.h"
#include "platform/os.h"
#include "platform/trace.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void write_text(DWORD which, const char* text, size_t size)
{
    DWORD written = 0;
    WriteFile(GetStdHandle(which), text, DWORD(size), &written, nullptr);
}

void write_text(DWORD which, const char* text) { write_text(which, text, strlen(text)); }

// Runs on a thread of its own that the system starts; the main thread is
// somewhere in the run. What it restores is what a signal handler restores.
BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT &&
        event != CTRL_SHUTDOWN_EVENT)
        return FALSE;
    os_key_restore();
    tty_restore_for_signal();
    fflush(stdout);
    trace_flush_for_signal();
    if (console_line_open()) write_text(STD_OUTPUT_HANDLE, "\n");
    if (const char* name = flash_writing_name()) {
        write_text(STD_ERROR_HANDLE, "avrload: ");
        write_text(STD_ERROR_HANDLE, name);
        write_text(STD_ERROR_HANDLE, ": interrupted while programming; the flash is now partly written: "
                                     "program it again\n");
    }
    ExitProcess(130);
}

}  // namespace

void os_standard_streams_open()
{
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

void os_write_for_signal(const char* text, size_t size) { write_text(STD_ERROR_HANDLE, text, size); }

void os_signals_install() { SetConsoleCtrlHandler(on_console_event, TRUE); }
