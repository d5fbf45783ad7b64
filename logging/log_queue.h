#pragma once
// Bounded lock-free multi-producer queue of log entries, drained by the one
// logger thread. All storage lives inside the object; a push when 256
// entries wait fails and the entry is dropped.
//
// Each cell carries a sequence number that says whose turn it is: a
// producer claims a position with one compare-exchange, copies its entry in
// and publishes it by advancing the cell's sequence; the consumer takes
// cells in position order. Producers never wait for each other or for the
// consumer. (A general-purpose lock-free queue would do the same job, but
// this one is also free of the benign races that make ThreadSanitizer
// report on free-list queues, so the logging path can be checked by it.)
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "logging/log_entry.h"

namespace QuillLogger {

inline constexpr int kLogQueueCapacity = 256;

class LogQueue {
public:
    LogQueue()
    {
        for (size_t i = 0; i < cells_.size(); ++i)
            cells_[i].sequence.store(i, std::memory_order_relaxed);
    }
    LogQueue(const LogQueue&) = delete;
    LogQueue& operator=(const LogQueue&) = delete;

    // Whatever is still queued is thrown away, never written.
    ~LogQueue() = default;

    // Any thread. False (and nothing queued) when 256 entries wait, or when
    // fewer than `keepFree` cells would stay free after this entry (so a
    // flood of minor lines leaves room for the ones that matter).
    bool push(const LogEntry& entry, size_t keepFree = 0)
    {
        size_t position = enqueuePosition_.load(std::memory_order_relaxed);
        if (keepFree != 0 && position - taken_.load(std::memory_order_acquire) + keepFree >= kCapacity)
            return false;
        Cell* cell = nullptr;
        for (;;) {
            cell = &cells_[position & kMask];
            const size_t sequence = cell->sequence.load(std::memory_order_acquire);
            const auto lag = static_cast<intptr_t>(sequence) - static_cast<intptr_t>(position);
            if (lag == 0) {
                if (enqueuePosition_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed))
                    break;
            } else if (lag < 0) {
                return false; // the consumer has not freed this cell yet: full
            } else {
                position = enqueuePosition_.load(std::memory_order_relaxed);
            }
        }
        cell->entry = entry;
        cell->sequence.store(position + 1, std::memory_order_release);
        return true;
    }

    // The logger thread only. False when the next entry is not there (yet).
    bool pop(LogEntry& entry)
    {
        Cell& cell = cells_[dequeuePosition_ & kMask];
        if (cell.sequence.load(std::memory_order_acquire) != dequeuePosition_ + 1)
            return false;
        entry = cell.entry;
        cell.sequence.store(dequeuePosition_ + kCapacity, std::memory_order_release);
        ++dequeuePosition_;
        taken_.store(dequeuePosition_, std::memory_order_release);
        return true;
    }

    // The logger thread only: whether pop() would fail now.
    bool empty() const
    {
        return cells_[dequeuePosition_ & kMask].sequence.load(std::memory_order_acquire) != dequeuePosition_ + 1;
    }

private:
    static constexpr size_t kCapacity = kLogQueueCapacity;
    static constexpr size_t kMask = kCapacity - 1;
    static_assert((kCapacity & kMask) == 0, "capacity must be a power of two");

    struct Cell {
        std::atomic<size_t> sequence{0};
        LogEntry entry;
    };

    alignas(64) std::atomic<size_t> enqueuePosition_{0};
    alignas(64) size_t dequeuePosition_ = 0;
    std::atomic<size_t> taken_{0}; // dequeuePosition_ as other threads may read it
    std::array<Cell, kCapacity> cells_;
};

} // namespace QuillLogger
