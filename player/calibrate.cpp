#include "player/calibrate.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace player {
namespace {

constexpr float kFullScale = 32767.0f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kHalfPi = 1.5707964f;

// sin(k θ) g^p / k over the odd harmonics k = 3, 5, ... below Nyquist,
// with the linear taper g = 1 - 2(j + 1)/N that reaches 0 at the last one.
// The sines come from the recurrence sin((k + 4)θ) = 2 cos 4θ sin kθ -
// sin((k - 4)θ) in double precision, in two interleaved chains (k = 3, 7,
// 11, ... and k = 5, 9, 13, ...) that run side by side: a few operations per
// harmonic instead of a sine, so a sample near a crossing costs a few
// thousand additions, not a few thousand sines, on the sound-card thread.
constexpr int32_t kMaxHarmonics = 5000;

// 1 / (2j + 3) for every term the sum can have, made by the compiler.
constexpr auto kInverseOddHarmonic = [] {
    std::array<double, kMaxHarmonics / 2> table{};
    for (size_t j = 0; j < table.size(); ++j)
        table[j] = 1.0 / (2.0 * static_cast<double>(j) + 3.0);
    return table;
}();

float oddHarmonicSum(float theta, int32_t harmonics)
{
    const int32_t terms = harmonics >= 2 ? (harmonics - 2) / 2 : 0;
    if (terms <= 0)
        return 0.0f;
    const bool squaredTaper = harmonics <= 50;
    const double inverseHarmonics = 1.0 / harmonics;
    auto weight = [&](int32_t j) {
        const double taper = 1.0 - 2.0 * (j + 1) * inverseHarmonics;
        return (squaredTaper ? taper * taper : taper) * kInverseOddHarmonic[static_cast<size_t>(j)];
    };
    const double t = theta;
    const double twoCos4 = 2.0 * std::cos(4.0 * t);
    double belowA = -std::sin(t); // sin(-θ)
    double currentA = std::sin(3.0 * t);
    double belowB = std::sin(t);
    double currentB = std::sin(5.0 * t);
    double sumA = 0.0;
    double sumB = 0.0;
    int32_t j = 0;
    for (; j + 1 < terms; j += 2) {
        sumA += currentA * weight(j);
        sumB += currentB * weight(j + 1);
        const double nextA = twoCos4 * currentA - belowA;
        const double nextB = twoCos4 * currentB - belowB;
        belowA = currentA;
        currentA = nextA;
        belowB = currentB;
        currentB = nextB;
    }
    if (j < terms)
        sumA += currentA * weight(j);
    return static_cast<float>(sumA + sumB);
}

struct Sweep {
    float offset, low, high;
};

float fixedFrequency(int32_t mode, float frequency)
{
    switch (mode) {
    case kTone400HzSine:
        return 400.0f;
    case kToneBesselNull5023:
        return 5023.11f;
    case kToneBesselNull6361:
        return 6360.78f;
    case kToneBesselNull8666:
        return 8665.62f;
    case kToneBesselNull13587:
        return 13587.0f;
    case kToneBesselNull31189:
        return 31189.4f;
    default:
        return frequency;
    }
}

} // namespace

void Calibrate::reset()
{
    Audio::reset();
    sweepFrequency = 400.0f;
    sweepFactor = 1.0f;
}

float Calibrate::synthesize(float sampleRate)
{
    const int32_t mode = settings->toneMode;
    float frequency = settings->toneFrequency;

    if (mode == kToneSweep30To60000 || mode == kToneSweep10To80000) {
        const Sweep sweep =
            mode == kToneSweep30To60000 ? Sweep{512.0f, 30.0f, 60000.0f} : Sweep{64.0f, 10.0f, 80000.0f};
        // sweepFrequency + offset is multiplied by the factor.
        sweepFrequency = sweep.offset * (sweepFactor - 1.0f) + sweepFrequency * sweepFactor;
        // The direction is tested on the updated frequency, so each turn
        // overshoots its limit by one step.
        if (sweepFrequency < sweep.low || sweepFactor == 1.0f)
            sweepFactor = 0.5f / sampleRate + 1.0f;
        else if (sweepFrequency > sweep.high)
            sweepFactor = 1.0f / (0.5f / sampleRate + 1.0f);
        frequency = sweepFrequency;
    }
    frequency = fixedFrequency(mode, frequency);

    const float increment = frequency / sampleRate;
    phase += increment;
    if (phase > 1.0f)
        phase -= 1.0f;
    const float theta = kTwoPi * phase;

    if ((mode == kToneSquare || mode == kToneSquarePlain) && increment < 0.025f)
        return square(mode, increment, theta, sampleRate);
    if (mode == kToneSawtoothWithPause || mode == kToneSawtoothFlatBottom)
        return sawtooth(mode);
    return std::sin(theta) * kFullScale;
}

float Calibrate::square(int32_t mode, float increment, float theta, float sampleRate) const
{
    if (mode == kToneSquare && increment < 0.002f) {
        // Below 384 Hz at 192 kHz: flat plateaus joined by half-sine edges
        // over 5 % of the period, centred on the zero crossings.
        auto edge = [](float phaseDifference) {
            return std::sin(phaseDifference * kTwoPi / 0.025f * 0.25f) * kFullScale;
        };
        if (phase < 0.025f)
            return edge(phase);
        if (phase > 0.475f && phase < 0.525f)
            return edge(0.5f - phase);
        if (phase > 0.975f)
            return edge(phase - 1.0f);
        return phase < 0.5f ? kFullScale : -32768.0f;
    }

    // Additive synthesis near the zero crossings only; flat elsewhere.
    const float period = sampleRate / std::max(0.01f, settings->toneFrequency);
    const int32_t harmonics = std::min<int32_t>(kMaxHarmonics, static_cast<int32_t>(period) / 2); // up to Nyquist
    const float s = std::sin(theta);
    float y;
    if (increment < 5.668934e-05f) {
        y = (s >= 0.0f || std::isnan(s)) ? 1.0f : -1.0f;
    } else {
        const float log2Harmonics = static_cast<float>(std::log(static_cast<double>(harmonics)) / std::log(2.0));
        const float window = std::clamp(2.0f * (1.0f - log2Harmonics / 10.0f), 0.025f, 1.0f);
        if (s < -window) {
            y = -1.0f;
        } else if (s > window) {
            y = 1.0f;
        } else {
            y = s + oddHarmonicSum(theta, harmonics);
        }
    }
    return std::clamp(y * 1.2732395f, -1.0f, 1.0f) * kFullScale;
}

float Calibrate::sawtooth(int32_t mode) const
{
    const float a = negativeAmplitude;
    const float b = positiveAmplitude;
    const float epsilon = 1.0f / 30.0f;
    const float x = std::max(0.0f, (phase - 0.1f) / 0.9f); // the first tenth is a pause at zero
    float gain;
    float split;
    if (mode == kToneSawtoothWithPause) {
        gain = a + b;
        split = b / (a + b);
    } else {
        gain = 2.0f * std::max(a, b);
        split = 0.5f;
    }
    const float y = x <= split ? x : x - 1.0f;
    float v;
    if (y > split - epsilon) {
        const float u = 1.0f - (split - y) / epsilon;
        const float t = u * u;
        v = (y * (1.0f - t) + split * std::cos(t * kHalfPi) * t) * gain * kFullScale;
    } else if (y < (split - 1.0f) + epsilon) {
        const float u = (split - 0.9666667f - y) / epsilon;
        const float t = u * u;
        v = (y * (1.0f - t) + (split - 1.0f) * std::cos(t * kHalfPi) * t) * gain * kFullScale;
    } else {
        v = y * gain * kFullScale;
    }
    // The ramp overshoots by 2.8 % and its extremes are clipped flat.
    return std::max(std::min(v * 1.0280299f, b * kFullScale), -a * kFullScale);
}

} // namespace player
