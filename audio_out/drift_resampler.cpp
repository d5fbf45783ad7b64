/*
 * Turns each fill reading into a level around 1.0, averages 1024 of them and derives a small
 * correction factor, which is multiplied into the measured ratio and handed to the Resample.
 * process() uses one slot per call in three rings that share historyIndex_, so a slot holds the
 * values of 1024 calls ago until it is overwritten. A statistics reset refills the level and fill
 * rings with neutral values but keeps the index and the corrections.
 */
#include "audio_out/drift_resampler.h"

#include <algorithm>
#include <cmath>

#include "platform/clock.h"

namespace audio_out {

DriftResampler::DriftResampler()
    : tables_(std::make_unique<ResampleTables>()), resample_(std::make_unique<Resample>(*tables_))
{
    designedTaps_ = std::max(2, taps);
    resample_->design(designedTaps_);
    correctionHistory_.fill(1.0f);
}

void DriftResampler::resetStatistics()
{
    levelHistory_.fill(1.0f);
    fillHistory_.fill(0.5f);
    historyFull_ = false;
    rampIn_ = true;
}

void DriftResampler::process(float rate, float fill, float ratio)
{
    if (ratio < 0.5f || ratio > 2.0f)
        ratio = 1.0f;
    if (taps != designedTaps_) {
        designedTaps_ = std::max(2, taps);
        resample_->design(designedTaps_);
        // Writing the clamped count back keeps a taps of 1 from redesigning the filter on every
        // call.
        taps = designedTaps_;
    }
    // Whole wall-clock seconds: a pause or a clock jump restarts the
    // statistics (the first call always does, lastTime_ starting at 0).
    const int64_t now = platform::wallNowUnix100ns() / 10'000'000;
    const int64_t dt = now - lastTime_;
    lastTime_ = now;
    const bool wasFull = historyFull_;
    if (dt > 10 || dt < -1)
        resetStatistics();
    const bool useTrend = wasFull && historyFull_;

    const int32_t k = historyIndex_;
    float trend = fill - fillHistory_[static_cast<size_t>(k)];
    fillHistory_[static_cast<size_t>(k)] = fill;
    float predicted = fill;
    if (useTrend) {
        if (rampIn_) {
            // The history becomes full as the index wraps to 0, so the trend's weight grows from 0
            // over one lap: at k = 512 it is half.
            trend = trend * static_cast<float>(k) / static_cast<float>(kHistory);
            if (k == kHistory - 1)
                rampIn_ = false;
        }
        const float old = correctionHistory_[static_cast<size_t>(k)] - 1.0f;
        if (std::fabs(old) > 0.000001f) {
            const float previous = correctionHistory_[static_cast<size_t>((k - 1) & (kHistory - 1))] - 1.0f;
            // A correction of 1.002 a lap ago and 1.001 at the last call halve the trend; opposite
            // signs cancel it.
            trend *= std::clamp(previous / old, 0.0f, 1.0f);
        }
        predicted = fill + trend / 2.0f;
    }
    const float x = std::clamp(2.0f * predicted, 0.0f, 2.0f);
    levelHistory_.set(k, x);
    historyIndex_ = (k + 1) & (kHistory - 1);
    if (historyIndex_ == 0)
        historyFull_ = true;

    const float mean = levelHistory_.sum() / static_cast<float>(kHistory);
    const bool opposite = (mean < 1.0f && x > 1.0f) || (x < 1.0f && mean > 1.0f);
    const float lc = opposite ? 1.0f : mean;
    float r = 1.0f + std::min(1.0f, 2.0f * std::fabs(lc - 1.0f)) * (lc - 1.0f) * fastCorrectionGain;
    // With the default gains and a steady fill of 0.6 the mean is 1.2: the fast term gives 1.0004,
    // this one 1.001, and the larger wins.
    if (mean > 1.0f)
        r = std::max(r, 1.0f + (mean - 1.0f) * correctionGain);
    else if (mean < 1.0f)
        r = std::min(r, 1.0f + (mean - 1.0f) * correctionGain);
    const float a = correctionLimit;
    r = std::clamp(r, 1.0f / (1.0f + a), 1.0f + a);
    correctionHistory_[static_cast<size_t>(k)] = r;
    lastCorrection_ = r;

    const float b = speedMargin;
    float f = std::clamp(ratio * r, 1.0f / (1.0f + a + b), 1.0f + a + b);
    f = std::clamp(f, 0.5f, 2.0f);
    resample_->setRates(rate, rate / f);
}

} // namespace audio_out
