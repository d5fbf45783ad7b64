// The trace ring: trace entries are kept back and replayed, oldest first,
// between two markers right after a warning, error or critical entry.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/log_tracer.h"
#include "support/logging/capturing_sink.h"

using namespace QuillLogger;
using testing_support::CapturingSink;

namespace {

struct TracerFixture : ::testing::Test {
    TracerFixture() { tracer.addSink(out); }
    void take(int level, const std::string& text) { tracer.takeEntry(LogEntry(level, text)); }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> result;
        for (const auto& entry : out->entries()) {
            if (entry.level == kTraceBegin)
                result.emplace_back("<trace>");
            else if (entry.level == kTraceEnd)
                result.emplace_back("</trace>");
            else
                result.emplace_back(entry.text);
        }
        return result;
    }
    LogTracer tracer;
    std::shared_ptr<CapturingSink> out = std::make_shared<CapturingSink>(false);
};

} // namespace

TEST_F(TracerFixture, ErrorReplaysTheLast512TraceEntriesInOrder)
{
    for (int i = 0; i < 600; ++i)
        take(kTrace, fmt::format("t{}", i));
    EXPECT_EQ(out->size(), 0u); // trace entries never pass on directly
    take(kError, "boom");
    const auto seen = texts();
    ASSERT_EQ(seen.size(), 1u + 1u + 512u + 1u);
    EXPECT_EQ(seen[0], "boom");
    EXPECT_EQ(seen[1], "<trace>");
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(seen[2 + static_cast<size_t>(i)], fmt::format("t{}", 88 + i));
    EXPECT_EQ(seen.back(), "</trace>");

    take(kError, "again"); // nothing kept since the replay: no markers
    EXPECT_EQ(texts().back(), "again");
    EXPECT_EQ(texts().size(), seen.size() + 1);
}

TEST_F(TracerFixture, OnlyLevelsAboveInfoReplayAndTheCountRestarts)
{
    take(kTrace, "a");
    take(kInfo, "info");
    EXPECT_EQ(tracer.keptCount(), 1);
    take(kWarning, "warn");
    EXPECT_EQ((texts()), (std::vector<std::string>{"info", "warn", "<trace>", "a", "</trace>"}));
    take(kTrace, "b");
    EXPECT_EQ(tracer.keptCount(), 1);
    take(kCritical, "crit");
    EXPECT_EQ((texts()), (std::vector<std::string>{"info", "warn", "<trace>", "a", "</trace>", "crit", "<trace>",
                                                   "b", "</trace>"}));
}

TEST_F(TracerFixture, WarningWithoutTraceHasNoMarkers)
{
    take(kWarning, "alone");
    EXPECT_EQ(texts(), std::vector<std::string>{"alone"});
}

// A repeating warning replays the ring at most once a minute per kind (its
// text without digits); another kind still replays what was kept meanwhile.
TEST_F(TracerFixture, ARepeatingLineReplaysTheRingAtMostOnceAMinute)
{
    constexpr int64_t kSecond = 10'000'000;
    const int64_t start = LogEntry().time;
    auto takeAt = [&](int level, const std::string& text, int64_t seconds) {
        LogEntry entry(level, text);
        entry.time = start + seconds * kSecond;
        tracer.takeEntry(entry);
    };
    takeAt(kTrace, "a", 0);
    takeAt(kWarning, "overflow at 100", 0);
    takeAt(kTrace, "b", 1);
    takeAt(kWarning, "overflow at 250", 10);
    EXPECT_EQ(tracer.keptCount(), 1);
    takeAt(kError, "other", 11);
    takeAt(kTrace, "c", 12);
    takeAt(kWarning, "overflow at 999", 59);
    takeAt(kWarning, "overflow at 1000", 61);
    EXPECT_EQ((texts()), (std::vector<std::string>{"overflow at 100", "<trace>", "a", "</trace>", "overflow at 250",
                                                   "other", "<trace>", "b", "</trace>", "overflow at 999",
                                                   "overflow at 1000", "<trace>", "c", "</trace>"}));
}
