#pragma once
// Counting semaphore with cancellation, the hand-off between producer and
// consumer threads.
//
// A cancel is sticky: it releases the waiter that is blocked now and every
// wait that starts later, until reset() re-arms the semaphore. Owners stop
// their threads with "clear run flag; cancel(); join()", and a thread that
// checked its run flag just before the cancel and only then entered wait()
// must still return, or the join would hang.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

class Semaphore {
public:
    Semaphore() = default;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Counts `count` posts (one by default) with a single wake-up; a post
    // is never lost.
    void post(int32_t count = 1);

    // Takes up to `most` pending posts without blocking and returns how
    // many it took (0 when none are pending or the semaphore is cancelled).
    int32_t tryTake(int32_t most);

    // Blocks until a post or a cancel. Takes one post and returns true, or
    // returns false because the semaphore is cancelled (nothing taken).
    bool wait();

    // As wait(), but gives up after `seconds` (returns false, takes nothing).
    // A return because of posts takes every pending post at once.
    bool waitFor(double seconds);

    // Releases the blocked waiter and every later wait until reset();
    // discards the pending posts.
    void cancel();

    // Sets the count and clears a cancel (used when a thread (re)starts).
    void reset(int32_t count = 0);

    int32_t count() const;
    bool isCancelled() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable condition_;
    int32_t count_ = 0;
    bool waiting_ = false;
    bool cancelled_ = false;
};

} // namespace platform
