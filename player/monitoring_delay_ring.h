#pragma once
// The delay line of the demodulated (monitoring) output: the monitoring
// feed writes demodulated stereo frames on the receiver worker, the
// monitoring card's callback takes them one decoder delay later. Positions
// are frame counts; a frame lives in slot count mod the delay length (twice
// the decoder delay in frames, at most the capacity).
//
// At the start and after every stream reset the writer restarts half a
// delay length ahead of the reader. The frames in between were never
// written for the new stream, so they play as silence: the ring remembers
// from which count on frames are valid, and the reader never hands out
// frames below it (nor frames not yet written). Neither uninitialised
// memory nor audio from before the reset is ever replayed.
//
// Threads: write and restart on the receiver worker, read on the monitoring
// card's callback; counts are atomics, nothing blocks or allocates.
#include <atomic>
#include <cstdint>

#include "player/aligned_buffer.h"

namespace player {

struct StereoFrame {
    float left = 0.0f;
    float right = 0.0f;
};

class MonitoringDelayRing {
public:
    static constexpr uint32_t kMaxFrames = 2'880'000;
    static constexpr int64_t kStartLead = 192'000; // the writer's lead at construction

    explicit MonitoringDelayRing(uint32_t capacityFrames = kMaxFrames);

    // Delay length in frames for a decoder delay (twice the delay, at least 1, at most the capacity).
    uint32_t delayLength(float delaySeconds, uint32_t sampleRate) const;

    // Writer: the writer goes on half a delay length ahead of the reader.
    void restart(uint32_t delayLength);
    void write(const StereoFrame* frames, uint32_t count, uint32_t delayLength);

    // Reader: count frames into out; frames that are not valid stream
    // frames are silence. Returns the stream frames handed out.
    uint32_t read(StereoFrame* out, uint32_t count, uint32_t delayLength);

    int64_t readCount() const { return readCount_.load(); }
    int64_t writeCount() const { return writeCount_.load(); }

private:
    AlignedBuffer<StereoFrame> frames_;
    std::atomic<int64_t> readCount_{0};
    std::atomic<int64_t> writeCount_{kStartLead};
    std::atomic<int64_t> validFrom_{kStartLead};
};

} // namespace player
