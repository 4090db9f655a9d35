#include "platform/devwait.h"

#include "platform/clock.h"
#include "platform/keyboard.h"
#include "platform/os.h"
#include "platform/platform.h"
#include "platform/serial_list.h"
#include "platform/state_resets.h"
#include "results.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

int32_t wait_seconds = 0;
std::function<void(int)> test_hook;

// udev sets a new node's group a moment after it appears.
constexpr int64_t PERMISSION_GRACE_US = 2000000;

bool exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string nearest_existing(std::string path)
{
    while (!path.empty() && !exists(path)) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) return ".";
        path.erase(slash == 0 ? 1 : slash);
        if (path == "/") break;
    }
    return path.empty() ? "." : path;
}

// A closing fd for the inotify instance, whatever path leaves the wait.
struct Inotify {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int watch = -1;
    std::string watched;
    ~Inotify()
    {
        if (fd >= 0) close(fd);
    }
    void watch_path(const std::string& path)
    {
        if (fd < 0 || path == watched) return;
        if (watch >= 0) inotify_rm_watch(fd, watch);
        watch =
            inotify_add_watch(fd, path.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF);
        watched = path;
    }
    // No events will come (no inotify, or a directory we may not watch):
    // the wait has to look for itself.
    bool blind() const { return fd < 0 || watch < 0; }
    // Takes every waiting event; true when there was one.
    bool drain()
    {
        alignas(inotify_event) char buffer[4096];
        bool any = false;
        while (fd >= 0 && read(fd, buffer, sizeof buffer) > 0) any = true;
        return any;
    }
};

// Sleeps until an event, a key or the deadline. Without events to wait for,
// look once per tick.
void sleep_for_event(Inotify& events, int64_t deadline_us)
{
    if (events.blind()) {
        const int64_t tick = clock_tick_start_us(clock_tick_at(clock_now_us()) + 1);
        clock_sleep_until(tick < deadline_us ? tick : deadline_us);
        return;
    }
    OsHandleWait handles[2] = {{events.fd, false}, {key_wait_handle(), false}};
    clock_wait_handles(handles, 2, deadline_us);
}

int64_t deadline_after(int64_t us) { return clock_now_us() + us; }

// Waits for the path (or a matching adapter) to appear.
int wait_for_device(const std::string& wanted, bool usb)
{
    const std::string target = usb ? serial_dev_root() : wanted;
    devwait_announce(wanted, wait_seconds);
    const auto present = [&] { return usb ? !usb_matches(wanted.c_str()).empty() : exists(wanted); };
    const int result = devwait_until(target, present, deadline_after(int64_t(wait_seconds) * 1000000));
    return result == WAIT_KEY ? devwait_aborted() : result;
}

// A node that exists but refuses us may only be waiting for udev to give it
// its group: give it a moment before the open reports the permission. The
// node's directory is watched, which reports its entries' changes of mode
// and owner: the node itself may not be watched by whom it refuses. 0, or
// RESULT_ABORTED when a key ended the wait.
int wait_for_permission(const std::string& path)
{
    const auto usable = [&] { return access(path.c_str(), R_OK | W_OK) == 0 || errno != EACCES; };
    if (usable()) return 0;
    char real[PATH_MAX];
    std::string dir = realpath(path.c_str(), real) ? real : path;
    const size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash == 0 ? 1 : slash);
    if (devwait_until(dir, usable, deadline_after(PERMISSION_GRACE_US)) == WAIT_KEY) return devwait_aborted();
    return 0;
}

}  // namespace

void port_set_wait(int32_t seconds) { wait_seconds = seconds > 0 ? seconds : 0; }
int32_t port_wait_seconds() { return wait_seconds; }

void devwait_set_hook(std::function<void(int)> hook) { test_hook = std::move(hook); }

int devwait_until(const std::string& target, const std::function<bool()>& ready, int64_t deadline_us)
{
    Inotify events;
    for (int round = 0;; ++round) {
        events.watch_path(nearest_existing(target));
        events.drain();
        if (ready()) return WAIT_READY;
        if (test_hook) test_hook(round);
        for (;;) {
            if (key_waiting()) {
                key_read();
                return WAIT_KEY;
            }
            if (clock_now_us() >= deadline_us) return WAIT_TIMED_OUT;
            sleep_for_event(events, deadline_us);
            pollfd p{events.fd, POLLIN, 0};
            if (events.blind() || poll(&p, 1, 0) == 1) break;  // something changed: look again
        }
    }
}

int device_locate(const std::string& wanted, std::string* path)
{
    const bool usb = wanted.compare(0, 4, "usb:") == 0;
    const int waited = wait_seconds > 0 && (usb ? usb_matches(wanted.c_str()).empty() : !exists(wanted))
                           ? wait_for_device(wanted, usb)
                           : WAIT_READY;
    if (waited == RESULT_ABORTED) return RESULT_ABORTED;
    if (waited == WAIT_TIMED_OUT) {
        diag_printf("%s: did not appear within %ld s%s", wanted.c_str(), long(wait_seconds),
                    usb ? "; is the adapter plugged in, and is it the one with that serial number (avrload --list)?"
                        : "; is the adapter plugged in, and is this its name (avrload --list)?");
        return RESULT_ERROR;
    }
    if (usb) {
        std::string why;
        *path = usb_resolve(wanted.c_str(), &why);
        if (path->empty()) {
            diag_printf("%s: %s", wanted.c_str(), why.c_str());
            return RESULT_ERROR;
        }
    } else {
        *path = wanted;
    }
    return wait_seconds > 0 ? wait_for_permission(*path) : 0;
}

void devwait_reset()
{
    port_set_wait(0);
    devwait_set_hook(nullptr);
}

STATE_RESET(RESET_PLATFORM, devwait_reset)
