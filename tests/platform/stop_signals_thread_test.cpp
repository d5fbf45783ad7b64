#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "platform/stop_signals.h"

using namespace std::chrono_literals;

// The watcher sleeps on the signals and its stop event together: stop()
// must end it whether it is asleep already or has not reached its wait yet,
// and no callback comes without a signal.
TEST(StopSignalWatcher, StopEndsTheWatcherAsleepOrJustStarted)
{
    std::atomic<int> calls{0};
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 200; ++round) {
        platform::StopSignalWatcher watcher([&](int) { ++calls; });
        if (round % 2 == 0)
            std::this_thread::sleep_for(1ms); // asleep in its wait
        watcher.stop();
    }
    EXPECT_EQ(calls.load(), 0);
    // 200 stops that each waited out a polling slice would take 20 s or
    // more; woken at once they take a fraction of that even on a loaded
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}
