#pragma once
// Windows for frames of N samples that overlap by half a ramp period P and
// advance by H = N - P/2: a frame is multiplied by `analysis`, changed,
// multiplied by `synthesis` and overlap-added. The product of the two is a
// crossfade whose overlapping parts add up to 1, so an unchanged signal
// passes unchanged. `startGain` is the reciprocal of that crossfade, for the
// part of a frame that no earlier frame completes.
//
// The sets of the program: (N, P) = (1024, 1024), (8192, 1024) for the
// modulators and tone buffers, (4096, 4096) and (32768, 4096) for the peak
// control (analysis only), (4096, 2048) for the demodulator. P is a power of
// two, at least 4 and at most N (held to that range).
#include <cstdint>

#include "player/aligned_buffer.h"

namespace player {

class FrameWindowSet {
public:
    FrameWindowSet(uint32_t frameLength, uint32_t rampPeriod);

    uint32_t frameLength() const { return frameLength_; }
    uint32_t rampPeriod() const { return rampPeriod_; }
    uint32_t hop() const { return frameLength_ - rampPeriod_ / 2; }

    AlignedBuffer<float> analysis;  // sine-squared ramps of P/2 at both ends, 1.0 between
    AlignedBuffer<float> synthesis; // crossfade shape / analysis
    AlignedBuffer<float> startGain; // 1 / max(analysis x synthesis, 0.00001)

private:
    uint32_t frameLength_;
    uint32_t rampPeriod_;
};

} // namespace player
