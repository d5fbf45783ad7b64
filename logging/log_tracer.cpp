#include "logging/log_tracer.h"

#include <algorithm>

namespace QuillLogger {

namespace {

// FNV-1a over the text with its digits left out, up to a "[" (where the
// rate-limited channel appends its count of repeats); never 0 (0 marks a
// free slot).
uint64_t kindKey(const LogEntry& entry)
{
    uint64_t hash = 14695981039346656037ull;
    for (const char* c = entry.text; *c != '\0' && *c != '['; ++c) {
        if (*c >= '0' && *c <= '9')
            continue;
        hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
    }
    hash ^= static_cast<uint64_t>(entry.level);
    return hash == 0 ? 1 : hash;
}

} // namespace

bool LogTracer::replayAllowed(const LogEntry& entry)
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
    if (entry.level > kInfo && count_ != 0 && replayAllowed(entry)) {
        dispatch(LogEntry(kTraceBegin, {}));
        for (int i = writeIndex_ - count_; i < writeIndex_; ++i)
            dispatch(ring_[(i + kRingSize) % kRingSize]);
        count_ = 0;
        dispatch(LogEntry(kTraceEnd, {}));
    }
}

} // namespace QuillLogger
