#pragma once
// Reads bit fields packed most significant bit first from a byte buffer.
// Every read is checked against the end of the buffer: packet headers come
// from the network and a short datagram must never be read past its end.
#include <cstdint>

namespace TRP {

class BitReader {
public:
    // Starts at `byteIndex`, bit `bitOffset` (0 = bit 7, the MSB).
    BitReader(const uint8_t* data, uint32_t size, uint32_t byteIndex = 0, int bitOffset = 0)
        : data_(data), size_(size), byte_(byteIndex), bit_(bitOffset)
    {
    }

    // Reads an n-bit field (1..32). False, with nothing consumed, when the
    // field would run past the end of the buffer.
    bool read(int bits, uint32_t& value)
    {
        const uint64_t start = uint64_t{byte_} * 8 + static_cast<uint64_t>(bit_);
        if (bits < 1 || bits > 32 || start + static_cast<uint64_t>(bits) > uint64_t{size_} * 8)
            return false;
        uint64_t result = 0;
        int remaining = bits;
        while (remaining > 0) {
            const int available = 8 - bit_;
            const int take = remaining < available ? remaining : available;
            const unsigned shift = static_cast<unsigned>(available - take);
            const unsigned mask = (1u << take) - 1u;
            result = (result << take) | ((data_[byte_] >> shift) & mask);
            remaining -= take;
            bit_ += take;
            if (bit_ == 8) {
                bit_ = 0;
                ++byte_;
            }
        }
        value = static_cast<uint32_t>(result);
        return true;
    }

    uint32_t byteIndex() const { return byte_; }
    int bitOffset() const { return bit_; }

    // Bytes touched so far: the byte index, plus one for a partly read byte.
    uint32_t bytesUsed() const { return byte_ + (bit_ != 0 ? 1u : 0u); }

private:
    const uint8_t* data_;
    uint32_t size_;
    uint32_t byte_;
    int bit_;
};

} // namespace TRP
