#include "audio_out/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace audio_out {

ResampleTables::ResampleTables()
{
    for (int32_t i = 0; i < kSincSize; ++i) {
        const int32_t offset = i - kSincCentre;
        if (offset == 0) {
            sinc[static_cast<size_t>(i)] = 1.0f;
            continue;
        }
        const double x = static_cast<double>(offset) / kStepsPerUnit;
        sinc[static_cast<size_t>(i)] = static_cast<float>(std::sin(std::numbers::pi * x) / (std::numbers::pi * x));
    }
}

void Resample::design(int32_t taps)
{
    cutoff_ = 1.0f;
    step_ = 1.0f;
    readPos_ = 0.0;
    writePos_ = 0;
    halfLength_ = std::clamp(taps, 0, kMaxHalfLength);
    const int32_t n = halfLength_;
    for (int32_t j = 0; j <= 2 * n; ++j) {
        const double distance = static_cast<double>(std::abs(j - n)) / static_cast<double>(n + 1);
        tables_.window[static_cast<size_t>(j)] =
            static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * (1.0 - distance)));
    }
}

void Resample::setRates(float inRate, float outRate)
{
    if (inRate > 0.0f && outRate > 0.0f) {
        const float y = outRate / inRate;
        cutoff_ = std::min(1.0f, y);
        step_ = std::max(0.001f, 1.0f / y);
        return;
    }
    cutoff_ = 1.0f;
    step_ = 1.0f;
}

void Resample::write(const float* frames, int32_t n, int32_t channels)
{
    n = std::clamp(n, 0, kRingFrames);
    for (int32_t i = 0; i < n; ++i) {
        float* frame = &ring_[static_cast<size_t>(((writePos_ + i) & kRingMask) * kChannels)];
        frame[0] = frames[i * channels];
        if (channels > 1)
            frame[1] = frames[i * channels + 1];
    }
    writePos_ = (writePos_ + n) & kRingMask;
}

void Resample::interpolate(float* out, int32_t channels)
{
    const double p = readPos_;
    const double whole = std::trunc(p);
    const int32_t ip = static_cast<int32_t>(whole);
    const float frac = static_cast<float>(p - whole);
    const int32_t n = halfLength_;
    const int32_t taps = 2 * n + 1;
    const float* window = tables_.window.data();
    const float* sinc = tables_.sinc.data();

    // The tap weights first (independent per tap, so this loop pipelines),
    // then the weighted sums over the ring. Four partial sums break the
    // chain of dependent additions; the order of summation is free.
    alignas(64) float weights[ResampleTables::kWindowSize + 4];
    for (int32_t j = 0; j < taps; ++j) {
        const float t = (static_cast<float>(j - n) - frac) * cutoff_;
        const float u = t * static_cast<float>(ResampleTables::kStepsPerUnit) + ResampleTables::kSincCentre;
        const int32_t k = static_cast<int32_t>(u);
        const float r = u - static_cast<float>(k);
        weights[j] = (sinc[k] * (1.0f - r) + sinc[k + 1] * r) * window[j];
    }
    const int32_t padded = (taps + 3) & ~3;
    for (int32_t j = taps; j < padded; ++j)
        weights[j] = 0.0f;

    float w4[4] = {};
    float a4[4] = {};
    float b4[4] = {};
    const int32_t first = ip - n;
    if (first >= 0 && first + padded <= kRingFrames) {
        const float* frame = &ring_[static_cast<size_t>(first) * kChannels];
        for (int32_t j = 0; j < padded; j += 4) {
            for (int32_t l = 0; l < 4; ++l) {
                const float w = weights[j + l];
                w4[l] += w;
                a4[l] += frame[2 * (j + l)] * w;
                b4[l] += frame[2 * (j + l) + 1] * w;
            }
        }
    } else {
        for (int32_t j = 0; j < padded; j += 4) {
            for (int32_t l = 0; l < 4; ++l) {
                const float w = weights[j + l];
                const float* frame = &ring_[static_cast<size_t>(((first + j + l) & kRingMask) * kChannels)];
                w4[l] += w;
                a4[l] += frame[0] * w;
                b4[l] += frame[1] * w;
            }
        }
    }
    const float weightSum = (w4[0] + w4[1]) + (w4[2] + w4[3]);
    const float sum0 = (a4[0] + a4[1]) + (a4[2] + a4[3]);
    const float sum1 = (b4[0] + b4[1]) + (b4[2] + b4[3]);
    // The weights never sum to 0 for a designed filter (the centre tap
    // dominates); guard anyway so a bad ring never yields a division by 0.
    const float scale = weightSum != 0.0f ? 1.0f / weightSum : 0.0f;
    out[0] = sum0 * scale;
    if (channels > 1)
        out[1] = sum1 * scale;
    double next = p + static_cast<double>(step_);
    if (next >= kRingFrames)
        next -= kRingFrames;
    readPos_ = next;
}

int32_t Resample::aheadOf(double position) const
{
    return (writePos_ - static_cast<int32_t>(position)) & kRingMask;
}

int32_t Resample::read(float* out, int32_t n, int32_t channels)
{
    const int32_t room = (writePos_ - static_cast<int32_t>(readPos_) - halfLength_) & kRingMask;
    int32_t safe = static_cast<int32_t>(static_cast<float>(room) / step_) - 1;
    safe = std::clamp(safe, 0, std::max(n, 0));
    int32_t i = 0;
    while (i < n && (i < safe || aheadOf(readPos_) > halfLength_)) {
        interpolate(out + static_cast<ptrdiff_t>(i) * channels, channels);
        ++i;
    }
    return i;
}

} // namespace audio_out
