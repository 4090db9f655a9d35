#include "platform/serial_list.h"

#include "platform/platform.h"
#include "platform/state_resets.h"
#include "results.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

std::string sys_root = "/sys";
std::string dev_root = "/dev";

// stat follows links, so a link whose target is gone counts as absent.
bool exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The first line of a small sysfs file, without its newline; "" when absent.
std::string read_attribute(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// A directory that cannot be opened gives an empty list, the same as an empty one. The sort is by
// text and sets the order of serial_ports: ttyUSB10 comes before ttyUSB2.
std::vector<std::string> directory(const std::string& path)
{
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d) return names;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The USB device above a tty's device: the nearest directory, going up,
// that has an idVendor. Stops at the sysfs root.
std::string usb_device_dir(const std::string& tty_dir)
{
    // The device entry is a link into the device tree. It must be resolved first, because the loop
    // climbs by cutting the path's text, and the parents of the unresolved path are not the
    // device's parents.
    char real[PATH_MAX];
    if (!realpath((tty_dir + "/device").c_str(), real)) return "";
    std::string dir = real;
    char root[PATH_MAX];
    // The root is resolved too, or the prefix test below would fail whenever the root itself is
    // reached through a link.
    const std::string top = realpath(sys_root.c_str(), root) ? root : sys_root;
    // Each round cuts the last component, so the path shrinks until it is no longer than the root,
    // and the root itself is not examined. From .../1-2/1-2:1.0/ttyUSB0 two cuts reach .../1-2,
    // where a USB device keeps its idVendor.
    while (dir.size() > top.size() && dir.compare(0, top.size(), top) == 0) {
        if (exists(dir + "/idVendor")) return dir;
        dir.erase(dir.rfind('/'));
    }
    return "";
}

// The /dev/serial/by-id link that leads to the named node.
std::string by_id_name(const std::string& name)
{
    const std::string dir = dev_root + "/serial/by-id";
    for (const std::string& entry : directory(dir)) {
        char target[PATH_MAX];
        // readlink writes no terminator, so one byte is left for it.
        const ssize_t n = readlink((dir + "/" + entry).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        // Only the last component counts: a link to ../../ttyUSB0 matches the name ttyUSB0.
        const char* base = strrchr(target, '/');
        if (strcmp(base ? base + 1 : target, name.c_str()) == 0) return dir + "/" + entry;
    }
    return "";
}

// A ttyS port is listed only when the serial core found a UART there.
bool built_in_without_uart(const std::string& name, const std::string& tty_dir)
{
    if (name.compare(0, 4, "ttyS") != 0) return false;
    const std::string type = read_attribute(tty_dir + "/type");
    // A missing or unreadable type counts as no UART, like type 0.
    return type.empty() || type == "0";
}

}  // namespace

void serial_set_roots(const char* sys, const char* dev)
{
    if (sys) sys_root = sys;
    if (dev) dev_root = dev;
}

const std::string& serial_dev_root() { return dev_root; }

std::vector<SerialPortInfo> serial_ports()
{
    std::vector<SerialPortInfo> ports;
    const std::string class_dir = sys_root + "/class/tty";
    for (const std::string& name : directory(class_dir)) {
        const std::string tty_dir = class_dir + "/" + name;
        if (!exists(tty_dir + "/device")) continue;  // no hardware: a console or a pty
        if (built_in_without_uart(name, tty_dir)) continue;
        SerialPortInfo p;
        p.name = name;
        p.path = dev_root + "/" + name;
        p.by_id = by_id_name(name);
        // Empty for a port that is not on USB; its five USB fields then stay empty.
        const std::string usb = usb_device_dir(tty_dir);
        if (!usb.empty()) {
            p.vendor = read_attribute(usb + "/idVendor");
            p.product_id = read_attribute(usb + "/idProduct");
            p.serial = read_attribute(usb + "/serial");
            p.maker = read_attribute(usb + "/manufacturer");
            p.product = read_attribute(usb + "/product");
        }
        ports.push_back(p);
    }
    return ports;
}

void serial_list_reset() { serial_set_roots("/sys", "/dev"); }

STATE_RESET(RESET_PLATFORM, serial_list_reset)
