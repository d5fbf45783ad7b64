// Status reporting from many threads at once: the ring, the error list, the
// buffer-level history and the loss records lose no update and race nowhere
// (this file also runs under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "status/instance_config.h"
#include "status/quillmux_status.h"

namespace {

// The last test needs this to be 8: it splits the threads over four roles and expects two in each.
constexpr int kThreads = 8;

// Runs body(t) on all threads at once and joins them before returning, so what the caller captured
// by reference outlives them and their results can be read afterwards. All threads share one body
// object.
template <class Body>
void runThreads(Body body)
{
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Threads wait here until the last one is created; otherwise the first could finish
            // before the others start.
            while (!go.load())
                std::this_thread::yield();
            body(t);
        });
    go.store(true);
    for (auto& thread : threads)
        thread.join();
}

} // namespace

TEST(StatusThreads, ErrorListCountsEveryRepeatFromEightThreads)
{
    ErrorList list;
    std::atomic<bool> done{false};
    // The reader runs beside the writers, so serialize and dismiss meet a list that is changing.
    std::thread reader([&] {
        std::vector<uint8_t> buffer(ErrorList::kSerializedCapacity);
        while (!done.load()) {
            EXPECT_GT(list.serialize(buffer), 0u);
            list.dismiss(70); // out of range: harmless
        }
    });
    constexpr int kPerThread = 1000;
    runThreads([&](int t) {
        // Each thread starts at a different text and goes round the same eight, so threads keep
        // meeting on shared entries.
        for (int i = 0; i < kPerThread; ++i)
            list.add("event " + std::to_string((t + i) % 8), 0);
    });
    done.store(true);
    reader.join();
    int total = 0;
    for (int i = 0; i < ErrorList::kSlotCount; ++i)
        total += list.entry(i).count;
    EXPECT_EQ(total, kThreads * kPerThread);
    // There are only eight distinct texts, so a ninth entry would mean that two threads had each
    // inserted the same one.
    EXPECT_EQ(list.entry(8).count, 0);
}

TEST(StatusThreads, RingSwitchesToTheListWhileThreadsAdd)
{
    QuillmuxInstanceConfig config;
    ErrorList list;
    std::atomic<int> added{0};
    runThreads([&](int t) {
        for (int i = 0; i < 200; ++i) {
            // Thread 0 attaches the list halfway through its own loop, while the others may be in
            // the middle of either call.
            if (t == 0 && i == 100)
                config.statusMessages.attachErrorList(&list);
            config.statusMessages.addMessage(kStatusWarning, "thread " + std::to_string(t) + " {message}");
            config.statusMessages.replaceFormatted(kKeyGpsLock, kStatusWarning, kKeyGpsLock, "No GPS lock {}", i);
            ++added;
        }
    });
    EXPECT_TRUE(config.statusMessages.directMode());
    int total = 0;
    for (int i = 0; i < ErrorList::kSlotCount; ++i)
        total += list.entry(i).count;
    // At most 16 buffered messages were lost to the ring's overwrite; every
    // message after the switch is in the list.
    EXPECT_GE(total, 1);
    // Each pass reports two messages, so 8 * 200 passes give at most 3200 counts.
    EXPECT_LE(total, 2 * added.load());
}

TEST(StatusThreads, HistoryAndLossRecordsFromSeveralThreads)
{
    QuillmuxInstanceConfig config;
    ErrorList list;
    config.statusMessages.attachErrorList(&list);
    StandaloneQuillmuxStatus status(&config);
    // The highest position used is 1599 * 2040, and its packet ends at 1600 * 2040, so everything
    // falls inside this period of 1601 steps.
    status.startStatisticsPeriod(0, uint64_t{kThreads * 200 + 1} * 2040);
    runThreads([&](int t) {
        for (int i = 0; i < 200; ++i) {
            // Every thread has its own range: thread 2 covers steps 400 to 599, thread 6 steps
            // 1200 to 1399.
            const uint64_t position = static_cast<uint64_t>(t * 200 + i) * 2040;
            switch (t % 4) {
            case 0:
                status.bufferLevel(position, 2040, i % 2 == 0, i % 7 == 0);
                break;
            case 1:
                config.bufferLevels.markSilencePlayed(position);
                config.bufferLevels.readPosition.store(position);
                break;
            case 2:
                status.packetsExpected(position, position + 2040);
                break;
            default:
                status.addSilence(1.0f, position);
                config.bufferLevels.countRecoveryPacket(position);
                break;
            }
        }
    });
    const LossRecord record = status.lossRecord(0);
    EXPECT_EQ(record.missing, 2 * 200); // two threads, one packet per call
    // Threads 3 and 7 each add 1.0 two hundred times; whole numbers this small add up exactly, so
    // a smaller sum means a lost update.
    EXPECT_EQ(static_cast<int>(record.silenceMs), 2 * 200);
}
