#pragma once
// The read position of every entropy decoder: bits most significant first,
// fields may run across byte boundaries.
//
// The coded blocks carry no lengths of their own, so damaged or hostile data
// can ask for bits past the end of the payload (an escape magnitude on the
// last byte, a histogram header longer than the packet). The cursor knows the
// size of the buffer it reads: a bit past its end reads as 0 and never touches
// memory outside the buffer, while the position still advances, so callers
// can see that they ran past the end by comparing bitPosition() with 8 x size.
#include <bit>
#include <cstdint>

namespace codec {

class BitCursor {
public:
    BitCursor() = default;

    // Reads `data`[0 .. size-1] from byte `byteIndex`, bit `bitIndex` (0 is
    // the most significant bit of a byte).
    void place(const uint8_t* data, uint32_t size, uint32_t byteIndex = 0, uint32_t bitIndex = 0)
    {
        data_ = data;
        size_ = data ? size : 0;
        byteIndex_ = byteIndex;
        bitIndex_ = bitIndex & 7u;
    }

    uint32_t readBit()
    {
        uint32_t bit = 0;
        if (byteIndex_ < size_)
            bit = (data_[byteIndex_] >> (7u - bitIndex_)) & 1u;
        if (++bitIndex_ == 8u) {
            bitIndex_ = 0;
            ++byteIndex_;
        }
        return bit;
    }

    // A field of `count` bits (0 to 32), first bit most significant.
    uint32_t readBits(uint32_t count)
    {
        uint32_t value = 0;
        for (uint32_t i = 0; i < count; ++i)
            value = (value << 1) | readBit();
        return value;
    }

    // The next 8 bits without consuming them, first bit most significant;
    // bits past the end read as 0, as readBit() gives them.
    uint32_t peekByte() const
    {
        const uint32_t high = byteIndex_ < size_ ? data_[byteIndex_] : 0u;
        const uint32_t low = byteIndex_ + 1 < size_ ? data_[byteIndex_ + 1] : 0u;
        return (((high << 8) | low) >> (8u - bitIndex_)) & 0xFFu;
    }

    // Consumes `count` bits (at most 8) already seen through peekByte().
    void skip(uint32_t count)
    {
        bitIndex_ += count;
        byteIndex_ += bitIndex_ >> 3;
        bitIndex_ &= 7u;
    }

    // A unary count: the 1 bits up to and including the first 0, read a byte
    // at a time, but never more than `maxBits` bits (then all of them are
    // 1s). Returns the number of 1s; `consumed` gets the bits read.
    uint32_t readOnes(uint32_t maxBits, uint32_t& consumed)
    {
        uint32_t ones = 0;
        consumed = 0;
        while (consumed < maxBits) {
            const uint32_t room = maxBits - consumed;
            const auto leading = static_cast<uint32_t>(std::countl_one(static_cast<uint8_t>(peekByte())));
            if (leading < 8u && leading < room) {
                skip(leading + 1);
                consumed += leading + 1;
                return ones + leading;
            }
            const uint32_t step = room < 8u ? room : 8u; // every one of them a 1
            skip(step);
            consumed += step;
            ones += step;
        }
        return ones;
    }

    uint32_t byteIndex() const { return byteIndex_; }
    uint32_t bitIndex() const { return bitIndex_; }
    // Bits consumed from byte 0 on.
    uint32_t bitPosition() const { return 8u * byteIndex_ + bitIndex_; }
    // Whole bytes touched, a partly read last byte counted as whole.
    uint32_t bytesTouched() const { return byteIndex_ + (bitIndex_ != 0 ? 1u : 0u); }
    // As bytesTouched(), but never more than the buffer holds.
    uint32_t bytesUsedWithin() const
    {
        const uint32_t touched = bytesTouched();
        return touched < size_ ? touched : size_;
    }
    uint32_t size() const { return size_; }

private:
    const uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
    uint32_t byteIndex_ = 0;
    uint32_t bitIndex_ = 0;
};

} // namespace codec
