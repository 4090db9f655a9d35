/*
 * Answers the host from a thread of its own. The constructor fills in the script and starts
 * serve(), which waits for the password, sends AA and then obeys A6 commands until 05 comes, a
 * command code stays out or stop() is called. Bytes enter through next(), which also logs them in
 * received, and program streams fill flash. Both vectors are unguarded, so a test reads them after
 * stop() has joined the thread; finished and stop_ are atomic because both threads use them
 * meanwhile.
 */
#include "pty/peer.h"

#include <chrono>

PtyPeer::PtyPeer(Pty& pty, PeerScript script) : pty_(pty), script_(std::move(script))
{
    const uint16_t b = script_.block;
    // The length counts the closing AA as well: 1E 93 07 becomes A8 04 1E 93 07 AA.
    auto value = [](const std::vector<uint8_t>& v) {
        std::vector<uint8_t> a;  // push_back only: GCC 12 warns falsely about insert here
        a.push_back(0xA8);
        a.push_back(uint8_t(v.size() + 1));
        for (uint8_t b : v) a.push_back(b);
        a.push_back(0xAA);
        return a;
    };
    std::map<uint8_t, std::vector<uint8_t>> defaults = {
        {0, value({0x01, 0x02})},
        {1, value({uint8_t(b >> 8), uint8_t(b)})},
        {2, value({0x1E, 0x93, 0x07})},
        {3, value({0x1C, 0x00})},
    };
    // emplace leaves an existing key alone, so an answer given in the script wins over the
    // default.
    for (auto& [code, bytes] : defaults) script_.answers.emplace(code, bytes);
    // The thread starts last because serve() reads script_ without a lock.
    thread_ = std::thread([this] { serve(); });
}

PtyPeer::~PtyPeer() { stop(); }

void PtyPeer::stop()
{
    // The host may have exited with its last bytes still unread here: give
    // the peer a moment to take them before it stops.
    for (int i = 0; i < 100 && !finished && thread_.joinable(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

int PtyPeer::next(int timeout_ms)
{
    // Waiting in slices of 20 ms lets a long timeout notice stop_ soon.
    for (int waited = 0; !stop_ && waited < timeout_ms; waited += 20) {
        std::vector<uint8_t> b = pty_.read(1, 20);
        if (!b.empty()) {
            received.push_back(b[0]);
            return b[0];
        }
    }
    return -1;
}

void PtyPeer::serve()
{
    // Wake-up: the password, answered once.
    size_t matched = 0;
    while (!stop_ && matched < script_.password.size()) {
        const int b = next(100);
        if (b < 0) continue;
        // A wrong byte may itself begin the password, so the count then falls back to 1 and not to
        // 0.
        matched = (uint8_t(b) == script_.password[matched]) ? matched + 1 : (uint8_t(b) == script_.password[0]);
    }
    pty_.write({0xAA});
    received.clear();
    size_t checks = 0;
    auto stream = [&](bool store) {
        size_t address = 0, in_block = 0;
        for (;;) {
            int b = next(2000);
            if (b < 0) return;
            // A5 FF ends the stream; A5 before another byte is dropped and that byte is taken as
            // data, so A5 A5 stores one A5.
            if (b == 0xA5) {
                b = next(2000);
                if (b == 0xFF) {
                    pty_.write({0xAA});
                    return;
                }
            }
            if (store) {
                if (flash.size() <= address) flash.resize(address + 1, 0xFF);
                flash[address] = uint8_t(b);
            }
            ++address;
            // Blocks are counted in data bytes, after the escapes are removed. With 64-byte
            // blocks, 200 bytes draw A9 after 64, 128 and 192, and the last 8 are covered by the
            // AA at the end.
            if (store && ++in_block == script_.block) {
                in_block = 0;
                pty_.write({0xA9});
            }
        }
    };
    while (!stop_) {
        if (next(100) != 0xA6) continue;
        const int code = next(1000);
        if (code < 0) return;
        switch (code) {
        case 5:
            finished = true;
            return;
        case 6:
            next(1000);
            next(1000);
            pty_.write({checks < script_.crc_replies.size() ? script_.crc_replies[checks] : uint8_t(0xAA)});
            ++checks;
            break;
        case 4:
            stream(true);
            break;
        case 7:
            pty_.write({uint8_t(script_.verify_refused ? 0xA7 : 0xAA)});
            if (!script_.verify_refused) stream(false);
            break;
        default:
            if (script_.answers.count(uint8_t(code)))
                pty_.write(script_.answers[uint8_t(code)]);
            else
                pty_.write({0xA7});
        }
    }
}
