#pragma once
// The controller of a Resample: once per chunk it takes the measured speed
// ratio (incoming stream / sound card) and the fill of the buffer its user
// drains, and sets the resampler's step and cutoff so that the read follows
// the stream's speed and steers that buffer towards half full.
//
// The filter is designed when the resampler is built (the sinc table with
// the tables), so the first call on the audio callback computes nothing
// large; a later change of `taps` only refills the window.
//
// Threads: the owner's callback thread alone; no lock, no allocation.
#include <array>
#include <cstdint>
#include <memory>

#include "audio_out/in_order_sum.h"
#include "audio_out/resample.h"

namespace audio_out {

class DriftResampler {
public:
    static constexpr int32_t kHistory = 1024;
    static constexpr int32_t kDefaultTaps = 6;

    DriftResampler();
    DriftResampler(const DriftResampler&) = delete;
    DriftResampler& operator=(const DriftResampler&) = delete;

    // rate: output rate in Hz; fill: 0..1 of the drained buffer; ratio:
    // incoming speed / sound-card speed.
    void process(float rate, float fill, float ratio);

    // Forgets the fill history: after a discontinuity of the fill (a clock
    // jump, a re-centre of the drained buffer) the old readings would steer
    // the speed for seconds towards a level that no longer exists.
    void restart() { resetStatistics(); }

    Resample& resample() { return *resample_; }
    const Resample& resample() const { return *resample_; }

    float correctionGain = 0.005f;
    int32_t taps = kDefaultTaps;
    float fastCorrectionGain = 0.005f;
    float correctionLimit = 0.01f;
    float speedMargin = 2.0f / 9500.0f;

    // Last correction factor R and applied step F, for diagnostics and tests.
    float lastCorrection() const { return lastCorrection_; }

private:
    void resetStatistics();

    std::unique_ptr<ResampleTables> tables_;
    std::unique_ptr<Resample> resample_;
    int64_t lastTime_ = 0;
    bool historyFull_ = false;
    bool rampIn_ = true;
    int32_t historyIndex_ = 0;
    InOrderSum<kHistory> levelHistory_; // its in-order sum every call
    std::array<float, kHistory> fillHistory_{};
    std::array<float, kHistory> correctionHistory_{};
    int32_t designedTaps_ = 0;
    float lastCorrection_ = 1.0f;
};

} // namespace audio_out
