// The built avrload run as a user runs it from a terminal: stdin is the
// slave of a pseudo-terminal (the keyboard; the test types on its master and
// reads its settings), stdout and stderr are collected, and wait4 reports the
// resources the run used. Also a scripted bootloader on a second
// pseudo-terminal that can be pulled out like a USB adapter.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct Finished {
    int status = -1;  // exit status, or 128 + signal, or -1: did not end in time (killed)
    std::string out, err;
    double seconds = 0;  // from the start to the end of the run
    std::chrono::steady_clock::time_point ended;
    double cpu_seconds = 0;
    long max_rss_kb = 0;
};

class TerminalRun {
public:
    static constexpr const char* TERMINAL_PATH = "@terminal@";
    enum { SETUP_FAILED = 125 };

    // terminal: stdin is a pseudo-terminal (its controlling terminal);
    // otherwise /dev/null. TERMINAL_PATH in an argument stands for the
    // terminal's device name. child_setup runs in the child just before
    // exec (only async-signal-safe calls); a setup that cannot be made ends
    // the child with SETUP_FAILED, which the test takes as a reason to skip.
    TerminalRun(const std::string& program, const std::vector<std::string>& args, bool terminal = true,
                const std::function<void()>& child_setup = {});
    ~TerminalRun();
    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;

    pid_t pid() const { return pid_; }
    // Type on the terminal.
    void type(const std::string& keys);
    // The terminal's settings now (the test keeps the slave open to read
    // them after the run, too).
    termios settings() const;
    const termios& settings_before() const { return before_; }
    // Waits until stdout (or stderr) holds the text; false on timeout.
    bool wait_for(const std::string& text, int timeout_ms, bool on_stderr = false);
    std::string out();
    void signal(int sig);
    // Waits for the end; kills the run when it takes longer.
    Finished wait(int timeout_ms);

private:
    pid_t pid_ = -1;
    int term_master_ = -1, term_slave_ = -1;
    int out_ = -1, err_ = -1;
    termios before_{};
    std::chrono::steady_clock::time_point start_;
    std::mutex lock_;
    std::string out_text_, err_text_;
    std::thread reader_;
    bool done_ = false;
    Finished finished_;
};

// True when ICANON and ECHO and every other setting are as before.
bool same_settings(const termios& a, const termios& b);

// A bootloader on a pseudo-terminal, served by a thread: it wakes on the
// password and answers the four queries (a buffer of 64 bytes), takes
// program and verify streams and the CRC checks. At the cut it closes its
// end as an unplugged adapter does: the host's device then reports a hangup.
class PluggedPeer {
public:
    enum Cut {
        NEVER,
        MUTE,               // never answers the password, stays plugged in
        IN_WAKE_UP,         // hears the password but never answers, gone after a while
        AT_FIRST_QUERY,     // gone when the version query arrives
        IN_PROGRAM_STREAM,  // gone after 20 data bytes of the stream
        AT_BLOCK_ACK,       // takes the first block, never acknowledges it, gone
    };
    // ack_delay_ms: every block acknowledgement comes that late (a slow
    // flash), so that a test can catch the host waiting for one.
    explicit PluggedPeer(Cut cut, int ack_delay_ms = 0);
    ~PluggedPeer();

    const std::string& path() const { return path_; }
    bool ok() const { return master_ >= 0; }
    // Keep a handle on the slave as avrload-sim does, so that the device
    // lives on after the host is gone (and would stay exclusive).
    int hold_slave();
    // When the cut happened (0: not yet).
    std::chrono::steady_clock::time_point cut_at() const { return cut_at_.load(); }
    bool cut_done() const { return cut_done_; }
    // Set while the host waits for a block acknowledgement.
    bool awaiting_ack() const { return awaiting_ack_; }
    std::vector<uint8_t> flash()
    {
        std::lock_guard<std::mutex> g(lock_);
        return flash_;
    }
    bool finished() const { return finished_; }
    void stop();

private:
    void serve();
    int next(int timeout_ms);
    void put(const std::vector<uint8_t>& bytes);
    void cut();

    Cut cut_;
    int ack_delay_ms_;
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_done_{false};
    std::atomic<bool> awaiting_ack_{false};
    std::atomic<bool> finished_{false};
    std::atomic<std::chrono::steady_clock::time_point> cut_at_{};
    std::mutex lock_;
    std::vector<uint8_t> flash_;
    std::thread thread_;
};

// A HEX file of `size` bytes at address 0 in a fresh directory under /tmp;
// removed with its directory by the destructor.
class TempHex {
public:
    explicit TempHex(size_t size, uint8_t seed = 1);
    ~TempHex();
    const std::string& path() const { return path_; }
    const std::vector<uint8_t>& data() const { return data_; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_, path_;
    std::vector<uint8_t> data_;
};

// In a child between fork and exec (async-signal-safe calls only): a mount
// namespace of its own whose /dev is an empty tmpfs, as in a chroot or a
// minimal sandbox: no /dev/null, no /dev/tty, no serial ports. The
// pseudo-terminals stay reachable under keep_pts_at (an existing directory;
// nullptr: not kept). False when the namespace cannot be made (no
// CAP_SYS_ADMIN); then nothing has changed.
bool child_dev_emptied(const char* keep_pts_at);

// In such a child, made with kept_pts_at: the pseudo-terminal on descriptor
// fd (0..9) also stands at device_path (a name in the emptied /dev), as a
// login on a serial console has it.
bool child_terminal_also_at(int fd, const char* device_path, const char* kept_pts_at);
