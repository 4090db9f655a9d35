// read_answer against whatever a target may send, whenever it sends it.
//
// Input: (timing, byte) pairs, see fuzz_peer_bytes. Besides the result's
// range, the reader is held to the answer format byte by byte: it must take
// exactly the bytes up to the one that decides the answer, each the moment it
// arrives, give up exactly at the 9th tick boundary after the last byte, and
// leave everything behind the deciding byte unread.
#include "fuzz_support.h"

#include "platform/clock.h"
#include "protocol/protocol.h"
#include "results.h"

#include <string>

namespace {

// The answer format as a plain reader would check it, one byte at a time:
// -3 while undecided, otherwise the answer value.
struct Answer {
    int state = 0;  // 0 marker, 1 length, 2 value bytes, 3 closing AA
    int length = 0, left = 0;
    int32_t value = 0;

    int32_t feed(uint8_t b)
    {
        switch (state) {
        case 0:
            if (b == REPLY_ERROR) return RESULT_ERROR;
            if (b == REPLY_VALUE) state = 1;
            return -3;
        case 1:
            if (b < 1 || b > 4) {
                state = 4;  // any byte after a bad length is an error
                return -3;
            }
            length = b;
            left = b - 1;
            state = left ? 2 : 3;
            return -3;
        case 2:
            value = value << 8 | b;
            if (--left == 0) state = 3;
            return -3;
        case 3:
            return b == REPLY_OK ? value : RESULT_ERROR;
        default:
            return RESULT_ERROR;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::string out, err;
    fuzz_host_reset(&out, &err);
    const std::vector<PeerByte> script = fuzz_peer_bytes(data, size);
    FuzzPeer& peer = fuzz_install_peer(script);

    const int32_t result = read_answer();

    FUZZ_CHECK(result >= RESULT_ERROR && result <= 0xFFFFFF, "read_answer returned %d", int(result));
    FUZZ_CHECK(peer.sent.empty(), "read_answer sent %zu bytes", peer.sent.size());
    FUZZ_CHECK(out.empty() && err.empty(), "read_answer printed something");

    // Which bytes it had to take, when, and what they mean.
    ModelPeer model{script};
    Answer answer;
    int32_t expected = -3;
    while (expected == -3) {
        const int16_t b = model.receive(TIMEOUT_REPLY);
        if (b < 0) {
            expected = RESULT_TIMEOUT;
            break;
        }
        expected = answer.feed(uint8_t(b));
    }
    FUZZ_CHECK(result == expected, "read_answer returned %d, the answer format gives %d", int(result), int(expected));
    FUZZ_CHECK(peer.taken.size() == model.next, "took %zu bytes, should have taken %zu", peer.taken.size(), model.next);
    int64_t previous = 0;
    for (size_t i = 0; i < peer.taken.size(); ++i) {
        const FuzzPeer::Taken& t = peer.taken[i];
        const int64_t due = t.arrived_us > previous ? t.arrived_us : previous;
        FUZZ_CHECK(t.taken_us == due, "byte %zu arrived at %lld us, taken at %lld us", i, (long long)t.arrived_us,
                   (long long)t.taken_us);
        previous = t.taken_us;
    }
    FUZZ_CHECK(clock_now_us() == model.now_us, "returned at %lld us, should have at %lld us", (long long)clock_now_us(),
               (long long)model.now_us);
    return 0;
}
