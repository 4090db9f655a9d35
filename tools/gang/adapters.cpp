#include "adapters.h"

#include "platform/serial_list.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <map>

namespace {

// A device node by its numbers, whatever the name it was reached by; any
// other path by where its links lead.
std::string node_key(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
        return "device " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    char real[PATH_MAX];
    return std::string("path ") + (realpath(path.c_str(), real) ? real : path.c_str());
}

// A usb: text stands for the one adapter it matches now; one that matches
// none or several (avrload says so at its turn) for itself.
std::string adapter_key(const std::string& port, std::string* path)
{
    *path = port;
    if (port.compare(0, 4, "usb:") != 0) return node_key(port);
    const std::vector<SerialPortInfo> found = usb_matches(port.c_str());
    if (found.size() != 1) return "text " + port;
    *path = found[0].path;
    return node_key(found[0].path);
}

}  // namespace

std::string gang_same_adapter(const std::vector<std::string>& ports)
{
    std::map<std::string, std::string> seen;
    for (const std::string& port : ports) {
        std::string path;
        const std::string key = adapter_key(port, &path);
        auto [it, fresh] = seen.emplace(key, port);
        if (fresh) continue;
        std::string text = it->second + " and " + port + " are the same adapter";
        if (it->second != path && port != path) text += " (" + path + ")";
        return text;
    }
    return "";
}
