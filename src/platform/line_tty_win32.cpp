// A COM port as the line of the 16550 model, on Windows. Raw 8N1 at any rate
// the driver takes, opened exclusively (Windows shares a COM port with no
// one), and never busy: one overlapped read is kept pending and the host
// sleeps on its event (and on the write's) with a timeout. The timeouts are
// set once at open, since each change costs a driver round trip.
#include "platform/line_tty.h"

#include "platform/byte_ring.h"
#include "platform/clock.h"
#include "platform/os_win32.h"
#include "platform/platform.h"

#include <windows.h>

#include <cstring>
#include <memory>
#include <string>

std::string win_device_path(const char* name)
{
    if (strncmp(name, "\\\\.\\", 4) == 0) return name;
    const bool short_com = (strncmp(name, "COM", 3) == 0 || strncmp(name, "com", 3) == 0) && name[3] >= '1' &&
                           name[3] <= '9' && name[4] == '\0';
    if (short_com || strchr(name, '\\') || strchr(name, '/') || strchr(name, ':')) return name;
    return std::string("\\\\.\\") + name;
}

DCB win_dcb_for(uint32_t baud)
{
    // Every flag not set here stays off: no parity check, no flow control
    // of any kind (XON/XOFF would eat 0x11 and 0x13 of the image), no byte
    // replaced or dropped, and no error that stops every later read.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = baud;
    dcb.fBinary = TRUE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return dcb;
}

namespace {

// How far ahead of the wire the host may be: at 115200 one block of the
// bootloader's 128-byte buffer with a few escaped bytes (13 ms), so that a
// block goes out in one write before the host waits for its 0xA9; at higher
// rates at most 256 bytes (a block even if every byte is escaped), at lower
// ones at least a 16550's FIFO. Every write and every wake-up is a round
// trip to the driver (under wine, to the wineserver), so the bytes are
// written when the host waits, not as they come, and a full FIFO takes bytes
// again only when 3 ms of it are left (half of it when it is shorter, one
// byte at the slowest rates): time enough for a late wake-up, and a stream
// then costs one write and one wake-up per 10 ms. Either way the lead is far
// below a tick, so no reply timeout runs while a request is queued.
constexpr int MIN_LEAD_BYTES = 16;
constexpr int MAX_LEAD_BYTES = 256;
constexpr int64_t LEAD_US = 13000;
constexpr int64_t REFILL_US = 3000;

}  // namespace

WinLead win_lead_for(uint32_t baud)
{
    const int64_t byte_us = tty_byte_us(baud);
    WinLead w{};
    w.lead = tty_lead_bytes(byte_us, LEAD_US, MIN_LEAD_BYTES, MAX_LEAD_BYTES);
    const int64_t refill = REFILL_US / byte_us;
    w.refill = refill < 1 ? 1 : refill < w.lead / 2 ? int(refill) : w.lead / 2;
    return w;
}

std::string win_error_text(DWORD error, bool at_open)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return "no such port";
    case ERROR_ACCESS_DENIED:
        // At the open another program holds the port; once it is ours, the
        // driver says this when the device is gone under the handle.
        return at_open ? "in use by another program"
                       : "the adapter was unplugged or its driver was stopped (access denied)";
    case ERROR_SHARING_VIOLATION:
        return "in use by another program";
    case ERROR_INVALID_PARAMETER:
        return "the driver refuses these settings";
    case ERROR_GEN_FAILURE:           // 31: the USB driver's answer once the device is gone
    case ERROR_BAD_COMMAND:           // 22: the device no longer understands the request
    case ERROR_SEM_TIMEOUT:           // 121: the device did not answer its driver
    case ERROR_BROKEN_PIPE:           // 109: the far end of the line went away
    case ERROR_OPERATION_ABORTED:     // 995: the driver ended the call itself
    case ERROR_DEVICE_NOT_CONNECTED:  // 1167
    case ERROR_DEVICE_REMOVED:        // 1617
        return "the adapter was unplugged or stopped answering";
    default:
        break;
    }
    char text[256];
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                   MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    std::string why(text, n);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ' || why.back() == '.'))
        why.pop_back();
    if (why.empty()) why = "Windows error " + std::to_string(error);
    return why;
}

namespace {

// The event an OVERLAPPED signals, without the low bit that keeps its end
// off a completion port.
HANDLE overlapped_event(const OVERLAPPED* ov)
{
    return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(ov->hEvent) & ~uintptr_t(1));
}

}  // namespace

bool win_overlapped_wait(HANDLE h, OVERLAPPED* ov, int64_t bound_us, DWORD* n, DWORD* error)
{
    *n = 0;
    *error = ERROR_SUCCESS;
    if (bound_us > 0) WaitForSingleObject(overlapped_event(ov), win_wait_ms(bound_us));
    if (GetOverlappedResult(h, ov, n, FALSE)) return true;
    *error = GetLastError();
    if (*error != ERROR_IO_INCOMPLETE) return true;
    *error = ERROR_SUCCESS;
    return false;
}

bool win_overlapped_cancel(HANDLE h, OVERLAPPED* ov, int64_t bound_us, DWORD* n)
{
    CancelIoEx(h, ov);  // ERROR_NOT_FOUND: it has ended already, and the wait sees that at once
    DWORD error = 0;
    return win_overlapped_wait(h, ov, bound_us, n, &error);
}

namespace {

constexpr int64_t DRAIN_LIMIT_US = 2000000;
// How long a cancelled call may take to end: a driver ends one at once, or
// never (a device that hangs in its driver).
constexpr int64_t CANCEL_LIMIT_US = 500000;
// How long a read of bytes the driver counted as there may take: they should
// be there at once; a driver that counts bytes it has not got makes the read
// wait for the line, which a tick and those bytes' time on the wire bound.
constexpr int64_t QUEUED_READ_SLACK_US = 55000;

// An OVERLAPPED's event with its low bit set: a call that ends at once then
// queues nothing for a completion port, which would be one more round trip
// to the driver for every write (under wine).
HANDLE no_completion_port(HANDLE event) { return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1); }

// What the console control handler must put back.
volatile HANDLE signal_handle = INVALID_HANDLE_VALUE;
DCB signal_dcb{};
volatile bool signal_dcb_saved = false;

class ComLine final : public Line {
public:
    ComLine(HANDLE h, std::string path);
    ~ComLine() override;

    void set_format(uint32_t baud, uint8_t lcr) override;
    void demand_exact_rate() override { exact_rate_ = true; }
    void set_modem(uint8_t mcr) override;
    bool modem_lines() override { return modem_lines_; }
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
    void start_read();
    void started(BOOL done, bool* pending, const char* what);
    void keep(DWORD n);
    void read_queued();
    bool ended(OVERLAPPED* ov, bool* pending, DWORD* n, const char* what);
    void finish_read();
    void start_write();
    bool write_done();
    void fail(const char* what, DWORD error);
    void check_rate(uint32_t baud);

    HANDLE h_;
    std::string path_;
    bool lost_ = false;
    bool exact_rate_ = false;  // --baud: the device must run at exactly the rate asked
    bool modem_lines_ = false;
    bool restore_dcb_ = false;
    DCB old_dcb_{};
    bool restore_timeouts_ = false;
    COMMTIMEOUTS old_timeouts_{};

    int64_t byte_us_ = 87;      // one frame of 10 bits at 115200
    int64_t line_free_us_ = 0;  // when the wire will have sent all handed over
    WinLead lead_ = {MIN_LEAD_BYTES, MIN_LEAD_BYTES / 2};
    bool filling_ = true;  // false from a full FIFO until it is down to lead_.refill

    // What the driver works on while a call is under way. On the heap: a
    // driver that never ends a cancelled call may still write into it after
    // the port is closed, and it is then left to the end of the program.
    struct Io {
        HANDLE read_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE write_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        OVERLAPPED read_ov{};
        OVERLAPPED write_ov{};
        uint8_t read_buf[256];
        uint8_t writing[MAX_LEAD_BYTES * 2];  // what the pending write sends
        ~Io()
        {
            CloseHandle(read_event);
            CloseHandle(write_event);
        }
    };
    std::unique_ptr<Io> io_ = std::make_unique<Io>();

    bool read_pending_ = false;
    bool read_stalled_ = false;  // the ring was full: the next read waits until a byte is taken
    static constexpr size_t IN_BYTES = 1024;
    ByteRing<IN_BYTES> in_;  // bytes read, not yet taken

    bool write_pending_ = false;
    uint8_t out_[MAX_LEAD_BYTES * 2];  // handed over, not yet written
    int out_count_ = 0;
};

ComLine::ComLine(HANDLE h, std::string path) : h_(h), path_(std::move(path))
{
    io_->read_ov.hEvent = no_completion_port(io_->read_event);
    io_->write_ov.hEvent = no_completion_port(io_->write_event);
    old_dcb_.DCBlength = sizeof old_dcb_;
    restore_dcb_ = GetCommState(h_, &old_dcb_) != 0;
    restore_timeouts_ = GetCommTimeouts(h_, &old_timeouts_) != 0;
    if (restore_dcb_) {
        signal_dcb = old_dcb_;
        signal_dcb_saved = true;
    }
    signal_handle = h_;
    SetupComm(h_, 4096, 4096);
    // A port as another program left it may stop every read at the first
    // line error (fAbortOnError), and hold such an error still: the line's
    // own settings first, then the error cleared. The rate is set again when
    // the line is programmed; no read starts before that.
    DCB start = win_dcb_for(restore_dcb_ && old_dcb_.BaudRate ? old_dcb_.BaudRate : 115200);
    SetCommState(h_, &start);
    DWORD errors = 0;
    COMSTAT status{};
    ClearCommError(h_, &errors, &status);
    // No timeouts: a read ends when it has all it asked for. The pending read
    // asks for one byte, so it ends the moment one comes (the "return on the
    // first byte" timeouts are not honoured by every driver, and an interval
    // timeout would hold each reply back by its length); what came with it is
    // then read as the driver counts it. The waits do the timing.
    COMMTIMEOUTS t{};
    SetCommTimeouts(h_, &t);
    // The modem lines off, as on every system; a device without them (a
    // pseudo-terminal under wine) refuses this.
    modem_lines_ = EscapeCommFunction(h_, CLRDTR) && EscapeCommFunction(h_, CLRRTS);
    PurgeComm(h_, PURGE_RXCLEAR | PURGE_TXCLEAR);
}

ComLine::~ComLine() { release(); }

// At the end of the program, before what the console and the trace still
// hold is written: the port is as it was found when the user sees the end.
void ComLine::release()
{
    if (h_ == INVALID_HANDLE_VALUE) return;
    signal_handle = INVALID_HANDLE_VALUE;
    if (!lost_) {
        // What was handed over reaches the target before the settings go back.
        const int64_t until = clock_now_us() + DRAIN_LIMIT_US;
        while (!tx_empty() && clock_now_us() < until && !lost_) wait_silent(until);
    }
    DWORD n = 0;
    bool stuck = read_pending_ && !win_overlapped_cancel(h_, &io_->read_ov, CANCEL_LIMIT_US, &n);
    stuck = (write_pending_ && !win_overlapped_cancel(h_, &io_->write_ov, CANCEL_LIMIT_US, &n)) || stuck;
    read_pending_ = write_pending_ = false;
    if (stuck) (void)io_.release();  // the driver may still write into it: left to the end of the program
    if (restore_dcb_) SetCommState(h_, &old_dcb_);
    if (restore_timeouts_) SetCommTimeouts(h_, &old_timeouts_);
    CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    signal_dcb_saved = false;
    lost_ = true;  // given up: nothing more goes through it, and nothing is reported
}

void ComLine::fail(const char* what, DWORD error)
{
    if (lost_) return;
    lost_ = true;
    out_count_ = 0;
    in_.clear();
    diag_printf("%s: %s: %s", path_.c_str(), what, win_error_text(error, false).c_str());
}

void ComLine::set_format(uint32_t baud, uint8_t)
{
    if (lost_ || baud == 0) return;
    DCB dcb = win_dcb_for(baud);
    if (!SetCommState(h_, &dcb)) return fail("cannot set the line's speed", GetLastError());
    if (exact_rate_) check_rate(baud);
    byte_us_ = tty_byte_us(baud);
    lead_ = win_lead_for(baud);
    start_read();  // the first read waits for the line's format
}

// A driver may take a rate it cannot make and keep another (wine puts a
// rate without a Linux constant at 38400): what the port now runs at must be
// what was asked. Some drivers cannot report an odd rate; then the rate set
// stands, as nothing says otherwise.
void ComLine::check_rate(uint32_t baud)
{
    DCB now{};
    now.DCBlength = sizeof now;
    if (!GetCommState(h_, &now) || now.BaudRate == baud) return;
    diag_printf("%s: the line cannot run at %u baud: the device runs at %u", path_.c_str(), unsigned(baud),
                unsigned(now.BaudRate));
    lost_ = true;
}

void ComLine::set_modem(uint8_t mcr)
{
    if (lost_ || !modem_lines_) return;
    EscapeCommFunction(h_, (mcr & 1) ? SETDTR : CLRDTR);
    EscapeCommFunction(h_, (mcr & 2) ? SETRTS : CLRRTS);
}

void ComLine::flush(bool rx, bool tx)
{
    if (lost_) return;
    if (rx) {
        finish_read();
        in_.clear();
        PurgeComm(h_, PURGE_RXCLEAR);
    }
    if (tx) {
        out_count_ = 0;
        PurgeComm(h_, PURGE_TXCLEAR);
        line_free_us_ = clock_now_us();
    }
}

void ComLine::start_read()
{
    if (lost_ || read_pending_) return;
    // A read under way always has the place of its byte in the ring: one
    // that ended into a full ring would lose the byte it took from the
    // driver (a one-wire verify stream leaves kilobytes of echoes waiting).
    read_stalled_ = in_.full();
    if (read_stalled_) return;
    // ReadFile and WriteFile reset their event as they start: no ResetEvent,
    // which would be one more round trip each.
    DWORD n = 0;
    started(ReadFile(h_, io_->read_buf, 1, &n, &io_->read_ov), &read_pending_, "cannot read");
}

// An overlapped call is under way, or done at once (its event is set then
// too, and its result is taken like that of one that waited).
void ComLine::started(BOOL done, bool* pending, const char* what)
{
    const DWORD e = done ? ERROR_SUCCESS : GetLastError();
    if (done || e == ERROR_IO_PENDING) {
        *pending = true;
        return;
    }
    fail(what, e);
}

// Whether the overlapped call under way has ended, with *n what it moved.
// One that failed has ended too, and the line is lost then.
bool ComLine::ended(OVERLAPPED* ov, bool* pending, DWORD* n, const char* what)
{
    if (!GetOverlappedResult(h_, ov, n, FALSE)) {
        const DWORD e = GetLastError();
        if (e == ERROR_IO_INCOMPLETE) return false;
        *pending = false;
        fail(what, e);
        return true;
    }
    *pending = false;
    return true;
}

// Takes in what the pending read got, if it finished, and starts the next.
void ComLine::finish_read()
{
    if (lost_) return;
    if (read_stalled_) {  // the bytes the ring could not hold are still the driver's
        if (in_.full()) return;
        read_queued();
        start_read();
        return;
    }
    if (!read_pending_) return;
    DWORD n = 0;
    if (!ended(&io_->read_ov, &read_pending_, &n, "cannot read") || lost_) return;
    keep(n);
    read_queued();
    start_read();
}

void ComLine::keep(DWORD n) { in_.push(io_->read_buf, n); }

// What the driver holds already: a read of that much ends at once.
void ComLine::read_queued()
{
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(h_, &errors, &status) || status.cbInQue == 0) return;
    DWORD want = status.cbInQue;
    // One place stays free for the read that starts after this one.
    const DWORD room = in_.full() ? 0 : DWORD(IN_BYTES - in_.size() - 1);
    if (want > room) want = room;
    if (want > sizeof io_->read_buf) want = sizeof io_->read_buf;
    if (want == 0) return;
    DWORD n = 0;
    if (!ReadFile(h_, io_->read_buf, want, &n, &io_->read_ov) && GetLastError() != ERROR_IO_PENDING)
        return fail("cannot read", GetLastError());
    DWORD error = 0;
    if (!win_overlapped_wait(h_, &io_->read_ov, QUEUED_READ_SLACK_US + int64_t(want) * byte_us_, &n, &error)) {
        // Fewer bytes than counted: what did come is kept, the rest comes
        // through the next pending read.
        if (!win_overlapped_cancel(h_, &io_->read_ov, CANCEL_LIMIT_US, &n)) {
            read_pending_ = true;  // still the driver's: the close cancels it once more
            return fail("cannot read", ERROR_SEM_TIMEOUT);
        }
    } else if (error != ERROR_SUCCESS) {
        return fail("cannot read", error);
    }
    keep(n);
}

bool ComLine::write_done()
{
    if (!write_pending_) return true;
    DWORD n = 0;
    return ended(&io_->write_ov, &write_pending_, &n, "cannot write");
}

// One write at a time: what was handed over while it ran goes in the next.
void ComLine::start_write()
{
    if (lost_ || out_count_ == 0 || !write_done() || lost_) return;
    memcpy(io_->writing, out_, size_t(out_count_));
    const DWORD count = DWORD(out_count_);
    out_count_ = 0;
    DWORD n = 0;
    started(WriteFile(h_, io_->writing, count, &n, &io_->write_ov), &write_pending_, "cannot write");
}

bool ComLine::tx_ready()
{
    if (lost_) return true;
    if (out_count_ >= int(sizeof out_)) return false;
    const int64_t ahead = line_free_us_ - clock_now_us();
    if (!filling_ && ahead <= lead_.refill * byte_us_) filling_ = true;
    if (filling_ && ahead >= lead_.lead * byte_us_) filling_ = false;
    return filling_;
}

bool ComLine::tx_empty()
{
    if (lost_) return true;
    if (out_count_ > 0 || !write_done()) return false;
    return clock_now_us() >= line_free_us_;
}

void ComLine::send(uint8_t byte)
{
    if (lost_) return;
    const int64_t now = clock_now_us();
    line_free_us_ = (line_free_us_ > now ? line_free_us_ : now) + byte_us_;
    if (out_count_ < int(sizeof out_)) out_[out_count_++] = byte;
    if (out_count_ >= lead_.lead) start_write();
}

bool ComLine::rx_ready()
{
    if (lost_) return false;
    if (in_.empty()) finish_read();
    return !in_.empty();
}

uint8_t ComLine::take()
{
    if (!rx_ready()) return 0;
    return in_.take();
}

void ComLine::wait(int64_t deadline_us, bool for_tx)
{
    if (lost_) return;
    start_write();  // the host waits after sending: what it handed over goes now
    int64_t until = deadline_us;
    if (for_tx) {
        // Room comes as the wire sends: when the FIFO is down to its refill.
        const int64_t room_at = line_free_us_ - lead_.refill * byte_us_;
        if (room_at < until) until = room_at;
    }
    write_done();  // a write that has ended is no reason to wake
    if (lost_) return;
    HANDLE events[2];
    DWORD n = 0;
    if (read_pending_) events[n++] = io_->read_event;
    // Bytes handed over while a write runs go when it ends, not a tick later.
    if (write_pending_ && (for_tx || out_count_ > 0)) events[n++] = io_->write_event;
    const int64_t left = until - clock_now_us();
    if (left <= 0) return;
    if (n == 0) return clock_sleep_until(until);
    WaitForMultipleObjects(n, events, FALSE, win_wait_ms(left));
    if (write_pending_) write_done();
    finish_read();
}

void ComLine::wait_silent(int64_t deadline_us)
{
    if (lost_) return;
    start_write();
    if (write_pending_) {
        const int64_t left = deadline_us - clock_now_us();
        if (left > 0) WaitForSingleObject(io_->write_event, win_wait_ms(left));
        write_done();
        start_write();
        return;
    }
    clock_sleep_until(line_free_us_ < deadline_us ? line_free_us_ : deadline_us);
}

// The console's names: the console is never a serial port, and its open as
// one may fail with any error (wine: an invalid handle).
bool console_name(const char* path)
{
    const char* name = strncmp(path, "\\\\.\\", 4) == 0 ? path + 4 : path;
    return _stricmp(name, "CON") == 0 || _stricmp(name, "CONIN$") == 0 || _stricmp(name, "CONOUT$") == 0;
}

std::string not_a_port() { return "not a serial port" + tty_existing_devices(); }

std::string open_refusal(DWORD error, const char* path)
{
    // A device with no use for a port's requests.
    if (error == ERROR_INVALID_HANDLE || error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED)
        return not_a_port();
    std::string why = win_error_text(error, true);
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) why += tty_existing_devices();
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) why += tty_permission_hint(path);
    return why;
}

}  // namespace

void tty_restore_for_signal()
{
    const HANDLE h = signal_handle;
    if (h == INVALID_HANDLE_VALUE) return;
    // What was written ahead would go out at the speed put back: dropped.
    PurgeComm(h, PURGE_TXABORT | PURGE_TXCLEAR);
    if (signal_dcb_saved) {
        DCB dcb = signal_dcb;
        SetCommState(h, &dcb);
    }
}

bool win_is_serial_port(HANDLE h)
{
    // NUL and CON are character devices too; a serial driver answers for its
    // settings, and at an odd rate that some cannot report, for its kind.
    if (GetFileType(h) != FILE_TYPE_CHAR) return false;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetCommState(h, &dcb)) return true;
    COMMPROP properties{};
    return GetCommProperties(h, &properties) && (properties.dwServiceMask & SP_SERIALCOMM);
}

std::unique_ptr<Line> tty_line_open(const char* path, std::string* why)
{
    if (console_name(path)) {
        *why = not_a_port();
        return nullptr;
    }
    const std::string device = win_device_path(path);
    const HANDLE h = CreateFileW(win_wide(device.c_str()).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *why = open_refusal(GetLastError(), path);
        return nullptr;
    }
    if (!win_is_serial_port(h)) {
        CloseHandle(h);
        *why = not_a_port();
        return nullptr;
    }
    return std::make_unique<ComLine>(h, path);
}
