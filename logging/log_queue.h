#pragma once
// Bounded lock-free multi-producer queue of log entries. All storage lives
// inside the object; a push when 256 entries wait fails and the entry is
// dropped.
#include <boost/lockfree/queue.hpp>

#include "logging/log_entry.h"

namespace QuillLogger {

inline constexpr int kLogQueueCapacity = 256;

class LogQueue {
public:
    LogQueue() = default;
    LogQueue(const LogQueue&) = delete;
    LogQueue& operator=(const LogQueue&) = delete;

    // Whatever is still queued is thrown away, never written.
    ~LogQueue()
    {
        LogEntry discard;
        while (queue_.pop(discard)) {
        }
    }

    bool push(const LogEntry& entry) { return queue_.bounded_push(entry); }
    bool pop(LogEntry& entry) { return queue_.pop(entry); }
    bool empty() const { return queue_.empty(); }

private:
    boost::lockfree::queue<LogEntry, boost::lockfree::capacity<kLogQueueCapacity>> queue_;
};

} // namespace QuillLogger
