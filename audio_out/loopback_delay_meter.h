#pragma once
// Measures the sound card's output-to-input delay from a reference signal
// that the GPS output plays on its second output channel and a cable brings
// back into the second input channel: coarsely (to about 128 samples) from
// a 24 kHz burst that recurs every 262,144 samples, finely (to a fraction of
// a sample) from the phases of eight sines whose periods divide 4096. The
// fine value is unwrapped level by level and resolved with the coarse one;
// 256 consistent measurements in a row lock it.
//
// Threads: the GPS output's audio callback alone; no allocation after
// construction.
#include <array>
#include <cstdint>

struct GpsSyncState;

namespace audio_out {

class LoopbackDelayMeter {
public:
    static constexpr int32_t kReferenceLength = 262'144;
    static constexpr int32_t kRingLength = 4096;
    static constexpr int32_t kBlock = 128;
    static constexpr int32_t kLockCount = 256;

    // Sample n of the reference loop.
    static float referenceSample(int32_t n);

    explicit LoopbackDelayMeter(uint32_t sampleRate);

    void start(GpsSyncState& state);
    // `inputChannel` < 0 turns the measurement off.
    void process(const float* input, unsigned long frames, int32_t channels, int32_t inputChannel,
                 GpsSyncState& state);

    // The settled delay in samples, 0 while unlocked or off.
    double measuredDelay() const { return locked_ ? lockedDelay_ : 0.0; }
    int32_t coarseDelay() const { return coarseDelay_; }
    double smoothedDelay() const { return smoothedDelay_; }
    int32_t lockCount() const { return lockCount_; }
    // Fine estimate of the last measurement, modulo 2048 (for tests).
    float lastFineEstimate() const { return lastFine_; }

private:
    void fineMeasurement(GpsSyncState& state);

    const uint32_t sampleRate_;
    alignas(64) std::array<float, kRingLength> ring_{};
    int32_t ringPos_ = 0;
    int32_t inputCounter_ = 0;
    float peak_ = 0.0f;
    float average_ = 0.0f;
    std::array<int32_t, 16> peakPositions_{};
    int32_t peakIndex_ = 0;
    int32_t coarseDelay_ = -1;
    alignas(64) std::array<float, kRingLength + 2> spectrum_{};
    double smoothedDelay_ = 0.0;
    double lockedDelay_ = 0.0;
    int32_t lockCount_ = 0;
    bool locked_ = false;
    float lastFine_ = 0.0f;
};

} // namespace audio_out
