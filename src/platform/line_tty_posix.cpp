// A serial device as the line of the 16550 model. Raw 8N1 at any rate the
// divisor gives (termios2 with BOTHER), locked with flock so that a second run
// cannot share the port, paced so the host stays at most a UART FIFO ahead
// of the wire, and never busy: every wait sleeps in the kernel.
//
// libserialport would do much of this, but it refuses pseudo-terminals
// (sp_get_port_by_name finds no such port), which our tests and avrload-sim
// rely on, so the few termios calls are made here directly.
#include "platform/line_tty.h"

#include "platform/byte_ring.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "results.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// How far ahead of the wire the host may be: a 16550's FIFO, and at high
// rates about 5 ms of the line (500 bytes at 1 Mbaud), so that a stream wakes
// the host a few hundred times a second at any rate rather than thousands.
// Either way it is far below a tick, so no reply timeout runs while a request
// is still queued.
constexpr int MIN_LEAD_BYTES = 16;
constexpr int MAX_LEAD_BYTES = 512;
constexpr int64_t LEAD_US = 5000;

// What a signal handler must put back: the device's settings as we found
// them, its modem lines and its latency setting.
volatile int signal_fd = -1;
serial_struct signal_serial{};
volatile bool signal_restore = false;
termios2 signal_termios{};
volatile bool signal_termios_saved = false;
int signal_modem = 0;
volatile bool signal_modem_saved = false;

// Bits per second of a termios speed code (BOTHER: the number beside it).
uint32_t line_rate(tcflag_t code, speed_t other)
{
    static const struct {
        tcflag_t code;
        uint32_t rate;
    } rates[] = {{B0, 0},
                 {B50, 50},
                 {B75, 75},
                 {B110, 110},
                 {B134, 134},
                 {B150, 150},
                 {B200, 200},
                 {B300, 300},
                 {B600, 600},
                 {B1200, 1200},
                 {B1800, 1800},
                 {B2400, 2400},
                 {B4800, 4800},
                 {B9600, 9600},
                 {B19200, 19200},
                 {B38400, 38400},
                 {B57600, 57600},
                 {B115200, 115200},
                 {B230400, 230400},
                 {B460800, 460800},
                 {B500000, 500000},
                 {B576000, 576000},
                 {B921600, 921600},
                 {B1000000, 1000000},
                 {B1152000, 1152000},
                 {B1500000, 1500000},
                 {B2000000, 2000000},
                 {B2500000, 2500000},
                 {B3000000, 3000000},
                 {B3500000, 3500000},
                 {B4000000, 4000000}};
    if (code == BOTHER) return other;
    for (const auto& r : rates)
        if (r.code == code) return r.rate;
    return 0;
}

class TtyLine final : public Line {
public:
    TtyLine(int fd, std::string path) : fd_(fd), path_(std::move(path))
    {
        save_settings();
        signal_fd = fd_;
        ask_low_latency();
    }
    ~TtyLine() override;

    void set_format(uint32_t baud, uint8_t lcr) override;
    void demand_exact_rate() override { exact_rate_ = true; }
    void set_modem(uint8_t mcr) override;
    bool modem_lines() override
    {
        int lines = 0;
        return ioctl(fd_, TIOCMGET, &lines) == 0;
    }
    void flush(bool rx, bool tx) override;
    bool tx_ready() override;
    bool tx_empty() override;
    void send(uint8_t byte) override;
    bool rx_ready() override;
    uint8_t take() override;
    void wait(int64_t deadline_us, bool for_tx) override;
    void wait_silent(int64_t deadline_us) override;
    bool lost() const override { return lost_; }
    void release() override;

private:
    void ask_low_latency();
    void save_settings();
    void restore_settings();
    void write_pending();
    void drain_before_close();
    void read_available();
    void fail(const char* what, int error);
    void check_rate(uint32_t baud);
    int64_t queued_us() const { return line_free_us_ - clock_now_us(); }

    int fd_;
    std::string path_;
    bool lost_ = false;
    bool restore_serial_ = false;
    bool exact_rate_ = false;  // --baud: the device must run at exactly the rate asked
    serial_struct old_serial_{};
    bool restore_termios_ = false;
    termios2 old_termios_{};
    bool restore_modem_ = false;
    int old_modem_ = 0;

    int64_t byte_us_ = 87;      // one frame of 10 bits at 115200
    int64_t line_free_us_ = 0;  // when the wire will have sent all handed over
    bool filling_ = true;       // false from a full FIFO until it is half empty

    // Bytes handed over but not yet written: they go out when the FIFO is
    // full, when the host next waits (which it always does after sending), or
    // when a byte time passes without a send, so a stream costs one write per
    // refill of the FIFO, 8 bytes or a few more.
    int lead_bytes_ = MIN_LEAD_BYTES;  // the FIFO: full at this, refilled at half
    uint8_t out_[MAX_LEAD_BYTES * 2];
    int out_count_ = 0;

    ByteRing<256> in_;  // bytes read from the device, not yet taken
    int64_t last_read_us_ = -1000000;
};

TtyLine::~TtyLine() { release(); }

void TtyLine::release()
{
    if (fd_ < 0) return;
    drain_before_close();
    restore_settings();
    if (restore_serial_) ioctl(fd_, TIOCSSERIAL, &old_serial_);
    signal_restore = false;
    signal_termios_saved = false;
    signal_modem_saved = false;
    signal_fd = -1;
    close(fd_);  // also drops the flock
    fd_ = -1;
    lost_ = true;  // given up: nothing more goes through it, and nothing is reported
}

// What is still batched goes out if the device takes it, and the line gets
// the time to send it before its speed is put back. This runs while the
// program ends, after the device went away too: nothing is reported again.
void TtyLine::drain_before_close()
{
    if (lost_) return;
    const int64_t give_up = clock_now_us() + (out_count_ + 4) * byte_us_ + 200000;
    for (int done = 0; done < out_count_ && clock_now_us() < give_up;) {
        const ssize_t n = write(fd_, out_ + done, size_t(out_count_ - done));
        if (n > 0) {
            done += int(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 10);
    }
    out_count_ = 0;
    // The kernel's queue drains at the line rate; a device that takes
    // nothing for two byte times (and a bit) is stuck, and is not waited for.
    const int64_t stall_us = 2 * byte_us_ + 200000;
    int queued = 0, before = -1;
    int64_t moved_us = clock_now_us();
    while (ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0) {
        const int64_t now = clock_now_us();
        if (queued != before) moved_us = now;
        before = queued;
        if (now - moved_us > stall_us) break;
        clock_sleep_until(now + 2000);
    }
    // An empty kernel queue is not an empty wire: the UART's FIFO, a USB
    // adapter or a pseudo-terminal's reader still holds the last bytes (the
    // finishing command among them), and a speed put back now would send
    // them at the old port's rate. They are given their line time, and a few
    // byte times more, at most a second.
    const int64_t now = clock_now_us();
    int64_t until = line_free_us_ + 4 * byte_us_ + 5000;
    if (until > now + 1000000) until = now + 1000000;
    if (until > now) clock_sleep_until(until);
}

// The port is left as it was found: line settings, speed, modem lines.
void TtyLine::save_settings()
{
    if (ioctl(fd_, TCGETS2, &old_termios_) == 0) {
        restore_termios_ = true;
        signal_termios = old_termios_;
        signal_termios_saved = true;
        // Raw at once, at the speed it has, before the receiver is drained:
        // a port that another program left cooked would echo what the drain
        // reads back to the target, and one left at VMIN 0 reads an empty
        // receiver as 0 bytes, which is how a hangup reads.
        termios2 raw = old_termios_;
        raw.c_iflag = 0;
        raw.c_oflag = 0;
        raw.c_lflag = 0;
        raw.c_cflag |= CREAD | CLOCAL;
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        ioctl(fd_, TCSETS2, &raw);
    }
    if (ioctl(fd_, TIOCMGET, &old_modem_) == 0) {
        restore_modem_ = true;
        signal_modem = old_modem_;
        signal_modem_saved = true;
    }
}

void TtyLine::restore_settings()
{
    if (restore_termios_) ioctl(fd_, TCSETS2, &old_termios_);
    if (restore_modem_) ioctl(fd_, TIOCMSET, &old_modem_);
}

// USB adapters hold received bytes for their latency timer (16 ms on FTDI)
// before passing them on, which is added to every block acknowledgement.
// Drivers that know ASYNC_LOW_LATENCY shorten it; others (ptys) say no.
void TtyLine::ask_low_latency()
{
    serial_struct s{};
    if (ioctl(fd_, TIOCGSERIAL, &s) != 0) return;
    old_serial_ = s;
    if (s.flags & int(ASYNC_LOW_LATENCY)) return;
    s.flags |= int(ASYNC_LOW_LATENCY);
    if (ioctl(fd_, TIOCSSERIAL, &s) == 0) {
        restore_serial_ = true;
        signal_serial = old_serial_;
        signal_restore = true;
    }
}

// The host programs 8N1 only (LCR 0x03), so the line is always 8N1.
void TtyLine::set_format(uint32_t baud, uint8_t)
{
    if (lost_) return;
    termios2 t{};
    if (ioctl(fd_, TCGETS2, &t) != 0) return fail("cannot read the line settings", errno);
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = t.c_ospeed = baud ? baud : 1;
    // VMIN 1 with O_NONBLOCK: an empty receiver reads as EAGAIN, so a read
    // of 0 bytes really is the end (a hangup).
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (ioctl(fd_, TCSETS2, &t) != 0) {
        diag_printf("%s: the line cannot run at %u baud: %s", path_.c_str(), unsigned(baud), strerror(errno));
        lost_ = true;
        return;
    }
    if (exact_rate_) check_rate(baud);
    byte_us_ = tty_byte_us(baud);
    lead_bytes_ = tty_lead_bytes(byte_us_, LEAD_US, MIN_LEAD_BYTES, MAX_LEAD_BYTES);
}

// A driver may take a rate it cannot make and keep another (a locked or
// rounding device): what the device now runs at must be what was asked.
void TtyLine::check_rate(uint32_t baud)
{
    termios2 t{};
    if (ioctl(fd_, TCGETS2, &t) != 0) return fail("cannot read the line settings", errno);
    const uint32_t out = line_rate(t.c_cflag & CBAUD, t.c_ospeed);
    const uint32_t in = (t.c_cflag >> IBSHIFT) & CBAUD ? line_rate((t.c_cflag >> IBSHIFT) & CBAUD, t.c_ispeed) : out;
    if (out == baud && in == baud) return;
    diag_printf("%s: the line cannot run at %u baud: the device runs at %u", path_.c_str(), unsigned(baud),
                unsigned(out != baud ? out : in));
    lost_ = true;
}

void TtyLine::set_modem(uint8_t mcr)
{
    int on = 0, off = 0;
    ((mcr & 0x01) ? on : off) |= TIOCM_DTR;
    ((mcr & 0x02) ? on : off) |= TIOCM_RTS;
    if (on) ioctl(fd_, TIOCMBIS, &on);  // a pty has no modem lines: ignore
    if (off) ioctl(fd_, TIOCMBIC, &off);
}

void TtyLine::flush(bool rx, bool tx)
{
    if (tx) {
        out_count_ = 0;
        line_free_us_ = clock_now_us();
    }
    if (rx) in_.clear();
    ioctl(fd_, TCFLSH, rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH);
}

bool TtyLine::tx_ready()
{
    const int64_t queued = queued_us();
    if (queued >= lead_bytes_ * byte_us_)
        filling_ = false;
    else if (queued <= lead_bytes_ / 2 * byte_us_)
        filling_ = true;
    if (!filling_ || out_count_ >= lead_bytes_) write_pending();
    // Bytes the device would not take keep the transmitter full.
    return filling_ && out_count_ < lead_bytes_;
}

bool TtyLine::tx_empty()
{
    // Only a caller that waits for the line to fall silent asks for TEMT (a
    // stream's polls look at THRE alone), so what is batched goes out now.
    write_pending();
    return out_count_ == 0 && queued_us() <= 0;
}

void TtyLine::send(uint8_t byte)
{
    if (out_count_ >= int(sizeof out_)) write_pending();
    if (out_count_ >= int(sizeof out_)) return;  // THRE was not looked at: a 16550 drops it too
    const int64_t now = clock_now_us();
    const bool idle = line_free_us_ <= now;
    if (idle) line_free_us_ = now;
    line_free_us_ += byte_us_;
    out_[out_count_++] = byte;
    // The first byte on an idle line goes at once: nothing can join it.
    if (idle || out_count_ >= lead_bytes_) write_pending();
}

// Writes what the device takes now; the rest stays batched for the next
// call. A device that takes nothing for long is caught by the sender's
// deadline (link_send), not here.
void TtyLine::write_pending()
{
    if (lost_) {
        out_count_ = 0;
        return;
    }
    int done = 0;
    while (done < out_count_) {
        const ssize_t n = write(fd_, out_ + done, size_t(out_count_ - done));
        if (n > 0) {
            done += int(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd_, POLLOUT, 0};
            if (poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) fail("write failed", EIO);
            break;
        } else {
            fail("write failed", n < 0 ? errno : EIO);
            return;
        }
    }
    if (done > 0) memmove(out_, out_ + done, size_t(out_count_ - done));
    out_count_ -= done;
}

void TtyLine::read_available()
{
    last_read_us_ = clock_now_us();
    if (lost_ || in_.full()) return;
    // Read into the free part of the ring, at most up to its end.
    size_t room = 0;
    uint8_t* into = in_.room(&room);
    const ssize_t n = read(fd_, into, room);
    if (n > 0)
        in_.keep(size_t(n));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        fail("the device went away", n == 0 ? EIO : errno);
}

bool TtyLine::rx_ready()
{
    // A byte needs a frame time to arrive; looking more often would only cost
    // system calls while the host streams.
    if (in_.empty() && clock_now_us() - last_read_us_ >= 4 * byte_us_) read_available();
    return !in_.empty();
}

uint8_t TtyLine::take()
{
    if (in_.empty()) read_available();
    return in_.take();
}

void TtyLine::wait(int64_t deadline_us, bool for_tx)
{
    write_pending();
    if (lost_) return;
    if (for_tx) {
        if (out_count_ > 0) {
            // The device holds back (flow control, a full buffer): wait for
            // it to take bytes again, up to the deadline.
            const int64_t left = deadline_us - clock_now_us();
            if (left <= 0) return;
            pollfd p{fd_, POLLOUT, 0};
            timespec ts{left / 1000000, (left % 1000000) * 1000};
            ppoll(&p, 1, &ts, nullptr);
            return;
        }
        const int64_t refill = line_free_us_ - lead_bytes_ / 2 * byte_us_;
        clock_sleep_until(refill < deadline_us ? refill : deadline_us);
        return;
    }
    if (!in_.empty()) return;
    const int64_t left = deadline_us - clock_now_us();
    if (left > 0) {
        pollfd p{fd_, POLLIN, 0};
        timespec ts{left / 1000000, (left % 1000000) * 1000};
        const int r = ppoll(&p, 1, &ts, nullptr);
        if (r < 0 && errno != EINTR) return fail("poll failed", errno);
        if (r == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLIN))
            return fail("the device went away", EIO);
    }
    read_available();
}

void TtyLine::wait_silent(int64_t deadline_us)
{
    write_pending();
    if (lost_) return;
    if (out_count_ > 0) return wait(deadline_us, true);  // the device holds bytes back
    clock_sleep_until(line_free_us_ < deadline_us ? line_free_us_ : deadline_us);
}

// Reported once; whoever polls the port sees lost() and ends the run.
void TtyLine::fail(const char* what, int error)
{
    if (lost_) return;
    lost_ = true;
    out_count_ = 0;
    in_.clear();
    diag_printf("%s: %s: %s", path_.c_str(), what, strerror(error));
}

// Another run of avrload holds the lock, or a terminal program, ModemManager
// or a second avrload-sim has the device open exclusively.
std::string in_use_hint(const char* path)
{
    return std::string("; another program holds it (fuser -v ") + path + " names it)";
}

// The device number of the process's controlling terminal, from
// /proc/self/stat (its 7th field, tty_nr); 0 when there is none.
dev_t controlling_terminal()
{
    char text[1024];
    const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    // The program's name (field 2) is in parentheses and may hold blanks.
    const char* after_name = strrchr(text, ')');
    int tty_nr = 0;
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0;
    if (!after_name || sscanf(after_name + 1, " %c %d %d %d %d", &state, &ppid, &pgrp, &session, &tty_nr) != 5)
        return 0;
    return dev_t(unsigned(tty_nr));
}

// The terminal the user types at and reads, under whatever name it is given
// (/dev/tty, /dev/pts/3, the /dev/ttyS0 of a serial console login): the wire
// bytes would garble the screen, the password would be shown, and its
// settings would be changed under the shell. Device numbers are compared,
// not paths: the controlling terminal, and any terminal that stdin, stdout
// or stderr is.
bool is_own_terminal(int fd)
{
    struct stat device {};
    if (fstat(fd, &device) != 0 || !S_ISCHR(device.st_mode)) return false;
    if (device.st_rdev == makedev(5, 0)) return true;  // /dev/tty itself
    pid_t session = 0;
    if (ioctl(fd, TIOCGSID, &session) == 0 && session == getsid(0)) return true;
    const dev_t own = controlling_terminal();
    if (own != 0 && device.st_rdev == own) return true;
    for (int standard = 0; standard <= 2; ++standard) {
        struct stat st {};
        if (isatty(standard) && fstat(standard, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device.st_rdev)
            return true;
    }
    return false;
}

}  // namespace

void tty_restore_for_signal()
{
    if (signal_fd < 0) return;
    // What was written ahead and not yet sent would go out at the speed put
    // back, garbage to the target (or, at the right speed, a password that
    // wakes it for nobody): it is dropped.
    ioctl(signal_fd, TCFLSH, TCOFLUSH);
    if (signal_termios_saved) ioctl(signal_fd, TCSETS2, &signal_termios);
    if (signal_modem_saved) ioctl(signal_fd, TIOCMSET, &signal_modem);
    if (signal_restore) ioctl(signal_fd, TIOCSSERIAL, &signal_serial);
}

// The lock is flock on the device, which the kernel drops with the last
// descriptor, however the process ends (SIGKILL, the OOM killer). TIOCEXCL
// is not used: it belongs to the device, not to the process, and outlives a
// killed run wherever someone else keeps the device open (avrload-sim, a
// pseudo-terminal's owner, ModemManager), barring every later run but
// root's. A device that is exclusive already was made so by another program,
// which is left alone.
std::unique_ptr<Line> tty_line_open(const char* path, std::string* why)
{
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        *why = strerror(e);
        if (e == EACCES || e == EPERM) *why += tty_permission_hint(path);
        if (e == ENOENT || e == ENODEV || e == ENXIO) *why += tty_existing_devices();
        // A ttyS port with no UART behind it refuses to open with EIO.
        if (e == EIO) *why += " (no serial port hardware answers behind it)" + tty_existing_devices();
        if (e == EBUSY) *why += in_use_hint(path);
        return nullptr;
    }
    if (fd <= 2) {
        // The standard descriptors are filled at the start; should one be
        // free all the same, the console must never write into the port.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        if (moved < 0) {
            *why = strerror(errno);
            return nullptr;
        }
        fd = moved;
    }
    if (!isatty(fd)) {
        close(fd);
        *why = "not a serial device" + tty_existing_devices();
        return nullptr;
    }
    if (is_own_terminal(fd)) {
        close(fd);
        *why = "this is the terminal avrload runs in, not a serial port to a board; name the adapter, e.g. "
               "/S/dev/ttyUSB0" +
               tty_existing_devices();
        return nullptr;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        close(fd);
        *why = e == EWOULDBLOCK ? "in use" + in_use_hint(path) : strerror(e);
        return nullptr;
    }
    return std::make_unique<TtyLine>(fd, path);
}
