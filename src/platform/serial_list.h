// Which serial ports this machine has, read from sysfs, and finding one USB
// adapter by its serial number or its vendor and product ids.
//
// Plain sysfs reading rather than libudev: everything needed is a handful of
// small files under /sys/class/tty and the links in /dev/serial/by-id, and a
// root that can be pointed anywhere lets the tests build a fake tree of
// adapters (libudev reads only the real /sys and /run/udev).
#pragma once

#include "platform/boards.h"

#include <cstddef>
#include <string>
#include <vector>

// Where sysfs and /dev are; "/sys" and "/dev" until a test names a fake tree.
// Both texts are copied. nullptr keeps the current one.
void serial_set_roots(const char* sys_root, const char* dev_root);
const std::string& serial_dev_root();
// Tests: the real /sys and /dev again.
void serial_list_reset();

struct SerialPortInfo {
    std::string name;        // ttyUSB0
    std::string path;        // /dev/ttyUSB0
    std::string by_id;       // /dev/serial/by-id/usb-FTDI_..., or ""
    std::string vendor;      // idVendor, 4 hex digits, "" when not USB
    std::string product_id;  // idProduct
    std::string serial;      // the adapter's serial number, "" when it has none
    std::string maker;       // manufacturer text
    std::string product;     // product text
};

// The ports present, sorted by name. Entries without a device behind them
// (virtual consoles, pseudo-terminals) and ttyS ports whose UART type is
// unknown (built-in COM ports with no chip) are left out.
std::vector<SerialPortInfo> serial_ports();

// The ports that match a checked usb: text.
std::vector<SerialPortInfo> usb_matches(const char* wanted);

// The one port that matches: its path, or "" with why set (no match or
// several: a sentence that lists the adapters found).
std::string usb_resolve(const char* wanted, std::string* why);
