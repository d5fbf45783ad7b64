#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/semaphore.h"

using platform::Semaphore;
using namespace std::chrono_literals;

TEST(Semaphore, PostsAreCountedUntilTaken)
{
    Semaphore s;
    s.post();
    s.post();
    EXPECT_TRUE(s.wait());
    EXPECT_EQ(s.count(), 1);
    EXPECT_TRUE(s.wait());
    EXPECT_EQ(s.count(), 0);
    EXPECT_FALSE(s.waitFor(0.01)); // a third wait would block
}

TEST(Semaphore, TryTakeTakesAtMostWhatIsPendingAndNeverWaits)
{
    Semaphore s;
    s.post(3); // three posts at once
    s.post(0); // nothing
    EXPECT_EQ(s.tryTake(2), 2);
    EXPECT_EQ(s.tryTake(5), 1);
    EXPECT_EQ(s.tryTake(1), 0);
    EXPECT_EQ(s.count(), 0);
    s.post(2);
    EXPECT_TRUE(s.wait());
    EXPECT_EQ(s.count(), 1);
    s.cancel();
    EXPECT_EQ(s.tryTake(1), 0);
}

TEST(Semaphore, ABatchPostWakesAWaiterForEachOfItsPosts)
{
    Semaphore s;
    std::atomic<int> taken{0};
    std::thread waiter([&] {
        while (s.wait())
            taken.fetch_add(1);
    });
    s.post(4);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (taken.load() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    s.cancel(); // ends the waiter's next wait
    waiter.join();
    EXPECT_EQ(taken.load(), 4);
}

TEST(Semaphore, WaitForTakesEveryPendingPost)
{
    Semaphore s;
    s.post();
    s.post();
    EXPECT_TRUE(s.waitFor(1.0));
    EXPECT_EQ(s.count(), 0);
}

TEST(Semaphore, WaitForTimesOutWithoutPost)
{
    Semaphore s;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.waitFor(0.05));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(s.count(), 0);
    EXPECT_FALSE(s.isCancelled());
}

TEST(Semaphore, CancelReleasesBlockedWaiter)
{
    Semaphore s;
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        EXPECT_FALSE(s.wait());
        returned = true;
    });
    while (!returned) {
        s.cancel();
        std::this_thread::sleep_for(1ms);
    }
    waiter.join();
    EXPECT_EQ(s.count(), 0);
}

TEST(Semaphore, CancelBeforeWaitIsNotLost)
{
    // The stop race: the owner cancels before the worker reaches its wait.
    Semaphore s;
    s.post();
    s.post();
    s.post();
    s.cancel();
    EXPECT_EQ(s.count(), 0);
    EXPECT_FALSE(s.wait());
    EXPECT_FALSE(s.waitFor(10.0));
    s.reset();
    EXPECT_FALSE(s.isCancelled());
    s.post();
    EXPECT_TRUE(s.wait());
}

TEST(Semaphore, StopRaceNeverHangs)
{
    // Worker loop "while running: wait" stopped by "running = false; cancel".
    for (int round = 0; round < 500; ++round) {
        Semaphore s;
        std::atomic<bool> running{true};
        std::atomic<int> taken{0};
        std::thread worker([&] {
            while (running.load()) {
                if (s.wait())
                    ++taken;
            }
        });
        s.post();
        running = false;
        s.cancel();
        worker.join();
        EXPECT_LE(taken.load(), 1);
    }
}

TEST(Semaphore, ManyPostersOneWaiterLoseNothing)
{
    Semaphore s;
    constexpr int kPosters = 4;
    constexpr int kEach = 2000;
    std::vector<std::thread> posters;
    for (int i = 0; i < kPosters; ++i)
        posters.emplace_back([&] {
            for (int j = 0; j < kEach; ++j)
                s.post();
        });
    int taken = 0;
    for (; taken < kPosters * kEach; ++taken)
        ASSERT_TRUE(s.wait());
    for (auto& t : posters)
        t.join();
    EXPECT_EQ(taken, kPosters * kEach);
    EXPECT_EQ(s.count(), 0);
}

TEST(Semaphore, PingPongHandsOverDataWithoutLosingAWakeUp)
{
    // The receive ring's hand-off: a producer writes a slot, posts "filled",
    // and waits on "free"; the consumer the other way round. Each side
    // sleeps in the kernel at nearly every step, so a lost wake-up hangs
    // the test, and a post that did not publish the slot is a data race
    // ThreadSanitizer reports.
    Semaphore filled;
    Semaphore free;
    free.reset(1);
    int slot = 0; // plain memory, ordered only by the semaphores
    constexpr int kRounds = 20000;
    std::thread consumer([&] {
        for (int i = 1; i <= kRounds; ++i) {
            ASSERT_TRUE(filled.wait());
            ASSERT_EQ(slot, i);
            free.post();
        }
    });
    for (int i = 1; i <= kRounds; ++i) {
        ASSERT_TRUE(free.wait());
        slot = i;
        filled.post();
    }
    consumer.join();
    EXPECT_EQ(filled.count(), 0);
    EXPECT_EQ(free.count(), 1);
}

TEST(Semaphore, PostWakesATimedWaiterBeforeItsDeadline)
{
    Semaphore s;
    std::atomic<bool> sleeping{false};
    std::thread poster([&] {
        while (!sleeping.load())
            std::this_thread::yield();
        std::this_thread::sleep_for(20ms); // let the waiter reach the kernel
        s.post();
        s.post();
    });
    sleeping = true;
    const auto start = std::chrono::steady_clock::now();
    const bool taken = s.waitFor(30.0);
    const auto waited = std::chrono::steady_clock::now() - start;
    poster.join();
    EXPECT_TRUE(taken);
    // Woken by the posts, not by the deadline: a lost wake-up would have
    // slept the whole 30 s.
    EXPECT_LT(waited, 15s);
    // The second post came after the wake-up or with it: either way none is
    // lost.
    EXPECT_LE(s.count(), 1);
}
