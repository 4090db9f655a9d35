// A bootloader on the scripted peer that carries a whole run, files included:
// it wakes on the password, answers the four queries, takes program and
// verify streams (A9 after every block of a program stream, AA after the end
// pair) and says AA to every CRC check. It keeps every byte it delivered, so
// a test can compare what the host received with what it was sent.
#pragma once

#include "harness.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct BootloaderPeer {
    explicit BootloaderPeer(ScriptPeer& line, uint16_t block = 64, uint32_t signature = 0x1E9307)
        : line(line), block(block), signature(signature)
    {
        line.on_byte([this](ScriptPeer&, uint8_t byte, int64_t) {
            if (heard_byte) heard_byte(byte);
            take(byte);
        });
    }

    ScriptPeer& line;
    uint16_t block;
    uint32_t signature;
    std::vector<uint8_t> delivered;           // everything it sent the host, in order
    std::vector<uint8_t> flash;               // what program streams wrote
    int unanswered = -1;                      // a command it never answers (a query that times out)
    std::function<void(uint8_t)> heard_byte;  // the test's look at every byte, before the bootloader's

private:
    enum State { WAKING, IDLE, COMMAND, CRC_LOW, CRC_HIGH, STREAM, STREAM_ESCAPE };

    void reply(const std::vector<uint8_t>& bytes)
    {
        line.deliver(bytes);
        delivered.insert(delivered.end(), bytes.begin(), bytes.end());
    }

    static std::vector<uint8_t> value(const std::vector<uint8_t>& bytes)
    {
        // A8, the length, the value, AA (built by push_back: GCC 12 warns
        // falsely about inserting behind an initializer list).
        std::vector<uint8_t> a;
        a.push_back(0xA8);
        a.push_back(uint8_t(bytes.size() + 1));
        for (uint8_t b : bytes) a.push_back(b);
        a.push_back(0xAA);
        return a;
    }

    void data(uint8_t byte)
    {
        if (programming) {
            if (flash.size() <= address) flash.resize(address + 1, 0xFF);
            flash[address] = byte;
            if (++in_block == block) {
                in_block = 0;
                reply({0xA9});
            }
        }
        ++address;
    }

    void take(uint8_t byte)
    {
        switch (state) {
        case WAKING:
            heard += char(byte);
            if (heard.size() >= 4 && heard.compare(heard.size() - 4, 4, AVRLOAD_PASSWORD) == 0) {
                reply({0xAA});
                state = IDLE;
            }
            break;
        case IDLE:
            if (byte == 0xA6) state = COMMAND;
            break;
        case COMMAND:
            state = IDLE;
            if (byte == unanswered) break;
            switch (byte) {
            case 0:
                reply(value({0x01, 0x02}));
                break;
            case 1:
                reply(value({uint8_t(block >> 8), uint8_t(block)}));
                break;
            case 2:
                reply(value({uint8_t(signature >> 16), uint8_t(signature >> 8), uint8_t(signature)}));
                break;
            case 3:
                reply(value({0x1C, 0x00}));
                break;
            case 6:
                state = CRC_LOW;
                break;
            case 4:
            case 7:
                programming = byte == 4;
                if (!programming) reply({0xAA});
                address = 0;
                in_block = 0;
                state = STREAM;
                break;
            default:
                break;
            }
            break;
        case CRC_LOW:
            state = CRC_HIGH;
            break;
        case CRC_HIGH:
            reply({0xAA});
            state = IDLE;
            break;
        case STREAM:
            if (byte == 0xA5)
                state = STREAM_ESCAPE;
            else
                data(byte);
            break;
        case STREAM_ESCAPE:
            if (byte == 0xFF) {
                reply({0xAA});
                state = IDLE;
            } else {
                data(byte);
                state = STREAM;
            }
            break;
        }
    }

    State state = WAKING;
    std::string heard;
    bool programming = false;
    size_t address = 0;
    uint16_t in_block = 0;
};
