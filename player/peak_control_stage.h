#pragma once
// The tables of a modulator's peak-control post stage: the stage works on
// each composite frame of F samples at four times the rate (L = 4F points),
// so it needs the window of that longer frame, the squared inverse of the
// window at the frame's own sample positions, and two band masks for the
// oversampled spectrum. Built once with the modulator; the processing reads
// them and never changes them.
//
// Built for F = 1024 and F = 8192 (L = 4096 or 32,768, at 768,000 Hz for the
// 192,000 Hz instance rate). The temporaries of the construction (a mask and
// a window set of L points, half a megabyte for F = 8192) live on the heap.
#include <cstdint>

#include "player/aligned_buffer.h"
#include "player/spectral_mask.h"

namespace player {

class PeakControlStage {
public:
    // frameLength: F, a power of two from 1024 up; sampleRate: the instance rate.
    PeakControlStage(uint32_t frameLength, uint32_t sampleRate);

    uint32_t frameLength() const { return frameLength_; }
    uint32_t oversampledLength() const { return 4 * frameLength_; }
    int oversampledOrder() const { return compositeMask.order(); }

    // L + 32 floats: the analysis window of an L-point set with ramp period
    // 4096, then 32 entries of 1.0 for vector reads past the end.
    AlignedBuffer<float> window;
    // F floats: 1 / window[4i + 2]^2.
    AlignedBuffer<float> inverseWindowSquared;
    // 0 to 16,500 Hz and 21,500 to 54,500 Hz (roll-off 150 Hz): the mono band
    // and the stereo subcarrier band, not the pilot or the RDS region.
    SpectralMask compositeMask;
    // 0 to 16,500 Hz (roll-off 150 Hz): the audio band only.
    SpectralMask audioMask;

private:
    uint32_t frameLength_;
};

} // namespace player
