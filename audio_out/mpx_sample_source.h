#pragma once
// What a sound-card output reads from the player: the composite samples of
// the MPX output buffer (with the player's fades, pilot fill, backup mix and
// tone), the measured speed of the incoming stream and the buffer's fill.
//
// Threads: readSamples, outputBufferFill and incomingSpeed are called on the
// sound-card callback thread and must not block or allocate.
#include <cstdint>

namespace audio_out {

class MpxSampleSource {
public:
    virtual ~MpxSampleSource() = default;

    // Writes exactly `count` samples to `destination`; returns the stream
    // timestamp at which the read began when every sample came from the
    // stream, otherwise -1.
    virtual int64_t readSamples(float* destination, uint32_t count) = 0;
    // Measured speed of the incoming stream (1.0 nominal); -1.0 until measured.
    virtual double incomingSpeed() const = 0;
    // Samples buffered ahead of the read position.
    virtual uint32_t outputBufferFill() const = 0;
    // Sample rate of the buffer in Hz.
    virtual uint32_t outputSampleRate() const = 0;
    // The buffer's writer checks its fill level (stream-synchronised output)
    // or leaves the play position to the output (GPS-synchronised output).
    virtual void setLevelMonitoring(bool on) = 0;
};

} // namespace audio_out
