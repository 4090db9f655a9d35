// The keyboard on Windows: key events of the console that stdin is, read
// with ReadConsoleInput. A pipe or a file on stdin is never read (and the NUL
// device, which _isatty calls a terminal, is no console either).
#include "platform/os.h"

#include "platform/os_win32.h"

#include <windows.h>

int win_key_from_event(const KEY_EVENT_RECORD& key)
{
    if (!key.bKeyDown) return -1;
    const unsigned char c = static_cast<unsigned char>(key.uChar.AsciiChar);
    if (c != 0) return c;
    switch (key.wVirtualKeyCode) {
    case VK_ESCAPE:
        return 27;
    case VK_RETURN:
        return '\r';
    case VK_BACK:
        return 8;
    case VK_TAB:
        return '\t';
    case VK_SPACE:
        return ' ';
    default:
        return -1;
    }
}

bool win_is_console(HANDLE handle)
{
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

namespace {

HANDLE console_input()
{
    static const HANDLE input = [] {
        const HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
        return win_is_console(h) ? h : INVALID_HANDLE_VALUE;
    }();
    return input;
}

}  // namespace

bool os_key_terminal() { return console_input() != INVALID_HANDLE_VALUE; }

// Console input records carry every key as it is pressed, echoed by no one:
// there is no line mode to leave.
void os_key_raw() {}

int os_key_byte(int wait_ms)
{
    const HANDLE in = console_input();
    if (in == INVALID_HANDLE_VALUE) return OS_KEY_ENDED;
    const DWORD limit = wait_ms < 0 ? INFINITE : DWORD(wait_ms);
    const DWORD started = GetTickCount();
    for (;;) {
        DWORD waited = GetTickCount() - started;
        if (limit != INFINITE && waited > limit) waited = limit;
        const DWORD r = WaitForSingleObject(in, limit == INFINITE ? INFINITE : limit - waited);
        if (r == WAIT_TIMEOUT) return OS_KEY_NONE;
        if (r != WAIT_OBJECT_0) return OS_KEY_ENDED;
        INPUT_RECORD record{};
        DWORD got = 0;
        if (!ReadConsoleInputA(in, &record, 1, &got)) return OS_KEY_ENDED;
        if (got == 1 && record.EventType == KEY_EVENT) {
            const int key = win_key_from_event(record.Event.KeyEvent);
            if (key >= 0) return key;
        }
        // A release, a shift key, a mouse or focus event: not a key for us.
        if (limit != INFINITE && GetTickCount() - started >= limit) return OS_KEY_NONE;
    }
}

intptr_t os_key_handle() { return reinterpret_cast<intptr_t>(console_input()); }

void os_key_restore() {}
