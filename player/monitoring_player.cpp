/*
 * Turns composite chunks into delayed stereo. On the writing side, feed pushes a chunk into the
 * demodulator, then drains it block by block into the ring; on the reading side, takeFrames pulls
 * from the ring. Both derive the ring length from the same config value, which fixes the slot each
 * frame occupies.
 */
#include "player/monitoring_player.h"

#include <algorithm>
#include <cstdint>

#include "status/instance_config.h"

namespace player {

MonitoringPlayer::MonitoringPlayer(QuillmuxInstanceConfig& config, uint32_t sampleRate, uint32_t delayFrames)
    : config_(config),
      sampleRate_(sampleRate),
      demodulator_(config.logger()),
      ring_(delayFrames),
      records_(kRecords),
      stereo_(kRecords)
{
    demodulator_.setup(sampleRate);
}

uint32_t MonitoringPlayer::delayLength() const
{
    return ring_.delayLength(config_.qmuxDecoderDelay.load(std::memory_order_relaxed), sampleRate_);
}

uint32_t MonitoringPlayer::fill() const
{
    const int64_t waiting = ring_.writeCount() - ring_.readCount();
    // The reader also advances over silence, so it can pass the writer; that negative distance
    // counts as empty.
    return waiting > 0 ? static_cast<uint32_t>(std::min<int64_t>(waiting, UINT32_MAX)) : 0;
}

uint32_t MonitoringPlayer::takeFrames(StereoFrame* out, uint32_t count)
{
    return ring_.read(out, count, delayLength());
}

void MonitoringPlayer::feed(const float* composite, uint32_t count, bool streamReset)
{
    demodulator_.write(composite, count);
    // Taken once, so restart, the overrun test and write agree within a chunk.
    const uint32_t length = delayLength();
    if (streamReset)
        ring_.restart(length);
    const int32_t mode = config_.demDeeemphasisTime.load(std::memory_order_relaxed);
    demodulator_.setDeemphasis(mode == 1 ? DeemphasisMode::us50 : mode == 2 ? DeemphasisMode::us75
                                                                            : DeemphasisMode::none);
    while (const uint32_t m = demodulator_.read(records_.data(), kRecords)) {
        for (uint32_t i = 0; i < m; ++i)
            stereo_[i] = StereoFrame{records_[i].left, records_[i].right};
        // Writing past a whole ring of unread frames would overwrite what the
        // reader has not had yet (or is reading): start half a ring ahead of
        // it again instead.
        if (ring_.writeCount() + m - ring_.readCount() > length) {
            // With length 96000, reader at 0 and writer at 94000, 4096 more would reach 98096; the
            // writer moves to 48000 first.
            ring_.restart(length);
            overrunRecentres_.fetch_add(1, std::memory_order_relaxed);
        }
        ring_.write(stereo_.data(), m, length);
    }
}

} // namespace player
