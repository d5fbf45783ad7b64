#pragma once
// Reads the RDS section of a coded payload: two phase flags, a 6-bit bit
// count n, a 16-bit bit phase and n RDS bits, (n + 31) / 8 bytes in all.
// It only transports the bits; RDS itself is rebuilt by the player.
#include <array>
#include <cstdint>

#include "codec/codec_reporter.h"
#include "codec/decoded_audio_store.h"

namespace codec {

class RdsDataDecoder {
public:
    explicit RdsDataDecoder(CodecReporter reporter = {}) : reporter_(reporter) {}

    // Section length in bytes for a bit count n: 3 + ceil(n / 8).
    static constexpr uint32_t sectionLength(uint32_t bitCount) { return (bitCount + 31) >> 3; }

    // Decodes the section at `data` (`available` bytes to the end of the
    // payload) into `result`, which the caller has cleared; `result` is
    // written only on success. `usedOut` gets the bytes the section occupied,
    // also on a length mismatch; it is left alone when fewer than 3 bytes are
    // available. Never reads past `available` bytes.
    bool decodeRdsData(const uint8_t* data, uint32_t available, uint32_t& usedOut, RdsBlockData& result);

private:
    CodecReporter reporter_;
    uint32_t bytePos_ = 0;
    uint32_t bitPos_ = 0;
    std::array<int32_t, RdsBlockData::kBitCapacity> bitScratch_{};
};

} // namespace codec
