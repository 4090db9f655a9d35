// The port list and usb: names on Windows. The list is the registry's COM
// ports; a USB adapter is named by its COM port here (the Device Manager
// shows which), so usb: texts are refused with that advice.
#include "platform/boards.h"
#include "platform/os_win32.h"
#include "platform/platform.h"
#include "platform/serial_list.h"
#include "results.h"

#include <cstdio>

void serial_list_print()
{
    const std::vector<std::string> ports = win_com_ports();
    for (const std::string& p : ports) con_printf("%s\t-\t-\t-\t-\t-\n", p.c_str());
    if (ports.empty()) diag_printf("no serial port found");
}

int usb_text_check(const char*, char* why, size_t why_size)
{
    snprintf(why, why_size,
             "usb: names need Linux; on Windows name the adapter's COM port (e.g. /SCOM7), "
             "which the Device Manager shows under \"Ports (COM & LPT)\"");
    return RESULT_ERROR;
}

std::vector<SerialPortInfo> serial_ports()
{
    std::vector<SerialPortInfo> ports;
    for (const std::string& p : win_com_ports()) {
        SerialPortInfo info;
        info.name = p;
        info.path = p;
        ports.push_back(info);
    }
    return ports;
}

std::vector<SerialPortInfo> usb_matches(const char*) { return {}; }

std::string usb_resolve(const char*, std::string* why)
{
    *why = "usb: names need Linux; name the COM port";
    return "";
}

void serial_set_roots(const char*, const char*) {}

const std::string& serial_dev_root()
{
    static const std::string none;
    return none;
}

void serial_list_reset() {}
