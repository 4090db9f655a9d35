// The port list and usb: names on every system: what a usb: text asks for,
// which of this system's ports (serial_ports, serial_list_<os>.cpp) match it,
// and the list --list prints.
#include "platform/serial_list.h"

#include "platform/platform.h"
#include "results.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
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

// A serial number as typed: \\ and \xHH stand for the bytes that --list
// shows that way; a double-quoted one may hold anything, ':' too.
bool serial_text(const char* text, bool colon_allowed, std::string* out)
{
    std::string raw = text;
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
        raw = raw.substr(1, raw.size() - 2);
        colon_allowed = true;
    }
    if (raw.empty() || (!colon_allowed && raw.find(':') != std::string::npos)) return false;
    out->clear();
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '\\') {
            out->push_back('\\');
            ++i;
        } else if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] == 'x' &&
                   isxdigit(static_cast<unsigned char>(raw[i + 2])) &&
                   isxdigit(static_cast<unsigned char>(raw[i + 3]))) {
            out->push_back(char(strtoul(raw.substr(i + 2, 2).c_str(), nullptr, 16)));
            i += 3;
        } else {
            out->push_back(raw[i]);
        }
    }
    return true;
}

// usb:SERIAL, usb:VVVV:PPPP, usb:VVVV:PPPP:SERIAL (the serial is everything
// behind the ids, ':' included), usb:"SERIAL".
bool usb_text_parse(const char* wanted, UsbWanted* out)
{
    if (strncmp(wanted, "usb:", 4) != 0) return false;
    const char* text = wanted + 4;
    const size_t length = strlen(text);
    *out = UsbWanted{};
    if (length >= 9 && is_hex4(text, 4) && text[4] == ':' && is_hex4(text + 5, 4) && (length == 9 || text[9] == ':')) {
        out->vendor.assign(text, 4);
        out->product_id.assign(text + 5, 4);
        return length == 9 || serial_text(text + 10, true, &out->serial);
    }
    return serial_text(text, false, &out->serial);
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

// The length of the UTF-8 sequence at text (at most left bytes), or 0 when
// it is none or encodes a C1 control, which a terminal may obey.
size_t utf8_printable(const unsigned char* text, size_t left)
{
    const unsigned char lead = text[0];
    const size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
    if (length == 0 || length > left) return 0;
    for (size_t i = 1; i < length; ++i)
        if ((text[i] & 0xC0) != 0x80) return 0;
    if (lead == 0xC2 && text[1] < 0xA0) return 0;   // U+0080..U+009F
    if (lead == 0xE0 && text[1] < 0xA0) return 0;   // overlong
    if (lead == 0xED && text[1] >= 0xA0) return 0;  // surrogates
    if ((lead == 0xF0 && text[1] < 0x90) || (lead == 0xF4 && text[1] >= 0x90)) return 0;
    return length;
}

// A text from the device as --list and the messages show it: printable
// ASCII and UTF-8 as they are, a backslash doubled, every other byte \xHH.
std::string printable_text(const std::string& text)
{
    std::string out;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = bytes[i];
        if (c == '\\') {
            out += "\\\\";
            ++i;
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(char(c));
            ++i;
        } else if (const size_t n = c >= 0x80 ? utf8_printable(bytes + i, text.size() - i) : 0) {
            out.append(text, i, n);
            i += n;
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
            ++i;
        }
    }
    return out;
}

std::string or_dash(const std::string& text) { return text.empty() ? "-" : printable_text(text); }

std::string describe(const SerialPortInfo& p)
{
    std::string d = printable_text(p.path);
    if (!p.vendor.empty())
        d += " (" + printable_text(p.vendor) + ":" + printable_text(p.product_id) + ", serial " + or_dash(p.serial) +
             ")";
    return d;
}

}  // namespace

void serial_list_print()
{
    const std::vector<SerialPortInfo> ports = serial_ports();
    for (const SerialPortInfo& p : ports) {
        // Every text from the device shown with its control bytes escaped:
        // a tab would break the columns, an escape sequence reach the terminal.
        const std::string ids = p.vendor.empty() ? "" : p.vendor + ":" + p.product_id;
        con_printf("%s\t%s\t%s\t%s\t%s\t%s\n", or_dash(p.path).c_str(), or_dash(p.by_id).c_str(), or_dash(ids).c_str(),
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
             "hex digits each, as avrload --list shows them (for example /Susb:0403:6001); a serial number "
             "with ':' goes behind the ids or in double quotes (usb:\"SERIAL\")");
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
