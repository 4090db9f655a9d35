// The port list and usb: names on every system: what a usb: text asks for,
// which of this system's ports (serial_ports, serial_list_<os>.cpp) match it,
// and the list --list prints.
#include "platform/serial_list.h"

#include "platform/platform.h"
#include "results.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

bool is_hex4(const char* text, size_t length)
{
    if (length != 4) return false;
    for (size_t i = 0; i < 4; ++i)
        if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

struct UsbWanted {
    std::string vendor, product_id, serial;  // "" where the text says nothing
};

bool usb_text_parse(const char* wanted, UsbWanted* out)
{
    if (strncmp(wanted, "usb:", 4) != 0) return false;
    const char* text = wanted + 4;
    const char* first = strchr(text, ':');
    *out = UsbWanted{};
    if (first && is_hex4(text, size_t(first - text))) {
        const char* second = strchr(first + 1, ':');
        const size_t length = second ? size_t(second - first - 1) : strlen(first + 1);
        if (!is_hex4(first + 1, length)) return false;
        out->vendor.assign(text, 4);
        out->product_id.assign(first + 1, 4);
        if (second) {
            out->serial = second + 1;
            if (out->serial.empty()) return false;
        }
        return true;
    }
    out->serial = text;
    return !out->serial.empty() && !first;
}

bool same_hex_text(const char* a, const char* b, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

bool same_hex(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && same_hex_text(a.c_str(), b.c_str(), a.size());
}

std::string or_dash(const std::string& text) { return text.empty() ? "-" : text; }

std::string describe(const SerialPortInfo& p)
{
    std::string d = p.path;
    if (!p.vendor.empty()) d += " (" + p.vendor + ":" + p.product_id + ", serial " + or_dash(p.serial) + ")";
    return d;
}

}  // namespace

void serial_list_print()
{
    const std::vector<SerialPortInfo> ports = serial_ports();
    for (const SerialPortInfo& p : ports) {
        const std::string ids = p.vendor.empty() ? "" : p.vendor + ":" + p.product_id;
        con_printf("%s\t%s\t%s\t%s\t%s\t%s\n", p.path.c_str(), or_dash(p.by_id).c_str(), or_dash(ids).c_str(),
                   or_dash(p.serial).c_str(), or_dash(p.maker).c_str(), or_dash(p.product).c_str());
    }
    if (ports.empty())
        diag_printf("no serial ports found (plug the adapter in; a board's USB cable may carry power only)");
}

int usb_text_check(const char* wanted, char* why, size_t why_size)
{
    UsbWanted parsed;
    if (usb_text_parse(wanted, &parsed)) return 0;
    snprintf(why, why_size,
             "write usb:SERIAL, usb:VVVV:PPPP or usb:VVVV:PPPP:SERIAL, with the vendor and product ids as four "
             "hex digits each, as avrload --list shows them (for example /Susb:0403:6001)");
    return RESULT_ERROR;
}

std::vector<SerialPortInfo> usb_matches(const char* wanted)
{
    std::vector<SerialPortInfo> found;
    UsbWanted s;
    if (!usb_text_parse(wanted, &s)) return found;
    for (const SerialPortInfo& p : serial_ports()) {
        if (p.vendor.empty()) continue;
        if (!s.vendor.empty() && !(same_hex(s.vendor, p.vendor) && same_hex(s.product_id, p.product_id))) continue;
        if (!s.serial.empty() && s.serial != p.serial) continue;
        found.push_back(p);
    }
    return found;
}

std::string usb_resolve(const char* wanted, std::string* why)
{
    const std::vector<SerialPortInfo> found = usb_matches(wanted);
    if (found.size() == 1) return found[0].path;
    std::string list;
    if (found.empty()) {
        for (const SerialPortInfo& p : serial_ports())
            if (!p.vendor.empty()) list += (list.empty() ? "" : ", ") + describe(p);
        *why = "no USB serial adapter matches; " +
               (list.empty() ? std::string("none is connected") : "connected: " + list);
    } else {
        for (const SerialPortInfo& p : found) list += (list.empty() ? "" : ", ") + describe(p);
        *why = std::to_string(found.size()) + " USB serial adapters match: " + list +
               "; name one by its serial number (usb:VVVV:PPPP:SERIAL) or " + system_text(TEXT_PORT_BY_NAME);
    }
    return "";
}
