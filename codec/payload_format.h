#pragma once
// Shape of a coded payload: pilot phase, RDS section, main block (channels A
// and B), quad block (channel C), each section starting on the byte after
// the previous one and together filling the payload exactly. The sections
// carry no lengths: each one's end is found by decoding it. These helpers fix
// the quantities and the main-block layout that the packet decoding and the
// test encoders share.
#include <cstdint>

namespace codec {

inline constexpr uint32_t kPilotPhaseBytes = 2;
// Codes of a main block (2k) at most; a packet needing more is refused.
inline constexpr uint32_t kMaxMainBlockCodes = 4096;

// Output samples per coded sample: the output rate over the coded rate,
// integer division (192,000 / 38,400 = 5). 0 when the coded rate is 0.
constexpr uint32_t upsamplingFactor(uint32_t sampleRate, uint32_t codedSampleRate)
{
    return codedSampleRate == 0 ? 0 : sampleRate / codedSampleRate;
}

// Coded samples per channel in a packet of `duration` output samples:
// k = duration / R; samples beyond R x k are not coded.
constexpr uint32_t samplesPerChannel(uint32_t duration, uint32_t upsampling)
{
    return upsampling == 0 ? 0 : duration / upsampling;
}

// The leading pilot phase: big-endian, as a fraction of one 19 kHz cycle.
constexpr uint16_t readPilotPhase(const uint8_t* payload)
{
    return static_cast<uint16_t>((uint32_t{payload[0]} << 8) | payload[1]);
}
inline float pilotPhaseFraction(uint16_t raw)
{
    return static_cast<float>(raw) / 65535.0f;
}

// How channel B comes out of the main block.
enum class ChannelBRule {
    SecondHalf,   // one block of 2k codes: A = first k, B = last k
    APlusSecond,  // two blocks of k: B[i] = A[i] + D[i]
    CopyOfA,      // one block of k: B = A (half rate)
    TwiceA,       // one block of k: B[i] = A[i] + A[i] (half rate, two halves)
};

struct MainBlockLayout {
    uint32_t blockCount;    // entropy blocks in the main block: 1 or 2
    uint32_t codesPerBlock; // in units of k: 2 (one whole block) or 1
    ChannelBRule rule;
};

// Version 0 ignores the half-rate flag; versions 1 to 3 honour it.
constexpr MainBlockLayout mainBlockLayout(int32_t version, bool halfRate, bool twoHalves)
{
    if (version == 0 || !halfRate)
        return twoHalves ? MainBlockLayout{2, 1, ChannelBRule::APlusSecond}
                         : MainBlockLayout{1, 2, ChannelBRule::SecondHalf};
    return twoHalves ? MainBlockLayout{1, 1, ChannelBRule::TwiceA} : MainBlockLayout{1, 1, ChannelBRule::CopyOfA};
}

// The sum of two codes on 32 bits, wrapping on overflow as the format
// defines it (before any dequantisation).
constexpr int32_t addCodes(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

} // namespace codec
