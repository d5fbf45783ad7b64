#pragma once
// The real playing speed of a sound card: nominal audio seconds played per
// steady-clock second, from the times of its callbacks. Two moving averages:
// the wall/audio quotient over the last `window` callbacks, and the mean of
// the last `window` such quotients; the speed is its reciprocal. -1.0 until
// both windows have filled after a reset.
//
// Threads: every call comes from the output's callback thread (the reset in
// the constructor excepted). The three sums are atomic 64-bit values, loaded
// and stored whole; no lock, no allocation after construction.
#include <atomic>
#include <cstdint>
#include <vector>

namespace audio_out {

class SoundcardSpeedCounter {
public:
    static constexpr int32_t kDefaultWindow = 32768;
    static constexpr int32_t kCallbacksToSkip = 128;

    explicit SoundcardSpeedCounter(int32_t window = kDefaultWindow);

    // Back to skipping: the next 128 callbacks only record their time.
    void reset();
    // One callback: its audio duration (frames / nominal rate) and the
    // stream's steady-clock time of the callback in ns.
    void update(double audioSeconds, int64_t callbackTimeNs);
    // One reading (feeds the quotient ring); -1.0 while none is available.
    double speed();
    // The reading for the current callback: a new one at most once per
    // update, otherwise the cached one.
    double currentSpeed();

    bool updated() const { return updated_; }
    int32_t window() const { return window_; }

private:
    struct Entry {
        double audioSeconds = 0.0;
        double wallSeconds = 0.0;
    };

    const int32_t window_;
    bool updated_ = false;
    int64_t previousCallbackTime_ = 0;
    double cachedSpeed_ = 0.0;
    int32_t skipCount_ = kCallbacksToSkip;
    std::vector<Entry> entries_;
    std::atomic<double> audioSecondsSum_{0.0};
    std::atomic<double> wallSecondsSum_{0.0};
    int32_t windowIndex_ = 0;
    bool windowFilled_ = false;
    std::vector<double> ratios_;
    std::atomic<double> ratioSum_{0.0};
    int32_t ratioIndex_ = 0;
    bool ratiosFilled_ = false;
};

} // namespace audio_out
