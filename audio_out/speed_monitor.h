#pragma once
// Keeps an output locked to the speed of the incoming stream: once per chunk
// it compares the incoming-stream and sound-card speeds with 1 +- 1/1900
// (reporting each change), drives its DriftResampler with their ratio and
// the fill of the drained buffer, and says how many input samples to take.
//
// Threads: the owner's callback thread. Reports go through the stream's
// CallbackReportQueue (applied later by the stream thread) and the lock-free
// logger, so process() never waits on a lock.
#include <cstdint>

#include "status/callback_report_queue.h"
#include "audio_out/drift_resampler.h"

class QuillmuxInstanceConfig;

namespace audio_out {

class SpeedMonitor {
public:
    static constexpr float kTolerance = 1.0f / 1900.0f;
    // The transmitter's pilot must stay within 19 kHz +- 2 Hz, and every
    // correction of the read speed moves it by the same fraction: the
    // buffer-fill correction stays within 1.5 Hz of it (79 ppm), leaving
    // room for the measurement and the card's own error. The stream's own
    // speed is still followed as far as before.
    static constexpr float kPilotSafeCorrection = 1.5f / 19000.0f;
    static constexpr float kSpeedMargin = kTolerance - kPilotSafeCorrection + 2.0f / 9500.0f;
    static constexpr uint32_t kDebugPeriod = 8192;

    // `config` and `reports` are not owned and must outlive the monitor.
    SpeedMonitor(uint32_t sampleRate, QuillmuxInstanceConfig* config, CallbackReportQueue* reports);

    // Returns the number of input samples to write into the resampler before
    // reading `frames` frames (may be <= 0 or large in states that normal
    // operation never reaches; the owner bounds it).
    int32_t process(uint32_t bufferFill, uint32_t bufferCapacity, int32_t frames, double incomingSpeed,
                    double soundcardSpeed, bool hadStream);

    DriftResampler& driftResampler() { return drift_; }
    bool incomingOutOfRange() const { return incomingOutOfRange_; }
    bool soundcardOutOfRange() const { return soundcardOutOfRange_; }

    bool tenfoldFastGain = false;

private:
    QuillmuxInstanceConfig* config_;
    CallbackReportQueue* reports_;
    DriftResampler drift_;
    uint32_t sampleRate_;
    uint32_t callCount_ = 0;
    bool incomingOutOfRange_ = false;
    bool soundcardOutOfRange_ = false;
};

} // namespace audio_out
