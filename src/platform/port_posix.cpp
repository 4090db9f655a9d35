// The messages of a port that cannot be opened, on POSIX: who may open a
// serial device, and which ones exist; the COM ports' device names.
#include "platform/line_tty.h"
#include "platform/os.h"
#include "platform/platform.h"

#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool session_has_group(gid_t gid)
{
    if (getegid() == gid) return true;
    gid_t groups[256];
    const int n = getgroups(256, groups);
    for (int i = 0; i < n; ++i)
        if (groups[i] == gid) return true;
    return false;
}

// Listed in the group file: a member from the next login on.
bool user_is_member(gid_t gid, const group* g)
{
    const passwd* me = getpwuid(geteuid());
    if (!me) return false;
    if (me->pw_gid == gid) return true;
    for (char** m = g->gr_mem; *m; ++m)
        if (strcmp(*m, me->pw_name) == 0) return true;
    return false;
}

}  // namespace

// Serial devices belong to a group whose members may use them: dialout on
// Debian and Ubuntu, uucp on Arch and some others. The group is read from the
// device itself, so the hint is right wherever we run.
std::string tty_permission_hint(const char* path)
{
    struct stat st {};
    if (stat(path, &st) != 0)
        return " (serial devices belong to group dialout on Debian, uucp elsewhere; join it with: "
               "sudo usermod -aG dialout $USER, then log in again)";
    const group* g = getgrgid(st.st_gid);
    if (!g || st.st_gid == 0 || (st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP))
        return " (no group of users may open it; a udev rule that gives it to group dialout with mode 0660 "
               "makes it usable)";
    const std::string name = g->gr_name;
    if (session_has_group(st.st_gid))
        return " (the device belongs to group " + name + ", which this session has; something else " +
               "refuses it: see ls -l " + path + " and getfacl " + path + ")";
    if (user_is_member(st.st_gid, g))
        return " (the device belongs to group " + name + ", which you have joined, but this session " +
               "started before that: log out and in again, or run: newgrp " + name + ")";
    return " (the device belongs to group " + name + "; join it with: sudo usermod -aG " + name +
           " $USER, then log in again)";
}

std::string tty_existing_devices()
{
    std::string found;
    for (const char* pattern : {"/dev/serial/by-id/*", "/dev/ttyUSB*", "/dev/ttyACM*"}) {
        glob_t g{};
        if (glob(pattern, 0, nullptr, &g) == 0)
            for (size_t i = 0; i < g.gl_pathc; ++i) found += std::string(found.empty() ? "" : ", ") + g.gl_pathv[i];
        globfree(&g);
    }
    return found.empty() ? " (no USB serial device is connected; plug the adapter in, or name the port with /S)"
                         : " (serial devices present: " + found + ")";
}

// Linux's names for the PC's four COM ports.
const char* os_com_port_path(int number)
{
    static const char* const names[] = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"};
    return number >= 1 && number <= 4 ? names[number - 1] : "";
}

const char* system_text(SystemText which)
{
    switch (which) {
    case TEXT_PORT_NUMBER_HELP:
        return "COM port 1 to 4, /dev/ttyS0 to /dev/ttyS3 (default 1)";
    case TEXT_DEVICE_HELP:
        return "the serial device: /S/dev/ttyUSB0, /Susb:SERIAL (not /C)";
    case TEXT_DEVICE_MISSING:
        return "names the serial device directly behind the letter: /S/dev/ttyUSB0";
    case TEXT_DEVICE_EXAMPLE:
        return "/S/dev/ttyUSB0";
    case TEXT_LIST_HELP:
        return "list the serial ports (by-id name, USB ids, serial) and end";
    case TEXT_INTERRUPTED_STATUS:
        return "  128+n  ended by signal n (130 Ctrl-C, 143 SIGTERM); port and terminal restored\n";
    case TEXT_PORT_BY_NAME:
        return "its path";
    case TEXT_NO_MODEM_LINES:
        return "a pseudo-terminal?";
    case TEXT_ISP_PORT_EXAMPLE:
        return "/dev/ttyACM0";
    case SYSTEM_TEXT_COUNT:
        break;
    }
    return "";
}

// An installed avrload finds the images under its own prefix
// (<prefix>/bin/avrload beside <prefix>/share/avrload/firmware), wherever
// `cmake --install --prefix` put it; "" where that folder is not there.
const char* firmware_beside_program()
{
    static const std::string dir = [] {
        char exe[4096];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) return std::string();
        exe[n] = '\0';
        std::string d(exe);
        d.erase(d.rfind('/'));                      // <prefix>/bin
        d.erase(std::min(d.rfind('/'), d.size()));  // <prefix>
        d += "/share/avrload/firmware";
        struct stat st {};
        return stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? d : std::string();
    }();
    return dir.c_str();
}

// A POSIX shell takes a word in single quotes as it is.
void shell_word(const char* path, char* text, size_t size)
{
    if (strpbrk(path, " \t'\"\\$`*?[]()&;|<>!#~{}") == nullptr)
        snprintf(text, size, "%s", path);
    else
        snprintf(text, size, "'%s'", path);
}
