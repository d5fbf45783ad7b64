/*
 * Averages callback timing over two rings with running sums, so a reading costs the same whatever
 * the window size. update() fills the ring of durations, speed() turns its sums into one entry of
 * the quotient ring, and currentSpeed() keeps that to one entry per callback.
 */
#include "audio_out/soundcard_speed_counter.h"

#include <algorithm>

namespace audio_out {

SoundcardSpeedCounter::SoundcardSpeedCounter(int32_t window)
    : window_(std::max<int32_t>(1, window)), entries_(static_cast<size_t>(window_)),
      ratios_(static_cast<size_t>(window_))
{
    reset();
}

void SoundcardSpeedCounter::reset()
{
    updated_ = false;
    windowFilled_ = false;
    ratiosFilled_ = false;
    skipCount_ = kCallbacksToSkip;
    windowIndex_ = 0;
    ratioIndex_ = 0;
    audioSecondsSum_.store(0.0);
    wallSecondsSum_.store(0.0);
    ratioSum_.store(0.0);
    cachedSpeed_ = 0.0;
}

void SoundcardSpeedCounter::update(double audioSeconds, int64_t callbackTimeNs)
{
    // The time is kept even while skipping, so the first counted interval starts at the last
    // skipped callback.
    const int64_t previous = previousCallbackTime_;
    previousCallbackTime_ = callbackTimeNs;
    if (skipCount_ > 0) {
        --skipCount_;
        updated_ = true;
        return;
    }
    double audio = audioSecondsSum_.load();
    double wall = wallSecondsSum_.load();
    Entry& entry = entries_[static_cast<size_t>(windowIndex_)];
    // reset() leaves old entries in the ring, so a slot may be subtracted only after it has been
    // refilled.
    if (windowFilled_) {
        audio -= entry.audioSeconds;
        wall -= entry.wallSeconds;
    }
    entry.audioSeconds = audioSeconds;
    entry.wallSeconds = static_cast<double>(callbackTimeNs - previous) / 1e9;
    audioSecondsSum_.store(audio + entry.audioSeconds);
    wallSecondsSum_.store(wall + entry.wallSeconds);
    if (++windowIndex_ == window_) {
        windowIndex_ = 0;
        windowFilled_ = true;
    }
    updated_ = true;
}

double SoundcardSpeedCounter::speed()
{
    if (!windowFilled_)
        return -1.0;
    // The lower bound prevents a division by zero when no audio was played.
    const double quotient = wallSecondsSum_.load() / std::max(0.00001, audioSecondsSum_.load());
    double sum = ratioSum_.load();
    double& slot = ratios_[static_cast<size_t>(ratioIndex_)];
    if (ratiosFilled_)
        sum -= slot;
    slot = quotient;
    ratioSum_.store(sum + quotient);
    if (++ratioIndex_ == window_) {
        ratioIndex_ = 0;
        ratiosFilled_ = true;
    }
    if (!ratiosFilled_)
        return -1.0;
    // With a window of 4 and quotients of 0.5 the sum is 2 and the speed 2.0. The lower bound on
    // the sum caps the result at window_.
    return static_cast<double>(window_) / std::max(1.0, ratioSum_.load());
}

double SoundcardSpeedCounter::currentSpeed()
{
    // Skipped callbacks set updated_ too, so the 0.0 left by reset() gives way to -1.0.
    if (updated_) {
        updated_ = false;
        cachedSpeed_ = speed();
    }
    return cachedSpeed_;
}

} // namespace audio_out
