// A host for the bootloader model that keeps its own time: it hands bytes
// over at `now`, and settle() lets time run until the line is quiet.
#pragma once

#include "build_password.h"
#include "target.h"
#include "testkit/crc16_arc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

inline std::vector<uint8_t> bytes_of(const std::string& hex)
{
    std::vector<uint8_t> v;
    std::istringstream in(hex);
    std::string word;
    while (in >> word) v.push_back(uint8_t(std::stoul(word, nullptr, 16)));
    return v;
}

// A file name of this process's own: ctest runs test cases side by side.
inline std::string temp_path(const std::string& name)
{
    return ::testing::TempDir() + "sim_" + std::to_string(getpid()) + "_" + name;
}

// Temporary files that go when it goes.
struct TempFiles {
    std::vector<std::string> paths;
    std::string operator()(const std::string& name)
    {
        paths.push_back(temp_path(name));
        return paths.back();
    }
    ~TempFiles()
    {
        for (const std::string& p : paths) std::remove(p.c_str());
    }
};

inline std::vector<uint8_t> text_bytes(const std::string& text) { return {text.begin(), text.end()}; }

using testkit::crc16_arc;

struct SimBench {
    explicit SimBench(sim::TargetConfig config = {}) : t(std::move(config)) {}

    sim::Target t;
    int64_t now = 0;
    uint16_t host_crc = 0;  // as the host keeps it: every byte sent

    void send(const std::vector<uint8_t>& bytes)
    {
        for (uint8_t b : bytes) {
            t.host_send(b, now);
            host_crc = crc16_arc(host_crc, b);
        }
    }

    // Everything the target sends until it falls silent and the line from
    // the host is empty; now is then the time of the last event.
    std::vector<uint8_t> settle()
    {
        std::vector<uint8_t> got;
        while (!t.line_idle(now)) now = t.next_host_byte_done_us(now);
        while (t.next_event_us() != sim::TIME_NEVER) {
            now = std::max(now, t.next_event_us());
            uint8_t buf[64];
            size_t n = t.host_receive(buf, sizeof buf, now);
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

    std::vector<uint8_t> exchange(const std::vector<uint8_t>& bytes)
    {
        send(bytes);
        return settle();
    }

    void wake()
    {
        send(text_bytes(t.config().password));
        settle();
        host_crc = 0;
    }

    std::vector<uint8_t> check_crc()
    {
        send({0xA6, 0x06});
        const uint16_t crc = host_crc;
        return exchange({uint8_t(crc & 0xFF), uint8_t(crc >> 8)});
    }

    static std::vector<uint8_t> escaped(const std::vector<uint8_t>& data, size_t from, size_t to)
    {
        std::vector<uint8_t> out;
        for (size_t i = from; i < to; ++i) {
            out.push_back(data[i]);
            if (data[i] == 0xA5) out.push_back(0xA5);
        }
        return out;
    }

    // A program stream as the host sends it: a block, then the wait for its
    // acknowledgement; it stops at the first other answer. Returns every
    // byte the target sent.
    std::vector<uint8_t> program(const std::vector<uint8_t>& image, size_t block = 0)
    {
        if (!block) block = t.buffer_size();
        send({0xA6, 0x04});
        std::vector<uint8_t> got;
        for (size_t at = 0; at + block <= image.size(); at += block) {
            std::vector<uint8_t> r = exchange(escaped(image, at, at + block));
            got.insert(got.end(), r.begin(), r.end());
            if (r != std::vector<uint8_t>{0xA9}) return got;
        }
        send(escaped(image, image.size() / block * block, image.size()));
        std::vector<uint8_t> r = exchange({0xA5, 0xFF});
        got.insert(got.end(), r.begin(), r.end());
        return got;
    }

    // A verify stream: the reply to the command, then the verdict.
    std::vector<uint8_t> verify(const std::vector<uint8_t>& image)
    {
        std::vector<uint8_t> got = exchange({0xA6, 0x07});
        if (got != std::vector<uint8_t>{0xAA}) return got;
        send(escaped(image, 0, image.size()));
        std::vector<uint8_t> r = exchange({0xA5, 0xFF});
        got.insert(got.end(), r.begin(), r.end());
        return got;
    }
};
