/*
 * Files packet levels, silence marks and recovery counts into a ring of stream periods. Updates
 * take lock_ and go through slotLocked, which picks the slot for a position and first moves the
 * ring forward when that position lies past periodEnd. newest_ and periodEnd move together there,
 * so they keep describing the same period. A result of -1 means the position has left the ring,
 * and nothing is recorded for it.
 */
#include "status/buffer_level_history.h"

#include <algorithm>
#include <mutex>

namespace {

// The flag is needed because minimum starts at 0: a first level of 500 must be stored although it
// is not below 0.
void lower(bool& has, int32_t& minimum, int32_t level)
{
    if (!has || level < minimum) {
        minimum = level;
        has = true;
    }
}

} // namespace

int BufferLevelHistory::slotLocked(uint64_t position)
{
    // Stream positions live on the 2^32 circle; only the low 32 bits count.
    const uint32_t end = static_cast<uint32_t>(periodEnd.load(std::memory_order_acquire));
    const uint32_t pos = static_cast<uint32_t>(position);
    const uint32_t ahead = pos - end;
    if (ahead != 0 && ahead >= 0u - kMaxBehind) {
        // end - 2039 still falls in the newest period (2039 / 2040 = 0), end - 2040 in the one
        // before it.
        const uint32_t behindPeriods = (end - pos) / kPeriodSamples;
        if (behindPeriods >= static_cast<uint32_t>(kPeriodCount))
            return -1;
        return (newest_ - static_cast<int>(behindPeriods) + kPeriodCount) % kPeriodCount;
    }
    // Rounds up: 1 sample past the end opens 1 period, 2041 samples open 2. The sum is 64 bits
    // wide because ahead + 2039 can overflow 32.
    const uint64_t steps = (static_cast<uint64_t>(ahead) + kPeriodSamples - 1) / kPeriodSamples;
    if (steps > 0) {
        periodEnd.store(static_cast<uint32_t>(end + static_cast<uint32_t>(steps * kPeriodSamples)),
                        std::memory_order_release);
        const int fresh = static_cast<int>(std::min<uint64_t>(steps, kPeriodCount));
        for (int i = 1; i <= fresh; ++i)
            periods_[(newest_ + i) % kPeriodCount] = BufferLevelPeriod{};
        newest_ = (newest_ + fresh) % kPeriodCount;
    }
    changed.store(true, std::memory_order_release);
    return newest_;
}

int BufferLevelHistory::slotForTimestamp(uint64_t position)
{
    std::lock_guard guard(lock_);
    return slotLocked(position);
}

void BufferLevelHistory::recordLevel(uint64_t timestamp, bool recovered, bool reset)
{
    std::lock_guard guard(lock_);
    const int index = slotLocked(timestamp);
    if (index < 0)
        return;
    const auto level = static_cast<int32_t>(static_cast<uint32_t>(timestamp)
                                            - static_cast<uint32_t>(readPosition.load(std::memory_order_acquire)));
    BufferLevelPeriod& period = periods_[index];
    if (!recovered)
        lower(period.hasMinLevel, period.minLevel, level);
    else
        lower(period.hasMinLevelRecovered, period.minLevelRecovered, level);
    if (reset)
        lower(period.hasMinLevelReset, period.minLevelReset, level);
    // slotLocked raised the flag before the minima were written, and a reader may have cleared it
    // since.
    changed.store(true, std::memory_order_release);
}

void BufferLevelHistory::markSilencePlayed(uint64_t position)
{
    std::lock_guard guard(lock_);
    const int index = slotLocked(position);
    if (index >= 0)
        periods_[index].silencePlayed = true;
}

void BufferLevelHistory::markSilencePlayed(uint64_t first, uint64_t last)
{
    constexpr uint32_t kWholeHistory = kPeriodSamples * kPeriodCount;
    // A span of 5000 visits back = 5000, 2960, 920 and 0: strides of at most 2040 skip no period,
    // and the final pass lands on last itself.
    const uint32_t span = std::min(static_cast<uint32_t>(last) - static_cast<uint32_t>(first), kWholeHistory);
    std::lock_guard guard(lock_);
    // Oldest first, so a span ahead of the history opens its periods in order.
    for (uint32_t back = span;; back -= std::min(back, kPeriodSamples)) {
        const int index = slotLocked(static_cast<uint32_t>(last) - back);
        if (index >= 0)
            periods_[index].silencePlayed = true;
        if (back == 0)
            break;
    }
}

void BufferLevelHistory::countRecoveryPacket(uint64_t position)
{
    std::lock_guard guard(lock_);
    const int index = slotLocked(position);
    if (index >= 0)
        ++periods_[index].recoveryPackets;
}

BufferLevelPeriod BufferLevelHistory::period(int index) const
{
    std::lock_guard guard(lock_);
    // The second remainder makes negative indices wrap: -3 becomes 1021.
    return periods_[((index % kPeriodCount) + kPeriodCount) % kPeriodCount];
}

int BufferLevelHistory::newest() const
{
    std::lock_guard guard(lock_);
    return newest_;
}
