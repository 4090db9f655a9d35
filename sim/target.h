// A model of the bootloader side of the serial protocol: an AVR with a flash
// of real size and page layout, a boot section at the top that it protects,
// and a bootloader that wakes on the password and then takes command frames,
// program and verify streams and transmission checks.
//
// The model is a pure function of the bytes handed to it and the times they
// were handed over: it has no clock of its own. Every byte takes 10 bit times
// of the current line speed in each direction, host bytes queue behind each
// other on the line, a page write keeps the target busy for a while, and the
// target's answers are stamped with the time they are fully on the host's
// side. The caller (a Line in debug mode, the avrload-sim tool, a test) reads
// the answers that have arrived by its own clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// No event will come; equal to CLOCK_NEVER of the program clock.
constexpr int64_t TIME_NEVER = INT64_MAX;

// One AVR as the model knows it.
struct Device {
    const char* name;
    uint32_t signature;   // three bytes, the first most significant
    uint32_t flash_size;  // bytes
    uint32_t page_size;   // bytes written by one SPM page write
    uint32_t boot_size;   // bytes at the top of the flash that hold the bootloader
};

// The devices the model can be, in no particular order.
const std::vector<Device>& device_list();
// The device of that name (case does not matter), or nullptr.
const Device* device_find(std::string_view name);
// The default target: an ATmega328P.
const Device& device_default();

// The password the bootloader is built with (the build-time setting).
std::string default_password();

// A fault the target (or the line next to it) shows on demand. Counts refer
// to a session: the bytes and blocks since the target last acknowledged the
// password, the acknowledgement being transmitted byte 1 and the first byte
// received after it received byte 1. Every session shows its faults afresh.
enum class FaultKind {
    DropRx,          // received byte n never reaches the bootloader
    DropTx,          // transmitted byte n never reaches the host
    CorruptRx,       // received byte n arrives XORed with value (default 0x01)
    CorruptTx,       // transmitted byte n arrives XORed with value
    DupRx,           // received byte n arrives twice
    DupTx,           // transmitted byte n arrives twice
    Silent,          // from received byte n on the target is dead: it takes
                     // nothing and sends nothing; n 0: it never wakes
    Noise,           // after received byte n (0: right after the
                     // acknowledgement) value bytes of noise go to the host
    RefuseBlock,     // program block n is not written and answered with
                     // value instead of A9 (value_set false: no answer at all)
    NotImplemented,  // command code n is answered with A7
    QueryError,      // query code n is answered with AB
    QueryMalformed,  // query code n gets a value answer that ends in 55, not AA
    QuerySilent,     // query code n gets no answer
    Signature,       // the signature query reports value
    Collide,         // one-wire: the target drives the line during received
                     // byte n, which it and the host's echo both hear ANDed
                     // with value (default 0x0F)
};

struct Fault {
    FaultKind kind;
    uint32_t n = 0;
    uint32_t value = 0;
    bool value_set = false;  // RefuseBlock: false means no answer at all
};

// "drop-rx:120", "corrupt-tx:5:80", "refuse-block:2:none", "refuse-verify",
// "signature:1E9999" ... (byte values and signatures in hex, counts in
// decimal). A text may hold several faults separated by commas. On failure
// returns false with a message in *error and leaves *out as it was.
bool fault_parse(std::string_view text, std::vector<Fault>* out, std::string* error);
// The same text back, as fault_parse reads it.
std::string fault_text(const Fault& fault);
// One line per fault kind, for a help screen.
const char* fault_help();

struct TargetConfig {
    Device device = device_default();
    std::string password = default_password();
    uint16_t version = 0x0102;  // major * 256 + minor
    uint32_t buffer_pages = 1;  // buffer size = page size * buffer_pages
    uint32_t baud = 115200;     // until set_baud changes it
    // A page as our bootloader does it on avrload-simchip (ATmega328P at
    // 16 MHz): a page equal to the flash costs nothing, one of 0xFF only the
    // erase, one on erased flash only the write, others both; each page that
    // changes also costs the copy, compare, fill and read-back (measured:
    // 6.5 ms per page on a blank chip, 10.4 ms over other data, at 1 Mbaud;
    // the model gives 6.2 and 10.7).
    int64_t page_erase_us = 4500;
    int64_t page_write_us = 4500;
    int64_t page_work_us = 1700;
    // Write-behind: a block's A9 goes out once it is in RAM and the page
    // before it is done; the page is written while the next block comes. The
    // answer to the end pair waits for the last page. Off: each block is
    // written before its A9, and the bootloader takes no byte meanwhile.
    bool write_behind = true;
    int64_t reply_latency_us = 0;  // added to every burst towards the host,
                                   // like a USB adapter's latency timer
    // The bootloader's watchdog: awake (or hung) and hearing nothing from the
    // host for this long, it restarts and waits for the password again, as
    // after a reset. 0: never. Keeps a host that gave up halfway through a
    // stream from leaving the target deaf to the next run.
    int64_t watchdog_us = 0;
    // Our bootloader's bounds on a stream, which a board shows:
    // - a gap this long inside a command frame or a stream drops it (and the
    //   partial page) and the bootloader waits for the password again, so a
    //   host killed halfway leaves it listening for the next run's password
    //   rather than taking it as data (0: never);
    // - the end of a stream, or a refused block, is answered only once the
    //   line has been quiet this long; what comes meanwhile is discarded and
    //   turns the answer into AB (0: at once);
    // - page 0 is held back: erased before the first other page changes and
    //   written last, after the quiet, and only when the stream was in step,
    //   so an update that breaks off never leaves half an application.
    int64_t stream_gap_us = 40000;
    int64_t quiet_us = 5000;
    bool page0_last = true;
    // RX and TX on one wire: every byte of the host comes back to the host
    // as it reaches the target, in order with the target's answers.
    bool one_wire = false;
    std::vector<Fault> faults;
    uint32_t noise_seed = 0x2545F491;
    // Told of what the bootloader does ("woken", "page 0x0100 written", ...).
    std::function<void(int64_t now_us, const std::string& what)> log;
};

struct TargetStats {
    uint64_t rx_bytes = 0;       // bytes that came in over the line
    uint64_t tx_bytes = 0;       // bytes that went out towards the host
    uint64_t rx_since_wake = 0;  // received bytes in the current session
    uint64_t overruns = 0;       // bytes lost because the target was busy
    uint64_t pages_written = 0;  // pages that changed (erased and/or written)
    uint64_t flash_wait_us = 0;  // how long answers waited for pages to be done
    uint64_t wakes = 0;          // passwords acknowledged
    uint64_t crc_ok = 0;         // transmission checks answered AA
    uint64_t crc_errors = 0;     // transmission checks answered AB
    uint64_t finishes = 0;       // times the application was started
    uint64_t watchdog_resets = 0;
    uint64_t streams_dropped = 0;  // frames and streams ended by a gap
};

class Target {
public:
    explicit Target(TargetConfig config = {});

    // Line speed in bits per second for the bytes handed over from now on.
    void set_baud(uint32_t baud);
    uint32_t baud() const { return baud_; }
    // One byte, start bit to stop bit, at the current speed.
    int64_t byte_time_us() const;

    // The host puts a byte on the line at now_us. It starts when the line is
    // free and reaches the target at the end of its stop bit.
    void host_send(uint8_t byte, int64_t now_us);
    // Bytes from the target that have fully arrived at the host by now_us,
    // oldest first; returns how many were written to out.
    size_t host_receive(uint8_t* out, size_t max, int64_t now_us);
    // When the next byte arrives at the host (it may already have), or
    // TIME_NEVER when none is on its way. While the bootloader waits for a
    // quiet line before it answers, the time that quiet ends when no answer
    // will come: the host should look then.
    int64_t next_event_us() const;
    // Host bytes still on their way to the target at now_us.
    size_t host_bytes_in_flight(int64_t now_us) const;
    // When the next host byte in flight reaches the target, or TIME_NEVER.
    int64_t next_host_byte_done_us(int64_t now_us) const;
    // When no more than `remaining` host bytes are in flight (now_us if that
    // is so already).
    int64_t host_bytes_left_us(size_t remaining, int64_t now_us) const;
    // The line from the host has carried everything handed to it.
    bool line_idle(int64_t now_us) const;

    // The whole flash, boot section included.
    const std::vector<uint8_t>& flash() const { return flash_; }
    void erase_flash();
    // Put bytes into the flash as a programmer would (no boot protection).
    // Bytes past the end of the flash are left out; returns how many fit.
    size_t load_flash(const uint8_t* data, size_t size, uint32_t address = 0);

    const TargetStats& stats() const { return stats_; }
    const TargetConfig& config() const { return config_; }
    // Buffer size as the bootloader reports it.
    uint32_t buffer_size() const;
    // First address of the boot section, which equals the size available.
    uint32_t boot_start() const;
    bool awake() const { return mode_ != Mode::Asleep && mode_ != Mode::Dead; }
    bool dead() const { return mode_ == Mode::Dead; }

private:
    enum class Mode { Asleep, Idle, Code, CrcLow, CrcHigh, Program, Verify, Quiet, Dead };
    // The end of a stream or a refusal, answered once the line is quiet.
    struct Closing {
        bool program = false;  // else a verify stream
        bool refused = false;  // a block was refused (the partial page goes)
        int reply = -1;        // a refusal's own answer; -1: none at all
        bool in_step = true;   // nothing came during the quiet, no bad escape
        int64_t quiet_until_us = 0;
    };
    // What the answer to a closing stream costs and says.
    struct Plan {
        int64_t answer_us;  // when the answer goes out
        int reply;          // -1: none
        bool write_rest;    // the last partial block and page 0 get written
    };
    struct Outgoing {
        int64_t at_us;  // fully arrived at the host
        uint8_t byte;
    };

    void arrive(uint8_t byte, int64_t at_us);
    void watchdog(int64_t at_us);
    void take(uint8_t byte, int64_t at_us);
    void process(uint8_t byte, int64_t at_us);
    void listen_for_password(uint8_t byte, int64_t at_us);
    void command(uint8_t code, int64_t at_us);
    void check_crc(int64_t at_us);
    void start_stream(Mode mode);
    void stream_byte(uint8_t byte, int64_t at_us);
    void stream_data(uint8_t byte, int64_t at_us);
    void stream_end(int64_t at_us);
    void close_stream(Closing closing, int64_t at_us);
    Plan plan() const;
    void settle(int64_t now_us);
    void drop_stream(int64_t at_us);
    bool in_frame() const;
    void hold_page0(const uint8_t* data);
    int64_t clear_page0(int64_t at_us);
    void block_end(int64_t at_us);
    bool block_writable() const;
    int64_t write_block(int64_t at_us);
    int64_t write_pages(uint32_t base, const uint8_t* data, size_t count, int64_t at_us, uint32_t* changed);
    int64_t page_job_us(uint32_t base, const uint8_t* data) const;
    void answer_value(uint8_t code, uint32_t value, int bytes, int64_t at_us);
    void send(uint8_t byte, int64_t at_us);
    void put_on_line(uint8_t byte, int64_t at_us);
    void echo(uint8_t byte, int64_t at_us);
    void noise(uint32_t count, int64_t at_us);
    const Fault* fault(FaultKind kind, uint64_t n) const;
    const Fault* fault_of(FaultKind kind) const;
    bool implemented(uint8_t code) const;
    void note(int64_t at_us, const std::string& what) const;

    TargetConfig config_;
    uint32_t baud_;
    std::vector<uint8_t> flash_;
    TargetStats stats_;

    // Line from the host: when each byte still in flight arrives.
    std::deque<int64_t> in_flight_;
    int64_t rx_line_free_us_ = 0;
    int64_t last_now_us_ = 0;
    // The USART's receive buffer: when the bytes it holds get taken.
    std::deque<int64_t> held_;
    int64_t cpu_free_us_ = 0;    // the bootloader is busy (a page write) until then
    int64_t flash_free_us_ = 0;  // a page written behind the stream is done then
    int64_t last_arrival_us_ = 0;
    int64_t waiting_since_us_ = 0;  // the bootloader waits for the next byte since then
    int64_t sent_until_us_ = 0;     // its last reply has left the line then

    // Line to the host.
    std::deque<Outgoing> to_host_;
    int64_t tx_line_free_us_ = 0;
    int64_t burst_delivery_us_ = -1;
    uint8_t on_line_ = 0;  // the host's last byte as the one-wire line carried it

    // Bootloader.
    Mode mode_ = Mode::Asleep;
    std::string heard_;  // the last bytes heard while asleep
    uint16_t crc_ = 0;
    uint64_t tx_since_wake_ = 0;
    uint64_t blocks_since_wake_ = 0;
    uint32_t noise_state_;

    // The stream in progress.
    bool escape_ = false;      // an A5 was taken, its partner not yet
    bool stream_bad_ = false;  // an escape pair that is neither A5 A5 nor A5 FF
    bool mismatch_ = false;    // verify: a byte differs from the flash
    uint32_t address_ = 0;     // of the next data byte
    uint32_t block_start_ = 0;
    std::vector<uint8_t> buffer_;
    size_t filled_ = 0;
    std::vector<uint8_t> page0_;  // page 0 of the stream, written last
    bool page0_held_ = false;
    bool page0_cleared_ = false;  // erased in this stream before another page changed
    Closing closing_;
};

}  // namespace sim
