#include "reliability/terminal_run.h"

#include "flash_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

TerminalRun::TerminalRun(const std::string& program, const std::vector<std::string>& given, bool terminal,
                         const std::function<void()>& child_setup)
{
    std::vector<std::string> args = given;
    if (terminal) {
        // A terminal as a terminal emulator opens one: canonical, echoing.
        term_master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (term_master_ < 0 || grantpt(term_master_) != 0 || unlockpt(term_master_) != 0) return;
        term_slave_ = open(ptsname(term_master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (term_slave_ < 0) return;
        tcgetattr(term_slave_, &before_);
        for (std::string& a : args) {
            const size_t at = a.find(TERMINAL_PATH);
            if (at != std::string::npos) a.replace(at, strlen(TERMINAL_PATH), ptsname(term_master_));
        }
    }
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    start_ = Clock::now();
    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (terminal) {
            setsid();
            ioctl(term_slave_, TIOCSCTTY, 0);
            dup2(term_slave_, 0);
        } else {
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
        }
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (child_setup) child_setup();
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    reader_ = std::thread([this] {
        pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        int open_count = 2;
        while (open_count > 0) {
            if (poll(p, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                const ssize_t n = read(p[i].fd, buf, sizeof buf);
                if (n > 0) {
                    std::lock_guard<std::mutex> g(lock_);
                    (i == 0 ? out_text_ : err_text_).append(buf, size_t(n));
                } else {
                    p[i].fd = -1;
                    --open_count;
                }
            }
        }
    });
}

TerminalRun::~TerminalRun()
{
    // With a zero timeout, a program still running at the first check is killed at once.
    if (pid_ > 0 && !done_) wait(0);
    if (reader_.joinable()) reader_.join();
    for (int fd : {term_master_, term_slave_, out_, err_})
        if (fd >= 0) close(fd);
}

void TerminalRun::type(const std::string& keys)
{
    if (term_master_ >= 0 && write(term_master_, keys.data(), keys.size()) < 0) return;
}

termios TerminalRun::settings() const
{
    termios t{};
    if (term_slave_ >= 0) tcgetattr(term_slave_, &t);
    return t;
}

bool TerminalRun::wait_for(const std::string& text, int timeout_ms, bool on_stderr)
{
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The search covers all text so far, so output that arrived before the call counts too.
    while (Clock::now() < end) {
        {
            std::lock_guard<std::mutex> g(lock_);
            if ((on_stderr ? err_text_ : out_text_).find(text) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string TerminalRun::out()
{
    std::lock_guard<std::mutex> g(lock_);
    return out_text_;
}

void TerminalRun::signal(int sig)
{
    // Once reaped, the process id may belong to another process, hence the check of done_.
    if (pid_ > 0 && !done_) kill(pid_, sig);
}

Finished TerminalRun::wait(int timeout_ms)
{
    if (done_) return finished_;
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    rusage usage{};
    bool ended = false;
    while (!ended) {
        const pid_t r = wait4(pid_, &status, WNOHANG, &usage);
        if (r == pid_) {
            ended = true;
            finished_.ended = Clock::now();
            // Exiting with 143 and dying of SIGTERM (128 + 15) both give 143.
            finished_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else if (r < 0) {
            break;
        } else if (Clock::now() >= end) {
            kill(pid_, SIGKILL);
            wait4(pid_, &status, 0, &usage);
            finished_.ended = Clock::now();
            finished_.status = -1;
            ended = true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    done_ = true;
    // The join comes before the texts are copied: it ensures the last output is in, and no lock is
    // needed afterwards.
    if (reader_.joinable()) reader_.join();
    finished_.seconds = std::chrono::duration<double>(finished_.ended - start_).count();
    finished_.cpu_seconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    finished_.max_rss_kb = usage.ru_maxrss;
    finished_.out = out_text_;
    finished_.err = err_text_;
    return finished_;
}

bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// ---- The bootloader that can be unplugged -----------------------------------------

PluggedPeer::PluggedPeer(Cut cut, int ack_delay_ms) : cut_(cut), ack_delay_ms_(ack_delay_ms)
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        if (master_ >= 0) close(master_);
        master_ = -1;
        return;
    }
    path_ = ptsname(master_);
    thread_ = std::thread([this] { serve(); });
}

PluggedPeer::~PluggedPeer() { stop(); }

int PluggedPeer::hold_slave()
{
    if (slave_ < 0) slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    return slave_;
}

void PluggedPeer::stop()
{
    // The flag ends the thread's loops and the join waits for it; only then may the descriptors it
    // uses be closed.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) close(master_);
    master_ = -1;
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
}

// Returns the next byte, or -1 on timeout or stop. Time is counted in rounds of 20 ms, not read
// from a clock.
int PluggedPeer::next(int timeout_ms)
{
    for (int waited = 0; !stop_ && waited < timeout_ms; waited += 20) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        uint8_t b;
        const ssize_t n = read(master_, &b, 1);
        if (n == 1) return b;
        // No host on the slave side (yet, or any more): EIO. Look again.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

void PluggedPeer::put(const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size() && !stop_) {
        const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += size_t(n);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void PluggedPeer::cut()
{
    close(master_);
    master_ = -1;
    // The time is stored before the flag, so whoever sees cut_done() true also finds the time set.
    cut_at_ = Clock::now();
    cut_done_ = true;
}

void PluggedPeer::serve()
{
    const std::string password = AVRLOAD_PASSWORD;
    std::string heard;
    size_t count = 0;
    while (!stop_) {
        const int b = next(100);
        if (b < 0) continue;
        if (cut_ == IN_WAKE_UP && ++count == 3 * password.size()) return cut();
        if (cut_ == IN_WAKE_UP || cut_ == MUTE) continue;
        heard += char(b);
        // A sliding window as long as the password, so it is recognised even after stray bytes or
        // a partial attempt.
        if (heard.size() > password.size()) heard.erase(0, 1);
        if (heard == password) break;
    }
    if (stop_) return;
    put({0xAA});
    // 0xA5 is the escape: 0xA5 0xFF ends the stream, while 0xA5 0xA5 stores a single 0xA5. When
    // not programming, bytes are read and dropped until that end mark.
    auto stream = [&](bool program) {
        size_t address = 0, in_block = 0;
        for (;;) {
            int b = next(5000);
            if (b < 0) return;
            if (b == 0xA5) {
                b = next(5000);
                if (b == 0xFF) {
                    put({0xAA});
                    return;
                }
            }
            if (!program) continue;
            {
                std::lock_guard<std::mutex> g(lock_);
                if (flash_.size() <= address) flash_.resize(address + 1, 0xFF);
                flash_[address] = uint8_t(b);
            }
            ++address;
            // This return leaves only the lambda; the command loop then ends because cut_done_ is
            // set.
            if (cut_ == IN_PROGRAM_STREAM && address == 20) return cut();
            // Counts bytes after unescaping. A stream of 600 gets nine acknowledgements, and the
            // last 24 bytes only the 0xAA for the end mark.
            if (++in_block < 64) continue;
            in_block = 0;
            awaiting_ack_ = true;
            if (cut_ == AT_BLOCK_ACK) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                return cut();
            }
            // Slept in short slices so that stop() need not sit out a long delay.
            for (int slept = 0; slept < ack_delay_ms_ && !stop_; slept += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            awaiting_ack_ = false;
            put({0xA9});
        }
    };
    while (!stop_ && !cut_done_) {
        if (next(100) != 0xA6) continue;
        const int code = next(1000);
        switch (code) {
        case 0:
            if (cut_ == AT_FIRST_QUERY) return cut();
            // The second byte counts what follows it, closing 0xAA included: here 3.
            put({0xA8, 0x03, 0x01, 0x02, 0xAA});
            break;
        case 1:
            // 0x0040 is 64, the block length that stream() acknowledges; the two must change
            // together.
            put({0xA8, 0x03, 0x00, 0x40, 0xAA});
            break;
        case 2:
            put({0xA8, 0x04, 0x1E, 0x95, 0x0F, 0xAA});
            break;
        case 3:
            put({0xA8, 0x03, 0x78, 0x00, 0xAA});
            break;
        case 4:
            stream(true);
            break;
        case 5:
            finished_ = true;
            break;
        case 6:
            // The two bytes are consumed but not compared, so the answer is 0xAA whatever they
            // hold.
            next(1000);
            next(1000);
            put({0xAA});
            break;
        case 7:
            put({0xAA});
            stream(false);
            break;
        default:
            break;
        }
    }
}

// ---- A /dev without devices ---------------------------------------------------------

bool child_dev_emptied(const char* keep_pts_at)
{
    if (unshare(CLONE_NEWNS) != 0) return false;
    // Nothing mounted here may reach the parent's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (keep_pts_at && mount("/dev/pts", keep_pts_at, nullptr, MS_BIND, nullptr) != 0) return false;
    return mount("avrload-test", "/dev", "tmpfs", 0, "size=64k,mode=755") == 0;
}

bool child_terminal_also_at(int fd, const char* device_path, const char* kept_pts_at)
{
    // The descriptor's own file lies in the parent's namespace, which a bind
    // mount may not take from: the same pseudo-terminal is taken from the
    // kept devpts instead (/dev/pts/N there is kept_pts_at/N here).
    char self[32] = "/proc/self/fd/0";
    self[14] = char('0' + fd);  // fd is 0..9 here: one digit
    char target[256];
    const ssize_t n = readlink(self, target, sizeof target - 1);
    static const char pts[] = "/dev/pts/";
    if (n <= ssize_t(sizeof pts - 1) || memcmp(target, pts, sizeof pts - 1) != 0) return false;
    char source[512];
    size_t used = 0;
    for (const char* p = kept_pts_at; *p && used < 256; ++p) source[used++] = *p;
    source[used++] = '/';
    for (ssize_t i = ssize_t(sizeof pts - 1); i < n; ++i) source[used++] = target[i];
    source[used] = '\0';
    const int made = open(device_path, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (made < 0) return false;
    close(made);
    return mount(source, device_path, nullptr, MS_BIND, nullptr) == 0;
}

// ---- Files ------------------------------------------------------------------------

TempHex::TempHex(size_t size, uint8_t seed)
{
    char dir[] = "/tmp/avrload-rel-XXXXXX";
    // On failure dir_ stays empty, which tells the destructor there is nothing to remove.
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    path_ = dir_ + "/fw.hex";
    data_.resize(size);
    // 7 is odd, so 256 successive bytes take every value, 0xA5 included, and larger files exercise
    // the escape.
    for (size_t i = 0; i < size; ++i) data_[i] = uint8_t(i * 7 + seed);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a run opens it.
    std::ofstream(path_) << sim::flash_hex_text(data_);
}

TempHex::~TempHex()
{
    if (dir_.empty()) return;
    // The file goes first, since rmdir removes only empty directories.
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
}
