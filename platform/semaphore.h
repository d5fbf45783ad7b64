#pragma once
// Counting semaphore with cancellation, the hand-off between producer and
// consumer threads.
//
// A cancel is sticky: it releases the waiter that is blocked now and every
// wait that starts later, until reset() re-arms the semaphore. Owners stop
// their threads with "clear run flag; cancel(); join()", and a thread that
// checked its run flag just before the cancel and only then entered wait()
// must still return, or the join would hang.
//
// The count lives in one atomic word, so a post or a wait that finds a post
// pending is a single atomic operation: the kernel is called (futex) only
// when a thread has to sleep and for the post that wakes it. A datagram or
// a block handed to a busy consumer thus costs no system call at all, and
// post() never blocks, which makes it usable from the sound-card callback.
#include <atomic>
#include <cstdint>

namespace platform {

class Semaphore {
public:
    Semaphore() = default;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Counts `count` posts (one by default) with a single call; a post is
    // never lost. Never blocks.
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
    // As wait(), but gives up after `seconds` (returns false, takes
    // nothing): takes one post, as wait() does.
    bool waitOneFor(double seconds);

    // Releases the blocked waiter and every later wait until reset();
    // discards the pending posts.
    void cancel();

    // Sets the count and clears a cancel (used when a thread (re)starts).
    void reset(int32_t count = 0);

    int32_t count() const;
    bool isCancelled() const;

private:
    static constexpr uint32_t kCancelled = 0x8000'0000u;
    static constexpr uint32_t kCountMask = 0x7FFF'FFFFu;

    // Sleeps while the word still holds `seen`; an absolute CLOCK_MONOTONIC
    // deadline in ns, or a negative one for no time limit.
    void sleep(uint32_t seen, int64_t deadlineNs);
    // Takes one post, or every pending post, as soon as there is one;
    // false once cancelled or past `deadlineNs` (-1: never).
    enum class Take : uint8_t { One, All };
    bool take(int64_t deadlineNs, Take what);
    static int64_t deadlineAfter(double seconds);
    void wakeSleepers(int howMany);

    // Bit 31: cancelled; bits 0..30: pending posts.
    std::atomic<uint32_t> word_{0};
    // Threads inside sleep() or about to enter it: a post calls the kernel
    // only when this is not zero.
    std::atomic<int32_t> sleepers_{0};
};

} // namespace platform
