// Helpers of the hostile-host tests: a host that puts its bytes on the line
// one at a time at their real times (so that a pause is silence on the line
// and a reset lands between the bytes where it was meant to), the
// statistics and reset button of the simulated chip, and the clean avrload
// run that must recover the board afterwards.
#pragma once

#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace hostile {

using fwtest::count;
using fwtest::end_pair;
using fwtest::escaped;
using fwtest::Image;
using fwtest::Part;
using fwtest::press_reset;
using fwtest::SimChip;

class Wire {
public:
    explicit Wire(const std::string& pty, uint32_t baud = 115200);
    ~Wire();
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // Any rate the pty takes (the chip's side samples at its own rate).
    void set_rate(uint32_t baud);
    uint32_t rate() const { return baud_; }
    // Each byte starts on the line when the one before has ended; returns
    // once the last has been handed to the pty, about one frame ahead.
    void send(const std::vector<uint8_t>& bytes);
    void send_text(const std::string& text) { send(std::vector<uint8_t>(text.begin(), text.end())); }
    // All at once into the pty: the chip takes them back to back however
    // late this host runs (a stream that must not pause on the chip's line).
    void send_burst(const std::vector<uint8_t>& bytes);
    // Returns once everything sent is off the line, then keeps it silent.
    void pause(int ms);
    int receive(int timeout_ms);  // a byte, or -1
    // Everything the chip sends until it has been silent for quiet_ms.
    std::vector<uint8_t> drain(int quiet_ms, int limit_ms = 20000);
    // The same until the chip has been silent for quiet_ms of its own time
    // (which a loaded machine runs late): what it answers to bytes still in
    // the pty is not cut off.
    std::vector<uint8_t> drain(SimChip& chip, int quiet_ms, int limit_ms = 60000);
    std::string receive_line(int timeout_ms);  // up to and with "\r\n"
    // The password until 0xAA comes; then the acknowledgements still on
    // their way are read too.
    bool wake(int timeout_ms = 10000);  // a bound for a chip that a loaded machine runs late
    void close();                       // a host that crashed: the port is closed
    bool is_open() const { return fd_ >= 0; }

private:
    void wait_line_free();
    int fd_ = -1;
    uint32_t baud_ = 0;
    std::chrono::steady_clock::time_point line_free_;
};

// ---- images ----

// `size` bytes (top = size - 1) of which a third are protocol bytes (A5, A6,
// AA, FF, the password's), the rest random; word 0 is a jump to itself, so
// that the bootloader's A6 05 starts an application that only loops.
Image test_image(uint32_t size, uint32_t seed);
// The image as a HEX file in the test's directory.
std::string save_hex(const Image& image, const std::string& name);
// The bootloader's own bytes, as its HEX file holds them.
Image bootloader_image(const Part& part);

// ---- the simulated chip ----

// --fuses for a board with BOOTRST programmed and a boot section of
// `boot_bytes` (one the part's BOOTSZ can give), the watchdog forced on or
// not, and this lock byte (0xFF: no lock bits; 0xEF: BLB1 mode 2, SPM may
// not change the boot section).
std::string fuses_option(const Part& part, uint32_t boot_bytes, bool wdton = false, unsigned lock = 0xFF);

// "A9 A9 AB": bytes as the wire carried them, the first `limit` of them.
std::string hex(const std::vector<uint8_t>& bytes, size_t limit = 64);

// The flash below the boot section equals `image` (0xFF past its top) and
// the boot section holds the bootloader, byte for byte.
::testing::AssertionResult holds_exactly(const Part& part, const std::vector<uint8_t>& flash, const Image& image,
                                         uint32_t boot_start);

// A6 04, then the data bytes [0, bytes) of `image` as the tool streams them,
// waiting for the reply after every full block. The replies: A9 for each
// block taken, then the first other one (or -1) if a block was not taken.
std::vector<int> program_blocks(Wire& host, const Image& image, uint32_t bytes, uint32_t block);

// The run that must recover the board: avrload /S<pty> /P<file> /V<file>
// (or /V only), status 0, every verdict successful, the CRC confirmed, and
// the image started by the run's last command. Then the chip is stopped and
// its flash must hold exactly `image` below the boot section (`boot_start`,
// where the fuses put it) and the bootloader in it.
struct CleanRun {
    bool program = true;
    uint32_t boot_start = 0;                // 0: where the bootloader was built for
    bool overruns_seen = false;             // the hostile part overran the receiver on purpose
    std::vector<std::string> options = {};  // more for avrload, e.g. --baud=1000000
    // The chip notes only the first start after each reset: not after a run
    // that found the bootloader entered by a jump from the application.
    bool start_noted = true;
};
void expect_clean_run(SimChip& chip, const Part& part, const Image& image, const CleanRun& how = CleanRun{});

}  // namespace hostile
