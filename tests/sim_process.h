// avrload-sim started from the built binary for a test, with the path of
// its pseudo-terminal taken from the first line of its output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#ifdef AVRLOAD_SIM_BINARY
inline const char* const SIM = AVRLOAD_SIM_BINARY;
#else
inline const char* const SIM = nullptr;
#endif

inline int64_t ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// avrload-sim running in the background; the first line of its output is
// the terminal to use.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> args)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        const std::string errors = "/dev/null";
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) dup2(err, 2);
            std::vector<char*> argv{const_cast<char*>(SIM)};
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(SIM, argv.data());
            _exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        // The path, up to the newline; give up after five seconds.
        const auto start = std::chrono::steady_clock::now();
        char c;
        while (ms_since(start) < 5000) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            if (read(out_, &c, 1) != 1 || c == '\n') break;
            path_ += c;
        }
    }
    ~SimProcess()
    {
        if (pid_ > 0 && status_ < 0) stop();
        if (out_ >= 0) ::close(out_);
    }

    const std::string& path() const { return path_; }

    // Waits for the program to end by itself; -1 if it does not in time.
    int wait(int timeout_ms)
    {
        const auto start = std::chrono::steady_clock::now();
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (ms_since(start) > timeout_ms) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }
    int stop()
    {
        kill(pid_, SIGTERM);
        const int status = wait(5000);
        if (status < 0) {
            kill(pid_, SIGKILL);
            return wait(5000);
        }
        return status;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string path_;
};
