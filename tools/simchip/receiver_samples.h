// How the chip's USART receiver samples a frame (8N1): its clock recovery
// runs at 16 samples a bit (8 at double speed), one sample period being
// UBRR + 1 cycles. The first sample that finds the line low after a falling
// edge is sample 1 of the start bit; every bit, the start bit too, is the
// majority of its samples 8, 9 and 10 (4, 5 and 6 at double speed), but the
// stop bit, which all three must find high, and a next start bit may begin
// once the stop bit's middle sample is taken. That gives the datasheet's
// tolerance of the sender's rate: 95.4 % to 104.6 % at normal speed, 96.0 %
// to 103.9 % at double speed.
#pragma once

#include <cstdint>

struct SampledFrame {
    bool start_ok = false;  // the start bit's majority was low (else a false start: no frame)
    bool framing_ok = false;
    uint8_t value = 0;
};

class ReceiverSamples {
public:
    // A frame whose start edge the receiver, turned on at `phase`, saw at
    // `edge`; `per_bit` is 16 or 8, `period` the cycles of one sample.
    ReceiverSamples(uint64_t phase, uint64_t edge, unsigned per_bit, uint64_t period)
        : per_bit_(per_bit), period_(period ? period : 1)
    {
        const uint64_t since = edge > phase ? edge - phase : 0;
        first_ = phase + (since + period_ - 1) / period_ * period_;
    }
    // Sample j (1 to per_bit) of bit b (0 the start bit, 1 to 8 data, 9 the stop bit).
    uint64_t at(unsigned b, unsigned j) const { return first_ + (b * per_bit_ + j - 1) * period_; }
    unsigned middle() const { return per_bit_ / 2 + 1; }  // 9, or 5 at double speed
    // The last sample of the frame: the stop bit's last majority sample.
    uint64_t done() const { return at(9, middle() + 1); }
    // The stop bit's middle sample: a falling edge after it begins the next frame.
    uint64_t next_start_from() const { return at(9, middle()); }

    template <class Line>
    int bit(unsigned b, const Line& line) const
    {
        const int votes = line(at(b, middle() - 1)) + line(at(b, middle())) + line(at(b, middle() + 1));
        return votes >= 2;
    }

    template <class Line>
    SampledFrame frame(const Line& line) const
    {
        SampledFrame f;
        f.start_ok = bit(0, line) == 0;
        for (unsigned i = 0; i < 8; i++) f.value |= static_cast<uint8_t>(bit(1 + i, line) << i);
        // The datasheet's tolerance counts the stop bit from its first
        // majority sample: all three must find it high.
        f.framing_ok = line(at(9, middle() - 1)) && line(at(9, middle())) && line(at(9, middle() + 1));
        return f;
    }

private:
    unsigned per_bit_;
    uint64_t period_;
    uint64_t first_ = 0;
};
