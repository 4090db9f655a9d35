// The two messages about a port on Windows, which ports there are, and the
// COM ports' names.
#include "platform/line_tty.h"
#include "platform/os.h"
#include "platform/os_win32.h"
#include "platform/platform.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A name without digits counts as -1 and sorts ahead of the numbered ones. COM2 comes before COM10
// because 2 < 10, where plain text order would reverse them. Equal numbers fall back to the text,
// so two different names never compare as equal.
bool win_port_before(const std::string& a, const std::string& b)
{
    const auto number = [](const std::string& name) {
        const size_t digits = name.find_first_of("0123456789");
        return digits == std::string::npos ? -1L : strtol(name.c_str() + digits, nullptr, 10);
    };
    const long na = number(a), nb = number(b);
    return na != nb ? na < nb : a < b;
}

std::vector<std::string> win_com_ports()
{
    std::vector<std::string> ports;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return ports;
    // The index moves on even when an entry is skipped; only ERROR_NO_MORE_ITEMS ends the loop.
    for (DWORD i = 0;; ++i) {
        char name[256];
        // Both sizes are set anew in each round, because the call overwrites them with the lengths
        // it found.
        DWORD name_size = sizeof name;
        char value[256];
        // One byte is held back for the terminator written below, since registry text may be
        // stored without one.
        DWORD value_size = sizeof value - 1;
        DWORD type = 0;
        const LONG r =
            RegEnumValueA(key, i, name, &name_size, nullptr, &type, reinterpret_cast<BYTE*>(value), &value_size);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS || type != REG_SZ) continue;
        value[value_size] = '\0';
        if (value[0]) ports.emplace_back(value);
    }
    RegCloseKey(key);
    std::sort(ports.begin(), ports.end(), win_port_before);
    // unique drops only neighbours, so it relies on the sort having put equal names side by side.
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

// Windows gives a COM port to one program at a time: a terminal program, the
// Arduino IDE's serial monitor or a second avrload has it.
std::string tty_permission_hint(const char*)
{
    return " (close the program that has it open: a terminal program, a serial monitor or another avrload)";
}

std::string tty_existing_devices()
{
    const std::vector<std::string> ports = win_com_ports();
    if (ports.empty())
        return " (no COM port is present; plug the adapter in and see the Device Manager under "
               "\"Ports (COM & LPT)\")";
    std::string found;
    for (const std::string& p : ports) found += (found.empty() ? "" : ", ") + p;
    return " (COM ports present: " + found + ")";
}

// The PC's four COM ports keep their names on Windows.
const char* os_com_port_path(int number)
{
    static const char* const names[] = {"COM1", "COM2", "COM3", "COM4"};
    return number >= 1 && number <= 4 ? names[number - 1] : "";
}

// A Windows user knows a port by its COM name, which the Device Manager
// shows, and ends a program with Ctrl-C or by closing its window.
const char* system_text(SystemText which)
{
    switch (which) {
    case TEXT_PORT_NUMBER_HELP:
        return "COM port 1 to 4, COM1 to COM4 (default 1)";
    case TEXT_DEVICE_HELP:
        return "the serial port: /SCOM7, /Susb:SERIAL (not /C)";
    case TEXT_DEVICE_MISSING:
        return "names the COM port directly behind the letter: /SCOM7 (avrload --list and the Device "
               "Manager show which)";
    case TEXT_DEVICE_EXAMPLE:
        return "/SCOM7";
    case TEXT_LIST_HELP:
        return "list the COM ports (USB ids, serial, maker, name) and end";
    case TEXT_INTERRUPTED_STATUS:
        return "  130  ended by Ctrl-C or Ctrl-Break (129: the console window was closed, 143: logoff\n"
               "       or shutdown); the port and the console restored\n";
    case TEXT_PORT_BY_NAME:
        return "its COM port";
    case TEXT_NO_MODEM_LINES:
        return "a virtual COM port?";
    case TEXT_ISP_PORT_EXAMPLE:
        return "COM5";
    case SYSTEM_TEXT_COUNT:
        break;
    }
    return "";
}

const char* firmware_beside_program()
{
    static const std::string folder = [] {
        wchar_t path[MAX_PATH] = {};
        const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) return std::string();
        const std::string program = win_utf8(path);
        const size_t slash = program.find_last_of("\\/");
        return slash == std::string::npos ? std::string() : program.substr(0, slash) + "\\firmware";
    }();
    return folder.c_str();
}

// cmd and PowerShell take a word in double quotes; a backslash is no escape
// in either, and no Windows name holds a double quote.
void shell_word(const char* path, char* text, size_t size)
{
    if (strpbrk(path, " \t&|<>^()%!;,=`'$@{}") == nullptr)
        snprintf(text, size, "%s", path);
    else
        snprintf(text, size, "\"%s\"", path);
}
