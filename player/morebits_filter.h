#pragma once
// The spectral stage of the modulator's frame step for one decoded plane
// (morebits1ch_filter). A plane arrives zero-stuffed at the modulator rate;
// process() is always the interpolation low-pass of that stuffing (flat to
// 16,500 Hz, geometric roll-off, zero from about 18.75 kHz (N = 1024) or
// 19.1 kHz (N = 8192)). Given the plane's quantiser steps it first refines
// the plane at a quarter of the rate: five passes of spectral shrinkage
// alternate with a projection of the signal back into +-0.312 steps around
// its decoded value, which removes part of the quantisation noise without
// leaving the set of signals that agree with what was transmitted.
//
// Receiver worker thread only; every buffer is made by the constructor.
#include <cstdint>

#include "logging/logger.h"
#include "player/aligned_buffer.h"
#include "player/spectral_mask.h"
#include "status/status_messages.h"

namespace player {

// What process() and bandLimitAgain() leave in the plane: the band-limited
// plane itself, or N times it, bit for bit, for a caller that scales the
// plane afterwards anyway and folds the inverse transform's 1/N into that.
enum class PlaneScale { unit, timesLength };

class MorebitsFilter {
public:
    // frameLength: N, a power of two from 1024 up; sampleRate: the instance
    // rate. The logger and the status ring hear, once for each frame length,
    // that the gain kernel runs in its portable form.
    MorebitsFilter(uint32_t frameLength, uint32_t sampleRate, QuillLogger::Logger& logger,
                   StatusMessageRing& statusMessages, PlaneScale planeScale = PlaneScale::unit);

    // plane: N floats, rewritten. steps: N floats or null; when given, its
    // first N/4 floats are overwritten with the decimated, non-negative steps.
    // The three factors are read only with steps.
    void process(float* plane, float* steps, float thresholdFactor, float clampFactor, float floorSlope);

    // process() without steps for two planes. At N = 1024 they go through
    // one complex transform as first + i second (the mask is real and even,
    // so it band-limits both parts alike), a quarter faster than two real
    // pairs; equal to two process() calls up to rounding. Longer planes, or
    // a silent one, take process() each.
    void processPair(float* first, float* second);

    // A plane that is band-limited twice (extended streams) stays in the
    // spectral domain between the two: processToSpectrum is process() up to
    // the masked spectrum (N + 2 floats into spectrum; plane is only read),
    // and bandLimitAgain masks that spectrum once more and transforms it
    // back into plane. The inverse and forward transform between the two
    // band limits give back the same spectrum, so they are left out.
    void processToSpectrum(const float* plane, float* steps, float thresholdFactor, float clampFactor,
                           float floorSlope, float* spectrum);
    void bandLimitAgain(float* spectrum, float* plane) const;

    int order() const { return order_; }
    PlaneScale planeScale() const { return planeScale_; }
    const SpectralMask& mask() const { return mask_; }
    // The quarter-rate estimate of the last refinement (N/4 floats).
    const float* estimate() const { return estimate_.data(); }
    // The band-limited quarter-rate plane the estimate stays around (N/4).
    const float* centre() const { return centre_.data(); }

private:
    // Masked spectrum to plane; the spectrum is used up.
    void bandLimitBack(float* spectrum, float* plane) const;
    void refine(float* steps, float thresholdFactor, float clampFactor, float floorSlope, float* spectrum);

    QuillLogger::Logger& logger_;
    StatusMessageRing& statusMessages_;
    PlaneScale planeScale_;
    int order_;
    uint32_t length_;  // N
    uint32_t quarter_; // M = N / 4
    SpectralMask mask_;
    AlignedBuffer<float> spectrum_;        // N + 2
    AlignedBuffer<float> passSpectrum_;    // M + 2 + slack
    AlignedBuffer<float> lowBandSpectrum_; // M + 2 + slack
    AlignedBuffer<float> estimate_;        // M
    AlignedBuffer<float> stepSpectrum_;    // N + 2
    AlignedBuffer<float> centre_;          // M: the band-limited quarter-rate plane
    AlignedBuffer<float> pairSignal_;      // 2N: two planes interleaved
    AlignedBuffer<float> pairSpectrum_;    // 2N
};

} // namespace player
