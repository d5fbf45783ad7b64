/*
 * Passes stereo frames from a writer to a reader through two running frame counts. The writer
 * fills slots, then advances its count; the reader tests each position against that count and the
 * validity mark before copying. A position maps to the same slot on both sides only while both
 * pass the same delay length.
 */
#include "player/monitoring_delay_ring.h"

#include <algorithm>
#include <cmath>

namespace player {

MonitoringDelayRing::MonitoringDelayRing(uint32_t capacityFrames) : frames_(std::max<uint32_t>(capacityFrames, 1)) {}

uint32_t MonitoringDelayRing::delayLength(float delaySeconds, uint32_t sampleRate) const
{
    const float frames = 2.0f * delaySeconds * static_cast<float>(sampleRate);
    // Negated so that NaN also gives 1; 0.5 s at 48000 Hz gives 48000.
    if (!(frames >= 1.0f))
        return 1;
    return frames >= static_cast<float>(frames_.size()) ? static_cast<uint32_t>(frames_.size())
                                                        : static_cast<uint32_t>(frames);
}

void MonitoringDelayRing::restart(uint32_t delayLength)
{
    const int64_t start = readCount_.load() + delayLength / 2;
    // Valid first, then the write count: a reader never sees the new write
    // count with the old validity mark.
    validFrom_.store(start);
    writeCount_.store(start);
}

void MonitoringDelayRing::write(const StereoFrame* frames, uint32_t count, uint32_t delayLength)
{
    const uint32_t length = std::clamp<uint32_t>(delayLength, 1, static_cast<uint32_t>(frames_.size()));
    const int64_t first = writeCount_.load();
    for (uint32_t i = 0; i < count; ++i)
        frames_[static_cast<uint64_t>(first + i) % length] = frames[i];
    writeCount_.store(first + count);
}

uint32_t MonitoringDelayRing::read(StereoFrame* out, uint32_t count, uint32_t delayLength)
{
    const uint32_t length = std::clamp<uint32_t>(delayLength, 1, static_cast<uint32_t>(frames_.size()));
    const int64_t first = readCount_.load();
    // Loaded before validFrom_, the reverse of restart's store order, so a restarted write count
    // comes with its mark.
    const int64_t written = writeCount_.load();
    const int64_t validFrom = validFrom_.load();
    uint32_t fromStream = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // With length 8 and written 20, positions 12 to 19 are held; 11 shares slot 3 with 19 and
        // plays as silence.
        const int64_t c = first + i;
        // Only frames written for the current stream, and no further back
        // than the ring holds.
        if (c >= validFrom && c < written && written - c <= length) {
            out[i] = frames_[static_cast<uint64_t>(c) % length];
            ++fromStream;
        } else {
            out[i] = StereoFrame{};
        }
    }
    readCount_.store(first + count);
    return fromStream;
}

} // namespace player
