// EEPROM writes as the chip times them (simavr writes the byte and clears
// EEPE at once): erase and write take 3.4 ms, EEPE stays set meanwhile, and
// a reset during them leaves the byte between its old and its new value.
// While a write runs the chip ignores SPM and reads no fuse, lock or
// signature byte (an LPM with BLBSET or SIGRD reads the flash).
#pragma once

#include <cstdint>

class EepromWrite {
public:
    static constexpr double write_seconds = 3.4e-3;

    void start(uint16_t address, uint8_t before, uint8_t after, uint64_t until)
    {
        busy_ = true;
        address_ = address;
        before_ = before;
        after_ = after;
        until_ = until;
    }
    bool busy() const { return busy_; }
    uint64_t until() const { return until_; }
    uint16_t address() const { return address_; }
    // True once, when a write that ran has ended by `now`.
    bool ended(uint64_t now)
    {
        if (!busy_ || now < until_) return false;
        busy_ = false;
        return true;
    }
    // Cut short by a reset: of the bits the write was to change, those in
    // `done` have changed. Ends the write.
    uint8_t cut_short(uint8_t done)
    {
        busy_ = false;
        const uint8_t change = before_ ^ after_;
        return static_cast<uint8_t>(before_ ^ (change & done));
    }

private:
    bool busy_ = false;
    uint16_t address_ = 0;
    uint8_t before_ = 0xFF, after_ = 0xFF;
    uint64_t until_ = 0;
};
