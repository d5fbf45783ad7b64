#pragma once
// Test-only bit writer, most significant bit first, the mirror of the
// decoders' BitCursor.
#include <cstdint>
#include <vector>

namespace codec_test {

class BitWriter {
public:
    void writeBit(uint32_t bit)
    {
        if (bitCount_ % 8 == 0)
            bytes_.push_back(0);
        if (bit & 1u)
            bytes_.back() |= static_cast<uint8_t>(0x80u >> (bitCount_ % 8));
        ++bitCount_;
    }
    // The low `count` bits of `value` (count up to 64), first bit most significant.
    void writeBits(uint64_t value, uint32_t count)
    {
        for (uint32_t i = count; i-- > 0;)
            writeBit(static_cast<uint32_t>((value >> i) & 1u));
    }
    // k one-bits, then a zero-bit.
    void writeUnary(uint32_t k)
    {
        for (uint32_t i = 0; i < k; ++i)
            writeBit(1);
        writeBit(0);
    }
    // Fills the last byte with `fill` bits (never read by a decoder).
    void padToByte(uint32_t fill = 0)
    {
        while (bitCount_ % 8 != 0)
            writeBit(fill);
    }

    uint64_t bitCount() const { return bitCount_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    uint64_t bitCount_ = 0;
};

} // namespace codec_test
