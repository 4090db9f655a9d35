// A USB serial adapter between the host's port and the chip's UART, as the
// simulated chip and the simulated target put it on their line: what makes a
// round trip through a real adapter cost milliseconds where the wire needs
// microseconds.
//
// Towards the host the adapter gathers the bytes the chip sends and hands
// them over in bulk IN packets, one look per 1 ms USB frame: a packet goes
// when it is full, or when the latency timer has run out since the last
// packet. Towards the chip what the host writes leaves at the next frame, in
// packets of 64 bytes. Time is the caller's: ticks, with so many to the
// millisecond (clock cycles for the simulated chip, microseconds for the
// model), so that tests drive it on a virtual clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

namespace usb {

struct Profile {
    const char* name;
    unsigned packet_to_host;  // data bytes in one packet towards the host
    unsigned packet_to_chip;  // bytes in one packet towards the chip
    unsigned latency_ms;      // default latency timer; 0: every frame
    bool status_packets;      // sends its status when the timer runs out with no data (restarts the timer)
    bool latency_settable;    // --latency-ms applies
};

// ftdi, ch340, cp210x, ideal; nullptr for another name. "ideal" is no
// adapter at all: bytes pass at once.
const Profile* find_profile(std::string_view name);
inline bool passes_at_once(const Profile& p) { return p.packet_to_host == 0; }
// The names, for a help text: "ftdi|ch340|cp210x|ideal".
const char* profile_names();

// What left in one frame in one direction: towards the host one packet,
// towards the chip all the host wrote before that frame (`packets` of 64).
struct Packet {
    int64_t at = 0;        // the frame in which it left
    bool to_host = false;  // else towards the chip
    unsigned packets = 0;
    std::vector<uint8_t> bytes;
};

struct AdapterStats {
    uint64_t packets_to_host = 0;  // with data
    uint64_t status_packets = 0;   // FTDI's two status bytes and no data
    uint64_t packets_to_chip = 0;
};

constexpr int64_t NEVER = INT64_MAX;

class Adapter {
public:
    // latency_ms 0 takes the profile's.
    Adapter(const Profile& profile, unsigned latency_ms, int64_t ticks_per_ms);

    bool ideal() const { return ideal_; }
    unsigned latency_ms() const { return latency_ms_; }

    // The chip's byte is complete (end of its stop bit) at `at`. Bytes come
    // in time order, and before any packet is asked for at or past `at`.
    void chip_sent(uint8_t byte, int64_t at);
    // The host wrote these bytes to its port at `at`.
    void host_wrote(const uint8_t* bytes, size_t count, int64_t at);
    // The next packet with data that has left by `now`, in time order over
    // both directions; false when none is due. (Status-only packets are
    // only counted.)
    bool next_packet(int64_t now, Packet& out);
    // When the next packet with data leaves as things stand, or NEVER.
    int64_t next_event() const;
    // Bytes held on the way to the chip.
    size_t held_to_chip() const { return to_chip_.size(); }
    // A port opened or closed: the driver purges both buffers.
    void purge();

    const AdapterStats& stats() const { return stats_; }

private:
    struct Held {
        int64_t at;
        uint8_t byte;
    };
    int64_t frame_after(int64_t t) const;
    int64_t to_host_due(size_t& count, bool& full) const;
    int64_t to_chip_due() const;

    bool ideal_;
    unsigned packet_to_host_, packet_to_chip_, latency_ms_;
    bool status_packets_;
    int64_t frame_;             // ticks in one USB frame
    int64_t last_to_host_ = 0;  // the last packet towards the host: the timer restarts there
    std::deque<Held> to_host_, to_chip_;
    AdapterStats stats_;
};

}  // namespace usb
