// A whole program or verify transfer (transfer_file) against whatever a
// target may send back, whenever it sends it.
//
// Input: a header, then (timing, byte) pairs for the target (fuzz_peer_bytes).
//   byte 0     bit 0: verify; bits 1 and 2 both set: the start address may
//              lie anywhere (otherwise below 0x200, so most inputs stream
//              few bytes)
//   bytes 1-2  buffer_size, little-endian (0 and 0xFFFF included)
//   bytes 3-4  start address of the data
//   bytes 5-6  number of data bytes, modulo 1024 (0: a file without data)
//   bytes 7-8  seed of the data, which hold many 0xA5
// The HEX file is written from these; the image it gives is known, so the
// whole exchange is known: every byte the host must send and when, every
// byte it must take, the console line, and the outcome. A transfer may report
// success only when the target really sent A9 after every program block and
// AA after the end pair, in time, and nothing was waiting already when the end
// pair went out.
#include "fuzz_support.h"

#include "image/image.h"
#include "link/link.h"
#include "platform/clock.h"
#include "protocol/protocol.h"
#include "results.h"
#include "testkit/ihex.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Setup {
    bool verify = false;
    uint16_t block = 0;
    uint32_t start = 0, count = 0;
    std::vector<uint8_t> image;  // bytes 0 to top_address
    std::string hex;
};

Setup make_setup(const uint8_t* h)
{
    Setup s;
    s.verify = h[0] & 1;
    s.block = uint16_t(h[1] | h[2] << 8);
    s.start = uint32_t(h[3] | h[4] << 8);
    if ((h[0] & 6) != 6) s.start %= 0x200;  // a long stream is slow: one input in four
    if (s.start > 0xFFFE) s.start = 0xFFFE;
    s.count = uint32_t(h[5] | h[6] << 8) % 1024;
    if (s.start + s.count > 0xFFFF) s.count = 0xFFFF - s.start;
    uint32_t seed = uint32_t(h[7] | h[8] << 8) * 2654435761u + 1;

    const uint32_t top = s.count ? s.start + s.count - 1 : 0;
    s.image.assign(top + 1, 0xFF);
    for (uint32_t i = 0; i < s.count; ++i) {
        seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
        s.image[s.start + i] = (seed & 3) == 0 ? 0xA5 : uint8_t(seed >> 8);
    }
    s.hex =
        testkit::ihex_data(uint16_t(s.start), s.image.data() + s.start, s.count, "\r\n") + testkit::ihex_end("\r\n");
    return s;
}

struct Expected {
    std::vector<uint8_t> sent;
    std::vector<int64_t> sent_at;
    std::string out;
    int16_t outcome = 0;
    ModelPeer peer;
};

void append(std::string* out, const char* format, unsigned value)
{
    char text[32];
    snprintf(text, sizeof text, format, value);
    *out += text;
}

// The host's part of the exchange, from the rules of the protocol alone.
Expected expect(const Setup& s, const std::vector<PeerByte>& script, const char* name)
{
    Expected e;
    e.peer.script = script;
    auto send = [&](uint8_t b) {
        e.sent.push_back(b);
        e.sent_at.push_back(e.peer.now_us);
    };
    // A file without data is refused before a byte is sent: one erased byte
    // and the end pair would erase the page at 0000.
    if (!s.count) {
        e.outcome = LOAD_REFUSED;
        return e;
    }
    const int16_t loaded = LOAD_OK;
    e.outcome = TRANSFER_FAILED;

    if (s.verify) {
        send(BYTE_COMMAND);
        send(CMD_VERIFY);
        const int16_t reply = e.peer.receive(TIMEOUT_REPLY);
        if (reply == REPLY_NOT_IMPLEMENTED) {
            e.out = "Verify not implemented !\n";
            return e;
        }
        // Silence: the bootloader's state is unknown, so no stream goes out
        // (the reason is on stderr, the console says nothing).
        if (reply == RESULT_TIMEOUT) return e;
        e.out = std::string("Verify ") + name + ": 0000 - 0000";
    } else {
        e.out = std::string("Program ") + name + ": 0000 - 0000";
        send(BYTE_COMMAND);
        send(CMD_PROGRAM);
    }
    int32_t progress = 0;
    uint16_t left = s.block;
    const uint32_t top = uint32_t(s.image.size() - 1);
    for (uint32_t a = 0; a <= top; ++a) {
        send(s.image[a]);
        if (s.image[a] == BYTE_ESCAPE) send(BYTE_ESCAPE);
        if (--left != 0) continue;
        if (clock_tick_at(e.peer.now_us) - progress > PROGRESS_INTERVAL) {
            progress += PROGRESS_INTERVAL;
            append(&e.out, "\b\b\b\b%04X", a + 1);
        }
        if (!s.verify && e.peer.receive(TIMEOUT_BLOCK) != REPLY_BLOCK_ACCEPTED) {
            e.out += " failed !\n";
            return e;
        }
        left = s.block;
    }
    // A byte that is already waiting when the end pair goes out cannot be the
    // answer to it: no verdict, whatever it is (it is still read).
    const bool early = e.peer.next < script.size() && script[e.peer.next].at_us <= e.peer.now_us;
    send(BYTE_ESCAPE);
    send(0xFF);
    append(&e.out, "\b\b\b\b%04X", top);
    const bool ok = e.peer.receive(TIMEOUT_BLOCK) == REPLY_OK && !early;
    e.out += ok ? " successful\n" : " failed !\n";
    if (ok) e.outcome = loaded;
    return e;
}

// Where two byte strings part, for the message.
size_t parting(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    enum { HEADER = 9 };
    uint8_t header[HEADER] = {};
    for (size_t i = 0; i < HEADER && i < size; ++i) header[i] = data[i];
    const Setup setup = make_setup(header);
    const std::vector<PeerByte> script =
        size > HEADER ? fuzz_peer_bytes(data + HEADER, size - HEADER) : std::vector<PeerByte>{};

    static std::string out, err;
    fuzz_host_reset(&out, &err);
    const char* name = fuzz_file_with(reinterpret_cast<const uint8_t*>(setup.hex.data()), setup.hex.size());
    DeviceInfo target;
    target.buffer = setup.block;
    FuzzPeer& peer = fuzz_install_peer(script);

    const int16_t outcome = transfer_file(name, setup.verify, target);
    const Expected e = expect(setup, script, name);

    FUZZ_CHECK(outcome == e.outcome, "transfer_file returned %d, expected %d (taken: %zu bytes)", int(outcome),
               int(e.outcome), peer.taken.size());
    if (peer.sent != e.sent) {
        const size_t at = parting(peer.sent, e.sent);
        fuzz_fail("sent %zu bytes, expected %zu; they part at byte %zu", peer.sent.size(), e.sent.size(), at);
    }
    for (size_t i = 0; i < e.sent_at.size(); ++i)
        FUZZ_CHECK(peer.sent_at[i] == e.sent_at[i], "byte %zu (%02X) sent at %lld us, not before %lld us", i, e.sent[i],
                   (long long)peer.sent_at[i], (long long)e.sent_at[i]);
    FUZZ_CHECK(peer.taken.size() == e.peer.next, "took %zu reply bytes, should have taken %zu", peer.taken.size(),
               e.peer.next);
    for (size_t i = 0; i < peer.taken.size(); ++i) {
        const int64_t due =
            i ? std::max(peer.taken[i - 1].taken_us, peer.taken[i].arrived_us) : peer.taken[i].arrived_us;
        FUZZ_CHECK(peer.taken[i].taken_us == due, "reply %zu arrived at %lld us, taken at %lld us", i,
                   (long long)peer.taken[i].arrived_us, (long long)peer.taken[i].taken_us);
    }
    FUZZ_CHECK(clock_now_us() == e.peer.now_us, "returned at %lld us, should have at %lld us",
               (long long)clock_now_us(), (long long)e.peer.now_us);
    FUZZ_CHECK(out == e.out, "console line differs:\n  got      [%s]\n  expected [%s]", out.c_str(), e.out.c_str());
    FUZZ_CHECK(link_tx_crc() == crc16_arc(peer.sent), "the link's CRC %04X, the bytes sent give %04X", link_tx_crc(),
               crc16_arc(peer.sent));
    return 0;
}
