#include "support.h"

#include "testkit/crc16_arc.h"
#include "testkit/ihex.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace fwtest {

namespace {

using Clock = std::chrono::steady_clock;

int elapsed_ms(Clock::time_point since)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// posix_spawn with stdin from /dev/null and stdout/stderr to the given fds.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    std::vector<char*> args;
    // The pointers borrow from argv's strings, so argv must stay unchanged until posix_spawn has
    // returned.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // No PATH search takes place, so argv[0] has to be a usable path. The error comes back as the
    // return value, which is why strerror gets rc and not errno.
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

// Follows the shell's convention: exit(3) gives 3, death by SIGKILL (9) gives 137. Both are
// non-negative, which leaves -1 free to mean "no status yet".
int decode_status(int status)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Waits for the child up to timeout_ms; -1 while it still runs.
int wait_child(pid_t pid, int timeout_ms)
{
    auto start = Clock::now();
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return decode_status(status);
        // A failed waitpid, for instance on a child already reaped, looks to the caller just like
        // one that still runs.
        if (r < 0) return -1;
        // Tested after waitpid, so even a timeout of 0 collects a child that has already ended.
        if (elapsed_ms(start) >= timeout_ms) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Creates the directory on construction and deletes it with its contents on destruction, unless
// the environment asks to keep it.
struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp replaces the six X in place, so the pattern must be a writable string; it holds
        // the final name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "avrload-fw-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~TempDir()
    {
        // AVRLOAD_FW_KEEP=1 keeps the chips' logs, statistics and flash for a look
        if (const char* keep = std::getenv("AVRLOAD_FW_KEEP"); keep && *keep == '1') {
            std::fprintf(stderr, "firmware test files kept in %s\n", path.c_str());
            return;
        }
        std::error_code ec;
        // The overload with an error_code reports failure without throwing, which matters inside a
        // destructor.
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

// ---- parts and files ----

const Part& part_328p()
{
    static const Part p{"atmega328p", 32768, 128, 0x1E950F, 512, 0x7000, 512, 0x10};
    return p;
}

const Part& part_644()
{
    static const Part p{"atmega644", 65536, 256, 0x1E9609, 1024, 0xE000, 1024, 0x10};
    return p;
}

const Part& part_168()
{
    static const Part p{"atmega168", 16384, 128, 0x1E9406, 256, 0x3800, 256, 0x10, true};
    return p;
}

const Part& part_8()
{
    static const Part p{"atmega8", 8192, 64, 0x1E9307, 256, 0x1800, 256, 0x40, false, true};
    return p;
}

const Part& part_16()
{
    static const Part p{"atmega16", 16384, 128, 0x1E9403, 256, 0x3800, 256, 0, false, true};
    return p;
}

const Part& part_32()
{
    static const Part p{"atmega32", 32768, 128, 0x1E9502, 512, 0x7000, 512, 0, false, true};
    return p;
}

const std::vector<const Part*>& all_parts()
{
    static const std::vector<const Part*> parts{&part_328p(), &part_644(), &part_168(),
                                                &part_8(),    &part_16(),  &part_32()};
    return parts;
}

// First address of the boot section, which takes up the last AVRLOAD_BOOT_SIZE bytes of flash.
uint32_t boot_start(const Part& part) { return part.flash_size - AVRLOAD_BOOT_SIZE; }

std::string bootloader_elf(const Part& part)
{
    return std::string(AVRLOAD_BOOTLOADER_DIR) + "/bootloader-" + part.mcu + ".elf";
}

std::string bootloader_elf(const Part& part, const std::string& variant)
{
    return std::string(AVRLOAD_BOOTLOADER_DIR) + "/bootloader-" + part.mcu + "-" + variant + ".elf";
}

void PartTest::SetUp()
{
    if (!std::filesystem::exists(bootloader_elf(part()))) GTEST_SKIP() << "no bootloader built for " << part().mcu;
}

std::string part_name(const ::testing::TestParamInfo<const Part*>& info) { return info.param->mcu; }

std::string example_hex(const char* name) { return std::string(AVRLOAD_SOURCE_DIR) + "/examples/" + name + ".hex"; }

std::string example_hex(const Part& part, const char* name)
{
    if (&part == &part_328p() || &part == &part_644()) return example_hex(name);
    return std::string(AVRLOAD_EXAMPLES_BUILD_DIR) + "/" + name + "-" + part.mcu + ".hex";
}

std::string avrload_binary() { return AVRLOAD_BINARY; }

std::string temp_dir()
{
    // Created on first use and destroyed at normal process exit; a process killed by a signal
    // leaves the directory behind.
    static TempDir dir;
    return dir.path;
}

Image load_hex(const std::string& path)
{
    HexImage read;
    std::string error;
    Image image;
    if (!read_hex_file(path, uint32_t(image.bytes.size()), read, error)) throw std::runtime_error(error);
    image.bytes = read.bytes;
    // A file without data leaves top at 0, the same value as an image with a single byte at
    // address 0.
    if (read.any_data) image.top = read.highest;
    return image;
}

// Both ends are inclusive: from 0 to 127 writes 128 bytes. The start address is cut to 16 bits,
// and the range must lie inside image.bytes.
void write_hex(const std::string& path, const Image& image, uint32_t from, uint32_t to)
{
    std::ofstream out(path);
    out << testkit::ihex_data(uint16_t(from), image.bytes.data() + from, to - from + 1) << testkit::ihex_end();
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string& path)
{
    auto bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// Ends a data stream. Since escaped() doubles each A5 in the data, an A5 followed by FF, read in
// order, cannot come from data.
const std::vector<uint8_t> end_pair{0xA5, 0xFF};

// Doubles each A5: the bytes 12 A5 34 become 12 A5 A5 34. When from is greater than to the result
// is empty, which program() relies on for its last block.
std::vector<uint8_t> escaped(const Image& image, uint32_t from, uint32_t to)
{
    std::vector<uint8_t> out;
    for (uint32_t a = from; a <= to; a++) {
        out.push_back(image.bytes.at(a));
        if (image.bytes[a] == 0xA5) out.push_back(0xA5);
    }
    return out;
}

// The same seed gives the same bytes on every platform, as the standard fixes mt19937's sequence.
// Since the index is unchecked, top must be below the image's 65535 bytes; bytes above top stay
// FF.
Image random_image(uint32_t top, uint32_t seed)
{
    std::mt19937 random(seed);
    Image image;
    image.top = top;
    for (uint32_t a = 0; a <= top; a++) image.bytes[a] = static_cast<uint8_t>(random() >> 13);
    return image;
}

// Reads pairs of name and number until the first one that does not parse. A repeated name keeps
// its last value, and a file that cannot be opened gives an empty map.
std::map<std::string, long> read_stats(const std::string& stats_file)
{
    std::map<std::string, long> stats;
    std::ifstream in(stats_file);
    std::string name;
    long value;
    while (in >> name >> value) stats[name] = value;
    return stats;
}

long stat_of(const std::string& stats_file, const std::string& name)
{
    const auto stats = read_stats(stats_file);
    const auto found = stats.find(name);
    return found == stats.end() ? -1 : found->second;
}

uint16_t crc16(uint16_t crc, uint8_t byte) { return testkit::crc16_arc(crc, byte); }

// ---- SimChip ----

SimChip::SimChip(const Part& part, const std::vector<std::string>& options)
{
    start(part.mcu, bootloader_elf(part), options);
}

SimChip::SimChip(const std::string& mcu, const std::string& firmware, const std::vector<std::string>& options)
{
    start(mcu, firmware, options);
}

void SimChip::start(const std::string& mcu, const std::string& firmware, std::vector<std::string> options)
{
    static int instance = 0;
    // The process id and the counter keep the directories of several chips apart, also within one
    // test.
    dir_ = temp_dir() + "/chip" + std::to_string(getpid()) + "-" + std::to_string(instance++);
    std::filesystem::create_directories(dir_);
    std::vector<std::string> argv{AVRLOAD_SIMCHIP_BINARY,
                                  "--mcu",
                                  mcu,
                                  "--save-bin",
                                  dir_ + "/flash.bin",
                                  "--uart-log",
                                  dir_ + "/uart.log",
                                  "--stats",
                                  dir_ + "/stats",
                                  "--verbose",
                                  "--time-limit",
                                  "120"};
    // The caller's options follow the defaults, and the firmware path comes last.
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(firmware);

    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    int err = open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_ = spawn(argv, out[1], err);
    // The parent must give up its write end, or the read below would see no end of file when the
    // child dies before printing a line.
    close(out[1]);
    close(err);

    // The first line is the pty's path.
    std::string line;
    auto start = Clock::now();
    char c;
    // Reads one byte at a time, up to the newline, the end of file or 10 seconds. The short poll
    // lets the deadline be checked even while the child is silent.
    while (elapsed_ms(start) < 10000) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        if (read(out[0], &c, 1) != 1) break;
        if (c == '\n') break;
        line += c;
    }
    close(out[0]);
    if (line.rfind("/dev/", 0) != 0) {
        // start() runs inside a constructor, so throwing skips the destructor; the child has to be
        // ended here. Stopping it first also lets its stderr be complete in the message.
        stop();
        throw std::runtime_error("avrload-simchip printed no pty path: " + errors());
    }
    pty_ = line;
}

SimChip::~SimChip()
{
    if (pid_ > 0) stop();
}

// Gives the chip 10 seconds to end after the signal, then kills it, in which case the status is
// 137. Clearing pid_ makes later calls return the stored status and keeps signals from going to a
// reused process id.
int SimChip::stop(int signal)
{
    if (pid_ > 0) {
        kill(pid_, signal);
        status_ = wait_child(pid_, 10000);
        if (status_ < 0) {
            kill(pid_, SIGKILL);
            status_ = wait_child(pid_, 10000);
        }
        pid_ = -1;
    }
    return status_;
}

int SimChip::wait(int timeout_ms)
{
    if (pid_ > 0) {
        int s = wait_child(pid_, timeout_ms);
        // On a timeout pid_ stays set, so the chip can still be waited for again or stopped.
        if (s < 0) return -1;
        status_ = s;
        pid_ = -1;
    }
    return status_;
}

std::string SimChip::errors() const { return read_text(dir_ + "/stderr"); }
std::vector<uint8_t> SimChip::flash() const { return read_file(dir_ + "/flash.bin"); }
std::string SimChip::uart_log() const { return read_text(dir_ + "/uart.log"); }
std::string SimChip::file(const char* name) const { return dir_ + "/" + name; }

long SimChip::stat(const std::string& name, bool now)
{
    const std::string path = dir_ + "/stats";
    if (now && pid_ > 0) {
        std::error_code ec;
        std::filesystem::remove(path, ec);  // the chip writes it afresh
        kill(pid_, SIGUSR2);
        auto start = Clock::now();
        while (!std::filesystem::exists(path) && elapsed_ms(start) < 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // the chip renames it into place once it is written whole
    }
    return stat_of(path, name);
}

// ---- Host ----

Host::Host(const std::string& pty, uint32_t baud)
{
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal.
    fd_ = open(pty.c_str(), O_RDWR | O_NOCTTY);
    if (fd_ < 0) throw std::runtime_error("cannot open " + pty);
    // Must come before set_baud, which overwrites the settings that the destructor puts back.
    save_line_settings(fd_, found_);
    set_baud(baud);
    // The open resets the chip; as on a board, the host's first byte comes
    // after the reset, not in the middle of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
}

Host::~Host()
{
    if (fd_ < 0) return;
    restore_line_settings(fd_, found_);
    close(fd_);
}

void set_raw_line(int fd, uint32_t baud)
{
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    // CLOCAL ignores the modem control lines and CREAD enables the receiver.
    t.c_cflag |= CLOCAL | CREAD;
    // VMIN 1: every read follows a poll that saw a byte, and a program that
    // shares the pty meanwhile finds an empty read as EAGAIN, not as 0 (the
    // sign of a hangup).
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    // t still carries the rate that tcgetattr found, so the wanted rate is set only after this
    // write; the other order would undo it.
    tcsetattr(fd, TCSANOW, &t);
    if (!set_line_rate(fd, baud)) throw std::runtime_error("cannot set the pty to " + std::to_string(baud) + " Bd");
}

void Host::set_baud(uint32_t baud) { set_raw_line(fd_, baud); }

// Writes until all bytes are out, continuing after partial writes and retrying on EINTR and
// EAGAIN. The CRC covers the bytes as sent, escapes and commands included.
void Host::send(const std::vector<uint8_t>& bytes)
{
    for (uint8_t b : bytes) crc = crc16(crc, b);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR && errno != EAGAIN) throw std::runtime_error("write to the pty failed");
        if (n > 0) done += static_cast<size_t>(n);
    }
}

// With a timeout of 0 or less it still polls once, so a byte already waiting is returned. A failed
// read is retried until the deadline.
int Host::receive(int timeout_ms)
{
    auto start = Clock::now();
    for (;;) {
        int left = timeout_ms - elapsed_ms(start);
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, left > 0 ? left : 0) > 0 && (p.revents & POLLIN)) {
            uint8_t b;
            if (read(fd_, &b, 1) == 1) return b;
        }
        if (left <= 0) return -1;
    }
}

// The timeout covers the whole text, not each byte; when it runs out, the shorter text received so
// far is returned.
std::string Host::receive_text(size_t count, int timeout_ms)
{
    std::string text;
    auto start = Clock::now();
    while (text.size() < count) {
        int left = timeout_ms - elapsed_ms(start);
        if (left <= 0) break;
        int b = receive(left);
        if (b < 0) break;
        text += static_cast<char>(b);
    }
    return text;
}

std::string Host::receive_until(const std::string& end, int timeout_ms)
{
    std::string text;
    auto start = Clock::now();
    // Compares only the tail, once enough bytes are there. On a timeout the result does not end in
    // `end`, which is how a caller can tell.
    while (text.size() < end.size() || text.compare(text.size() - end.size(), end.size(), end) != 0) {
        int left = timeout_ms - elapsed_ms(start);
        if (left <= 0) break;
        int b = receive(left);
        if (b < 0) break;
        text += static_cast<char>(b);
    }
    return text;
}

bool Host::wake(int timeout_ms, const std::string& password)
{
    auto start = Clock::now();
    while (elapsed_ms(start) < timeout_ms) {
        send(std::vector<uint8_t>(password.begin(), password.end()));
        // Silence for 55 ms or any byte other than AA leads to another round with the password, as
        // long as time remains.
        if (receive(55) == 0xAA) {
            // A late acknowledgement means the password went out once more and
            // was acknowledged again; both sides restarted their CRC after it.
            while (receive(30) == 0xAA) {}
            crc = 0;
            return true;
        }
    }
    return false;
}

long Host::query(uint8_t code)
{
    send({0xA6, code});
    int b;
    do {
        b = receive(5000);
        if (b < 0) return -1;
        if (b == 0xAB) return -2;
    } while (b != 0xA8);
    int length = receive(5000);
    if (length < 1 || length > 4) return -2;
    long value = 0;
    for (int i = 1; i < length; i++) {
        b = receive(5000);
        if (b < 0) return -1;
        value = value * 256 + b;
    }
    b = receive(5000);
    return b == 0xAA ? value : -2;
}

int Host::check_crc()
{
    send({0xA6, 0x06});
    uint16_t value = crc;
    send({static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)});
    return receive(5000);
}

void Host::stream(const Image& image)
{
    std::vector<uint8_t> out = escaped(image, 0, image.top);
    out.insert(out.end(), end_pair.begin(), end_pair.end());
    send(out);
}

int Host::program(const Image& image, uint32_t block_size, int* blocks_acked)
{
    if (blocks_acked) *blocks_acked = 0;
    // The command goes out with the first block in one write: a host held
    // back between them on a loaded machine would open a gap in the stream.
    std::vector<uint8_t> out{0xA6, 0x04};
    uint32_t from = 0;
    for (; block_size > 0 && from + block_size <= image.top + 1; from += block_size) {
        const std::vector<uint8_t> block = escaped(image, from, from + block_size - 1);
        out.insert(out.end(), block.begin(), block.end());
        send(out);
        out.clear();
        int reply = receive(10000);
        if (reply != 0xA9) return reply;
        if (blocks_acked) ++*blocks_acked;
    }
    // the last, partial block goes out with the end pair
    const std::vector<uint8_t> rest = escaped(image, from, image.top);
    out.insert(out.end(), rest.begin(), rest.end());
    out.insert(out.end(), end_pair.begin(), end_pair.end());
    send(out);
    return receive(10000);
}

int Host::verify(const Image& image)
{
    send({0xA6, 0x07});
    int first = receive(5000);
    if (first != 0xAA) return first < 0 ? -1 : 0x100 | first;
    stream(image);
    return receive(10000);
}

void press_reset(const SimChip& chip)
{
    if (chip.pid() > 0) kill(chip.pid(), SIGUSR1);
}

// Overlapping matches count too, since the search resumes one character further on: "aa" stands
// twice in "aaa".
size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
    return n;
}

Image app_then_random(const std::string& app_hex, uint32_t end, uint32_t seed)
{
    Image image = load_hex(app_hex);
    std::mt19937 random(seed);
    for (uint32_t a = image.top + 1; a < end; a++) image.bytes[a] = static_cast<uint8_t>(random());
    image.top = end - 1;
    return image;
}

const BrokenBoot broken_boots[3] = {
    {"", true, true},
    {"break-no_word0_patch", true, false},
    {"break-no_reset_save", false, true},
};

void update_cut_by_reset(SimChip& chip, Host& host, const Image& image, uint32_t page, long delay_ms)
{
    std::atomic<bool> reset{false};
    std::thread button([&] {
        wait_chip_ms(chip, delay_ms, 60000);
        press_reset(chip);
        reset = true;
    });
    std::vector<uint8_t> out{0xA6, 0x04};  // with the first page, as Host::program sends it
    for (uint32_t from = 0; from <= image.top && !reset; from += page) {
        const std::vector<uint8_t> block = escaped(image, from, std::min(from + page - 1, image.top));
        out.insert(out.end(), block.begin(), block.end());
        host.send(out);
        out.clear();
        int reply = -1;
        for (int i = 0; i < 100 && reply < 0 && !reset; i++) reply = host.receive(100);
        if (reply != 0xA9) break;
    }
    button.join();
}

bool wait_chip_ms(SimChip& chip, long ms, int timeout_ms)
{
    const auto start = std::chrono::steady_clock::now();
    const long from = chip.stat("sim_ms", true);
    if (from < 0) return false;
    while (chip.stat("sim_ms", true) < from + ms) {
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeout_ms)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool wake_in_chip_time(Host& host, SimChip& chip, long chip_ms, int timeout_ms)
{
    const auto start = std::chrono::steady_clock::now();
    const long from = chip.stat("sim_ms", true);
    if (from < 0) return false;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(timeout_ms)) {
        if (host.wake(200)) return true;
        if (chip.stat("sim_ms", true) - from >= chip_ms) return false;
    }
    return false;
}

bool wake_unhurried(Host& host, SimChip& chip, int timeout_ms)
{
    const std::string password = AVRLOAD_PASSWORD;
    const auto start = std::chrono::steady_clock::now();
    const auto left = [&] { return std::chrono::steady_clock::now() - start < std::chrono::milliseconds(timeout_ms); };
    while (left()) {
        host.send(std::vector<uint8_t>(password.begin(), password.end()));
        const long sent_at = chip.stat("sim_ms", true);
        if (sent_at < 0) return false;
        while (left()) {
            if (host.receive(20) == 0xAA) {
                host.crc = 0;
                return true;
            }
            if (chip.stat("sim_ms", true) - sent_at >= 50) break;
        }
    }
    return false;
}

double chip_seconds_of(const SimChip& chip, const std::string& what, size_t nth)
{
    // each line: "avrload-simchip: 1.234 s: what"
    std::istringstream report(chip.errors());
    for (std::string line; std::getline(report, line);) {
        if (line.find(what) == std::string::npos) continue;
        if (nth-- > 0) continue;
        const size_t colon = line.find(": ");
        return colon == std::string::npos ? -1 : std::strtod(line.c_str() + colon + 2, nullptr);
    }
    return -1;
}

bool greets_in_chip_time(SimChip& chip, const std::string& greeting, uint32_t baud, long chip_ms)
{
    const size_t before = count(chip.uart_log(), greeting);
    const size_t opens = count(chip.errors(), "host opened the pty");
    Host host(chip.pty(), baud);
    // the chip's time counts from the reset of the open, however late the
    // chip takes it
    notes(chip, "host opened the pty", 20000, opens);
    const long from = chip.stat("sim_ms", true);
    if (from < 0) return false;
    const auto start = std::chrono::steady_clock::now();
    std::string seen;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(120)) {
        seen += host.receive_until(greeting, 200);
        if (seen.find(greeting) != std::string::npos || count(chip.uart_log(), greeting) > before) return true;
        const long now = chip.stat("sim_ms", true);
        if (now < 0 || now - from >= chip_ms) return false;
    }
    return false;
}

bool notes(const SimChip& chip, const std::string& what, int timeout_ms, size_t seen)
{
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (count(chip.errors(), what) > seen) return true;
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeout_ms)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// ---- avrload ----

namespace {

// Output goes to a file, not a pipe, so a talkative child cannot block on a full pipe while the
// parent only waits.
Finished run_program(const std::string& program, const std::vector<std::string>& args, int timeout_ms)
{
    static int instance = 0;
    std::string out_path = temp_dir() + "/out-" + std::to_string(instance++);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // Both streams share one open file and therefore one offset, so they append to each other and
    // do not overwrite.
    pid_t pid = spawn(argv, out, out);
    close(out);
    Finished run;
    run.status = wait_child(pid, timeout_ms);
    if (run.status < 0) {
        kill(pid, SIGKILL);
        // Reaps the killed child. Its status would be 137, so -1 is set afterwards to mark the
        // timeout.
        wait_child(pid, 5000);
        run.status = -1;
    }
    run.out = read_text(out_path);
    return run;
}

}  // namespace

Finished run_avrload(const std::vector<std::string>& args, int timeout_ms)
{
    return run_program(avrload_binary(), args, timeout_ms);
}

int run_simchip(const std::vector<std::string>& args, std::string& out, int timeout_ms)
{
    Finished run = run_program(AVRLOAD_SIMCHIP_BINARY, args, timeout_ms);
    out = run.out;
    return run.status;
}

}  // namespace fwtest
