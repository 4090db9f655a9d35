// The receiver of a line: bytes that came from the device and wait to be
// taken, first in first out, in a ring of fixed size, so that the byte path
// allocates nothing. Every line backend keeps its received bytes in one.
#pragma once

#include <cstddef>
#include <cstdint>

template <size_t N>
class ByteRing {
public:
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == N; }
    void clear() { head_ = count_ = 0; }

    // The free part that follows the bytes held, up to the ring's end: a read
    // from the device goes straight in there, and keep() counts what it wrote.
    uint8_t* room(size_t* size)
    {
        const size_t tail = (head_ + count_) % N;
        *size = full() ? 0 : tail >= head_ ? N - tail : head_ - tail;
        return bytes_ + tail;
    }
    void keep(size_t n) { count_ += n; }

    // What fits of bytes is kept, the rest dropped; returns how many were kept.
    size_t push(const uint8_t* bytes, size_t n)
    {
        size_t kept = 0;
        for (; kept < n && !full(); ++kept) bytes_[(head_ + count_++) % N] = bytes[kept];
        return kept;
    }

    // The oldest byte; 0 when there is none, as RBR reads.
    uint8_t take()
    {
        if (count_ == 0) return 0;
        const uint8_t b = bytes_[head_];
        head_ = (head_ + 1) % N;
        --count_;
        return b;
    }

private:
    uint8_t bytes_[N];
    size_t head_ = 0, count_ = 0;
};
