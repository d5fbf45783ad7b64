#include "audio_out/minute_report_limiter.h"

#include <gtest/gtest.h>

using audio_out::MinuteReportLimiter;

namespace {
constexpr int64_t kSecond = 1'000'000'000;
}

TEST(MinuteReportLimiter, FirstEventAtOnceThenOneCountAMinuteUntilAQuietMinute)
{
    MinuteReportLimiter limiter;
    // An event every 10 ms for 150 s: the first on its own line, then the
    // rest as one count per minute.
    std::vector<std::pair<int64_t, uint64_t>> summaries;
    int ownLines = 0;
    for (int64_t t = 0; t < 150 * kSecond; t += kSecond / 100) {
        ownLines += limiter.event(t);
        if (const uint64_t n = limiter.takeSummary(t); n > 0)
            summaries.emplace_back(t / kSecond, n);
    }
    EXPECT_EQ(ownLines, 1);
    // The event at 60 s is counted before the summary taken at that moment.
    const std::vector<std::pair<int64_t, uint64_t>> expected = {{60, 6000}, {120, 6000}};
    EXPECT_EQ(summaries, expected);

    // The events stop: the count since 120 s is given at 180 s, nothing at
    // 240 s, and the next event after that quiet minute has its own line.
    EXPECT_EQ(limiter.takeSummary(179 * kSecond), 0u);
    EXPECT_EQ(limiter.takeSummary(180 * kSecond), 2999u);
    EXPECT_EQ(limiter.takeSummary(240 * kSecond), 0u);
    EXPECT_TRUE(limiter.event(241 * kSecond));
    EXPECT_FALSE(limiter.event(242 * kSecond));
    EXPECT_EQ(limiter.takeSummary(301 * kSecond), 1u);
}
