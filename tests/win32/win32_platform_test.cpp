// The Windows platform's own pieces: the COM port's settings, the arithmetic
// of its waits, port names, console keys and what counts as a console.
// Built for Windows only (cmake/win32_tests.cmake); the Linux suite's glob
// finds it too.
#ifdef _WIN32
#include "harness.h"

#include "platform/boards.h"
#include "platform/devwait.h"
#include "platform/line_tty.h"
#include "platform/os.h"
#include "platform/os_win32.h"
#include "platform/platform.h"
#include "results.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(Win32Dcb, AnyRateGoesIntoTheDcbAsItIs)
{
    // /B divisor rates, a rate no table holds and the usual ones.
    for (uint32_t baud : {115200u, 57600u, 9600u, 16457u, 250000u, 2u, 1000000u}) {
        const DCB dcb = win_dcb_for(baud);
        EXPECT_EQ(dcb.BaudRate, baud);
        EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
    }
}

TEST(Win32Dcb, EightDataBitsNoParityOneStopNoFlowControlModemLinesOff)
{
    const DCB dcb = win_dcb_for(115200);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_TRUE(dcb.fBinary);
    EXPECT_FALSE(dcb.fParity);
    EXPECT_FALSE(dcb.fOutxCtsFlow);
    EXPECT_FALSE(dcb.fOutxDsrFlow);
    EXPECT_FALSE(dcb.fDsrSensitivity);
    EXPECT_FALSE(dcb.fOutX);  // XON/XOFF would eat 0x11 and 0x13 of the flash image
    EXPECT_FALSE(dcb.fInX);
    EXPECT_FALSE(dcb.fNull);  // a NUL byte is data
    EXPECT_FALSE(dcb.fErrorChar);
    EXPECT_FALSE(dcb.fAbortOnError);  // one framing error must not stop every later read
    EXPECT_EQ(dcb.fDtrControl, unsigned(DTR_CONTROL_DISABLE));
    EXPECT_EQ(dcb.fRtsControl, unsigned(RTS_CONTROL_DISABLE));
}

TEST(Win32Wait, MillisecondsNeverEndAWaitEarly)
{
    const struct {
        int64_t us;
        DWORD ms;
    } cases[] = {
        {-5, 0}, {0, 0}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {54945, 55}, {int64_t(1) << 50, INFINITE - 1},
    };
    for (const auto& c : cases) EXPECT_EQ(win_wait_ms(c.us), c.ms) << c.us << " us";
}

TEST(Win32Lead, WritesRunAheadOfTheWireByAtMost13msAndTakeBytesAgainAt3msLeft)
{
    const struct {
        uint32_t baud;
        int64_t byte_us;
        int lead, refill;
    } cases[] = {
        {115200, 87, 149, 34},    // a block of 128 with 21 escaped bytes in one write
        {57600, 174, 74, 17},     // the bootloader's other usual rates
        {19200, 521, 24, 5},      // 3 ms left: 5 bytes
        {9600, 1042, 16, 2},      // a 16550's FIFO at least
        {2, 5000000, 16, 1},      // the slowest divisor: one byte left, never none
        {250000, 40, 256, 75},    // high rates: 256 bytes at most
        {1000000, 10, 256, 128},  // and half of them once 3 ms is more than half
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tty_byte_us(c.baud), c.byte_us) << c.baud;
        const WinLead w = win_lead_for(c.baud);
        EXPECT_EQ(w.lead, c.lead) << c.baud;
        EXPECT_EQ(w.refill, c.refill) << c.baud;
    }
}

TEST(Win32Lead, NoReplyTimeoutRunsWhileAWriteIsStillOnTheWire)
{
    // A tick is 54.9 ms; above the FIFO's 16 bytes the lead stays below a
    // quarter of it at every rate.
    for (uint32_t baud = 1200; baud <= 2000000; baud += 300) {
        const WinLead w = win_lead_for(baud);
        if (w.lead > 16) {
            EXPECT_LE(w.lead * tty_byte_us(baud), 13730) << baud;
        }
        EXPECT_GE(w.refill, 1) << baud;
        EXPECT_LE(w.refill, w.lead / 2) << baud;
    }
}

TEST(Win32Wait, ASleepLastsAtLeastItsTimeAndTheClockNeverFallsBack)
{
    const int64_t start = os_monotonic_us();
    os_sleep_until_us(start + 3000);
    const int64_t after = os_monotonic_us();
    EXPECT_GE(after, start + 3000);
    for (int i = 0; i < 1000; ++i) {
        const int64_t now = os_monotonic_us();
        EXPECT_GE(now, after);
    }
}

TEST(Win32Wait, HandleWaitReportsTheReadyEventAndSkipsNegativeOnes)
{
    HANDLE set = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    HANDLE unset = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OsHandleWait handles[3] = {
        {-1, true}, {reinterpret_cast<intptr_t>(unset), true}, {reinterpret_cast<intptr_t>(set), false}};
    EXPECT_EQ(os_wait_handles(handles, 3, 1000000), 1);
    EXPECT_FALSE(handles[0].ready);
    EXPECT_FALSE(handles[1].ready);
    EXPECT_TRUE(handles[2].ready);
    ResetEvent(set);
    EXPECT_EQ(os_wait_handles(handles, 3, 0), 0);
    CloseHandle(set);
    CloseHandle(unset);
}

TEST(Win32PortName, FromCom10OnTheDeviceNamespaceIsAdded)
{
    const struct {
        const char* typed;
        const char* opened;
    } cases[] = {
        {"COM1", "COM1"},
        {"COM9", "COM9"},
        {"COM10", "\\\\.\\COM10"},
        {"COM12", "\\\\.\\COM12"},
        {"com20", "\\\\.\\com20"},
        {"\\\\.\\COM12", "\\\\.\\COM12"},  // typed in full: left as it is
        {"\\\\.\\COM3", "\\\\.\\COM3"},
        {"CNCA0", "\\\\.\\CNCA0"},  // a virtual port driver's name
        {"C:\\ports\\x", "C:\\ports\\x"},
    };
    for (const auto& c : cases) EXPECT_EQ(win_device_path(c.typed), c.opened) << c.typed;
}

TEST(Win32PortName, PortsListInTheOrderOfTheirNumbers)
{
    std::vector<std::string> ports = {"COM10", "COM2", "COM1", "COM21", "COM3"};
    std::sort(ports.begin(), ports.end(), win_port_before);
    EXPECT_EQ(ports, (std::vector<std::string>{"COM1", "COM2", "COM3", "COM10", "COM21"}));
}

TEST(Win32Errors, EachFailureIsSaidInWordsAWindowsUserCanActOn)
{
    const std::string gone = "the adapter was unplugged or stopped answering";
    const struct {
        DWORD error;
        bool at_open;
        std::string text;
    } cases[] = {
        {ERROR_ACCESS_DENIED, true, "in use by another program"},
        {ERROR_SHARING_VIOLATION, true, "in use by another program"},
        // Once the port is ours, access denied is the device gone under the handle.
        {ERROR_ACCESS_DENIED, false, "the adapter was unplugged or its driver was stopped (access denied)"},
        {ERROR_FILE_NOT_FOUND, true, "no such port"},
        {ERROR_PATH_NOT_FOUND, true, "no such port"},
        {ERROR_INVALID_PARAMETER, false, "the driver refuses these settings"},
        {ERROR_GEN_FAILURE, false, gone},           // 31
        {ERROR_BAD_COMMAND, false, gone},           // 22
        {ERROR_SEM_TIMEOUT, false, gone},           // 121
        {ERROR_BROKEN_PIPE, false, gone},           // 109
        {ERROR_OPERATION_ABORTED, false, gone},     // 995
        {ERROR_DEVICE_NOT_CONNECTED, false, gone},  // 1167
        {ERROR_DEVICE_NOT_CONNECTED, true, gone},
        {ERROR_DEVICE_REMOVED, false, gone},  // 1617
    };
    for (const auto& c : cases) EXPECT_EQ(win_error_text(c.error, c.at_open), c.text) << c.error << " " << c.at_open;
    // Anything else: the system's own sentence, never an empty one.
    const std::string other = win_error_text(ERROR_NOT_ENOUGH_MEMORY, false);
    EXPECT_FALSE(other.empty());
    EXPECT_NE(other.back(), '\n');
    EXPECT_FALSE(win_error_text(0xDEADu, false).empty());
}

// The NUL device and a file open as character device and disk file: neither
// is a serial port, and the open says so (a COM port's side is in e2e.sh).
TEST(Win32PortName, NulAndFilesAreNoSerialPorts)
{
    HANDLE nul = CreateFileW(L"\\\\.\\NUL", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(nul, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(win_is_serial_port(nul));
    CloseHandle(nul);
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    const std::wstring path = std::wstring(temp) + L"avrload-not-a-port.txt";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(win_is_serial_port(file));
    CloseHandle(file);
    for (const char* name : {"NUL", "CON", "con", "CONOUT$", "\\\\.\\CONIN$"}) {
        std::string why;
        EXPECT_EQ(tty_line_open(name, &why), nullptr) << name;
        EXPECT_EQ(why.compare(0, 17, "not a serial port"), 0) << name << ": " << why;
    }
}

// A read on a pipe that nobody writes to: an overlapped call that does not
// end by itself. Its server end and the read under way.
struct PendingRead {
    HANDLE server = INVALID_HANDLE_VALUE, client = INVALID_HANDLE_VALUE;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    char buffer[16];
    PendingRead()
    {
        const std::wstring name = L"\\\\.\\pipe\\avrload-pending-" + std::to_wstring(GetCurrentProcessId());
        server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1, 64, 64, 0,
                                  nullptr);
        client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ov.hEvent = event;
    }
    bool started()
    {
        return !ReadFile(server, buffer, sizeof buffer, nullptr, &ov) && GetLastError() == ERROR_IO_PENDING;
    }
    ~PendingRead()
    {
        CloseHandle(client);
        CloseHandle(server);
        CloseHandle(event);
    }
};

TEST(Win32BoundedWait, AReadThatDoesNotEndIsWaitedForOnlyToItsBoundAndThenCancelled)
{
    PendingRead read;
    ASSERT_NE(read.server, INVALID_HANDLE_VALUE);
    ASSERT_NE(read.client, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(read.started());
    DWORD n = 7, error = 7;
    EXPECT_FALSE(win_overlapped_wait(read.server, &read.ov, 0, &n, &error));
    EXPECT_FALSE(win_overlapped_wait(read.server, &read.ov, 30000, &n, &error));
    EXPECT_EQ(error, DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(win_overlapped_cancel(read.server, &read.ov, 5000000, &n));
    EXPECT_EQ(n, 0u);
    // Cancelled again once it has ended: nothing to cancel, and no wait.
    EXPECT_TRUE(win_overlapped_cancel(read.server, &read.ov, 5000000, &n));
}

TEST(Win32BoundedWait, ACallThatEndsIsTakenWithWhatItMoved)
{
    PendingRead read;
    ASSERT_TRUE(read.started());
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(read.client, "abc", 3, &written, nullptr));
    DWORD n = 0, error = 7;
    EXPECT_TRUE(win_overlapped_wait(read.server, &read.ov, 5000000, &n, &error));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(error, DWORD(ERROR_SUCCESS));
}

// A driver that never ends a call, not even cancelled: the OVERLAPPED of a
// call that stays pending forever, on a handle that has no such call.
TEST(Win32BoundedWait, ACallThatNeverEndsEvenCancelledGivesUpAtItsBound)
{
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.Internal = STATUS_PENDING;
    ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(never) | 1);  // as the port marks its own
    DWORD n = 7, error = 7;
    EXPECT_FALSE(win_overlapped_wait(never, &ov, 20000, &n, &error));
    EXPECT_FALSE(win_overlapped_cancel(never, &ov, 20000, &n));
    CloseHandle(never);
}

KEY_EVENT_RECORD key(bool down, WORD vk, char c)
{
    KEY_EVENT_RECORD k{};
    k.bKeyDown = down;
    k.wRepeatCount = 1;
    k.wVirtualKeyCode = vk;
    k.uChar.AsciiChar = c;
    return k;
}

TEST(Win32Keys, ConsoleKeyEventsBecomeTheBytesATerminalSends)
{
    const struct {
        KEY_EVENT_RECORD event;
        int key;
    } cases[] = {
        {key(true, 'A', 'a'), 'a'},         {key(true, VK_ESCAPE, 0), 27},  // ESC comes as a virtual key code with character 0
        {key(true, VK_ESCAPE, 27), 27},     {key(true, VK_RETURN, 0), '\r'}, {key(true, VK_SPACE, 0), ' '},
        {key(true, 'X', char(0xE4)), 0xE4},  // a character above 127 is not a negative key
        {key(false, 'A', 'a'), -1},          // releases are no keys
        {key(true, VK_SHIFT, 0), -1},       {key(true, VK_F1, 0), -1},
    };
    for (const auto& c : cases) EXPECT_EQ(win_key_from_event(c.event), c.key) << c.event.wVirtualKeyCode;
}

TEST(Win32Console, PipesAndTheNulDeviceAreNoConsole)
{
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    EXPECT_FALSE(win_is_console(read_end));
    EXPECT_FALSE(win_is_console(write_end));
    CloseHandle(read_end);
    CloseHandle(write_end);
    HANDLE nul =
        CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(nul, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(win_is_console(nul));
    CloseHandle(nul);
    EXPECT_FALSE(win_is_console(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(win_is_console(nullptr));
}

TEST(Win32Console, WithoutAConsoleNoKeyEverComesAndNothingIsRead)
{
    if (win_is_console(GetStdHandle(STD_INPUT_HANDLE))) GTEST_SKIP() << "stdin is a console here";
    EXPECT_FALSE(os_key_terminal());
    EXPECT_EQ(os_key_byte(0), OS_KEY_ENDED);
    EXPECT_EQ(key_waiting(), 0);
    EXPECT_EQ(key_read(), -1);  // at once, never a wait for a key that cannot come
}

// Names cross into the system as UTF-16 and come back as the UTF-8 typed.
TEST(Win32Names, Utf8AndTheWideApiMeetWithoutLoss)
{
    const struct {
        const char* utf8;
        std::wstring wide;
    } cases[] = {
        {"blink.hex", L"blink.hex"},
        {"caf\xC3\xA9.hex", L"caf\u00E9.hex"},
        {"\xD0\xB1\xD0\xBB\xD0\xB8\xD0\xBD\xD0\xBA.hex", L"\u0431\u043B\u0438\u043D\u043A.hex"},
        {"\xE6\x97\xA5\xE6\x9C\xAC.hex", L"\u65E5\u672C.hex"},
        {"\xF0\x9F\x98\x80.hex", L"\U0001F600.hex"},  // outside the BMP: a surrogate pair
        {"", L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(win_wide(c.utf8), c.wide) << c.utf8;
        EXPECT_EQ(win_utf8(c.wide.c_str()), c.utf8) << c.utf8;
    }
    EXPECT_EQ(win_wide("a\xFF"
                       "b"),
              L"a\uFFFDb");  // no UTF-8: replaced, never cut short
}

// A file whose name no ANSI code page holds is found, opened and read.
TEST(Win32Names, AFileNamedInAnyScriptIsFoundAndRead)
{
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    const std::string dir = win_utf8(temp);
    for (const char* name : {"\xD0\xB1\xD0\xBB\xD0\xB8\xD0\xBD\xD0\xBA.hex", "\xE6\x97\xA5\xE6\x9C\xAC.hex"}) {
        const std::string path = dir + name;
        FILE* made = _wfopen(win_wide(path.c_str()).c_str(), L"wb");
        ASSERT_NE(made, nullptr) << path;
        fputs(":00000001FF\n", made);
        fclose(made);
        EXPECT_EQ(file_kind(path.c_str()), FILE_REGULAR) << path;
        FILE* f = file_open(path.c_str());
        ASSERT_NE(f, nullptr) << path;
        char line[32] = {};
        EXPECT_EQ(file_read_line(line, sizeof line, f), 12);
        EXPECT_STREQ(line, ":00000001FF\n");
        file_close(f);
        _wremove(win_wide(path.c_str()).c_str());
        EXPECT_EQ(file_kind(path.c_str()), FILE_MISSING) << path;
    }
    EXPECT_EQ(file_kind(dir.c_str()), FILE_DIRECTORY);
}

TEST(Win32Console, QuickEditAndInsertModeAreOffForTheRunAndTheRestStays)
{
    const DWORD quick = ENABLE_QUICK_EDIT_MODE, insert = ENABLE_INSERT_MODE, ext = ENABLE_EXTENDED_FLAGS;
    const DWORD usual = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_MOUSE_INPUT;
    const struct {
        DWORD mode, run;
    } cases[] = {
        {usual | quick | insert | ext, usual | ext},  // the default console
        {usual | quick, usual | ext},                 // QuickEdit only takes effect with the extended flags
        {usual, usual | ext},
        {0, ext},
    };
    for (const auto& c : cases) EXPECT_EQ(win_input_mode_for_run(c.mode), c.run) << std::hex << c.mode;
}

// The console of a run: UTF-8 out and QuickEdit off while it lasts, and both
// as the user had them after it, however often the end is called.
TEST(Win32Console, TheConsoleIsPutBackAsItWasFound)
{
    const bool own = GetConsoleWindow() == nullptr && AllocConsole();
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    if (in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) {
        if (own) FreeConsole();
        GTEST_SKIP() << "no console to be had here";
    }
    const DWORD user_mode =
        ENABLE_PROCESSED_INPUT | ENABLE_QUICK_EDIT_MODE | ENABLE_INSERT_MODE | ENABLE_EXTENDED_FLAGS;
    ASSERT_TRUE(SetConsoleMode(in, user_mode));
    SetConsoleOutputCP(437);
    const UINT user_cp = GetConsoleOutputCP();
    win_console_begin();
    EXPECT_EQ(GetConsoleOutputCP(), UINT(CP_UTF8));
    ASSERT_TRUE(GetConsoleMode(in, &mode));
    EXPECT_EQ(mode & (ENABLE_QUICK_EDIT_MODE | ENABLE_INSERT_MODE), 0u) << std::hex << mode;
    EXPECT_TRUE(mode & ENABLE_PROCESSED_INPUT);  // Ctrl-C still ends the run
    win_console_end();
    win_console_end();
    EXPECT_EQ(GetConsoleOutputCP(), user_cp);
    ASSERT_TRUE(GetConsoleMode(in, &mode));
    EXPECT_EQ(mode & (ENABLE_QUICK_EDIT_MODE | ENABLE_INSERT_MODE), DWORD(ENABLE_QUICK_EDIT_MODE | ENABLE_INSERT_MODE))
        << std::hex << mode;
    CloseHandle(in);
    if (own) FreeConsole();
}

}  // namespace

namespace {

TEST(Win32PortName, ComOneToFourAreTheirOwnNames)
{
    EXPECT_STREQ(port_name(0x3F8), "COM1");
    EXPECT_STREQ(port_name(0x2F8), "COM2");
    EXPECT_STREQ(port_name(0x3E8), "COM3");
    EXPECT_STREQ(port_name(0x2E8), "COM4");
}

}  // namespace

namespace {

// --wait for a COM port: the registry's list of ports is what a driver
// writes when an adapter is plugged in (wine keeps the HARDWARE key in
// memory, so the test may write it). Under the virtual clock. ctest runs the
// tests side by side in one wine prefix: each has a port of its own.
class Win32DevWait : public HostTest {
protected:
    void TearDown() override
    {
        RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", value_name().c_str());
        HostTest::TearDown();
    }
    bool plug()
    {
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr, REG_OPTION_VOLATILE,
                            KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
            return false;
        const bool set = RegSetValueExA(key, value_name().c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(port),
                                        DWORD(strlen(port) + 1)) == ERROR_SUCCESS;
        RegCloseKey(key);
        return set;
    }
    std::string value_name() const { return std::string("\\Device\\AvrloadTest") + port; }
    std::string waiting(int seconds) const
    {
        return "avrload: waiting up to " + std::to_string(seconds) + " s for " + port +
               " to appear (a key or Ctrl-C ends the wait)\n";
    }
    const char* port = "COM90";
};

TEST_F(Win32DevWait, APortPluggedInDuringTheWaitEndsIt)
{
    port = "COM91";
    port_set_wait(30);
    int rounds = 0;
    bool plugged = false;
    devwait_set_hook([&](int) {
        ++rounds;
        plugged = plug();
    });
    std::string path;
    const int r = device_locate(port, &path);
    if (!plugged) GTEST_SKIP() << "the registry's list of COM ports cannot be written here";
    EXPECT_EQ(r, 0) << err;
    EXPECT_EQ(path, port);
    EXPECT_EQ(rounds, 1);
    EXPECT_EQ(clock_now_us(), 0) << "woken by the change of the list, not by looking again a tick later";
    EXPECT_EQ(err, waiting(30));
    EXPECT_EQ(out, "");
}

// The same bytes as on Linux: the wait is announced, and a key ends it with
// "Aborted" and the status of an aborted wake-up.
TEST_F(Win32DevWait, AKeyEndsTheWaitAsItEndsTheWakeUp)
{
    port = "COM92";
    keys_script_press(2000000, 'x');
    port_set_wait(30);
    std::string path;
    EXPECT_EQ(device_locate(port, &path), RESULT_ABORTED);
    EXPECT_EQ(out, "Aborted\n");
    EXPECT_EQ(err, waiting(30));
    EXPECT_LT(clock_now_us(), 2100000);
}

TEST_F(Win32DevWait, TheWaitEndsAtItsBound)
{
    port = "COM93";
    port_set_wait(5);
    std::string path;
    EXPECT_EQ(device_locate(port, &path), RESULT_ERROR);
    EXPECT_GE(clock_now_us(), 5000000);
    EXPECT_LT(clock_now_us(), 5100000);
    EXPECT_NE(err.find(std::string(port) + ": did not appear within 5 s"), std::string::npos) << err;
}

TEST_F(Win32DevWait, APortThatIsThereIsNotWaitedFor)
{
    port = "COM94";
    if (!plug()) GTEST_SKIP() << "the registry's list of COM ports cannot be written here";
    port_set_wait(30);
    std::string path;
    EXPECT_EQ(device_locate(port, &path), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(clock_now_us(), 0);
}

}  // namespace

namespace {

// Ctrl-C and Ctrl-Break come under wine too (typed on its console, or as
// SIGINT), but a closed console window, a logoff and a shutdown do not:
// wine ends the process on a closed terminal without calling the handler.
// So the handler's work is tested here, called as the system calls it.
TEST(Win32ConsoleEvents, EachEndsWithTheStatusOfTheSameEndOnLinux)
{
    const struct {
        DWORD event;
        int status;
    } cases[] = {
        {CTRL_C_EVENT, 130},      {CTRL_BREAK_EVENT, 130},    {CTRL_CLOSE_EVENT, 129},
        {CTRL_LOGOFF_EVENT, 143}, {CTRL_SHUTDOWN_EVENT, 143}, {7, 0},  // an event of a later Windows: not ours
    };
    for (const auto& c : cases) EXPECT_EQ(win_console_event_status(c.event), c.status) << c.event;
}

// What the handler writes, read from pipes that stand in for the console.
struct StdPipes {
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    HANDLE saved_out = GetStdHandle(STD_OUTPUT_HANDLE), saved_err = GetStdHandle(STD_ERROR_HANDLE);
    StdPipes()
    {
        CreatePipe(&out_read, &out_write, nullptr, 4096);
        CreatePipe(&err_read, &err_write, nullptr, 4096);
        SetStdHandle(STD_OUTPUT_HANDLE, out_write);
        SetStdHandle(STD_ERROR_HANDLE, err_write);
    }
    ~StdPipes()
    {
        restore();
        for (HANDLE h : {out_read, out_write, err_read, err_write}) CloseHandle(h);
    }
    void restore()
    {
        SetStdHandle(STD_OUTPUT_HANDLE, saved_out);
        SetStdHandle(STD_ERROR_HANDLE, saved_err);
    }
    static std::string text(HANDLE h)
    {
        DWORD waiting = 0;
        std::string got;
        while (PeekNamedPipe(h, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0) {
            char buffer[512];
            DWORD n = 0;
            if (!ReadFile(h, buffer, sizeof buffer, &n, nullptr)) break;
            got.append(buffer, n);
        }
        return got;
    }
};

class Win32ConsoleEvent : public HostTest {};

// A run stopped in the middle of programming, its progress line open.
TEST_F(Win32ConsoleEvent, TheHandlerEndsTheLineAndSaysTheFlashIsPartlyWritten)
{
    const std::string partly =
        "avrload: fw.hex: interrupted while programming; the flash is now partly written: program it again\n";
    const struct {
        DWORD event;
        int status;
        const char *out, *err;
    } cases[] = {
        {CTRL_CLOSE_EVENT, 129, "\n", partly.c_str()},
        {CTRL_C_EVENT, 130, "\n", partly.c_str()},
        {7, 0, "", ""},  // not ours: nothing done, the next handler decides
    };
    for (const auto& c : cases) {
        con_printf("Program fw.hex: 0000 - 0040");
        flash_writing("fw.hex");
        StdPipes pipes;
        const int status = win_console_event_end(c.event);
        pipes.restore();
        flash_writing(nullptr);
        con_printf("\n");
        EXPECT_EQ(status, c.status) << c.event;
        EXPECT_EQ(StdPipes::text(pipes.out_read), c.out) << c.event;
        EXPECT_EQ(StdPipes::text(pipes.err_read), c.err) << c.event;
    }
}

}  // namespace

namespace {

// What only Linux has, and no Windows user should read.
const char* const linux_words[] = {"/dev/", "by-id", "ttyS", "ttyUSB", "SIGTERM", "SIGINT", "signal", "terminal"};

std::string linux_word_in(const std::string& text)
{
    for (const char* w : linux_words)
        if (text.find(w) != std::string::npos) return w;
    return "";
}

TEST(Win32Words, EveryTextOfThisSystemNamesWindowsThings)
{
    for (int i = 0; i < SYSTEM_TEXT_COUNT; ++i) {
        const std::string text = system_text(SystemText(i));
        EXPECT_FALSE(text.empty()) << i;
        EXPECT_EQ(linux_word_in(text), "") << i << ": " << text;
    }
    EXPECT_NE(std::string(system_text(TEXT_DEVICE_EXAMPLE)).find("COM"), std::string::npos);
    EXPECT_NE(std::string(system_text(TEXT_INTERRUPTED_STATUS)).find("Ctrl-C"), std::string::npos);
    EXPECT_NE(std::string(system_text(TEXT_INTERRUPTED_STATUS)).find("window"), std::string::npos);
}

class Win32HelpWords : public HostTest {};

TEST_F(Win32HelpWords, HelpAndTheMessagesOfPortOptionsSayComPortsNotDevicePaths)
{
    const struct {
        std::vector<std::string> args;
        const char* expected;  // in stdout and stderr together
    } cases[] = {
        {{"--help"}, "COM1 to COM4"},
        {{"--help"}, "/SCOM7"},
        {{"--help"}, "Ctrl-C"},
        {{"/S"}, "/SCOM7"},                                // /S with nothing behind it
        {{"/C7", "/W1"}, "/SCOM7"},                        // a port number beyond COM4
        {{"--bootloader=atmega328p"}, "avrisp -P COM5 "},  // the ISP commands
    };
    for (const auto& c : cases) {
        SetUp();
        args(c.args);
        peer();
        run();
        const std::string all = out + err;
        EXPECT_NE(all.find(c.expected), std::string::npos) << c.args[0] << ": " << all;
        EXPECT_EQ(linux_word_in(all), "") << c.args[0] << ": " << all;
        TearDown();
    }
}

}  // namespace

namespace {

// Hardware ids as the Ports class gives them, and what --list shows of them.
TEST(Win32UsbIds, TheVendorAndProductComeFromAnyFormOfHardwareId)
{
    const struct {
        const char* id;
        const char *vendor, *product;  // nullptr: no USB ids in it
    } cases[] = {
        {"USB\\VID_1A86&PID_7523&REV_0264", "1A86", "7523"},        // CH340 (usbser-like drivers)
        {"USB\\VID_2341&PID_0043", "2341", "0043"},                 // an Arduino Uno's CDC port
        {"usb\\vid_2341&pid_8036&rev_0100&mi_00", "2341", "8036"},  // small letters: capitals
        {"FTDIBUS\\COMPORT&VID_0403&PID_6001", "0403", "6001"},     // FTDI's own bus driver
        {"FTDIBUS\\VID_0403+PID_6015+DN05ABCDA\\0000", "0403", "6015"},
        {"ACPI\\PNP0501", nullptr, nullptr},           // a built-in COM port
        {"USB\\VID_12&PID_7523", nullptr, nullptr},    // too short
        {"USB\\VID_XYZW&PID_7523", nullptr, nullptr},  // no hex
        {"USB\\VID_0403", nullptr, nullptr},           // no product
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        std::string vendor = "unset", product = "unset";
        EXPECT_EQ(win_usb_ids(c.id, &vendor, &product), c.vendor != nullptr) << c.id;
        if (!c.vendor) continue;
        EXPECT_EQ(vendor, c.vendor) << c.id;
        EXPECT_EQ(product, c.product) << c.id;
    }
}

// Instance ids of the port's device and the devices above it: only a USB
// device's own id ends in its serial number.
TEST(Win32UsbIds, TheSerialIsTheLastPartOfAUsbDevicesInstanceId)
{
    const struct {
        const char* instance;
        const char* serial;
    } cases[] = {
        {"USB\\VID_0403&PID_6001\\A50285BI", "A50285BI"},  // the USB device above an FTDI port
        {"USB\\VID_2341&PID_0043\\75735323935351D0E1F1", "75735323935351D0E1F1"},
        {"USB\\VID_1A86&PID_7523\\5&2E8D5D3A&0&2", ""},           // no serial: one made up by Windows
        {"USB\\VID_2341&PID_8036&MI_00\\6&3A1B2C4D&0&0000", ""},  // an interface of a composite device
        {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", ""},       // the port below the USB device
        {"ACPI\\PNP0501\\0", ""},
        {"USB\\ROOT_HUB30\\4&1A2B3C4D&0&0", ""},
        {"USB\\VID_0403&PID_6001\\", ""},
        {"USB\\", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(win_instance_serial(c.instance), c.serial) << c.instance;
}

TEST(Win32UsbIds, UsbNamesAreTakenAsOnLinux)
{
    char why[256] = "";
    for (const char* good : {"usb:A50285BI", "usb:0403:6001", "usb:1a86:7523:5&2", "usb:0403:6001:A50285BI"})
        EXPECT_EQ(usb_text_check(good, why, sizeof why), 0) << good;
    for (const char* bad : {"usb:", "usb:0403:", "usb:0403:60011", "usb:0403:6001:"})
        EXPECT_EQ(usb_text_check(bad, why, sizeof why), RESULT_ERROR) << bad;
}

}  // namespace

#endif  // _WIN32
