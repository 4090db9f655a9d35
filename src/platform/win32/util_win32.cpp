// Shared arithmetic and texts of the Win32 files.
#include "platform/win32/win32_util.h"

#include <cstring>

// Conversions between the program's values and those of Win32: waiting times, port names, serial
// settings, key events and error codes. Each function works from its arguments alone and keeps no
// state, so they can be called in any order.
DWORD win_wait_ms(int64_t us)
{
    if (us <= 0) return 0;
    // Rounded up, so that 1 us waits 1 ms instead of becoming a poll with 0; 1001 us gives 2.
    const int64_t ms = (us + 999) / 1000;
    // INFINITE itself would wait for ever, so longer times stop one short of it.
    return ms >= int64_t(INFINITE) ? INFINITE - 1 : DWORD(ms);
}

std::string win_device_path(const char* name)
{
    if (strncmp(name, "\\\\.\\", 4) == 0) return name;
    const bool short_com = (strncmp(name, "COM", 3) == 0 || strncmp(name, "com", 3) == 0) && name[3] >= '1' &&
                           name[3] <= '9' && name[4] == '\0';
    if (short_com || strchr(name, '\\') || strchr(name, '/') || strchr(name, ':')) return name;
    return std::string("\\\\.\\") + name;
}

DCB win_dcb_for(uint32_t baud)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = baud;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fDsrSensitivity = FALSE;
    // With XON/XOFF off in both directions, 0x11 and 0x13 pass as ordinary data bytes.
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fAbortOnError = FALSE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return dcb;
}

int win_key_from_event(const KEY_EVENT_RECORD& key)
{
    if (!key.bKeyDown) return -1;
    // Unsigned, so that a character such as 0xFF comes back as 255 and not as the -1 that means no
    // key.
    const unsigned char c = static_cast<unsigned char>(key.uChar.AsciiChar);
    if (c != 0) return c;
    switch (key.wVirtualKeyCode) {
    case VK_ESCAPE: return 27;
    case VK_RETURN: return '\r';
    case VK_BACK: return 8;
    case VK_TAB: return '\t';
    case VK_SPACE: return ' ';
    default: return -1;
    }
}

std::string win_error_text(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "no such port";
    case ERROR_ACCESS_DENIED: return "in use by another program";
    case ERROR_SHARING_VIOLATION: return "in use by another program";
    case ERROR_INVALID_PARAMETER: return "the driver refuses these settings";
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_REMOVED:
    case ERROR_BAD_COMMAND:
    case ERROR_OPERATION_ABORTED: return "the device stopped working (unplugged?)";
    default: break;
    }
    char text[256];
    // No arguments are passed for the inserts, so they must be ignored. On failure n is 0 and the
    // text falls back to the error number.
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                   MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    std::string why(text, n);
    // System messages end in a full stop and a line break, which would spoil a text placed inside
    // a longer message.
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ' || why.back() == '.'))
        why.pop_back();
    if (why.empty()) why = "Windows error " + std::to_string(error);
    return why;
}
