// Names and files on Windows. Inside the program every name is UTF-8; at the
// edge to the system it becomes UTF-16 and goes through the wide API, since
// the ANSI one (main's argv, fopen, GetFileAttributesA) turns every character
// outside the ANSI code page into '?', and then no such file exists.
#include "platform/os.h"
#include "platform/os_win32.h"
#include "platform/platform.h"

#include <windows.h>

#include <cstdio>
#include <vector>

// The C runtime's own parse of the wide command line (msvcrt.dll), by the
// same rules as main's argv. CommandLineToArgvW would do as well but lives
// in shell32, which brings user32 and its start-up cost along.
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expand_wildcards, int* startup);

std::wstring win_wide(const char* utf8)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    if (n <= 1) return std::wstring();
    std::wstring wide(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &wide[0], n);
    wide.resize(size_t(n - 1));
    return wide;
}

std::string win_utf8(const wchar_t* wide)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string text(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &text[0], n, nullptr, nullptr);
    text.resize(size_t(n - 1));
    return text;
}

void os_arguments(int* argc, char*** argv)
{
    int count = 0;
    wchar_t** wide = nullptr;
    wchar_t** environment = nullptr;
    int startup = 0;
    if (__wgetmainargs(&count, &wide, &environment, 0, &startup) != 0 || !wide || count < 1) return;
    // For the whole run: the rest of the program keeps pointers into them.
    static std::vector<std::string> texts;
    static std::vector<char*> values;
    texts.clear();
    for (int i = 0; i < count; ++i) texts.push_back(win_utf8(wide[i]));
    values.clear();
    for (std::string& t : texts) values.push_back(&t[0]);
    values.push_back(nullptr);
    *argc = count;
    *argv = values.data();
}

FILE* os_file_open(const char* name) { return _wfopen(win_wide(name).c_str(), L"rb"); }

int file_kind(const char* name)
{
    const DWORD attributes = GetFileAttributesW(win_wide(name).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return FILE_MISSING;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FILE_DIRECTORY;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return FILE_OTHER;
    return FILE_REGULAR;
}
