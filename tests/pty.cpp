/*
 * Opens a raw pseudo-terminal pair for tests and runs a program as a child process, collecting its
 * exit status and output. A test hands path() to the program and plays the other end through
 * read() and write() on the master. run_binary() knows nothing of the pair; the two meet through
 * the program's arguments and the serve callback.
 */
#include "pty.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

Pty::Pty()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) return;
    if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
        ::close(master_);
        master_ = -1;
        return;
    }
    path_ = ptsname(master_);
    slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw on both ends: the test sees exactly the bytes.
    termios2 t{};
    if (ioctl(slave_, TCGETS2, &t) == 0) {
        t.c_iflag = 0;
        t.c_oflag = 0;
        t.c_lflag = 0;
        // The speed bits are carried over, so going raw leaves the line speed as it was.
        t.c_cflag = CS8 | CREAD | CLOCAL | (t.c_cflag & CBAUD);
        ioctl(slave_, TCSETS2, &t);
    }
    // A full queue now gives write() EAGAIN, on which it pauses and retries, instead of blocking
    // it.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty()
{
    close_slave();
    if (master_ >= 0) ::close(master_);
}

void Pty::close_slave()
{
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
}

void Pty::write(const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += size_t(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            return;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<uint8_t> Pty::read(size_t count, int timeout_ms)
{
    std::vector<uint8_t> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0) continue;
        uint8_t buf[512];
        // Asks for no more than is still wanted, so later bytes stay queued for the next read():
        // for 600 bytes, at most 512 and then the rest.
        const ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - got.size()));
        // EIO means that no slave handle is open. poll() then reports the hangup at once, and the
        // pause keeps the loop from spinning until the device is opened or time runs out.
        if (n > 0)
            got.insert(got.end(), buf, buf + n);
        else if (n < 0 && errno == EIO)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
}

uint32_t Pty::baud() const
{
    // On Linux this request on the master reads the slave's settings. c_ospeed is the rate as a
    // plain number, so rates without a constant of their own come back too.
    termios2 t{};
    if (ioctl(master_, TCGETS2, &t) != 0) return 0;
    return t.c_ospeed;
}

Ran run_binary(const std::string& program, const std::vector<std::string>& args,
               const std::function<void(pid_t)>& serve, int timeout_ms)
{
    Ran r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        // dup2() clears close-on-exec on the copies, so 0, 1 and 2 survive execv() while the pipe
        // ends and the pty handles do not.
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // Both pipes are drained while the child runs, since a full one would block it and keep it
    // from exiting.
    std::thread reader([&] {
        pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        int open_count = 2;
        while (open_count > 0) {
            if (poll(p, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
                char buf[4096];
                const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                if (n > 0)
                    (i == 0 ? r.out : r.err).append(buf, size_t(n));
                else {
                    ::close(p[i].fd);
                    // poll() skips a negative descriptor, so the finished pipe drops out while the
                    // other goes on.
                    p[i].fd = -1;
                    --open_count;
                }
            }
        }
    });
    if (serve) serve(pid);
    int status = 0;
    // The limit starts once serve has returned; the time spent there is not counted.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The thread ends at end of file on both pipes, so the child has to be gone first; it also
    // appends to r, so r is complete only from here on.
    reader.join();
    // A child killed at the deadline gives 128 + 9 = 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}
