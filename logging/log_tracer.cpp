#include "logging/log_tracer.h"

#include <algorithm>

namespace QuillLogger {

void LogTracer::takeEntry(const LogEntry& entry)
{
    if (entry.level == kTrace) {
        ring_[writeIndex_] = entry;
        writeIndex_ = (writeIndex_ + 1) % kRingSize;
        count_ = std::min(count_ + 1, kRingSize);
        return;
    }
    dispatch(entry);
    if (entry.level > kInfo && count_ != 0) {
        dispatch(LogEntry(kTraceBegin, {}));
        for (int i = writeIndex_ - count_; i < writeIndex_; ++i)
            dispatch(ring_[(i + kRingSize) % kRingSize]);
        count_ = 0;
        dispatch(LogEntry(kTraceEnd, {}));
    }
}

} // namespace QuillLogger
