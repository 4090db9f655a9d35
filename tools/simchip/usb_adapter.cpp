#include "usb_adapter.h"

#include <algorithm>

namespace usb {

namespace {

// Where the figures come from (what the manufacturers' documents say as we
// know them; none of them measured here):
//  - ftdi (FT232R/FT232RL): 64-byte bulk packets, of which 2 are the modem
//    status, so 62 data bytes towards the host; the latency timer 1..255 ms,
//    16 by default; when it runs out with nothing to send the chip still
//    sends its two status bytes, which restarts the timer (FTDI's note
//    "Data Throughput, Latency and Handshaking", AN232B-04).
//  - ch340: 32-byte bulk endpoints (its USB descriptors); WCH's datasheet
//    names no hold time, and we assume it hands over what it has at every
//    frame. An assumption, not a measurement.
//  - cp210x (CP2102/CP2104): 64-byte bulk endpoints; Silicon Labs' documents
//    as we know them name no latency timer, and we assume every frame, as
//    for the ch340.
//  - ideal: no adapter; every byte passes at once.
const Profile profiles[] = {
    {"ftdi", 62, 64, 16, true, true},
    {"ch340", 32, 32, 1, false, false},
    {"cp210x", 64, 64, 1, false, false},
    {"ideal", 0, 0, 0, false, false},
};

}  // namespace

const Profile* find_profile(std::string_view name)
{
    for (const Profile& p : profiles)
        if (name == p.name) return &p;
    return nullptr;
}

const char* profile_names() { return "ftdi|ch340|cp210x|ideal"; }

Adapter::Adapter(const Profile& profile, unsigned latency_ms, int64_t ticks_per_ms)
    : ideal_(passes_at_once(profile)), packet_to_host_(profile.packet_to_host), packet_to_chip_(profile.packet_to_chip),
      latency_ms_(latency_ms ? latency_ms : profile.latency_ms), status_packets_(profile.status_packets),
      frame_(ticks_per_ms > 0 ? ticks_per_ms : 1)
{
    if (latency_ms_ == 0) latency_ms_ = 1;
}

// A transfer asked for at t goes in the next frame: the host controller has
// scheduled the current one already.
int64_t Adapter::frame_after(int64_t t) const { return (t / frame_ + 1) * frame_; }

void Adapter::chip_sent(uint8_t byte, int64_t at) { to_host_.push_back({at, byte}); }

void Adapter::host_wrote(const uint8_t* bytes, size_t count, int64_t at)
{
    for (size_t i = 0; i < count; i++) to_chip_.push_back({at, bytes[i]});
}

void Adapter::purge()
{
    to_host_.clear();
    to_chip_.clear();
}

// When the next packet towards the host leaves, and how many bytes it
// carries: at the first frame after it is full, or at the timer's running
// out once there is something to send, whichever comes first.
int64_t Adapter::to_host_due(size_t& count, bool& full) const
{
    count = 0;
    full = false;
    if (to_host_.empty()) return NEVER;
    if (ideal_) {
        count = 1;
        return to_host_.front().at;
    }
    int64_t due = NEVER;
    if (to_host_.size() >= packet_to_host_) {
        due = std::max(frame_after(to_host_[packet_to_host_ - 1].at), last_to_host_);
        full = true;
    }
    const int64_t latency = int64_t(latency_ms_) * frame_;
    const int64_t first = to_host_.front().at;
    int64_t timer;
    if (status_packets_) {
        // The timer runs out every `latency` after the last packet, data or
        // not; the first time after the byte came.
        // A byte that comes on the very tick waits for the next one.
        const int64_t k = std::max<int64_t>(1, (first - last_to_host_) / latency + 1);
        timer = last_to_host_ + k * latency;
    } else {
        timer = std::max(frame_after(first), last_to_host_ + latency);
    }
    if (timer < due) {
        due = timer;
        full = false;
    }
    if (full) {
        count = packet_to_host_;
    } else {
        while (count < to_host_.size() && count < packet_to_host_ && to_host_[count].at < due) count++;
    }
    return due;
}

int64_t Adapter::to_chip_due() const
{
    if (to_chip_.empty()) return NEVER;
    return ideal_ ? to_chip_.front().at : frame_after(to_chip_.front().at);
}

int64_t Adapter::next_event() const
{
    size_t count;
    bool full;
    return std::min(to_host_due(count, full), to_chip_due());
}

bool Adapter::next_packet(int64_t now, Packet& out)
{
    size_t count;
    bool full;
    const int64_t host_due = to_host_due(count, full), chip_due = to_chip_due();
    if (std::min(host_due, chip_due) > now) return false;
    out.bytes.clear();
    if (chip_due <= host_due) {
        // everything written before that frame
        while (!to_chip_.empty() && (ideal_ ? to_chip_.front().at == chip_due : to_chip_.front().at < chip_due)) {
            out.bytes.push_back(to_chip_.front().byte);
            to_chip_.pop_front();
        }
        out.at = chip_due;
        out.to_host = false;
        out.packets = ideal_ ? 1 : unsigned((out.bytes.size() + packet_to_chip_ - 1) / packet_to_chip_);
        if (!ideal_) stats_.packets_to_chip += out.packets;
        return true;
    }
    for (size_t i = 0; i < count; i++) {
        out.bytes.push_back(to_host_.front().byte);
        to_host_.pop_front();
    }
    out.at = host_due;
    out.to_host = true;
    out.packets = 1;
    if (!ideal_) {
        stats_.packets_to_host++;
        // the status packets the timer sent meanwhile, with nothing to carry
        if (status_packets_) {
            const int64_t latency = int64_t(latency_ms_) * frame_;
            stats_.status_packets += uint64_t((host_due - last_to_host_ + latency - 1) / latency - 1);
        }
        last_to_host_ = host_due;
    }
    return true;
}

}  // namespace usb
