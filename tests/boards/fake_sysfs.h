// A small sysfs and /dev in a temporary directory, shaped as the kernel and
// udev lay them out for a few adapters, handed to the platform layer.
#pragma once

#include <string>

class FakeSysfs {
public:
    FakeSysfs();
    ~FakeSysfs();

    // A USB adapter: its tty (ttyUSB0), the USB device directory (1-1) and
    // its attributes; an empty serial writes no serial file. by_id "" makes
    // no /dev/serial/by-id link.
    void usb(const std::string& tty, const std::string& usb_dir, const std::string& vendor,
             const std::string& product_id, const std::string& serial, const std::string& maker,
             const std::string& product, const std::string& by_id);
    // A built-in port with its UART type (0: no chip behind it).
    void builtin(const std::string& tty, int type);
    // A tty with no device behind it (a console).
    void virtual_tty(const std::string& tty);

    // Hands the tree to the platform layer (the constructor does too).
    void use() const;

    const std::string& root() const { return root_; }
    std::string dev() const { return root_ + "/dev"; }

private:
    void file(const std::string& path, const std::string& text);
    std::string root_;
};
