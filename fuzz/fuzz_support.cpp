#include "fuzz_support.h"
#include "control/state_reset.h"

#include "control/control.h"
#include "link/link.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "platform/test_hooks.h"
#include "protocol/protocol.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

void fuzz_fail(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    fputs("\n*** expectation broken: ", stderr);
    vfprintf(stderr, format, ap);
    fputs("\n", stderr);
    va_end(ap);
    abort();
}

void fuzz_host_reset(std::string* out, std::string* err)
{
    program_state_reset();
    clock_use_virtual(true, 0);
    out->clear();
    err->clear();
    console_capture(out, err);
    keys_use_script(true);
}

std::vector<PeerByte> fuzz_peer_bytes(const uint8_t* data, size_t size, int64_t start_us)
{
    static const int32_t boundary_ticks[8] = {1, 2, 8, 9, 10, 179, 180, 181};
    std::vector<PeerByte> bytes;
    int64_t at = start_us;
    // A last byte without a partner is ignored, so inputs of 0 or 1 bytes give an empty script.
    for (size_t i = 0; i + 1 < size; i += 2) {
        const uint8_t t = data[i];
        if (t < 0x80) {
            at += int64_t(t) * 100;
        } else if (t < 0xF0) {
            at += int64_t(t - 0x80) * 10000;
        } else {
            // Two codes share each table entry: F6 and F7 both give index 3, so k = 9, and F7 then
            // lands 1 us before that boundary. As k is at least 1, times never run backwards.
            const int32_t k = boundary_ticks[(t - 0xF0) >> 1];
            at = clock_tick_start_us(clock_tick_at(at) + k) - ((t & 1) ? 1 : 0);
        }
        bytes.push_back({at, data[i + 1]});
    }
    return bytes;
}

void FuzzPeer::send(uint8_t byte)
{
    sent.push_back(byte);
    sent_at.push_back(clock_now_us());
}

bool FuzzPeer::rx_ready() { return !pending_.empty() && pending_.front().at_us <= clock_now_us(); }

uint8_t FuzzPeer::take()
{
    // A 0 returned here leaves no entry in taken, which tells it apart from a real 00 byte.
    if (!rx_ready()) return 0;
    const PeerByte b = pending_.front();
    pending_.pop_front();
    taken.push_back({b.byte, b.at_us, clock_now_us()});
    return b.byte;
}

void FuzzPeer::wait(int64_t deadline_us, bool for_tx)
{
    if (for_tx) return;
    int64_t until = deadline_us;
    if (!pending_.empty() && pending_.front().at_us < until) until = pending_.front().at_us;
    clock_sleep_until(until);
}

FuzzPeer& fuzz_install_peer(std::vector<PeerByte> script)
{
    auto peer = std::make_unique<FuzzPeer>(std::move(script));
    // The reference must be taken before the move empties the unique_ptr.
    FuzzPeer& ref = *peer;
    line_install(0x3F8, std::move(peer));
    port_base = 0x3F8;
    return ref;
}

int16_t ModelPeer::receive(int16_t timeout)
{
    const int64_t deadline = clock_tick_start_us(clock_tick_at(now_us) + timeout);
    if (next < script.size() && script[next].at_us < deadline) {
        // A byte that came before the wait began leaves the time unchanged.
        if (script[next].at_us > now_us) now_us = script[next].at_us;
        return script[next++].byte;
    }
    now_us = deadline;
    return -1;
}

const char* fuzz_file_with(const uint8_t* data, size_t size)
{
    static int fd = -1;
    static char name[64];
    if (fd < 0) {
        fd = memfd_create("fuzz-input", 0);
        if (fd < 0) fuzz_fail("memfd_create failed");
        snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    }
    // Without this, a shorter input would keep the tail of a longer earlier one.
    if (ftruncate(fd, 0) != 0) fuzz_fail("ftruncate failed");
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd, data + done, size - done, off_t(done));
        if (n <= 0) fuzz_fail("pwrite failed");
        done += size_t(n);
    }
    return name;
}

std::string fuzz_hex(const std::vector<uint8_t>& bytes, size_t limit)
{
    std::string s;
    // Room for a space, two digits and the terminator.
    char b[4];
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        snprintf(b, sizeof b, "%s%02X", i ? " " : "", bytes[i]);
        s += b;
    }
    if (bytes.size() > limit) s += " ...";
    return s;
}
