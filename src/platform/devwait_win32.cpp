// Waiting for a COM port to appear on Windows (--wait): the wait sleeps on a
// change of the registry's list of COM ports, which Windows updates when an
// adapter is plugged in, and on the console for a key.
#include "platform/boards.h"
#include "platform/clock.h"
#include "platform/devwait.h"
#include "platform/keyboard.h"
#include "platform/os.h"
#include "platform/os_win32.h"
#include "platform/platform.h"
#include "platform/serial_list.h"
#include "platform/state_resets.h"
#include "results.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

namespace {

int32_t wait_seconds = 0;
std::function<void(int)> test_hook;

// The port names that mean the same: COM7 and \\.\COM7.
bool port_present(const std::string& wanted)
{
    const std::string name = wanted.compare(0, 4, "\\\\.\\") == 0 ? wanted.substr(4) : wanted;
    for (const std::string& p : win_com_ports())
        if (_stricmp(p.c_str(), name.c_str()) == 0) return true;
    return false;
}

// Signalled at the next change of the list of COM ports.
struct ListChange {
    HKEY key = nullptr;
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ListChange()
    {
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP", 0, KEY_NOTIFY | KEY_READ, &key) != ERROR_SUCCESS)
            key = nullptr;
    }
    ~ListChange()
    {
        if (key) RegCloseKey(key);
        CloseHandle(event);
    }
    // False when no notice can come: the caller then looks once a tick.
    bool arm()
    {
        ResetEvent(event);
        return key && RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, event,
                                              TRUE) == ERROR_SUCCESS;
    }
};

}  // namespace

void port_set_wait(int32_t seconds) { wait_seconds = seconds > 0 ? seconds : 0; }
int32_t port_wait_seconds() { return wait_seconds; }

void devwait_set_hook(std::function<void(int)> hook) { test_hook = std::move(hook); }

int devwait_until(const std::string&, const std::function<bool()>& ready, int64_t deadline_us)
{
    ListChange change;
    for (int round = 0;; ++round) {
        const bool notified = change.arm();
        if (ready()) return WAIT_READY;
        if (test_hook) test_hook(round);
        if (key_waiting()) {
            key_read();
            return WAIT_KEY;
        }
        const int64_t now = clock_now_us();
        if (now >= deadline_us) return WAIT_TIMED_OUT;
        int64_t until = deadline_us;
        if (!notified) until = std::min(until, clock_tick_start_us(clock_tick_at(now) + 1));
        OsHandleWait handles[2] = {{notified ? reinterpret_cast<intptr_t>(change.event) : -1, false},
                                   {key_wait_handle(), false}};
        clock_wait_handles(handles, 2, until);
    }
}

int device_locate(const std::string& wanted, std::string* path)
{
    const bool usb = wanted.compare(0, 4, "usb:") == 0;
    const auto present = [&] { return usb ? !usb_matches(wanted.c_str()).empty() : port_present(wanted); };
    *path = wanted;
    if (wait_seconds > 0 && !present()) {
        devwait_announce(wanted, wait_seconds);
        const int r = devwait_until(wanted, present, clock_now_us() + int64_t(wait_seconds) * 1000000);
        if (r == WAIT_TIMED_OUT) {
            diag_printf("%s: did not appear within %ld s; is the adapter plugged in, and is %s (avrload --list)?",
                        wanted.c_str(), long(wait_seconds),
                        usb ? "it the one with that serial number" : "this its COM port");
            return RESULT_ERROR;
        }
        if (r == WAIT_KEY) return devwait_aborted();
    }
    if (!usb) return 0;
    std::string why;
    *path = usb_resolve(wanted.c_str(), &why);
    if (!path->empty()) return 0;
    diag_printf("%s: %s", wanted.c_str(), why.c_str());
    return RESULT_ERROR;
}

void devwait_reset()
{
    wait_seconds = 0;
    test_hook = nullptr;
}

STATE_RESET(RESET_PLATFORM, devwait_reset)
