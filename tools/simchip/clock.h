// The system clock of the simulated ATmega: the oscillator (--frequency)
// through the clock prescaler. CKDIV8 starts the prescaler at 8 after every
// reset; firmware changes it through CLKPR: CLKPCE written with the other
// bits 0, then the new CLKPS within four cycles. simavr counts CPU cycles,
// so the time of a cycle changes with the prescaler, and the bridge asks
// this clock for the time of a cycle count and the cycles of a time.
#pragma once

#include <cstdint>

class ChipClock {
public:
    static constexpr uint16_t clkpr_address = 0x61;  // the same on the ATmega168, 328P and 644

    explicit ChipClock(uint32_t oscillator_hz = 16000000) : oscillator_hz_(oscillator_hz) {}
    void set_oscillator(uint32_t hz) { oscillator_hz_ = hz; }

    // After a reset at cycle `now`: divided by 8 when CKDIV8 is programmed.
    void reset(uint64_t now, bool ckdiv8);
    // A write of `value` to CLKPR at cycle `now`; returns the register's new
    // contents. True in `changed` when the division changed.
    uint8_t write(uint64_t now, uint8_t value, bool& changed);

    double hz() const { return static_cast<double>(oscillator_hz_) / division(); }
    unsigned division() const { return 1u << clkps_; }
    uint8_t clkpr() const { return clkps_; }
    // Simulated seconds at an absolute cycle count (cycles before the last
    // change of the division are counted at the rate they ran at).
    double seconds_at(uint64_t cycle) const;
    uint64_t cycles_for(double seconds) const { return static_cast<uint64_t>(seconds * hz() + 0.5); }

private:
    void rebase(uint64_t now);
    uint32_t oscillator_hz_;
    uint8_t clkps_ = 0;           // the division is 2^clkps_ (0 to 8)
    uint64_t enabled_until_ = 0;  // CLKPCE lets a new CLKPS in up to this cycle
    bool enabled_ = false;
    uint64_t base_cycle_ = 0;
    double base_seconds_ = 0;
};
