#pragma once
// Finds the GPS second pulse in one input channel of the sound card and
// measures its rising edge to a small fraction of a sample: a 32-sample
// history is searched when its middle sample rises above half the decaying
// peak; the windowed history is upsampled 16 times through the frequency
// domain and the first upward crossing of half its maximum is interpolated.
// Each edge goes to pulse registration; after a registered pulse the next
// one is accepted only half a second later (at once after a made-up one).
//
// Threads: the GPS output's audio callback alone. Nothing is allocated
// after construction (the transform buffers are members).
#include <array>
#include <cstdint>

namespace QuillLogger {
class Logger;
}
struct GpsSyncState;

namespace audio_out {

class PulseRegistration;

class PulseDetector {
public:
    static constexpr int kHistory = 32;
    // The trigger looks at the middle of the held samples: an edge is found
    // this many frames after it has come in.
    static constexpr int kLookAhead = kHistory / 2;
    static constexpr float kMinimumLevel = 0.001f;

    explicit PulseDetector(uint32_t sampleRate);

    void start() { historyPos_ = 0; }
    // `framesPlayed`: absolute frame number of the callback's first frame.
    void process(const float* input, unsigned long frames, int32_t channels, int32_t pulseChannel,
                 uint64_t framesPlayed, PulseRegistration& registration, GpsSyncState& state,
                 QuillLogger::Logger& logger);

    // Edge position within 32 held samples (oldest first), in frames from the
    // oldest: the first upward crossing of half the upsampled maximum;
    // 0 when there is none, -1 when the crossing has no positive slope.
    double locateEdge(const float* held);

    float peak() const { return peak_; }

private:
    const uint32_t sampleRate_;
    const float peakDecay_;
    std::array<float, kHistory> history_{};
    int32_t historyPos_ = 0;
    float peak_ = 0.0f;
    std::array<float, kHistory> window_{};
    alignas(64) std::array<float, 514> fftBuffer_{};
};

} // namespace audio_out
