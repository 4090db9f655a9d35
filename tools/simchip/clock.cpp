#include "clock.h"

namespace {
constexpr uint8_t CLKPCE = 0x80;
}

void ChipClock::rebase(uint64_t now)
{
    base_seconds_ = seconds_at(now);
    base_cycle_ = now;
}

void ChipClock::reset(uint64_t now, bool ckdiv8)
{
    rebase(now);
    clkps_ = ckdiv8 ? 3 : 0;
    enabled_ = false;
}

uint8_t ChipClock::write(uint64_t now, uint8_t value, bool& changed)
{
    changed = false;
    if (value == CLKPCE) {
        enabled_ = true;
        enabled_until_ = now + 4;
        return static_cast<uint8_t>(CLKPCE | clkps_);
    }
    // the chip takes CLKPS only with CLKPCE clear, within four cycles of CLKPCE
    if (enabled_ && now <= enabled_until_ && !(value & CLKPCE)) {
        const uint8_t clkps = value & 0x0F;
        if (clkps <= 8 && clkps != clkps_) {
            rebase(now);
            clkps_ = clkps;
            changed = true;
        }
    }
    enabled_ = false;
    return clkps_;
}

double ChipClock::seconds_at(uint64_t cycle) const
{
    return base_seconds_ + static_cast<double>(cycle - base_cycle_) / hz();
}
