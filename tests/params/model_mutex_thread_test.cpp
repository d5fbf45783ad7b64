// The model's lock: recursive for its holder, a bounded wait for others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "params/model_mutex.h"

using namespace std::chrono_literals;

TEST(ModelMutex, HolderMayLockAgainOthersWaitBounded)
{
    ModelMutex mutex;
    std::unique_lock outer(mutex);
    {
        // Would deadlock on a non-recursive mutex, since this thread already holds the lock.
        std::lock_guard inner(mutex); // a walk called by a lock holder
        EXPECT_TRUE(mutex.heldByCaller());
    }
    // The inner guard released one level only; the outer lock still counts.
    EXPECT_TRUE(mutex.heldByCaller());

    bool gotIt = true;
    std::thread other([&] {
        std::unique_lock attempt(mutex, std::defer_lock);
        gotIt = attempt.try_lock_for(30ms);
        mutex.unlock(); // not the holder: ignored
    });
    // gotIt is a plain bool, so it may be read only after the join.
    other.join();
    EXPECT_FALSE(gotIt);
    EXPECT_TRUE(mutex.heldByCaller());

    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        std::unique_lock attempt(mutex, std::defer_lock);
        acquired = attempt.try_lock_for(10s);
    });
    // Gives the waiter time to block first, so that the unlock has to wake it. If it starts late,
    // it simply finds the lock free and the test still passes.
    std::this_thread::sleep_for(20ms);
    outer.unlock();
    waiter.join();
    EXPECT_TRUE(acquired);
    EXPECT_FALSE(mutex.heldByCaller());
}

// The counter is deliberately not atomic: if two threads were ever inside together, increments
// could get lost and the sum would fall short of 4 * 1000.
TEST(ModelMutex, SerialisesManyThreads)
{
    ModelMutex mutex;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                // Alternates the blocking and the timed way of locking, so that each must also
                // exclude the other.
                if (i % 2) {
                    std::lock_guard guard(mutex);
                    ++counter;
                } else {
                    std::unique_lock guard(mutex, std::defer_lock);
                    while (!guard.try_lock_for(1ms)) {
                    }
                    ++counter;
                }
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 4000);
}
