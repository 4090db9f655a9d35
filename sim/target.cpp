#include "target.h"

#include <algorithm>
#include <cstdio>
#include <strings.h>

#ifndef AVRLOAD_PASSWORD
#error "AVRLOAD_PASSWORD (the wake-up password, a string) must be set by the build"
#endif

namespace sim {

namespace {

// Protocol bytes, as the host uses them.
constexpr uint8_t ESCAPE = 0xA5;
constexpr uint8_t COMMAND = 0xA6;
constexpr uint8_t NOT_IMPLEMENTED = 0xA7;
constexpr uint8_t VALUE = 0xA8;
constexpr uint8_t BLOCK_ACCEPTED = 0xA9;
constexpr uint8_t OK = 0xAA;
constexpr uint8_t ERROR = 0xAB;
constexpr uint8_t END = 0xFF;
constexpr uint8_t MALFORMED_END = 0x55;

constexpr uint8_t GET_VERSION = 0;
constexpr uint8_t GET_BUFFER_SIZE = 1;
constexpr uint8_t GET_SIGNATURE = 2;
constexpr uint8_t GET_FLASH_SIZE = 3;
constexpr uint8_t PROGRAM = 4;
constexpr uint8_t FINISH = 5;
constexpr uint8_t CHECK_CRC = 6;
constexpr uint8_t VERIFY = 7;

// The AVR USART holds two received bytes in its buffer and a third in the
// shift register; one more while the bootloader is busy is an overrun.
constexpr size_t RX_HOLD = 3;

// The target's own CRC-16/ARC, as the bootloader keeps it; independent of the
// host's (src/link) and of the test side's (testkit/crc16_arc.h), so that a
// fault in one shows against the others.
uint16_t crc16_arc(uint16_t crc, uint8_t byte)
{
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    return crc;
}

std::string hex(uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, static_cast<unsigned>(value));
    return text;
}

}  // namespace

const std::vector<Device>& device_list()
{
    // Boot sections are the size this bootloader needs, rounded up to a
    // boot size the part offers (the tinies have no hardware boot section;
    // the bootloader protects its own pages there: on the ATtiny2313 the
    // small bootloader's 1120 bytes and the page below them that holds the
    // application's vectors, on the ATtiny45 its 1024 bytes and that page, on
    // the ATtiny13 its 800 bytes and that page).
    static const std::vector<Device> devices = {
        {"ATmega328P", 0x1E950F, 32768, 128, 2048}, {"ATmega8", 0x1E9307, 8192, 64, 2048},
        {"ATmega16", 0x1E9403, 16384, 128, 2048},   {"ATmega168", 0x1E9406, 16384, 128, 2048},
        {"ATmega32", 0x1E9502, 32768, 128, 2048},   {"ATmega644", 0x1E9609, 65536, 256, 2048},
        {"ATtiny13", 0x1E9007, 1024, 32, 832},      {"ATtiny2313", 0x1E910A, 2048, 32, 1152},
        {"ATtiny45", 0x1E9206, 4096, 64, 1088},
    };
    return devices;
}

const Device* device_find(std::string_view name)
{
    for (const Device& device : device_list()) {
        std::string_view known = device.name;
        if (known.size() == name.size() && strncasecmp(known.data(), name.data(), name.size()) == 0) return &device;
    }
    return nullptr;
}

const Device& device_default() { return device_list().front(); }

std::string default_password() { return AVRLOAD_PASSWORD; }

Target::Target(TargetConfig config)
    : config_(std::move(config)), baud_(config_.baud ? config_.baud : 115200), flash_(config_.device.flash_size, 0xFF),
      noise_state_(config_.noise_seed ? config_.noise_seed : 1)
{
    if (config_.buffer_pages == 0) config_.buffer_pages = 1;
    buffer_.resize(buffer_size());
    page0_.resize(config_.device.page_size);
    if (fault(FaultKind::Silent, 0)) mode_ = Mode::Dead;
}

// A new line speed cuts what was still on its way from the host at the old
// one (a UART at the new speed never sees it): after a host at 2 baud that
// was killed, the next run's bytes come in at once.
void Target::set_baud(uint32_t baud)
{
    if (!baud || baud == baud_) return;
    baud_ = baud;
    in_flight_.clear();
    rx_line_free_us_ = std::min(rx_line_free_us_, last_now_us_);
    while (!held_.empty() && held_.back() > last_now_us_) held_.pop_back();
    cpu_free_us_ = std::min(cpu_free_us_, last_now_us_);
    last_arrival_us_ = std::min(last_arrival_us_, last_now_us_);
}

int64_t Target::byte_time_us() const { return std::max<int64_t>(1, (10'000'000 + baud_ / 2) / baud_); }

uint32_t Target::buffer_size() const { return config_.device.page_size * config_.buffer_pages; }

uint32_t Target::boot_start() const
{
    const Device& d = config_.device;
    return d.boot_size < d.flash_size ? d.flash_size - d.boot_size : 0;
}

void Target::erase_flash() { std::fill(flash_.begin(), flash_.end(), 0xFF); }

size_t Target::load_flash(const uint8_t* data, size_t size, uint32_t address)
{
    if (address >= flash_.size()) return 0;
    size_t fit = std::min(size, flash_.size() - address);
    std::copy(data, data + fit, flash_.begin() + address);
    return fit;
}

// ---- The line -----------------------------------------------------------------

void Target::host_send(uint8_t byte, int64_t now_us)
{
    // Time never runs back for the model, whatever the caller's clock does.
    now_us = std::max(now_us, last_now_us_);
    last_now_us_ = now_us;
    while (!in_flight_.empty() && in_flight_.front() <= now_us) in_flight_.pop_front();

    int64_t end = std::max(now_us, rx_line_free_us_) + byte_time_us();
    rx_line_free_us_ = end;
    in_flight_.push_back(end);
    ++stats_.rx_bytes;
    on_line_ = byte;
    arrive(byte, end);
    if (config_.one_wire) echo(on_line_, end);
}

size_t Target::host_receive(uint8_t* out, size_t max, int64_t now_us)
{
    // No byte of the host can reach the target before now: a quiet that
    // ends by now has ended, and the answer is on its way.
    if (mode_ == Mode::Quiet && closing_.quiet_until_us <= now_us) settle(closing_.quiet_until_us);
    size_t count = 0;
    while (count < max && !to_host_.empty() && to_host_.front().at_us <= now_us) {
        out[count++] = to_host_.front().byte;
        to_host_.pop_front();
    }
    return count;
}

int64_t Target::next_event_us() const
{
    const int64_t next = to_host_.empty() ? TIME_NEVER : to_host_.front().at_us;
    // What the answer to a closing stream is, and when it goes, is known
    // once the quiet is over: the host is to look then.
    return mode_ == Mode::Quiet ? std::min(next, closing_.quiet_until_us) : next;
}

size_t Target::host_bytes_in_flight(int64_t now_us) const
{
    auto first = std::upper_bound(in_flight_.begin(), in_flight_.end(), now_us);
    return static_cast<size_t>(in_flight_.end() - first);
}

int64_t Target::next_host_byte_done_us(int64_t now_us) const
{
    auto first = std::upper_bound(in_flight_.begin(), in_flight_.end(), now_us);
    return first == in_flight_.end() ? TIME_NEVER : *first;
}

int64_t Target::host_bytes_left_us(size_t remaining, int64_t now_us) const
{
    size_t in_flight = host_bytes_in_flight(now_us);
    if (in_flight <= remaining) return now_us;
    return in_flight_[in_flight_.size() - remaining - 1];
}

bool Target::line_idle(int64_t now_us) const { return now_us >= rx_line_free_us_; }

// A byte has come off the line at the target's pin. The line faults act
// here, before the USART; they count the bytes of the current session.
void Target::arrive(uint8_t byte, int64_t at_us)
{
    if (mode_ == Mode::Quiet && closing_.quiet_until_us <= at_us) settle(closing_.quiet_until_us);
    watchdog(at_us);
    if (mode_ == Mode::Dead) return;
    if (!awake()) {
        take(byte, at_us);
        return;
    }
    uint64_t n = ++stats_.rx_since_wake;
    if (const Fault* f = fault(FaultKind::Collide, n)) {
        byte &= uint8_t(f->value_set ? f->value : 0x0F);
        on_line_ = byte;
    }
    if (fault(FaultKind::Silent, n)) {
        mode_ = Mode::Dead;
        note(at_us, "dead from received byte " + std::to_string(n) + " on");
        return;
    }
    if (!fault(FaultKind::DropRx, n)) {
        if (const Fault* f = fault(FaultKind::CorruptRx, n)) byte ^= f->value_set ? f->value : 0x01;
        take(byte, at_us);
        if (fault(FaultKind::DupRx, n)) take(byte, at_us);
    }
    if (const Fault* f = fault(FaultKind::Noise, n)) noise(f->value_set ? f->value : 8, at_us);
}

// Nothing needs a clock for the watchdog: had it run out before this byte,
// the target has been waiting for the password since then.
void Target::watchdog(int64_t at_us)
{
    int64_t quiet = at_us - last_arrival_us_;
    last_arrival_us_ = at_us;
    if (config_.watchdog_us <= 0 || quiet < config_.watchdog_us || mode_ == Mode::Asleep) return;
    if (mode_ == Mode::Dead && fault(FaultKind::Silent, 0)) return;  // dead from power-up on
    mode_ = Mode::Asleep;
    heard_.clear();
    ++stats_.watchdog_resets;
    note(at_us - quiet + config_.watchdog_us, "watchdog reset");
}

// The USART has the byte; the bootloader takes it as soon as it is not busy,
// unless the receive buffer is already full.
void Target::take(uint8_t byte, int64_t at_us)
{
    // Inside a frame or a stream the bootloader waits a bounded time for
    // each byte; a byte after a longer gap finds it waiting for the password.
    if (config_.stream_gap_us > 0 && in_frame() && at_us - waiting_since_us_ >= config_.stream_gap_us)
        drop_stream(at_us);
    while (!held_.empty() && held_.front() <= at_us) held_.pop_front();
    if (held_.size() >= RX_HOLD) {
        ++stats_.overruns;
        note(at_us, "receiver overrun: byte " + hex(byte, 2) + " lost");
        return;
    }
    int64_t taken = std::max(at_us, cpu_free_us_);
    held_.push_back(taken);
    cpu_free_us_ = taken;
    process(byte, taken);
    // It listens again once the byte is done with and its answer has left
    // the line (the bootloader waits for each reply to go out).
    waiting_since_us_ = std::max({taken, cpu_free_us_, sent_until_us_});
}

bool Target::in_frame() const
{
    return mode_ == Mode::Code || mode_ == Mode::CrcLow || mode_ == Mode::CrcHigh || mode_ == Mode::Program ||
           mode_ == Mode::Verify;
}

// The host went silent inside a frame or a stream: the pages taken so far
// stay written, the partial one and page 0 are lost with the stream (page 0
// is erased once another page changed, so no half of an application is left
// to start), and the bootloader waits for the password again.
void Target::drop_stream(int64_t at_us)
{
    note(waiting_since_us_ + config_.stream_gap_us, std::string(mode_ == Mode::Program  ? "program stream"
                                                                : mode_ == Mode::Verify ? "verify stream"
                                                                                        : "command frame") +
                                                        " dropped: no byte for " +
                                                        std::to_string(config_.stream_gap_us / 1000) + " ms");
    (void)at_us;
    mode_ = Mode::Asleep;
    heard_.clear();
    filled_ = 0;
    page0_held_ = false;
    ++stats_.streams_dropped;
}

// The bootloader hands a byte to its USART. Session faults of the transmit
// direction act here.
void Target::send(uint8_t byte, int64_t at_us)
{
    if (mode_ == Mode::Dead) return;
    uint64_t n = ++tx_since_wake_;
    if (fault(FaultKind::DropTx, n)) return;
    if (const Fault* f = fault(FaultKind::CorruptTx, n)) byte ^= f->value_set ? f->value : 0x01;
    put_on_line(byte, at_us);
    if (fault(FaultKind::DupTx, n)) put_on_line(byte, at_us);
}

// The host hears its own byte once it is through, with the adapter's
// latency as for the target's answers; whatever the target put on the line
// to arrive before then comes first.
void Target::echo(uint8_t byte, int64_t at_us)
{
    const int64_t delivered = at_us + config_.reply_latency_us;
    auto after = std::upper_bound(to_host_.begin(), to_host_.end(), delivered,
                                  [](int64_t t, const Outgoing& o) { return t < o.at_us; });
    to_host_.insert(after, {delivered, byte});
}

// Bytes towards the host queue behind each other; with a reply latency the
// host sees them in bursts, as a USB adapter delivers them.
void Target::put_on_line(uint8_t byte, int64_t at_us)
{
    int64_t end = std::max(at_us, tx_line_free_us_) + byte_time_us();
    tx_line_free_us_ = end;
    int64_t delivered = end;
    if (config_.reply_latency_us > 0) {
        if (end > burst_delivery_us_) burst_delivery_us_ = end + config_.reply_latency_us;
        delivered = burst_delivery_us_;
    }
    to_host_.push_back({delivered, byte});
    sent_until_us_ = std::max(sent_until_us_, end);
    ++stats_.tx_bytes;
}

void Target::noise(uint32_t count, int64_t at_us)
{
    note(at_us, std::to_string(count) + " bytes of noise");
    for (uint32_t i = 0; i < count; ++i) {
        // xorshift32: the same noise for the same seed.
        noise_state_ ^= noise_state_ << 13;
        noise_state_ ^= noise_state_ >> 17;
        noise_state_ ^= noise_state_ << 5;
        put_on_line(static_cast<uint8_t>(noise_state_), at_us);
    }
}

// ---- The bootloader -------------------------------------------------------------

void Target::process(uint8_t byte, int64_t at_us)
{
    if (awake()) crc_ = crc16_arc(crc_, byte);
    switch (mode_) {
    case Mode::Asleep:
        listen_for_password(byte, at_us);
        break;
    case Mode::Idle:
        // Outside a frame only the start of a frame and the password mean
        // anything: a host whose session broke off wakes it again.
        if (byte == COMMAND)
            mode_ = Mode::Code;
        else
            listen_for_password(byte, at_us);
        break;
    case Mode::Code:
        command(byte, at_us);
        break;
    case Mode::CrcLow:
        mode_ = Mode::CrcHigh;
        break;
    case Mode::CrcHigh:
        check_crc(at_us);
        break;
    case Mode::Program:
    case Mode::Verify:
        stream_byte(byte, at_us);
        break;
    case Mode::Quiet:
        // The rest of a stream that ended early, or a host that did not
        // wait: discarded, and the answer will be AB.
        if (closing_.in_step) note(at_us, "byte " + hex(byte, 2) + " before the line was quiet: discarded");
        closing_.in_step = false;
        closing_.quiet_until_us = at_us + config_.quiet_us;
        break;
    case Mode::Dead:
        break;
    }
}

void Target::listen_for_password(uint8_t byte, int64_t at_us)
{
    const std::string& password = config_.password;
    if (password.empty()) return;
    heard_.push_back(static_cast<char>(byte));
    if (heard_.size() > password.size()) heard_.erase(0, heard_.size() - password.size());
    if (heard_ != password) return;

    heard_.clear();
    mode_ = Mode::Idle;
    crc_ = 0;  // the check covers what comes after the acknowledgement
    stats_.rx_since_wake = 0;
    tx_since_wake_ = 0;
    blocks_since_wake_ = 0;
    ++stats_.wakes;
    note(at_us, "password heard, awake");
    send(OK, at_us);
    if (const Fault* f = fault(FaultKind::Noise, 0)) noise(f->value_set ? f->value : 8, at_us);
}

void Target::command(uint8_t code, int64_t at_us)
{
    mode_ = Mode::Idle;
    if (!implemented(code)) {
        note(at_us, "command " + std::to_string(code) + " not implemented");
        // A refused transmission check still takes its two CRC bytes, and a
        // refused program stream is still taken up to its first block, so
        // that neither is mistaken for command frames.
        if (code == CHECK_CRC) {
            mode_ = Mode::CrcLow;
        } else if (code == PROGRAM) {
            start_stream(Mode::Program);
        } else {
            send(NOT_IMPLEMENTED, at_us);
        }
        return;
    }
    switch (code) {
    case GET_VERSION:
        answer_value(code, config_.version, 2, at_us);
        break;
    case GET_BUFFER_SIZE:
        answer_value(code, buffer_size(), buffer_size() > 0xFFFF ? 3 : 2, at_us);
        break;
    case GET_SIGNATURE: {
        const Fault* f = fault_of(FaultKind::Signature);
        answer_value(code, f ? f->value : config_.device.signature, 3, at_us);
        break;
    }
    case GET_FLASH_SIZE:
        answer_value(code, boot_start(), 3, at_us);
        break;
    case PROGRAM:
        note(at_us, "program stream");
        start_stream(Mode::Program);
        break;
    case FINISH:
        // The application runs; only a reset brings the bootloader back,
        // which to the host looks the same as a target asleep again.
        mode_ = Mode::Asleep;
        heard_.clear();
        ++stats_.finishes;
        note(at_us, "application started");
        break;
    case CHECK_CRC:
        mode_ = Mode::CrcLow;
        break;
    case VERIFY:
        note(at_us, "verify stream");
        send(OK, at_us);
        start_stream(Mode::Verify);
        break;
    }
}

void Target::check_crc(int64_t at_us)
{
    mode_ = Mode::Idle;
    if (!implemented(CHECK_CRC)) {
        send(NOT_IMPLEMENTED, at_us);
        return;
    }
    // The host's two CRC bytes were folded in: a CRC over a sequence and its
    // own CRC, low byte first, is 0.
    bool ok = crc_ == 0;
    ok ? ++stats_.crc_ok : ++stats_.crc_errors;
    note(at_us, ok ? "CRC agrees" : "CRC differs");
    send(ok ? OK : ERROR, at_us);
    crc_ = 0;
}

void Target::answer_value(uint8_t code, uint32_t value, int bytes, int64_t at_us)
{
    if (fault(FaultKind::QuerySilent, code)) return;
    if (fault(FaultKind::QueryError, code)) {
        send(ERROR, at_us);
        return;
    }
    send(VALUE, at_us);
    send(static_cast<uint8_t>(bytes + 1), at_us);
    for (int i = bytes - 1; i >= 0; --i) send(static_cast<uint8_t>(value >> (8 * i)), at_us);
    send(fault(FaultKind::QueryMalformed, code) ? MALFORMED_END : OK, at_us);
}

// ---- Data streams ---------------------------------------------------------------

void Target::start_stream(Mode mode)
{
    mode_ = mode;
    escape_ = false;
    stream_bad_ = false;
    mismatch_ = false;
    address_ = 0;
    block_start_ = 0;
    filled_ = 0;
    page0_held_ = false;
    page0_cleared_ = false;
}

void Target::stream_byte(uint8_t byte, int64_t at_us)
{
    if (!escape_) {
        if (byte == ESCAPE)
            escape_ = true;
        else
            stream_data(byte, at_us);
        return;
    }
    escape_ = false;
    if (byte == ESCAPE) {
        stream_data(ESCAPE, at_us);
    } else if (byte == END) {
        stream_end(at_us);
    } else {
        // Not a pair the host sends: a byte was lost or damaged on the way.
        // Taking both bytes as data keeps the count of data bytes in step
        // with the host's after either kind of damage; the block is marked
        // so that it is not written and the stream does not end in success.
        note(at_us, "bad escape pair A5 " + hex(byte, 2).substr(2) + " at " + hex(address_, 4));
        stream_bad_ = true;
        stream_data(ESCAPE, at_us);
        if (mode_ == Mode::Program || mode_ == Mode::Verify) stream_data(byte, at_us);
    }
}

void Target::stream_data(uint8_t byte, int64_t at_us)
{
    if (mode_ == Mode::Verify) {
        if (address_ >= flash_.size() || flash_[address_] != byte) {
            if (!mismatch_) note(at_us, "verify: first difference at " + hex(address_, 4));
            mismatch_ = true;
        }
        ++address_;
        return;
    }
    buffer_[filled_++] = byte;
    ++address_;
    if (filled_ == buffer_.size()) block_end(at_us);
}

void Target::stream_end(int64_t at_us)
{
    Closing closing;
    closing.program = mode_ == Mode::Program;
    if (closing.program && !implemented(PROGRAM)) {
        // A bootloader without the command: A7 at the end, nothing written.
        mode_ = Mode::Idle;
        send(NOT_IMPLEMENTED, std::max(at_us, flash_free_us_));
        return;
    }
    close_stream(closing, at_us);
}

// The end pair came, or a block was refused: the answer waits for a quiet
// line (and the last pages).
void Target::close_stream(Closing closing, int64_t at_us)
{
    closing.in_step = closing.in_step && !stream_bad_;
    closing.quiet_until_us = at_us + config_.quiet_us;
    closing_ = closing;
    mode_ = Mode::Quiet;
    if (config_.quiet_us <= 0) settle(at_us);
}

// The line stayed quiet until now_us: the last partial block and page 0 are
// written when the stream was in step, and the answer goes out after them.
void Target::settle(int64_t now_us)
{
    const Closing c = closing_;
    mode_ = Mode::Idle;
    const int64_t start = std::max({now_us, flash_free_us_, cpu_free_us_});
    stats_.flash_wait_us += uint64_t(start - now_us);
    int64_t done = start;
    int reply = c.reply;
    if (!c.program) {
        const bool ok = c.in_step && !mismatch_;
        note(now_us, ok ? "verify: flash agrees" : "verify: flash differs");
        reply = ok ? OK : ERROR;
    } else if (!c.refused) {
        reply = c.in_step ? OK : ERROR;
        if (c.in_step && filled_ > 0) {
            if (block_writable()) {
                done += write_block(done);
            } else {
                note(now_us, "block at " + hex(block_start_, 4) + " refused");
                reply = ERROR;
            }
        }
    }
    // As our bootloader: page 0 only after a stream that ends in OK; after a
    // refusal it stays erased, so no half-written application can start.
    if (c.program && reply == OK && config_.page0_last && page0_held_) {
        uint32_t changed = 0;
        const int64_t job = write_pages(0, page0_.data(), page0_.size(), done, &changed);
        stats_.pages_written += changed;
        if (changed) note(done, "page 0 written last");
        done += job;
        page0_held_ = false;
    }
    if (done > start) {
        cpu_free_us_ = std::max(cpu_free_us_, done);
        flash_free_us_ = std::max(flash_free_us_, done);
        stats_.flash_wait_us += uint64_t(done - start);
    }
    filled_ = 0;
    if (reply >= 0) send(uint8_t(reply), done);
    waiting_since_us_ = std::max({waiting_since_us_, done, sent_until_us_});
}

// A block of the program stream is complete: write it and say so, or
// refuse it. A refused block ends the stream: the host sends nothing more
// of it, and the bootloader answers once the line is quiet.
void Target::block_end(int64_t at_us)
{
    uint64_t n = ++blocks_since_wake_;
    if (!implemented(PROGRAM)) {
        note(at_us, "block " + std::to_string(n) + " at " + hex(block_start_, 4) + " refused");
        mode_ = Mode::Idle;
        send(NOT_IMPLEMENTED, std::max(at_us, flash_free_us_));
        return;
    }
    Closing refusal;
    refusal.program = true;
    refusal.refused = true;
    refusal.reply = ERROR;
    if (const Fault* f = fault(FaultKind::RefuseBlock, n)) {
        // As a page the flash refused: page 0 is not written either.
        refusal.reply = f->value_set ? static_cast<int>(f->value & 0xFF) : -1;
        refusal.in_step = false;
    } else if (!stream_bad_ && block_writable()) {
        refusal.refused = false;
    }
    if (refusal.refused) {
        note(at_us, "block " + std::to_string(n) + " at " + hex(block_start_, 4) + " refused");
        close_stream(refusal, at_us);
        return;
    }
    const int64_t start = std::max(at_us, flash_free_us_);
    const int64_t job = write_block(start);
    if (config_.write_behind) {
        flash_free_us_ = start + job;
        stats_.flash_wait_us += uint64_t(start - at_us);
        send(BLOCK_ACCEPTED, start);
    } else {
        cpu_free_us_ = flash_free_us_ = start + job;
        stats_.flash_wait_us += uint64_t(cpu_free_us_ - at_us);
        send(BLOCK_ACCEPTED, cpu_free_us_);
    }
    block_start_ = address_;
    filled_ = 0;
}

// The bootloader never writes into its own section, nor past the flash.
bool Target::block_writable() const { return block_start_ + filled_ <= boot_start(); }

// Page by page, as SPM does it: erase, then write the page buffer, whose
// words that were not loaded stay 0xFF. Returns how long the pages take.
int64_t Target::write_block(int64_t at_us)
{
    uint32_t changed = 0;
    const int64_t job = write_pages(block_start_, buffer_.data(), filled_, at_us, &changed);
    const uint32_t page = config_.device.page_size;
    const uint32_t pages = static_cast<uint32_t>((filled_ + page - 1) / page);
    stats_.pages_written += changed;
    note(at_us, hex(block_start_, 4) + "-" + hex(block_start_ + uint32_t(filled_) - 1, 4) + " written, " +
                    std::to_string(changed) + " of " + std::to_string(pages) + (pages == 1 ? " page" : " pages") +
                    " changed");
    return job;
}

// count bytes from base on, page by page. Page 0 of a stream is held back
// (written after the end pair by a call with base 0 once page0_held_ is
// cleared), and erased before the first other page changes the flash.
int64_t Target::write_pages(uint32_t base, const uint8_t* data, size_t count, int64_t at_us, uint32_t* changed)
{
    const uint32_t page = config_.device.page_size;
    const uint32_t pages = static_cast<uint32_t>((count + page - 1) / page);
    int64_t job = 0;
    std::vector<uint8_t> one(page);
    for (uint32_t p = 0; p < pages; ++p) {
        const uint32_t at = base + p * page;
        const size_t from = size_t(p) * page;
        std::fill(one.begin(), one.end(), 0xFF);
        std::copy(data + from, data + std::min<size_t>(count, from + page), one.begin());
        if (at == 0 && config_.page0_last && data != page0_.data()) {
            hold_page0(one.data());
            continue;
        }
        const int64_t t = page_job_us(at, one.data());
        if (t > 0) {
            ++*changed;
            if (at != 0) job += clear_page0(at_us + job);
        }
        job += t;
        std::copy(one.begin(), one.end(), flash_.begin() + at);
    }
    return job;
}

void Target::hold_page0(const uint8_t* data)
{
    std::copy(data, data + page0_.size(), page0_.begin());
    page0_held_ = true;
}

// Before the first page of an update changes the flash, page 0 goes: until
// it is written last, the chip holds no application that could start.
int64_t Target::clear_page0(int64_t at_us)
{
    if (!config_.page0_last || page0_cleared_) return 0;
    page0_cleared_ = true;
    const auto first = flash_.begin(), last = flash_.begin() + config_.device.page_size;
    if (std::all_of(first, last, [](uint8_t b) { return b == 0xFF; })) return 0;
    std::fill(first, last, 0xFF);
    note(at_us, "page 0 erased until the end of the update");
    return config_.page_erase_us;
}

// What our bootloader does to a page: nothing when it is there already, the
// erase only for a page of 0xFF, the write only on erased flash.
int64_t Target::page_job_us(uint32_t base, const uint8_t* data) const
{
    const uint32_t page = config_.device.page_size;
    bool same = true, blank = true, erased = true;
    for (uint32_t i = 0; i < page; ++i) {
        same = same && flash_[base + i] == data[i];
        blank = blank && data[i] == 0xFF;
        erased = erased && flash_[base + i] == 0xFF;
    }
    if (same) return 0;
    return (erased ? 0 : config_.page_erase_us) + (blank ? 0 : config_.page_write_us) + config_.page_work_us;
}

// ---- Configuration ----------------------------------------------------------------

const Fault* Target::fault(FaultKind kind, uint64_t n) const
{
    for (const Fault& f : config_.faults)
        if (f.kind == kind && f.n == n) return &f;
    return nullptr;
}

const Fault* Target::fault_of(FaultKind kind) const
{
    for (const Fault& f : config_.faults)
        if (f.kind == kind) return &f;
    return nullptr;
}

bool Target::implemented(uint8_t code) const { return code <= VERIFY && !fault(FaultKind::NotImplemented, code); }

void Target::note(int64_t at_us, const std::string& what) const
{
    if (config_.log) config_.log(at_us, what);
}

}  // namespace sim
