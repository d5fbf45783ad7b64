/*
 * Filters spectra with gains computed in advance, one kind of mask for a band with geometric
 * roll-offs and one for a cosine low-pass. For the band, build must run first: it derives the
 * gains and three float indices from the sample rate, and merge can then add another band. Both
 * ways of applying the band rely on those indices to choose what is multiplied and what is
 * cleared. The cosine mask is complete once constructed.
 */
#include "player/spectral_mask.h"

#include <algorithm>
#include <cmath>

namespace player {
namespace {

constexpr float kNegligibleGain = 1.9073486e-06f; // 2^-19

int32_t roundUpTo8(int32_t v) { return (v + 7) & ~7; }
int32_t roundDownTo8(int32_t v) { return v & ~7; }

} // namespace

SpectralMask::SpectralMask(int order, int32_t low, int32_t high, int32_t rolloff)
    : lowHz(low), highHz(high), rolloffHz(rolloff), gains((uint32_t{1} << order) + 2, 0.0f), order_(order)
{
}

void SpectralMask::build(uint32_t rate)
{
    if (rate == sampleRate)
        return;
    sampleRate = rate;
    gains.fill(1.0f);
    const int32_t n = static_cast<int32_t>(length());

    const float binHz = static_cast<float>(rate) * std::ldexp(1.0f, -order_);
    // Floor below and ceil above widen the band to whole bins, so both edge frequencies keep unit
    // gain.
    const int32_t lowBin = static_cast<int32_t>(std::floor(static_cast<float>(lowHz) / binHz));
    const int32_t highBin = static_cast<int32_t>(std::ceil(static_cast<float>(highHz) / binHz));
    lowIndex = roundUpTo8(2 * lowBin);
    highIndex = roundDownTo8(2 * highBin + 2);

    // At least one bin, so t cannot go negative under the square root. A 10-bin roll-off gives a
    // factor of 0.9^2.5, about 0.77 per bin; a 1-bin roll-off gives the minimum 0.25 and turns
    // negligible 10 bins past the edge, at 2^-20.
    const float binsPerRolloff = std::max(static_cast<float>(rolloffHz), binHz) / binHz;
    const float t = 1.0f - 1.0f / binsPerRolloff;
    const double td = t;
    const float ratio = std::max(0.25f, static_cast<float>(td * td * std::sqrt(td)));

    int32_t zero = n;
    if (2 * highBin <= n) {
        float g = 1.0f;
        for (int32_t b = highBin; b <= n / 2; ++b) {
            gains[2 * b] = g;
            gains[2 * b + 1] = g;
            if (g < kNegligibleGain) {
                zero = std::min(zero, 2 * b);
                g = 0.0f;
            }
            g *= ratio;
        }
    }
    zeroIndex = roundUpTo8(zero);

    if (lowBin > 1) {
        float g = 1.0f;
        for (int32_t b = lowBin; b >= 0; --b) {
            gains[2 * b] = g;
            gains[2 * b + 1] = g;
            if (g < kNegligibleGain)
                g = 0.0f;
            g *= ratio;
        }
    }
}

// sampleRate stays as it is, so a later build at the same rate keeps the merged gains, while a new
// rate rebuilds this band alone and the merge must be repeated.
void SpectralMask::merge(const SpectralMask& other)
{
    const size_t count = std::min(gains.size(), other.gains.size());
    for (size_t i = 0; i < count; ++i)
        gains[i] = std::max(gains[i], other.gains[i]);
    lowIndex = std::min(lowIndex, other.lowIndex);
    // The smaller highIndex keeps any gap between the two bands in the multiplied range, where its
    // gains below 1 take effect.
    highIndex = std::max(std::min(highIndex, other.highIndex), lowIndex);
    zeroIndex = std::max(zeroIndex, other.zeroIndex);
}

void SpectralMask::apply(float* spectrum) const
{
    const int32_t n = static_cast<int32_t>(length());
    const float* g = gains.data();
    for (int32_t i = 0, end = std::min(lowIndex, n); i <= end; ++i)
        spectrum[i] *= g[i];
    if (highIndex <= zeroIndex)
        for (int32_t i = highIndex, end = std::min(zeroIndex, n); i <= end; ++i)
            spectrum[i] *= g[i];
    for (int32_t i = zeroIndex; i <= n; ++i)
        spectrum[i] = 0.0f;
}

void SpectralMask::applyToComplex(float* spectrum) const
{
    // Every float below zeroIndex takes its gain (those left alone by apply
    // have gain 1), every one from there on is cleared.
    const int32_t n = static_cast<int32_t>(length());
    const int32_t kept = std::min(zeroIndex, n + 2) / 2; // bins 0 .. kept - 1 pass
    const float* g = gains.data();
    for (int32_t i = 0; i < 2 * kept; ++i)
        spectrum[i] *= g[i];
    // Bins 0 and N/2 are their own mirrors, so the loop leaves them out. With N = 16 and kept = 4,
    // bins 15 to 13 take the gains of bins 1 to 3, and bins 4 to 12 are cleared below.
    for (int32_t k = 1, end = std::min(kept, n / 2); k < end; ++k) {
        spectrum[2 * (n - k)] *= g[2 * k];
        spectrum[2 * (n - k) + 1] *= g[2 * k + 1];
    }
    if (kept <= n - kept)
        std::fill(spectrum + 2 * kept, spectrum + 2 * (n - kept + 1), 0.0f);
}

RdsShapingMask::RdsShapingMask(int order, uint32_t rate)
    : gains((uint32_t{1} << order) + 2, 0.0f), order_(order)
{
    if (rate == 0)
        return; // no bins to shape: the mask passes nothing
    const float binHz = static_cast<float>(rate) * std::ldexp(1.0f, -order);
    // At 192,000 Hz and order 12 a bin is 46.875 Hz, so n = 51 and bound = 104; floats 102 and 103
    // are multiplied by 0.
    const int32_t n = static_cast<int32_t>(std::ceil(2375.0f / binHz));
    const int32_t maxBins = static_cast<int32_t>((uint32_t{1} << order) / 2 + 1);
    const float inverseBitRate = 1.0f / 1187.5f;
    for (int32_t k = 0; k < std::min(n, maxBins); ++k) {
        const float angle = (static_cast<float>(2 * k) * (binHz * 0.5f)) * inverseBitRate * 0.78539819f;
        const float y = std::cos(angle);
        const float gain = static_cast<float>(0.7071067811865476 * std::max(0.0, static_cast<double>(y)));
        gains[2 * k] = gain;
        gains[2 * k + 1] = gain;
    }
    bound = roundUpTo8(2 * n);
}

void RdsShapingMask::apply(float* spectrum, float scale) const
{
    const int32_t floats = static_cast<int32_t>(gains.size());
    const int32_t end = std::min(bound, floats);
    for (int32_t i = 0; i < end; ++i)
        spectrum[i] = (spectrum[i] * gains[i]) * scale;
    for (int32_t i = end; i < floats; ++i)
        spectrum[i] = 0.0f;
}

} // namespace player
