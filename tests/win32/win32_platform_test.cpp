// The Windows platform's own pieces: the COM port's settings, the arithmetic
// of its waits, port names, console keys and what counts as a console.
// Built for Windows only (cmake/win32_tests.cmake); the Linux suite's glob
// finds it too.
#ifdef _WIN32
#include "harness.h"

#include "platform/devwait.h"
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

TEST(Win32PortName, APortHeldByAnotherProgramIsSaidSo)
{
    EXPECT_EQ(win_error_text(ERROR_ACCESS_DENIED), "in use by another program");
    EXPECT_EQ(win_error_text(ERROR_FILE_NOT_FOUND), "no such port");
    EXPECT_FALSE(win_error_text(ERROR_NOT_ENOUGH_MEMORY).empty());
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
// memory, so the test may write it). Under the virtual clock.
class Win32DevWait : public HostTest {
protected:
    static constexpr const char* PORT = "COM39";
    void TearDown() override
    {
        unplug();
        HostTest::TearDown();
    }
    static bool plug()
    {
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr, REG_OPTION_VOLATILE,
                            KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
            return false;
        const bool set = RegSetValueExA(key, "\\Device\\AvrloadTest39", 0, REG_SZ,
                                        reinterpret_cast<const BYTE*>(PORT), DWORD(strlen(PORT) + 1)) == ERROR_SUCCESS;
        RegCloseKey(key);
        return set;
    }
    static void unplug()
    {
        RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", "\\Device\\AvrloadTest39");
    }
    const std::string waiting = std::string("avrload: waiting up to 30 s for ") + PORT +
                                " to appear (a key or Ctrl-C ends the wait)\n";
};

TEST_F(Win32DevWait, APortPluggedInDuringTheWaitEndsIt)
{
    if (!plug()) GTEST_SKIP() << "the registry's list of COM ports cannot be written here";
    unplug();
    port_set_wait(30);
    int rounds = 0;
    bool plugged = false;
    devwait_set_hook([&](int) {
        ++rounds;
        plugged = plug();
    });
    std::string path;
    EXPECT_EQ(device_locate(PORT, &path), 0) << err;
    ASSERT_TRUE(plugged);
    EXPECT_EQ(path, PORT);
    EXPECT_EQ(rounds, 1);
    EXPECT_EQ(clock_now_us(), 0) << "woken by the change of the list, not by looking again a tick later";
    EXPECT_EQ(err, waiting);
    EXPECT_EQ(out, "");
}

// The same bytes as on Linux: the wait is announced, and a key ends it with
// "Aborted" and the status of an aborted wake-up.
TEST_F(Win32DevWait, AKeyEndsTheWaitAsItEndsTheWakeUp)
{
    keys_script_press(2000000, 'x');
    port_set_wait(30);
    std::string path;
    EXPECT_EQ(exits([&] { device_locate(PORT, &path); }), EXIT_ABORTED);
    EXPECT_EQ(out, "Aborted\n");
    EXPECT_EQ(err, waiting);
    EXPECT_LT(clock_now_us(), 2100000);
}

TEST_F(Win32DevWait, TheWaitEndsAtItsBound)
{
    port_set_wait(5);
    std::string path;
    EXPECT_EQ(device_locate(PORT, &path), RESULT_ERROR);
    EXPECT_GE(clock_now_us(), 5000000);
    EXPECT_LT(clock_now_us(), 5100000);
    EXPECT_NE(err.find(std::string(PORT) + ": did not appear within 5 s"), std::string::npos) << err;
}

TEST_F(Win32DevWait, APortThatIsThereIsNotWaitedFor)
{
    if (!plug()) GTEST_SKIP() << "the registry's list of COM ports cannot be written here";
    port_set_wait(30);
    std::string path;
    EXPECT_EQ(device_locate(PORT, &path), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(clock_now_us(), 0);
}

}  // namespace

#endif  // _WIN32
