#include "logging/log_tracer.h"

#include <algorithm>

#include "logging/line_kind.h"

namespace QuillLogger {

namespace {

// The line's kind (its text without numbers and quoted parts) and level;
// never 0 (0 marks a free slot).
uint64_t kindKey(const LogEntry& entry)
{
    const uint64_t key = lineKind(entry.text) ^ static_cast<uint64_t>(entry.level);
    return key == 0 ? 1 : key;
}

} // namespace

bool LogTracer::replayAllowed(const LogEntry& entry)
{
    // The earliest of the last replays: a minute since it, or a clock set
    // back, frees a replay.
    int64_t& earliest = *std::min_element(lastReplays_.begin(), lastReplays_.end());
    if (earliest != kNever && entry.time >= earliest && entry.time - earliest < kReplayPeriod)
        return false;
    if (!kindMayReplay(entry))
        return false;
    earliest = entry.time;
    return true;
}

bool LogTracer::kindMayReplay(const LogEntry& entry)
{
    const uint64_t key = kindKey(entry);
    ReplayedKind* oldest = &replayed_[0];
    for (ReplayedKind& kind : replayed_) {
        if (kind.key == key) {
            if (entry.time - kind.time < kReplayPeriod && entry.time >= kind.time)
                return false;
            kind.time = entry.time;
            return true;
        }
        if (kind.key == 0 || kind.time < oldest->time)
            oldest = &kind;
        if (kind.key == 0)
            break;
    }
    // A kind not seen in the table: it takes a free slot, or the one replayed
    // longest ago.
    oldest->key = key;
    oldest->time = entry.time;
    return true;
}

void LogTracer::takeEntry(const LogEntry& entry)
{
    if (entry.level == kTrace) {
        ring_[writeIndex_] = entry;
        writeIndex_ = (writeIndex_ + 1) % kRingSize;
        count_ = std::min(count_ + 1, kRingSize);
        return;
    }
    dispatch(entry);
    // A line that sums up repeats reports a problem whose lead-up was shown
    // with its first line: replaying the ring again would write every trace
    // line of a flood.
    if (entry.level > kInfo && count_ != 0 && !summarisesRepeats(entry.text) && replayAllowed(entry)) {
        dispatch(LogEntry(kTraceBegin, {}));
        for (int i = writeIndex_ - count_; i < writeIndex_; ++i)
            dispatch(ring_[(i + kRingSize) % kRingSize]);
        count_ = 0;
        dispatch(LogEntry(kTraceEnd, {}));
    }
}

} // namespace QuillLogger
