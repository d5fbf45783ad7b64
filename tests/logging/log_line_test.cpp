// The log line: date, time with milliseconds, right-aligned level name, text,
// always one newline, at most 511 characters.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "logging/log_queue.h"
#include "logging/log_sink.h"
#include "support/platform/scoped_time_zone.h"

using namespace QuillLogger;
using testing_support::ScopedTimeZone;
using testing_support::unix100nsUtc;

namespace {

std::string lineOf(int level, const std::string& text, int64_t time)
{
    LogEntry entry(level, text);
    entry.time = time;
    char line[kLogTextCapacity];
    const int length = formatLine(entry, line);
    EXPECT_EQ(static_cast<size_t>(length), std::string(line).size());
    return std::string(line, static_cast<size_t>(length));
}

} // namespace

TEST(LogLine, FixedVectors)
{
    ScopedTimeZone utc("UTC");
    const int64_t t = unix100nsUtc(2022, 3, 3, 14, 5, 9, 42);
    EXPECT_EQ(lineOf(kInfo, "Starting\n", t), "2022-03-03 14:05:09.042     info: Starting\n");
    // Markers carry no text; the line still ends in a newline.
    EXPECT_EQ(lineOf(kTraceEnd, "", t), "2022-03-03 14:05:09.042 --------End trace: \n");
    EXPECT_EQ(lineOf(kTraceBegin, "", t), "2022-03-03 14:05:09.042 --------Trace: \n");
    // Two-digit fields and three-digit milliseconds keep their zeros.
    EXPECT_EQ(lineOf(kError, "x\n", unix100nsUtc(2024, 1, 2, 3, 4, 5, 7)), "2024-01-02 03:04:05.007    error: x\n");
}

TEST(LogLine, LevelNames)
{
    const char* expected[] = {"   debug", "   trace", "    info", " warning", "   error", "critical",
                              "--------Shutdown", "--------Trace", "--------End trace"};
    for (int level = 0; level <= 8; ++level)
        EXPECT_STREQ(levelName(level), expected[level]) << level;
    EXPECT_STREQ(levelName(9), "????????");
    EXPECT_STREQ(levelName(-1), "????????");
}

TEST(LogLine, LongTextIsCutTo511WithNewline)
{
    ScopedTimeZone utc("UTC");
    const int64_t t = unix100nsUtc(2022, 3, 3, 14, 5, 9, 42);
    // 500 characters of text behind a 34-character head (date, time, level) do not fit.
    const std::string line = lineOf(kInfo, std::string(500, 'a') + "\n", t);
    ASSERT_EQ(line.size(), 511u);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.substr(0, 35), "2022-03-03 14:05:09.042     info: a");
    EXPECT_EQ(line[509], 'a');
}

TEST(LogQueue, HoldsAtMost256AndKeepsOrder)
{
    LogQueue queue;
    for (int i = 0; i < kLogQueueCapacity; ++i)
        ASSERT_TRUE(queue.push(LogEntry(kInfo, std::to_string(i)))) << i;
    EXPECT_FALSE(queue.push(LogEntry(kInfo, "one too many")));
    LogEntry out;
    for (int i = 0; i < kLogQueueCapacity; ++i) {
        ASSERT_TRUE(queue.pop(out));
        EXPECT_EQ(std::string(out.text), std::to_string(i));
    }
    EXPECT_FALSE(queue.pop(out));
    EXPECT_TRUE(queue.empty());
}

TEST(LogEntry, SourceIsCutAt512Characters)
{
    const LogEntry entry(kInfo, std::string(600, 'x'));
    EXPECT_EQ(std::string(entry.text).size(), 512u);
    EXPECT_EQ(entry.flag, 1);
}

TEST(LogLine, CutAroundTheLastCharacterTable)
{
    ScopedTimeZone utc("UTC");
    const int64_t t = unix100nsUtc(2022, 3, 3, 14, 5, 9, 42);
    // The head "2022-03-03 14:05:09.042     info: " is 34 characters, so a
    // text of k characters makes a line of 34 + k before the cut.
    struct Case {
        size_t letters;
        bool newline;
        size_t length;
        size_t kept;
    } cases[] = {
        {475, true, 510, 475},  // fits with its own newline
        {476, true, 511, 476},  // exactly 511: nothing to cut
        {477, true, 511, 476},  // one too many: the last letter makes way
        {600, true, 511, 476},
        {475, false, 510, 475}, // no newline of its own: one is added
        {476, false, 511, 476},
        {477, false, 511, 476}, // the 511th character becomes the newline
    };
    for (const auto& c : cases) {
        const std::string text = std::string(c.letters, 'a') + (c.newline ? "\n" : "");
        const std::string line = lineOf(kInfo, text, t);
        EXPECT_EQ(line.size(), c.length) << c.letters << (c.newline ? " + newline" : "");
        EXPECT_EQ(line.back(), '\n') << c.letters;
        EXPECT_EQ(line.find('\n'), line.size() - 1) << c.letters;
        EXPECT_EQ(static_cast<size_t>(std::count(line.begin(), line.end(), 'a')), c.kept) << c.letters;
    }
}
