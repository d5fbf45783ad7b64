/*
 * Unpacks one RDS section in two stages: the bits first go into scratch storage, and the result is
 * filled in only once the bytes consumed match the length that the bit count implies. Both failure
 * paths report a bitstream error before returning false.
 */
#include "codec/rds_data_decoder.h"

#include <algorithm>

namespace codec {

bool RdsDataDecoder::decodeRdsData(const uint8_t* data, uint32_t available, uint32_t& usedOut, RdsBlockData& result)
{
    bytePos_ = 0;
    bitPos_ = 0;
    // A null pointer thus takes the too-short path below.
    if (!data)
        available = 0;
    if (available < 3) {
        reporter_.postBitstreamError();
        reporter_.log(QuillLogger::kError, "Error decoding RDS: not enough bytes, received {}", available);
        return false;
    }

    const uint8_t head = data[0];
    const uint32_t bitCount = head & 0x3Fu;
    const uint32_t phase = (uint32_t{data[1]} << 8) | data[2];
    bytePos_ = 3;
    const uint32_t expected = sectionLength(bitCount);

    // Only as many bits as the available bytes hold; a shortfall shows as a length mismatch.
    const uint64_t availableBits = 8 * (uint64_t{available} - 3);
    const auto readable = static_cast<uint32_t>(std::min<uint64_t>(bitCount, availableBits));
    for (uint32_t i = 0; i < readable; ++i) {
        bitScratch_[i] = (data[bytePos_] >> (7 - bitPos_)) & 1;
        if (++bitPos_ == 8) {
            bitPos_ = 0;
            ++bytePos_;
        }
    }
    // A partly read last byte counts as whole. With a count of 10 and 4 bytes available, 8 bits
    // are read and used is 4 against an expected 5, so the section is rejected.
    const uint32_t used = bytePos_ + (bitPos_ != 0 ? 1u : 0u);
    usedOut = used;
    if (used != expected) {
        reporter_.postBitstreamError();
        reporter_.log(QuillLogger::kError, "Error decoding RDS data, byte mismatch (expected {} bytes, used {})",
                      expected, used);
        return false;
    }

    for (uint32_t i = 0; i < readable; ++i)
        result.setBit(i, bitScratch_[i] == 1);
    result.bitCount = readable;
    result.bitPhase = static_cast<float>(phase) * 0x1p-16f;
    result.phaseFlag7 = (head & 0x80u) != 0;
    result.phaseFlag6 = (head & 0x40u) != 0;
    return true;
}

} // namespace codec
