// The logger: caller-side formatting and cut, never blocking on a full queue,
// draining on stop, and a bounded stop that never leaves its thread reading
// freed memory.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "support/logging/capturing_sink.h"

using namespace QuillLogger;
using testing_support::CapturingSink;

namespace {

// Holds the logger thread inside its first takeEntry until released.
class BlockingSink : public CapturingSink {
public:
    BlockingSink() : CapturingSink(false) {}
    void takeEntry(const LogEntry& entry) override
    {
        if (!blockedOnce_.exchange(true)) {
            entered_.set_value();
            release_.wait();
        }
        CapturingSink::takeEntry(entry);
    }
    void waitUntilBlocked() { entered_.get_future().wait(); }
    void release() { releaseSignal_.set_value(); }

private:
    std::atomic<bool> blockedOnce_{false};
    std::promise<void> entered_;
    std::promise<void> releaseSignal_;
    std::shared_future<void> release_ = releaseSignal_.get_future().share();
};

} // namespace

TEST(Logger, NothingIsQueuedWhileDisabled)
{
    auto sink = std::make_shared<CapturingSink>(false);
    Logger logger;
    logger.addSink(sink);
    logger.log(kCritical, "before enable {}", 1);
    logger.setEnabled(true);
    logger.log(kInfo, "while enabled");
    logger.stop();
    logger.log(kCritical, "after stop");
    EXPECT_EQ(sink->texts(), std::vector<std::string>{"while enabled"});
}

TEST(Logger, MessagesAreCutAt510CharactersPlusNewline)
{
    auto sink = std::make_shared<CapturingSink>(false);
    Logger logger;
    logger.addSink(sink);
    logger.setEnabled(true);
    for (const size_t length : {510u, 511u, 600u}) {
        logger.log(kInfo, "{}", std::string(length, 'm'));
        logger.logText(kInfo, std::string(length, 't'));
    }
    logger.stop();
    const auto entries = sink->entries();
    ASSERT_EQ(entries.size(), 6u);
    for (const auto& entry : entries) {
        const std::string text = entry.text;
        EXPECT_EQ(text.size(), 511u);
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(text.find('\n'), 510u);
    }
}

TEST(Logger, FormatsEveryArgumentKindAndKeepsBracesOfOutsideText)
{
    auto sink = std::make_shared<CapturingSink>(false);
    Logger logger;
    logger.addSink(sink);
    logger.setEnabled(true);
    const std::string device = "Card {0} \"{\"";
    logger.log(kInfo, "{} {} {} {} {} {} {}", int32_t{-5}, int64_t{-1} << 40, uint32_t{7}, uint64_t{1} << 63, true,
               0.25, "text");
    logger.log(kWarning, "device {}", device);
    logger.logText(kError, "raw {brace} text");
    logger.logWarning("{} once", 1);
    logger.log(kDebug, "debug is queued too");
    logger.stop();
    const auto texts = sink->texts();
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], "-5 -1099511627776 7 9223372036854775808 true 0.25 text");
    EXPECT_EQ(texts[1], "device Card {0} \"{\"");
    EXPECT_EQ(texts[2], "raw {brace} text");
    EXPECT_EQ(texts[3], "1 once");
    EXPECT_EQ(sink->entries()[3].level, kWarning);
    EXPECT_EQ(sink->entries()[4].level, kDebug);
}

// A logger whose thread is held inside the sink with "held", its first line.
struct HeldLogger {
    HeldLogger()
    {
        logger.addSink(sink);
        logger.setEnabled(true);
        logger.log(kInfo, "held");
        sink->waitUntilBlocked();
    }
    std::shared_ptr<BlockingSink> sink = std::make_shared<BlockingSink>();
    Logger logger;
};

TEST(Logger, FullQueueDropsTheNewMessageWithoutBlocking)
{
    HeldLogger held;
    auto& sink = held.sink;
    Logger& logger = held.logger;
    // The thread is stuck in the sink: the queue fills and then drops. Had
    // log() blocked, this loop would never end.
    for (int i = 0; i < kLogQueueCapacity + 10; ++i)
        logger.log(kInfo, "m{}", i);
    sink->release();
    logger.stop();
    const auto texts = sink->texts();
    ASSERT_EQ(texts.size(), 1u + kLogQueueCapacity);
    EXPECT_EQ(texts[0], "held");
    for (int i = 0; i < kLogQueueCapacity; ++i)
        EXPECT_EQ(texts[1 + static_cast<size_t>(i)], fmt::format("m{}", i));
}

// A flood of trace lines (one per bad datagram) never takes the queue's last
// quarter: the shutdown lines logged in the middle of it are all written.
TEST(Logger, TraceFloodLeavesRoomForTheLinesThatMatter)
{
    HeldLogger held;
    auto& sink = held.sink;
    Logger& logger = held.logger;
    for (int i = 0; i < kLogQueueCapacity; ++i)
        logger.log(kTrace, "datagram {}", i);
    logger.log(kInfo, "Received SIGTERM, shutting down");
    logger.log(kInfo, "Quillmux stopping.");
    logger.log(kInfo, "Stopped listening on port {}", 9000);
    sink->release();
    logger.stop();
    const auto texts = sink->texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[texts.size() - 3], "Received SIGTERM, shutting down");
    EXPECT_EQ(texts[texts.size() - 2], "Quillmux stopping.");
    EXPECT_EQ(texts[texts.size() - 1], "Stopped listening on port 9000");
    EXPECT_EQ(texts.size(), 1u + 3u * kLogQueueCapacity / 4 + 3u);
}

TEST(Logger, StopWritesEverythingQueuedBeforeIt)
{
    auto sink = std::make_shared<CapturingSink>(false);
    Logger logger;
    logger.addSink(sink);
    logger.setEnabled(true);
    for (int i = 0; i < 200; ++i)
        logger.log(kInfo, "line {}", i);
    logger.stop();
    EXPECT_TRUE(logger.threadStopped());
    EXPECT_EQ(sink->size(), 200u);
    logger.stop(); // a second stop only queues another stop entry
    EXPECT_EQ(sink->size(), 200u);
}

TEST(Logger, StopWithStuckSinkNeverLeavesTheThreadOnFreedMemory)
{
    auto sink = std::make_shared<BlockingSink>();
    {
        Logger logger;
        logger.addSink(sink);
        logger.setEnabled(true);
        logger.log(kInfo, "held");
        sink->waitUntilBlocked();
        for (int i = 0; i < kLogQueueCapacity; ++i)
            logger.log(kInfo, "queued {}", i); // the queue is full at stop
        logger.stop(); // gives up after its bounded wait and lets go of the thread
        EXPECT_FALSE(logger.threadStopped());
    } // the Logger is gone; its thread still sits in the sink
    sink->release();
    // The thread finishes on its own share of the queue and the sinks (the
    // address sanitizer run catches any read of freed memory here).
    ASSERT_TRUE(sink->waitFor(1u + kLogQueueCapacity));
    EXPECT_EQ(sink->texts().back(), "queued " + std::to_string(kLogQueueCapacity - 1));
}

TEST(Logger, EightThreadsLogConcurrently)
{
    auto sink = std::make_shared<CapturingSink>(false);
    Logger logger;
    logger.addSink(sink);
    logger.setEnabled(true);
    constexpr int kThreads = 8;
    constexpr int kMessages = 500;
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < kMessages; ++i) {
                logger.log(kInfo, "thread {} message {}", t, i);
                if (i % 32 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    go.store(true);
    for (auto& thread : threads)
        thread.join();
    logger.stop();
    // Messages may be dropped when the queue is full, but what arrives is
    // whole and in each thread's own order.
    std::map<int, int> lastSeen;
    const auto texts = sink->texts();
    ASSERT_FALSE(texts.empty());
    for (const auto& text : texts) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(text.c_str(), "thread %d message %d", &t, &i), 2) << text;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        auto [it, fresh] = lastSeen.emplace(t, i);
        if (!fresh) {
            EXPECT_GT(i, it->second);
            it->second = i;
        }
    }
    EXPECT_LE(texts.size(), static_cast<size_t>(kThreads * kMessages));
}

TEST(Logger, EmptyOutsideTextIsAnEmptyLine)
{
    auto sink = std::make_shared<CapturingSink>(false);
    Logger logger;
    logger.addSink(sink);
    logger.setEnabled(true);
    logger.logText(kInfo, std::string_view{}); // no characters, no storage behind them
    logger.stop();
    const auto entries = sink->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_STREQ(entries[0].text, "\n");
}
