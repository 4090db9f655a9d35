/*
 * Builds a throwaway directory tree with mkdtemp and points the serial port lookup at it through
 * serial_set_roots. Adapters are then added as plain files and symbolic links, and the destructor
 * restores the real roots before it deletes the tree. The roots are one setting for the process,
 * so the tree used last is the one in force.
 */
#include "fake_sysfs.h"

#include "platform/serial_list.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

// For "/a/b/c" makes "/", "/a", "/a/b" and then the whole path. Results are ignored because most
// of these usually exist already.
void make_dirs(const std::string& path)
{
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

}  // namespace

FakeSysfs::FakeSysfs()
{
    char dir[] = "/tmp/avrload-sysfs-XXXXXX";
    // mkdtemp writes the final name into `dir`, hence the array. Should it fail, root_ is "/tmp"
    // itself, which the prefix test in the destructor keeps from being deleted.
    root_ = mkdtemp(dir) ? dir : "/tmp";
    make_dirs(root_ + "/sys/class/tty");
    make_dirs(root_ + "/dev");
    use();
}

void FakeSysfs::use() const { serial_set_roots((root_ + "/sys").c_str(), dev().c_str()); }

FakeSysfs::~FakeSysfs()
{
    serial_set_roots("/sys", "/dev");
    const std::string command = "rm -rf '" + root_ + "'";
    if (root_.rfind("/tmp/avrload-sysfs-", 0) == 0 && system(command.c_str()) != 0) {}
}

// Makes the parent directories first, since an ofstream does not. The text gets a line end, so an
// empty text still gives a file of one byte.
void FakeSysfs::file(const std::string& path, const std::string& text)
{
    make_dirs(path.substr(0, path.rfind('/')));
    std::ofstream(path) << text << "\n";
}

void FakeSysfs::usb(const std::string& tty, const std::string& usb_dir, const std::string& vendor,
                    const std::string& product_id, const std::string& serial, const std::string& maker,
                    const std::string& product, const std::string& by_id)
{
    const std::string device = root_ + "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + usb_dir;
    file(device + "/idVendor", vendor);
    file(device + "/idProduct", product_id);
    if (!serial.empty()) file(device + "/serial", serial);
    file(device + "/manufacturer", maker);
    file(device + "/product", product);
    // ttyUSB: the port below the interface; ttyACM: the interface itself.
    const std::string interface = device + "/" + usb_dir + ":1.0";
    const std::string port = tty.rfind("ttyUSB", 0) == 0 ? interface + "/" + tty : interface;
    make_dirs(port);
    make_dirs(root_ + "/sys/class/tty/" + tty);
    symlink(port.c_str(), (root_ + "/sys/class/tty/" + tty + "/device").c_str());
    file(dev() + "/" + tty, "");
    if (!by_id.empty()) {
        make_dirs(dev() + "/serial/by-id");
        // The link is relative to its own directory: from dev/serial/by-id, ../../ttyUSB0 is
        // dev/ttyUSB0.
        symlink(("../../" + tty).c_str(), (dev() + "/serial/by-id/" + by_id).c_str());
    }
}

void FakeSysfs::builtin(const std::string& tty, int type)
{
    const std::string device = root_ + "/sys/devices/platform/serial8250";
    make_dirs(device);
    file(root_ + "/sys/class/tty/" + tty + "/type", std::to_string(type));
    symlink(device.c_str(), (root_ + "/sys/class/tty/" + tty + "/device").c_str());
    file(dev() + "/" + tty, "");
}

// Makes no "device" link, which is what sets such a tty apart from the two kinds above.
void FakeSysfs::virtual_tty(const std::string& tty)
{
    file(root_ + "/sys/class/tty/" + tty + "/dev", "4:0");
    file(dev() + "/" + tty, "");
}
