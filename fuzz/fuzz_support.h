// What every fuzz target shares: a fresh host for each input, a peer behind
// the UART that plays bytes taken from the input at times taken from the
// input (under the virtual clock, so timeouts cost nothing), a model of when
// the host must take each of those bytes, and a failure report that stops the
// fuzzer with the input that broke an expectation.
#pragma once

#include "platform/line.h"
#include "testkit/crc16_arc.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// The input broke an expectation: print why and abort, so that libFuzzer
// keeps the input as a finding.
[[noreturn]] void fuzz_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
#define FUZZ_CHECK(cond, ...)                                                                                          \
    do {                                                                                                               \
        if (!(cond)) fuzz_fail(__VA_ARGS__);                                                                           \
    } while (0)

// Module state back at its start values, virtual clock at 0, console text
// into out and err, no arguments, no line behind any port.
void fuzz_host_reset(std::string* out, std::string* err);

// One byte from the target, fully arrived at the host at at_us.
struct PeerByte {
    int64_t at_us;
    uint8_t byte;
};

// Turns (timing, byte) pairs of the input into arrival times. The timing byte
// says how long after the previous byte this one arrives:
//   00..7F  t * 100 us            (bursts, as a real line delivers them)
//   80..EF  (t - 0x80) * 10 ms    (0 to 1.1 s, around the 9-tick timeout)
//   F0..FF  at a tick boundary k ticks after the previous byte's tick,
//           k from {1, 2, 8, 9, 10, 179, 180, 181}, the odd codes 1 us early
// so that the timeouts' edges are reached on purpose, not by luck.
std::vector<PeerByte> fuzz_peer_bytes(const uint8_t* data, size_t size, int64_t start_us = 0);

// The peer: hands over the scripted bytes as their times come, records what
// the host sent and what it took, and when. The transmitter never holds the
// host up, so everything the host does between two reads takes no time.
class FuzzPeer final : public Line {
public:
    struct Taken {
        uint8_t byte;
        int64_t arrived_us, taken_us;
    };

    explicit FuzzPeer(std::vector<PeerByte> script) : pending_(script.begin(), script.end()) {}

    std::vector<uint8_t> sent;
    std::vector<int64_t> sent_at;
    std::vector<Taken> taken;
    const std::deque<PeerByte>& pending() const { return pending_; }

    void set_format(uint32_t, uint8_t) override {}
    void set_modem(uint8_t) override {}
    void flush(bool, bool) override {}
    bool tx_ready() override { return true; }
    bool tx_empty() override { return true; }
    void send(uint8_t byte) override;
    bool rx_ready() override;
    uint8_t take() override;
    void wait(int64_t deadline_us, bool for_tx) override;

private:
    std::deque<PeerByte> pending_;
};

// Puts a FuzzPeer behind COM1 and selects that port. Owned by the UART model.
FuzzPeer& fuzz_install_peer(std::vector<PeerByte> script);

// What the host must do when it waits for one byte with a timeout of
// timeout ticks, starting at now_us: the byte it takes (or -1), and the time
// at which the wait ends. The wait ends at the timeout-th tick boundary after
// the tick in which it began: a byte counts when it arrives before that
// boundary (one that arrives on it is late), and it is taken the moment it
// arrives (or at once, when it is there already).
struct ModelPeer {
    std::vector<PeerByte> script;
    size_t next = 0;
    int64_t now_us = 0;

    int16_t receive(int16_t timeout);
};

using testkit::crc16_arc;

// A file the loader can open by name that holds exactly these bytes (a
// memfd behind /proc/self/fd/N, rewritten for every input).
const char* fuzz_file_with(const uint8_t* data, size_t size);

// "A6 04 FF" for messages.
std::string fuzz_hex(const std::vector<uint8_t>& bytes, size_t limit = 48);
