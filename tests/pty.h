// A pseudo-terminal whose slave side avrload opens as its serial device, and
// whose master side a test reads and writes in real time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Pty {
public:
    Pty();  // opens the master; ok() tells whether that worked
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return master_ >= 0; }
    const std::string& path() const { return path_; }
    int master() const { return master_; }

    void write(const std::vector<uint8_t>& bytes);
    // Bytes from the host until count have come or timeout_ms passed.
    std::vector<uint8_t> read(size_t count, int timeout_ms);
    // The line speed the host set on the slave (termios2, BOTHER aware).
    uint32_t baud() const;
    // Close our own handle on the slave side (kept open so that the master
    // does not see hangups between runs).
    void close_slave();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// A process started from the built binary, with its output collected.
struct Ran {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// Runs the program with these arguments; stdin is /dev/null.
// While it runs, serve (if given) is called with its pid.
#include <functional>
#include <sys/types.h>
Ran run_binary(const std::string& program, const std::vector<std::string>& args,
               const std::function<void(pid_t)>& serve = nullptr, int timeout_ms = 30000);
