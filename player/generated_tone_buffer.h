#pragma once
// The test tone that replaces the stream while the tone setting is on. The
// player owns one buffer per modulator frame size (1024 with hop 512, 8192
// with hop 7680) and reads the one that matches the selected modulator.
//
// The tone is made in overlapping frames of the modulator's length from one
// continuous synthesis (frame k covers tone samples kH to kH + N - 1),
// scaled to full scale 1.0, optionally passed through the high tilt
// correction, crossfaded with the modulator's frame windows and overlap-added
// into a ring. read() serves the ring and refills it from inside the call
// whenever it runs empty, so a steady tone leaves with constant amplitude and
// a change of mode, frequency or correction crossfades over 512 samples.
//
// Runs on the FM output's sound-card callback thread: read and refill take
// no lock and allocate nothing. The settings are read once per refill.
#include <cstdint>

#include "logging/logger.h"
#include "player/aligned_buffer.h"
#include "player/calibrate.h"
#include "player/emphasis.h"
#include "player/frame_window_set.h"
#include "player/sample_ring.h"
#include "status/instance_config.h"

namespace player {

class GeneratedToneBuffer {
public:
    static constexpr float kSynthesisRate = 192000.0f;
    static constexpr float kToneScale = 3.0517578e-05f; // 2^-15: 32767 becomes 0.99997

    // frameLength: 1024 or 8192 (the ramp period is 1024 for both);
    // sampleRate: the instance rate, for the high tilt correction.
    GeneratedToneBuffer(const RunningSettings& settings, QuillLogger::Logger& logger, uint32_t frameLength,
                        uint32_t sampleRate);

    // Writes exactly count tone samples to destination.
    void read(float* destination, uint32_t count);

    uint32_t frameLength() const { return frameLength_; }
    uint32_t hop() const { return hop_; }
    // Samples ready in the ring (1 to hop after any read).
    uint32_t buffered() const { return ring_.available(); }

private:
    void refill();

    const RunningSettings& settings_;
    const uint32_t frameLength_;
    const uint32_t hop_;
    CalibrateSettings calibrateSettings_;
    Calibrate calibrate_;
    SampleRing ring_;
    FrameWindowSet frameWindows_;
    AlignedBuffer<float> frame_; // N + 32: room for the N + 2 floats of a spectrum
    Emphasis highTiltEmphasis_;
};

} // namespace player
