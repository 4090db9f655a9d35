// Helpers of the firmware tests: the simulated chip as a child process, a
// scripted host on its pseudo-terminal, flash images and Intel HEX files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

namespace fwtest {

// ---- the parts the bootloader is built for ----
struct Part {
    const char* mcu;
    uint32_t flash_size;
    uint32_t page_size;
    uint32_t signature;
    uint32_t block_size;  // what the bootloader reports: the pages its RAM holds twice over
    uint32_t nrww_start;  // the CPU halts while a page from here on is written
    uint32_t boot_unit;   // the smallest boot section (BOOTSZ 11) in bytes
    // Where the fuses keep WDTON (a bit of the high fuse; 0: the part has
    // none) and BOOTSZ (the ATmega168: the extended fuse).
    uint8_t wdton_bit;
    bool bootsz_in_extended = false;
    // The ATmega8, 16 and 32: MCUCSR handed on as the resets left it (no
    // GPIOR0), no CKDIV8 and no extended fuse.
    bool older = false;
};
const Part& part_328p();
const Part& part_644();
const Part& part_168();
const Part& part_8();
const Part& part_16();
const Part& part_32();
// Every part the bootloader is built for, the 328P first.
const std::vector<const Part*>& all_parts();
uint32_t boot_start(const Part& part);
std::string bootloader_elf(const Part& part);
// A build for the tests: "fixed" (115200 Bd, no rate measurement) or
// "break-<name>" (one deliberate fault, see firmware/CMakeLists.txt).
std::string bootloader_elf(const Part& part, const std::string& variant);
// Tests run on each part: part() is the parameter; a part whose bootloader
// was not built is skipped. part_name names the instances by the part.
class PartTest : public ::testing::TestWithParam<const Part*> {
protected:
    const Part& part() const { return *GetParam(); }
    void SetUp() override;
};
std::string part_name(const ::testing::TestParamInfo<const Part*>& info);

std::string example_hex(const char* name);  // "hello" or "blink", as committed
// "hello" for the part: the committed one on the 328P and the 644, else the
// build's for that part.
std::string example_hex(const Part& part, const char* name);
std::string avrload_binary();
std::string temp_dir();  // one per test process, removed at exit

// ---- flash images ----
struct Image {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(65535, 0xFF);
    uint32_t top = 0;  // highest address written
};
// The application in `app_hex`, then pseudo-random bytes up to `end` - 1 (a
// small bootloader's size available).
Image app_then_random(const std::string& app_hex, uint32_t end, uint32_t seed);
Image load_hex(const std::string& path);
Image random_image(uint32_t top, uint32_t seed);                                          // bytes 0..top pseudo-random
void write_hex(const std::string& path, const Image& image, uint32_t from, uint32_t to);  // [from, to]
std::vector<uint8_t> read_file(const std::string& path);
// The data bytes of a stream with its escapes; from, to inclusive.
std::vector<uint8_t> escaped(const Image& image, uint32_t from, uint32_t to);
extern const std::vector<uint8_t> end_pair;
std::string read_text(const std::string& path);

// ---- the simulated chip ----
class SimChip {
public:
    // Starts avrload-simchip with the part's bootloader and these extra options.
    SimChip(const Part& part, const std::vector<std::string>& options = {});
    // Starts it with an arbitrary firmware file.
    SimChip(const std::string& mcu, const std::string& firmware, const std::vector<std::string>& options);
    ~SimChip();
    SimChip(const SimChip&) = delete;
    SimChip& operator=(const SimChip&) = delete;

    const std::string& pty() const { return pty_; }
    pid_t pid() const { return pid_; }  // for signals: SIGUSR1 presses the reset button
    // The signal (SIGTERM by default), then its exit status (the chip saves
    // its flash on the way out).
    int stop(int signal = 15);
    // Waits up to timeout_ms for it to end by itself; -1 if it is still running.
    int wait(int timeout_ms);
    std::string errors() const;          // what it wrote on stderr
    std::vector<uint8_t> flash() const;  // the --save-bin file, after stop()
    std::string uart_log() const;        // all bytes the chip sent
    std::string file(const char* name) const;
    // A line of its --stats file: as written at its exit, or (now) as it
    // writes it on SIGUSR2 at this moment; -1 when absent.
    long stat(const std::string& name, bool now = false);

private:
    void start(const std::string& mcu, const std::string& firmware, std::vector<std::string> options);
    pid_t pid_ = -1;
    int status_ = -1;
    std::string dir_, pty_;
};

// ---- a scripted host on the pty ----
// A terminal's settings, to put back when a test's host leaves the pty: its
// settings outlive the open and are shared with whoever else has it open
// (avrload among them), as a port's are. The rate is left as the host set
// it, as a real port keeps it, so that bytes still on their way keep theirs.
struct LineSettings {
    unsigned char raw[64];
    bool valid = false;
};
bool save_line_settings(int fd, LineSettings& saved);
void restore_line_settings(int fd, const LineSettings& saved);

class Host {
public:
    explicit Host(const std::string& pty, uint32_t baud = 115200);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    void send(const std::vector<uint8_t>& bytes);  // folds every byte into crc
    int receive(int timeout_ms);                   // a byte, or -1
    std::string receive_text(size_t count, int timeout_ms);
    std::string receive_until(const std::string& end, int timeout_ms);  // all received, up to `end`
    void set_baud(uint32_t baud);

    // Sends the password until 0xAA comes (up to timeout_ms); restarts crc.
    // (The default bounds a chip that a loaded machine runs late.)
    bool wake(int timeout_ms = 10000, const std::string& password = AVRLOAD_PASSWORD);
    // Frame A6 code; the value answer, or -1 (timeout) / -2 (malformed, AB).
    long query(uint8_t code);
    // A6 06 with the CRC; the reply byte or -1.
    int check_crc();
    // CMD_PROGRAM / CMD_VERIFY streams as the host tool sends them. Program:
    // the first reply that is not A9 at a block end ends it; returns the final
    // reply (or that other reply, or -1). blocks_acked counts the A9s.
    int program(const Image& image, uint32_t block_size, int* blocks_acked = nullptr);
    int verify(const Image& image);
    void stream(const Image& image);  // the data bytes with escapes, and the end pair

    uint16_t crc = 0;

private:
    int fd_ = -1;
    LineSettings found_;  // as the pty was before the host set it up
};

// Runs the built avrload with these arguments, stdin from /dev/null; output
// and status.
struct Finished {
    int status = -1;
    std::string out;
};
Finished run_avrload(const std::vector<std::string>& args, int timeout_ms = 60000);
// Runs avrload-simchip to its end (for argument errors); stdout and stderr in out.
int run_simchip(const std::vector<std::string>& args, std::string& out, int timeout_ms = 10000);

uint16_t crc16(uint16_t crc, uint8_t byte);
// Sets the line of a terminal to exactly `baud`; false when it refuses.
bool set_line_rate(int fd, uint32_t baud);
// Raw 8N1 at exactly baud, VMIN 1; throws when the rate cannot be set.
void set_raw_line(int fd, uint32_t baud);

void press_reset(const SimChip& chip);  // SIGUSR1: the reset button, now
// How often `what` stands in `text` (a line of the chip's report, say).
size_t count(const std::string& text, const std::string& what);
// Waits until the chip's report (stderr) holds `what` more than `seen` times:
// a moment of the chip's own clock, which lags the wall clock on a loaded
// machine; false after timeout_ms, a bound for a chip that never gets there.
bool notes(const SimChip& chip, const std::string& what, int timeout_ms, size_t seen = 0);

// Sends the password until 0xAA comes or the chip's own clock has gone on
// by chip_ms; timeout_ms of wall time bounds a chip that is stuck.
bool wake_in_chip_time(Host& host, SimChip& chip, long chip_ms, int timeout_ms = 60000);

// Sends the password and sends it again only once the chip's own clock has
// run 50 ms past it without 0xAA: a host that repeats it on the wall clock
// piles passwords up while a loaded machine holds the chip back, and they
// reach the chip back to back, where a half-duplex UART loses what comes
// while it answers. timeout_ms of wall time bounds a chip that is stuck.
bool wake_unhurried(Host& host, SimChip& chip, int timeout_ms = 20000);

// The chip's time (seconds) of the n-th line of its report that holds
// `what` (0 the first); -1 when there is none.
double chip_seconds_of(const SimChip& chip, const std::string& what, size_t nth = 0);

// Waits until the chip's own clock has gone on by `ms` (its sim_ms count);
// false after timeout_ms of wall time, a bound for a chip that is stuck.
bool wait_chip_ms(SimChip& chip, long ms, int timeout_ms);

// The small bootloaders' builds with one fault of the virtual boot each, and
// what the chip shows of them (the real build first): whether the
// application greets after avrload programmed it, and whether a second run
// still wakes the bootloader.
struct BrokenBoot {
    const char* variant;
    bool starts;
    bool reachable;
};
extern const BrokenBoot broken_boots[3];

// A stop-and-wait program stream of `image` into a woken small bootloader,
// a block of one page at a time, cut by the reset button `delay_ms` of the
// chip's own time after the call, wherever the stream is then; returns once
// the button was pressed.
void update_cut_by_reset(SimChip& chip, Host& host, const Image& image, uint32_t page, long delay_ms);

// Whether the application greets once a host at `baud` opens the line (its
// open resets the chip, the application starts after the wake-up window):
// true as soon as `greeting` comes, false once the chip's own clock has gone
// on by chip_ms since the reset without it.
bool greets_in_chip_time(SimChip& chip, const std::string& greeting, uint32_t baud, long chip_ms);

// The value of `name` in a --stats file of avrload-simchip; -1 when absent.
long stat_of(const std::string& stats_file, const std::string& name);
// The whole file as name -> count.
std::map<std::string, long> read_stats(const std::string& stats_file);

}  // namespace fwtest
