#pragma once
// Per-bin gain masks for filtering in the FFT domain: transform a frame,
// multiply its spectrum by the mask, transform back. Spectra are in the
// packed layout of real_fft.h (bin k at floats 2k, 2k + 1), so every bin's
// gain is stored twice and a spectrum is filtered float by float.
#include <cstdint>

#include "player/aligned_buffer.h"

namespace player {

// Unit gain from lowHz to highHz, a geometric roll-off outside, cut to exact
// zeros once the roll-off falls below 2^-19. The three index bounds are
// multiples of 8 so the filtering can work on whole groups of eight floats:
// floats up to lowIndex and from highIndex to zeroIndex are multiplied, the
// floats between have gain 1 and are left alone, and from zeroIndex on the
// spectrum is cleared.
class SpectralMask {
public:
    // order: the transform is N = 2^order points. Gains start at 0 and the
    // mask is unbuilt (sampleRate 0) until build().
    SpectralMask(int order, int32_t lowHz, int32_t highHz, int32_t rolloffHz);

    // Builds the gains for rate R (Hz). A rate equal to the last build's
    // changes nothing.
    void build(uint32_t rate);

    // Takes in another band of the same length: every gain the larger of the
    // two, lowIndex the smaller, highIndex the smaller but not below the new
    // lowIndex, zeroIndex the larger.
    void merge(const SpectralMask& other);

    // Filters an (N + 2)-float spectrum in place; float N + 1 is not touched
    // (the inverse ignores it).
    void apply(float* spectrum) const;

    // The same gains on a complex N-point spectrum (2N floats, bins 0 to
    // N - 1): bin N - k takes bin k's gain, so the mask filters the real and
    // the imaginary part of the signal alike.
    void applyToComplex(float* spectrum) const;

    int order() const { return order_; }
    uint32_t length() const { return uint32_t{1} << order_; }

    int32_t lowHz;
    int32_t highHz;
    int32_t rolloffHz;
    uint32_t sampleRate = 0;    // rate of the last build; 0 before the first
    AlignedBuffer<float> gains; // N + 2 floats, bin k at 2k and 2k + 1
    int32_t lowIndex = 0;       // 2 x low edge bin, rounded up to a multiple of 8
    int32_t highIndex = 0;      // 2 x high edge bin + 2, rounded down to a multiple of 8
    int32_t zeroIndex = 0;      // 2 x first negligible bin, rounded up to a multiple of 8 (N if none)

private:
    int order_;
};

// The RDS data-shaping low-pass: gain cos(pi f / 4750) / sqrt(2) up to
// 2375 Hz (twice the RDS bit rate), zero above.
class RdsShapingMask {
public:
    RdsShapingMask(int order, uint32_t rate);

    // Multiplies floats 0 .. bound - 1 and clears the rest of an (N + 2)-float
    // spectrum. scale: a power of two applied after each gain, such as the
    // 1/N of an inverse transform that is then left unscaled; it changes no
    // rounding, so the samples come out with the same bits.
    void apply(float* spectrum, float scale = 1.0f) const;

    int order() const { return order_; }

    AlignedBuffer<float> gains; // N + 2 floats
    int32_t bound = 0;          // 2n rounded up to a multiple of 8, n = non-zero bins

private:
    int order_;
};

} // namespace player
