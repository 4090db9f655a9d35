// The port list on Windows: the registry's COM ports, each with what SetupAPI
// knows of the device behind it: the Ports class entry whose PortName it is,
// its hardware id (USB\VID_1A86&PID_7523...), the name the Device Manager
// shows ("USB-SERIAL CH340 (COM7)"), the driver's maker, and the USB device
// at or above it, whose instance id ends in the adapter's serial number.
// usb: texts select among them as on Linux (serial_list.cpp).
//
// SetupAPI is loaded only here, for --list and usb: names: linked, it would
// bring user32 into every start of the program (under wine a third of its
// start-up), and a run on a named COM port needs none of it.
#include "platform/os_win32.h"
#include "platform/platform.h"
#include "platform/serial_list.h"

#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// The Ports (COM & LPT) class of the Device Manager.
const GUID ports_class = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

bool starts_with_nocase(const std::string& text, const char* start)
{
    const size_t n = strlen(start);
    return text.size() >= n && _strnicmp(text.c_str(), start, n) == 0;
}

// The four hex digits behind key ("VID_") in id, or "".
std::string hex_behind(const std::string& id, const char* key)
{
    std::string upper = id;
    for (char& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
    const size_t at = upper.find(key);
    if (at == std::string::npos || at + strlen(key) + 4 > id.size()) return "";
    const std::string digits = upper.substr(at + strlen(key), 4);
    for (char c : digits)
        if (!isxdigit(static_cast<unsigned char>(c))) return "";
    return digits;
}

}  // namespace

bool win_usb_ids(const std::string& id, std::string* vendor, std::string* product)
{
    const std::string v = hex_behind(id, "VID_"), p = hex_behind(id, "PID_");
    if (v.empty() || p.empty()) return false;
    *vendor = v;
    *product = p;
    return true;
}

std::string win_instance_serial(const std::string& instance)
{
    if (!starts_with_nocase(instance, "USB\\")) return "";
    const size_t last = instance.rfind('\\');
    if (last <= 4 || last + 1 >= instance.size()) return "";
    const std::string ids = instance.substr(4, last - 4);
    std::string vendor, product;
    if (!win_usb_ids(ids, &vendor, &product) || ids.find('\\') != std::string::npos) return "";
    std::string upper_ids = ids;
    for (char& c : upper_ids) c = char(toupper(static_cast<unsigned char>(c)));
    if (upper_ids.find("&MI_") != std::string::npos) return "";  // one interface of a composite device
    const std::string serial = instance.substr(last + 1);
    // A device without a serial number gets one made up by Windows, which
    // always holds an '&' ("5&2e8d5d3a&0&2") and changes with the USB socket.
    if (serial.find('&') != std::string::npos) return "";
    return serial;
}

namespace {

// What this file asks of setupapi.dll, looked up when first needed.
struct SetupApi {
    HMODULE dll = LoadLibraryW(L"setupapi.dll");
    template <typename F>
    F get(const char* name) const
    {
        return dll ? reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name))) : nullptr;
    }
    decltype(&SetupDiGetClassDevsW) class_devs = get<decltype(&SetupDiGetClassDevsW)>("SetupDiGetClassDevsW");
    decltype(&SetupDiEnumDeviceInfo) enum_info = get<decltype(&SetupDiEnumDeviceInfo)>("SetupDiEnumDeviceInfo");
    decltype(&SetupDiGetDeviceRegistryPropertyW) property =
        get<decltype(&SetupDiGetDeviceRegistryPropertyW)>("SetupDiGetDeviceRegistryPropertyW");
    decltype(&SetupDiOpenDevRegKey) open_key = get<decltype(&SetupDiOpenDevRegKey)>("SetupDiOpenDevRegKey");
    decltype(&SetupDiDestroyDeviceInfoList) destroy =
        get<decltype(&SetupDiDestroyDeviceInfoList)>("SetupDiDestroyDeviceInfoList");
    decltype(&CM_Get_Parent) parent = get<decltype(&CM_Get_Parent)>("CM_Get_Parent");
    decltype(&CM_Get_Device_IDW) device_id = get<decltype(&CM_Get_Device_IDW)>("CM_Get_Device_IDW");
    bool usable() const { return class_devs && enum_info && property && open_key && destroy && parent && device_id; }
};

const SetupApi& setup_api()
{
    static const SetupApi api;
    return api;
}

// A text property of a device; for a list of texts (the hardware ids), the
// first, which is the most specific.
std::string device_text(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD which)
{
    wchar_t buffer[1024] = {};
    DWORD type = 0;
    if (!setup_api().property(set, device, which, &type, reinterpret_cast<BYTE*>(buffer),
                              sizeof buffer - 2 * sizeof(wchar_t), nullptr))
        return "";
    return win_utf8(buffer);
}

std::string port_name_of(HDEVINFO set, SP_DEVINFO_DATA* device)
{
    const HKEY key = setup_api().open_key(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return "";
    wchar_t name[64] = {};
    DWORD size = sizeof name - sizeof(wchar_t);
    DWORD type = 0;
    const LONG r = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
    RegCloseKey(key);
    return r == ERROR_SUCCESS && type == REG_SZ ? win_utf8(name) : "";
}

// The serial number in the instance id of the port's device or of one above
// it: an FTDI port hangs below its USB device, a CDC port's interface below
// the composite device.
std::string serial_above(DEVINST device)
{
    for (int level = 0; level < 4; ++level) {
        wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
        if (setup_api().device_id(device, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return "";
        const std::string instance = win_utf8(id);
        const std::string serial = win_instance_serial(instance);
        if (!serial.empty()) return serial;
        DEVINST up = 0;
        if (setup_api().parent(&up, device, 0) != CR_SUCCESS) return "";
        device = up;
    }
    return "";
}

// What SetupAPI knows of each COM port it has.
std::vector<SerialPortInfo> setup_api_ports()
{
    std::vector<SerialPortInfo> found;
    const SetupApi& api = setup_api();
    if (!api.usable()) return found;
    const HDEVINFO set = api.class_devs(&ports_class, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return found;
    for (DWORD i = 0;; ++i) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!api.enum_info(set, i, &device)) break;
        SerialPortInfo p;
        p.name = p.path = port_name_of(set, &device);
        if (!starts_with_nocase(p.name, "COM")) continue;  // a printer port
        if (win_usb_ids(device_text(set, &device, SPDRP_HARDWAREID), &p.vendor, &p.product_id))
            p.serial = serial_above(device.DevInst);
        p.maker = device_text(set, &device, SPDRP_MFG);
        p.product = device_text(set, &device, SPDRP_FRIENDLYNAME);
        if (p.product.empty()) p.product = device_text(set, &device, SPDRP_DEVICEDESC);
        found.push_back(p);
    }
    api.destroy(set);
    return found;
}

}  // namespace

// Every port the registry lists (what can be opened), with SetupAPI's
// knowledge where it has the same name, and the ports only SetupAPI knows.
std::vector<SerialPortInfo> serial_ports()
{
    std::vector<SerialPortInfo> known = setup_api_ports();
    std::vector<SerialPortInfo> ports;
    for (const std::string& name : win_com_ports()) {
        SerialPortInfo info;
        info.name = info.path = name;
        for (const SerialPortInfo& k : known)
            if (_stricmp(k.name.c_str(), name.c_str()) == 0) info = k;
        info.name = info.path = name;
        ports.push_back(info);
    }
    for (const SerialPortInfo& k : known) {
        const bool listed = std::any_of(ports.begin(), ports.end(), [&](const SerialPortInfo& p) {
            return _stricmp(p.name.c_str(), k.name.c_str()) == 0;
        });
        if (!listed) ports.push_back(k);
    }
    std::sort(ports.begin(), ports.end(),
              [](const SerialPortInfo& a, const SerialPortInfo& b) { return win_port_before(a.name, b.name); });
    return ports;
}

void serial_set_roots(const char*, const char*) {}

const std::string& serial_dev_root()
{
    static const std::string none;
    return none;
}

void serial_list_reset() {}
