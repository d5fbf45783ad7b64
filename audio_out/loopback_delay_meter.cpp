/*
 * Finds the card's delay by looking for a known loop in the returned input. process() writes the
 * input into a ring; each full block of 128 samples is tested for the burst, which gives the
 * coarse delay, and a turn of the ring runs fineMeasurement(), which reads the sine phases and
 * uses the coarse delay to choose the multiple of 2048. Both depend on ring position and input
 * counter advancing together from 0, where start() puts them.
 */
#include "audio_out/loopback_delay_meter.h"

#include <algorithm>
#include <cmath>

#include "player/real_fft.h"
#include "status/gps_sync_state.h"

namespace audio_out {

float LoopbackDelayMeter::referenceSample(int32_t n)
{
    double sum = 0.0;
    for (int k = 1; k <= 128; k *= 2)
        sum += std::sin(2.0 * M_PI * k * static_cast<double>(n) / 4096.0);
    double value = sum / 32.0;
    if (n >= 0 && n < kBlock)
        value += std::sin(M_PI * static_cast<double>(n) / 4.0) / 16.0;
    return static_cast<float>(value);
}

LoopbackDelayMeter::LoopbackDelayMeter(uint32_t sampleRate) : sampleRate_(sampleRate)
{
    peakPositions_.fill(-1);
}

void LoopbackDelayMeter::start(GpsSyncState& state)
{
    ringPos_ = 0;
    inputCounter_ = 0;
    peak_ = 0.0f;
    average_ = 0.0f;
    peakIndex_ = 0;
    peakPositions_.fill(-1);
    coarseDelay_ = -1;
    smoothedDelay_ = 0.0;
    lockedDelay_ = 0.0;
    lockCount_ = 0;
    locked_ = false;
    state.loopbackDelayLocked = false;
    state.loopbackDelay = 0.0f;
    state.secondsWithoutLoopbackPeak = 3600.0f;
    state.loopbackDelayEstimate = 0.0f;
}

void LoopbackDelayMeter::process(const float* input, unsigned long frames, int32_t channels, int32_t inputChannel,
                                 GpsSyncState& state)
{
    if (channels < 2 || inputChannel < 0 || inputChannel >= channels || input == nullptr) {
        lockCount_ = 0;
        smoothedDelay_ = 0.0;
        lockedDelay_ = 0.0;
        locked_ = false;
        return;
    }
    const int32_t startPos = ringPos_;
    float best = -1.0f;
    int32_t candidate = -1;
    for (unsigned long i = 0; i < frames; ++i) {
        ring_[static_cast<size_t>(ringPos_)] =
            input[i * static_cast<unsigned long>(channels) + static_cast<unsigned long>(inputChannel)];
        ringPos_ = (ringPos_ + 1) & (kRingLength - 1);
        inputCounter_ = (inputCounter_ + 1) & (kReferenceLength - 1);
        if ((ringPos_ & (kBlock - 1)) != 0)
            continue;
        // 128 divides the ring length, so a block never runs across the ring's end and can be
        // transformed in place.
        const int32_t first = (ringPos_ - kBlock) & (kRingLength - 1);
        player::forwardFft(7, ring_.data() + first, spectrum_.data());
        const float re = spectrum_[32];
        const float im = spectrum_[33];
        const float m = std::sqrt(re * re + im * im);
        peak_ = std::max(0.9999f * peak_, m);
        average_ = 0.01f * m + 0.99f * average_;
        // m is already part of average_, so passing 12 times the average means exceeding 13.5
        // times its previous value.
        if (m > 0.5f * peak_ && m > 12.0f * average_ && m >= best) {
            best = m;
            candidate = (inputCounter_ - kBlock) & (kReferenceLength - 1);
        }
    }
    const float callbackSeconds = static_cast<float>(frames) / static_cast<float>(sampleRate_);
    if (candidate >= 0) {
        peakPositions_[static_cast<size_t>(peakIndex_)] = candidate;
        peakIndex_ = (peakIndex_ + 1) & 15;
        const auto [lo, hi] = std::minmax_element(peakPositions_.begin(), peakPositions_.end());
        // A -1 marks an unfilled slot, so the coarse delay needs 16 peaks that lie within one
        // block of each other. Positions 1024 and 1152 give 1088.
        if (*lo >= 0 && *hi - *lo <= kBlock)
            coarseDelay_ = (*lo + *hi) / 2;
        state.loopbackDelayEstimate = static_cast<float>(candidate) / static_cast<float>(sampleRate_);
        state.secondsWithoutLoopbackPeak = callbackSeconds;
    } else {
        state.secondsWithoutLoopbackPeak += callbackSeconds;
    }
    if (frames >= static_cast<unsigned long>(kRingLength) || ringPos_ < startPos)
        fineMeasurement(state);
}

void LoopbackDelayMeter::fineMeasurement(GpsSyncState& state)
{
    // The ring needs no rotation although its oldest sample may be in the middle: every sine
    // repeats after 4096 samples, so a slot has the same phase on each turn.
    player::forwardFft(12, ring_.data(), spectrum_.data());
    // atan of the ratio folds half turns together, so the result lies within a quarter turn either
    // way and the delay it gives is ambiguous by half the sine's period. The test on re keeps
    // silence (0/0) from giving NaN.
    auto phase = [this](int k) {
        const float re = spectrum_[static_cast<size_t>(2 * k)];
        const float im = spectrum_[static_cast<size_t>(2 * k + 1)];
        const float a = std::fabs(re) < 1e-12f ? 0.0f : std::atan(re / im);
        return a / 6.2831855f;
    };
    // Example for a delay of 700: e1 is 700, e2 folds to -324, d0 is -1024, so offset becomes 1024
    // and the estimate 700.
    const float e1 = 4096.0f * phase(1);
    const float e2 = 2048.0f * phase(2);
    const float d0 = e2 - e1;
    float offset = d0 > 512.0f ? -1024.0f : (d0 < -512.0f ? 1024.0f : 0.0f);
    float estimate = e2 + offset;
    struct Level {
        int k;
        float length, threshold, stepSize;
    };
    static constexpr Level kLevels[] = {{4, 1024, 256, 512}, {8, 512, 128, 256}, {16, 256, 64, 128},
                                        {32, 128, 32, 64},   {64, 64, 16, 32},   {128, 32, 8, 16}};
    // Each shorter sine refines the estimate, and the offset moves half its period when the two
    // disagree by more than a quarter. Continuing with 700: k = 4 gives 188, v is 1212, 512 too
    // high, so offset drops to 512 and the estimate is 700 again.
    for (const Level& level : kLevels) {
        const float v = offset + level.length * phase(level.k);
        const float d = v - estimate;
        float next = offset;
        if (d > level.threshold)
            next = offset - level.stepSize;
        else if (d < -level.threshold)
            next = offset + level.stepSize;
        estimate = v + (next - offset);
        offset = next;
    }
    const float b = estimate;
    lastFine_ = b;

    auto reject = [this, &state] {
        lockCount_ = 0;
        locked_ = false;
        state.loopbackDelayLocked = false;
    };
    const int32_t n = coarseDelay_;
    // A non-finite input sample makes the phases non-finite: no measurement.
    if (n < 0 || !std::isfinite(b))
        return reject();
    // Adding 1024 before the cut to an integer rounds to the nearest multiple: n = 2688 and b =
    // 700 give 1.47, so h is 2748.
    const float quotient = (static_cast<float>(n) + 1024.0f - b) / 2048.0f;
    const float h = b + static_cast<float>(2048 * static_cast<int32_t>(quotient));
    if (std::fabs(static_cast<float>(n) - h) > 128.0f)
        return reject();
    smoothedDelay_ = 0.01 * static_cast<double>(h) + 0.99 * smoothedDelay_;
    // The tolerance is 0.384 samples at 192 kHz. The average climbs from 0 by 1% a step, and a
    // rejection here keeps it, so early rejections are part of settling.
    if (!(std::fabs(h - static_cast<float>(smoothedDelay_)) < static_cast<float>(sampleRate_) / 500'000.0f))
        return reject();
    ++lockCount_;
    if (lockCount_ < kLockCount) {
        state.loopbackDelayLocked = false;
        return;
    }
    // The first lock seeds the average with h itself; starting from 0 would report a far too short
    // delay.
    const double z = lockedDelay_ == 0.0 ? static_cast<double>(h) : lockedDelay_;
    lockedDelay_ = 0.01 * static_cast<double>(h) + 0.99 * z;
    locked_ = true;
    state.loopbackDelayLocked = true;
    state.loopbackDelay = static_cast<float>(lockedDelay_ / static_cast<double>(sampleRate_));
}

} // namespace audio_out
