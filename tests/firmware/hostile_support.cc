#include "hostile_support.h"

#include <algorithm>
#include <cerrno>
#include <random>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace hostile {

namespace {

using Clock = std::chrono::steady_clock;

int ms_since(Clock::time_point since)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

}  // namespace

// ---- Wire ----

Wire::Wire(const std::string& pty, uint32_t baud)
{
    // Non-blocking, so that receive() can keep its own deadline and send() sees a full pty as
    // EAGAIN and tries again.
    fd_ = ::open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) throw std::runtime_error("cannot open " + pty);
    set_rate(baud);
    line_free_ = Clock::now();
}

Wire::~Wire() { close(); }

void Wire::close()
{
    if (fd_ >= 0) ::close(fd_);
    // Marks the port closed, so the destructor does not close the descriptor a second time after
    // an explicit close().
    fd_ = -1;
}

void Wire::set_rate(uint32_t baud)
{
    wait_line_free();  // bytes already sent keep the rate they went out at
    fwtest::set_raw_line(fd_, baud);
    baud_ = baud;
}

void Wire::wait_line_free() { std::this_thread::sleep_until(line_free_); }

void Wire::send(const std::vector<uint8_t>& bytes)
{
    // A byte is handed over when the one before it starts its stop bit, so
    // the pty holds at most a byte or two: the chip's line carries them back
    // to back, and nothing piles up to arrive after a pause or a reset.
    const auto frame = std::chrono::nanoseconds(10'000'000'000LL / baud_);
    // After an idle spell the schedule restarts at now; an old line_free_ would let the next bytes
    // out in a burst, with no pacing.
    if (line_free_ < Clock::now()) line_free_ = Clock::now();
    for (uint8_t b : bytes) {
        std::this_thread::sleep_until(line_free_ - frame / 10);
        for (;;) {
            ssize_t n = ::write(fd_, &b, 1);
            if (n == 1) break;
            if (n < 0 && errno != EINTR && errno != EAGAIN) throw std::runtime_error("write to the pty failed");
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        // Counted from the schedule, not from the clock: a late wake-up delays one byte and the
        // following ones catch up. At 115200 baud a frame of 10 bits takes about 86.8 us.
        line_free_ += frame;
    }
}

void Wire::send_burst(const std::vector<uint8_t>& bytes)
{
    wait_line_free();
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            throw std::runtime_error("write to the pty failed");
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    line_free_ = Clock::now() + std::chrono::nanoseconds(10'000'000'000LL / baud_) * bytes.size();
}

void Wire::pause(int ms)
{
    wait_line_free();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    line_free_ = Clock::now();
}

int Wire::receive(int timeout_ms)
{
    auto start = Clock::now();
    for (;;) {
        uint8_t b;
        // Reading comes before the deadline check, so a timeout of 0 still fetches a byte that is
        // already waiting.
        if (::read(fd_, &b, 1) == 1) return b;
        int left = timeout_ms - ms_since(start);
        if (left <= 0) return -1;
        pollfd p{fd_, POLLIN, 0};
        poll(&p, 1, left);
    }
}

std::vector<uint8_t> Wire::drain(int quiet_ms, int limit_ms)
{
    std::vector<uint8_t> got;
    auto start = Clock::now();
    // quiet_ms restarts with every byte, while limit_ms bounds a chip that keeps talking; it is
    // checked between bytes, so the total can exceed it by up to one quiet_ms.
    for (int b; ms_since(start) < limit_ms && (b = receive(quiet_ms)) >= 0;) got.push_back(static_cast<uint8_t>(b));
    return got;
}

std::vector<uint8_t> Wire::drain(SimChip& chip, int quiet_ms, int limit_ms)
{
    std::vector<uint8_t> got;
    const auto start = Clock::now();
    long last = chip.stat("sim_ms", true);
    while (ms_since(start) < limit_ms) {
        const int b = receive(10);
        const long now = chip.stat("sim_ms", true);
        if (b >= 0) {
            got.push_back(static_cast<uint8_t>(b));
            last = now;
        } else if (now < 0 || now - last >= quiet_ms) {
            break;
        }
    }
    return got;
}

std::string Wire::receive_line(int timeout_ms)
{
    std::string line;
    auto start = Clock::now();
    // The line is returned with its CR LF; on a timeout the caller gets whatever part had arrived,
    // possibly nothing.
    while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
        int b = receive(std::max(0, timeout_ms - ms_since(start)));
        if (b < 0) break;
        line += static_cast<char>(b);
    }
    return line;
}

bool Wire::wake(int timeout_ms)
{
    auto start = Clock::now();
    while (ms_since(start) < timeout_ms) {
        send_text(AVRLOAD_PASSWORD);
        if (receive(55) == 0xAA) {
            // Swallows further AA replies until 30 ms pass without one, so that a late one is not
            // taken for the answer to the test's first command.
            while (receive(30) == 0xAA) {}
            return true;
        }
    }
    return false;
}

// ---- images ----

Image test_image(uint32_t size, uint32_t seed)
{
    // About a third of the image's bytes are drawn from these, so that data resembling escapes,
    // commands, replies and the password turns up throughout the stream. The same seed gives the
    // same image.
    static const std::string protocol = std::string("\xA5\xA5\xA6\xAA\xFF\x04\x07") + AVRLOAD_PASSWORD;
    std::mt19937 random(seed);
    Image image;
    image.top = size - 1;
    for (uint32_t a = 0; a < size; a++) {
        uint32_t r = random();
        image.bytes[a] =
            r % 3 == 0 ? static_cast<uint8_t>(protocol[(r >> 8) % protocol.size()]) : static_cast<uint8_t>(r >> 16);
    }
    // Overwrites the first two random bytes, so size must be at least 2. Word 0 is then never
    // FFFF, the mark of an erased page.
    image.bytes[0] = 0xFF;  // rjmp .-2 (0xCFFF), little-endian
    image.bytes[1] = 0xCF;
    return image;
}

std::string save_hex(const Image& image, const std::string& name)
{
    std::string path = fwtest::temp_dir() + "/" + name + ".hex";
    fwtest::write_hex(path, image, 0, image.top);
    return path;
}

Image bootloader_image(const Part& part)
{
    return fwtest::load_hex(std::string(AVRLOAD_BOOTLOADER_DIR) + "/bootloader-" + part.mcu + ".hex");
}

// ---- the simulated chip ----

std::string fuses_option(const Part& part, uint32_t boot_bytes, bool wdton, unsigned lock)
{
    // BOOTSZ 11 gives the smallest section, each step down doubles it
    unsigned bootsz = 3;
    for (uint32_t size = part.boot_unit; size < boot_bytes && bootsz > 0; size *= 2) bootsz--;
    const unsigned boot_bits = bootsz << 1;  // BOOTRST programmed
    unsigned low = 0xDF, high, extended;     // crystal, no delay after a reset (brown-out holds it)
    if (part.older) {
        // crystal, brown-out at 4.0 V, SPI on, CKOPT on; no extended fuse
        low = 0x1F;
        high = 0xC8 | boot_bits;
        extended = 0xFF;
    } else if (part.bootsz_in_extended) {
        high = 0xDC;  // brown-out at 4.3 V
        extended = 0xF8 | boot_bits;
    } else {
        high = 0xD8 | boot_bits;
        extended = 0xFD;
    }
    if (wdton) high &= ~static_cast<unsigned>(part.wdton_bit);
    char text[40];
    std::snprintf(text, sizeof text, "--fuses=%02X:%02X:%02X:%02X", low, high, extended, lock);
    return text;
}

std::string hex(const std::vector<uint8_t>& bytes, size_t limit)
{
    std::string text;
    char b[4];
    for (size_t i = 0; i < bytes.size() && i < limit; i++) {
        std::snprintf(b, sizeof b, "%02X", bytes[i]);
        text += (i ? " " : "") + std::string(b);
    }
    return bytes.size() > limit ? text + " ..." : text;
}

::testing::AssertionResult holds_exactly(const Part& part, const std::vector<uint8_t>& flash, const Image& image,
                                         uint32_t boot_start)
{
    if (flash.size() != part.flash_size)
        return ::testing::AssertionFailure() << "the saved flash has " << flash.size() << " bytes";
    const Image boot = bootloader_image(part);
    const uint32_t built_boot = fwtest::boot_start(part);
    for (uint32_t a = 0; a < part.flash_size; a++) {
        // The two boot starts differ when the fuses give a larger section than the build's. With
        // 0x7000 fused and 0x7800 built, an image reaching 0x73FF is expected up to 0x6FFF, then
        // FF up to 0x77FF, then the bootloader.
        uint8_t expected = a >= built_boot                    ? (a < boot.bytes.size() ? boot.bytes[a] : 0xFF)
                           : a <= image.top && a < boot_start ? image.bytes[a]
                                                              : 0xFF;
        if (flash[a] != expected) {
            char where[96];
            std::snprintf(where, sizeof where, "at 0x%04X: 0x%02X where 0x%02X belongs (%s)", a, flash[a], expected,
                          a >= built_boot  ? "the bootloader"
                          : a <= image.top ? "the clean run's image"
                                           : "erased");
            return ::testing::AssertionFailure() << where;
        }
    }
    return ::testing::AssertionSuccess();
}

std::vector<int> program_blocks(Wire& host, const Image& image, uint32_t bytes, uint32_t block)
{
    std::vector<int> replies;
    host.send({0xA6, 0x04});
    for (uint32_t from = 0; from < bytes; from += block) {
        uint32_t to = std::min(from + block, bytes) - 1;
        host.send(escaped(image, from, to));
        // A partial block gets no reply, so none is awaited: 192 bytes in blocks of 128 give one
        // reply and leave the stream open 64 bytes into the second block. Ending the stream is up
        // to the caller.
        if (to + 1 - from < block) break;
        replies.push_back(host.receive(3000));
        // A timeout is recorded as -1 and ends the stream like a refusal, so the last entry tells
        // why it stopped.
        if (replies.back() != 0xA9) break;
    }
    return replies;
}

void expect_clean_run(SimChip& chip, const Part& part, const Image& image, const CleanRun& how)
{
    const std::string file = save_hex(image, std::string("clean-") + part.mcu);
    // /W: a bootloader that never answers ends the run, not the test's time
    std::vector<std::string> args{"/S" + chip.pty(), "/W20"};
    args.insert(args.end(), how.options.begin(), how.options.end());
    if (how.program) args.push_back("/P" + file);
    args.push_back("/V" + file);
    const size_t started = count(chip.errors(), "application started");
    const fwtest::Finished run = fwtest::run_avrload(args);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(count(run.out, " successful\n"), how.program ? 2u : 1u) << run.out;
    EXPECT_NE(run.out.find("CRC: o.k.\n"), std::string::npos) << run.out;
    // the run's last command starts the image (word 0 a jump to itself):
    // nothing of what came before may keep it from being an application
    const auto start = Clock::now();
    // (a bound against a chip that never gets there: a loaded machine runs it late)
    while (how.start_noted && count(chip.errors(), "application started") == started && ms_since(start) < 20000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (how.start_noted) {
        EXPECT_GT(count(chip.errors(), "application started"), started)
            << "not started after the run: " << chip.errors();
    }
    const int status = chip.stop();
    if (how.overruns_seen)
        EXPECT_TRUE(status == 0 || status == 3) << "exit " << status << ": " << chip.errors();
    else
        EXPECT_EQ(status, 0) << chip.errors();
    EXPECT_TRUE(holds_exactly(part, chip.flash(), image, how.boot_start ? how.boot_start : fwtest::boot_start(part)));
}

}  // namespace hostile
