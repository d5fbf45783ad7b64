#include "platform/semaphore.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace platform {

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit word");

uint32_t* futexWord(std::atomic<uint32_t>& word)
{
    return reinterpret_cast<uint32_t*>(&word);
}

// The kernel's monotonic clock, the one the futex deadline is read on; the
// replaceable steady clock of the tests must not steer a real sleep.
int64_t monotonicNowNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace

// Ordering: post() adds to the word and then reads sleepers_; a sleeper adds
// to sleepers_ and then reads the word, all sequentially consistent. So
// either the sleeper sees the post and does not sleep, or the post sees the
// sleeper and wakes it; a wake that comes before the sleeper is in the
// kernel is not lost either, as the kernel sleeps only while the word still
// holds the value the sleeper saw.

void Semaphore::post(int32_t count)
{
    if (count < 1)
        return;
    word_.fetch_add(static_cast<uint32_t>(count), std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0)
        wakeSleepers(count);
}

int32_t Semaphore::tryTake(int32_t most)
{
    if (most < 1)
        return 0;
    uint32_t seen = word_.load(std::memory_order_acquire);
    for (;;) {
        if ((seen & kCancelled) != 0)
            return 0;
        const uint32_t pending = seen & kCountMask;
        const uint32_t taken = pending < static_cast<uint32_t>(most) ? pending : static_cast<uint32_t>(most);
        if (taken == 0)
            return 0;
        if (word_.compare_exchange_weak(seen, seen - taken, std::memory_order_acquire, std::memory_order_acquire))
            return static_cast<int32_t>(taken);
    }
}

bool Semaphore::wait() { return take(-1, Take::One); }

bool Semaphore::waitFor(double seconds) { return take(deadlineAfter(seconds), Take::All); }

bool Semaphore::waitOneFor(double seconds) { return take(deadlineAfter(seconds), Take::One); }

int64_t Semaphore::deadlineAfter(double seconds)
{
    const int64_t timeoutNs = seconds > 0 ? static_cast<int64_t>(seconds * 1e9) : 0;
    return monotonicNowNs() + timeoutNs;
}

bool Semaphore::take(int64_t deadlineNs, Take what)
{
    for (;;) {
        uint32_t seen = word_.load(std::memory_order_acquire);
        while ((seen & kCancelled) == 0 && (seen & kCountMask) > 0) {
            const uint32_t left = what == Take::All ? 0 : seen - 1;
            if (word_.compare_exchange_weak(seen, left, std::memory_order_acquire, std::memory_order_acquire))
                return true;
        }
        if ((seen & kCancelled) != 0 || (deadlineNs >= 0 && monotonicNowNs() >= deadlineNs))
            return false;
        sleep(seen, deadlineNs);
    }
}

void Semaphore::cancel()
{
    word_.store(kCancelled, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0)
        wakeSleepers(INT_MAX);
}

void Semaphore::reset(int32_t count)
{
    word_.store(static_cast<uint32_t>(count > 0 ? count : 0) & kCountMask, std::memory_order_seq_cst);
    if (count > 0 && sleepers_.load(std::memory_order_seq_cst) > 0)
        wakeSleepers(INT_MAX);
}

int32_t Semaphore::count() const
{
    return static_cast<int32_t>(word_.load(std::memory_order_acquire) & kCountMask);
}

bool Semaphore::isCancelled() const
{
    return (word_.load(std::memory_order_acquire) & kCancelled) != 0;
}

void Semaphore::sleep(uint32_t seen, int64_t deadlineNs)
{
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    // Looked at again after announcing the sleep: a post between the first
    // look and the announcement did not call the kernel.
    if (word_.load(std::memory_order_seq_cst) == seen) {
        if (deadlineNs < 0) {
            ::syscall(SYS_futex, futexWord(word_), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
        } else {
            // An absolute time on the monotonic clock, so a wake-up that is
            // not ours does not lengthen the wait.
            const timespec until{static_cast<time_t>(deadlineNs / 1'000'000'000),
                                 static_cast<long>(deadlineNs % 1'000'000'000)};
            ::syscall(SYS_futex, futexWord(word_), FUTEX_WAIT_BITSET_PRIVATE, seen, &until, nullptr,
                      FUTEX_BITSET_MATCH_ANY);
        }
        // EAGAIN (the word changed), EINTR, ETIMEDOUT or a wake: the caller
        // looks at the word again either way.
    }
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
}

void Semaphore::wakeSleepers(int howMany)
{
    ::syscall(SYS_futex, futexWord(word_), FUTEX_WAKE_PRIVATE, howMany, nullptr, nullptr, 0);
}

} // namespace platform
