/*
 * Computes the three gain tables for one frame length and ramp period, all in the constructor. The
 * analysis ramps come first, then a crossfade whose two inner quarters are derived from its two
 * outer ones. Synthesis is that crossfade divided by analysis, and startGain comes from the
 * product of both, so the steps cannot change places.
 */
#include "player/frame_window_set.h"

#include <algorithm>
#include <cmath>

namespace player {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The divisor that makes the crossfade's quarters meet without a step:
// s(P/4 - 1)^1.71 + s(P/4)^1.71 with s(m) = sin^2(pi (m + 0.5) / P). The
// program's three ramp periods use the values it was tuned with.
float quarterJoin(uint32_t rampPeriod)
{
    switch (rampPeriod) {
    case 1024:
        return 0.61132365f;
    case 2048:
        return 0.61132103f;
    case 4096:
        return 0.61132038f;
    default:
        break;
    }
    auto s = [&](double m) {
        const double v = std::sin(kPi * (m + 0.5) / rampPeriod);
        return std::pow(v * v, 1.71);
    };
    return static_cast<float>(s(rampPeriod / 4.0 - 1.0) + s(rampPeriod / 4.0));
}

} // namespace

FrameWindowSet::FrameWindowSet(uint32_t frameLength, uint32_t rampPeriod)
    : analysis(frameLength, 1.0f),
      synthesis(frameLength, 1.0f),
      startGain(frameLength, 1.0f),
      frameLength_(frameLength),
      rampPeriod_(std::min(std::max<uint32_t>(rampPeriod, 4), frameLength))
{
    const uint32_t n = frameLength;
    const uint32_t p = rampPeriod_; // a ramp longer than the frame would write outside it

    const double angleStep = 2.0 * kPi / p;
    for (uint32_t i = 0; i < p / 2; ++i) {
        // The half-sample offset keeps the first value above zero, which the division by analysis
        // below needs.
        const float a = static_cast<float>(0.5 * (1.0 - std::cos(angleStep * (i + 0.5))));
        analysis[i] = a;
        analysis[n - 1 - i] = a;
    }

    const float piOverP = static_cast<float>(kPi / p);
    const float join = quarterJoin(p);
    auto quarter = [&](uint32_t m) {
        const float angle = static_cast<float>(2 * m + 1) * piOverP;
        const float c = static_cast<float>(std::cos(static_cast<double>(angle)));
        // The floor keeps the gain above zero where the float cosine rounds to 1.
        return std::max(std::pow(0.5f - 0.5f * c, 1.71f), 1e-13f) / join;
    };
    float* v = synthesis.data();
    for (uint32_t m = 0; m < p / 4; ++m)
        v[m] = quarter(m);
    for (uint32_t k = 0; k < p / 4; ++k)
        v[n - p / 4 + k] = quarter(3 * p / 4 + k);
    // Sample P/4 + k of the next frame lands on N - P/4 + k of this one, so each pair adds up to
    // 1: with N = P = 1024, v[256] is 1 - v[768].
    for (uint32_t k = 0; k < p / 4; ++k)
        v[p / 4 + k] = 1.0f - v[n - p / 4 + k];
    for (uint32_t k = 0; k < p / 4; ++k)
        v[n - p / 2 + k] = 1.0f - v[k];

    for (uint32_t i = 0; i < n; ++i)
        synthesis[i] = v[i] * (1.0f / analysis[i]);
    // The floor limits the gain to 100000 at the frame's edges.
    for (uint32_t i = 0; i < n; ++i)
        startGain[i] = 1.0f / std::max(analysis[i] * synthesis[i], 0.00001f);
}

} // namespace player
