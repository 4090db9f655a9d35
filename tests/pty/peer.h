// A small scripted bootloader on the master side of a pty, run in a thread:
// enough protocol to carry a whole run of the built binary in real time.
#pragma once

#include "build_password.h"
#include "pty.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

struct PeerScript {
    std::vector<uint8_t> password = build_password_bytes();
    uint16_t block = 64;                              // the buffer size it reports
    std::map<uint8_t, std::vector<uint8_t>> answers;  // query code -> answer bytes
    std::vector<uint8_t> crc_replies;                 // reply to the n-th CRC check (default AA)
    bool verify_refused = false;                      // A7 to A6 07
};

class PtyPeer {
public:
    PtyPeer(Pty& pty, PeerScript script);
    ~PtyPeer();
    void stop();

    // What it took: the flash written by program streams, what it saw.
    std::vector<uint8_t> flash;
    std::vector<uint8_t> received;      // every byte after the wake-up
    std::atomic<bool> finished{false};  // saw A6 05

private:
    void serve();
    int next(int timeout_ms);  // one byte from the host, -1 on timeout/stop

    Pty& pty_;
    PeerScript script_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
