#pragma once
// A signal that a real-time thread gives after every block it stored and
// that other threads wait for, per view, with a bound. The signalling side
// takes no lock and makes no system call while nobody waits (one futex wake
// when someone does), so it is safe on a sound-card callback.
//
// Each view behaves like an auto-reset event: a wait for view g returns at
// once when a block was signalled since the previous wait for g, and waits
// up to the bound otherwise.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform {

class BlockSignal {
public:
    static constexpr int kViews = 31;

    BlockSignal() = default;
    BlockSignal(const BlockSignal&) = delete;
    BlockSignal& operator=(const BlockSignal&) = delete;

    // Real-time side.
    void signal();

    // True when a block was signalled for `view` since its previous wait (or
    // arrives within `timeout`); false on time-out or for a view outside 0..30.
    bool waitFor(int view, std::chrono::milliseconds timeout);

private:
    std::atomic<uint32_t> sequence_{0};
    std::atomic<int> waiters_{0};
    std::array<std::atomic<uint32_t>, kViews> seen_{};
};

} // namespace platform
