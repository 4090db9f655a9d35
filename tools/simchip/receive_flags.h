// The receiver's data overrun flag as the chip keeps it: a start bit that
// finds the two-character receive buffer full and a third character waiting
// in the shift register loses that character, and the next character read
// from UDR (the one that start bit began) comes with DOR set, "one or more
// frames lost before this one". Each character in the buffer carries its
// own flag, as FE does; UCSRnA shows the flags of the character at the head.
#pragma once

#include <deque>

class ReceiveFlags {
public:
    // A character was lost to the start bit of the frame now being received.
    void overrun() { pending_ = true; }
    // The frame that began with that start bit is complete: whether it carries DOR.
    bool take_pending()
    {
        const bool p = pending_;
        pending_ = false;
        return p;
    }
    // A character entered the receive buffer with this flag.
    void entered(bool dor) { buffer_.push_back(dor); }
    // With `fill` characters left in the buffer (the firmware reads them
    // from the head): DOR of the head, false when it is empty.
    bool head_dor(unsigned fill)
    {
        while (buffer_.size() > fill) buffer_.pop_front();
        return !buffer_.empty() && buffer_.front();
    }
    void clear()
    {
        buffer_.clear();
        pending_ = false;
    }

private:
    std::deque<bool> buffer_;
    bool pending_ = false;
};
