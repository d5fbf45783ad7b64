#include "platform/block_signal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace platform {

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word is 32 bits");

uint32_t* futexWord(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

} // namespace

void BlockSignal::signal()
{
    // The sequence is raised before the waiter count is read, and a waiter
    // raises the count before it compares the sequence (both sequentially
    // consistent), so a wake-up is never lost.
    sequence_.fetch_add(1, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) > 0)
        syscall(SYS_futex, futexWord(sequence_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool BlockSignal::waitFor(int view, std::chrono::milliseconds timeout)
{
    if (view < 0 || view >= kViews)
        return false;
    std::atomic<uint32_t>& seen = seen_[static_cast<std::size_t>(view)];
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    bool signalled = false;
    for (;;) {
        const uint32_t now = sequence_.load(std::memory_order_seq_cst);
        uint32_t last = seen.load(std::memory_order_relaxed);
        if (now != last) {
            // Consume: several waiters of one view see the block once.
            if (seen.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
                signalled = true;
                break;
            }
            continue;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            break;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec relative{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        syscall(SYS_futex, futexWord(sequence_), FUTEX_WAIT_PRIVATE, now, &relative, nullptr, 0);
    }
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
    return signalled;
}

} // namespace platform
