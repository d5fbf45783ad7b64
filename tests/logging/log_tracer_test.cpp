// The trace ring: trace entries are kept back and replayed, oldest first,
// between two markers right after a warning, error or critical entry.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/line_kind.h"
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

// A line that sums up the repeats of its kind (through a flood the channel
// for repeating lines writes one every 10 s per kind) replays nothing: the
// first line of the kind had its lead-up, and a replay with every summary
// would write most trace lines of a long flood.
TEST_F(TracerFixture, ALineThatSumsUpRepeatsReplaysNothing)
{
    take(kTrace, "a");
    take(kError, "Invalid packet received - too small for valid header! Received 2 bytes");
    for (int i = 0; i < 2; ++i) {
        take(kTrace, "b");
        take(kError, "Invalid packet received - too small for valid header! Received 7 bytes [and 24 more like it in "
                     "the last 10 s]");
        take(kCritical, "Redundancy block decoder too old! {} / {} [940 more like it in the last 10 s]");
    }
    take(kWarning, "Buffer out of range (96.07% / 1921ms full) - resetting");
    const std::vector<std::string> expected = {
        "Invalid packet received - too small for valid header! Received 2 bytes", "<trace>", "a", "</trace>",
        "Invalid packet received - too small for valid header! Received 7 bytes [and 24 more like it in the last 10 s]",
        "Redundancy block decoder too old! {} / {} [940 more like it in the last 10 s]",
        "Invalid packet received - too small for valid header! Received 7 bytes [and 24 more like it in the last 10 s]",
        "Redundancy block decoder too old! {} / {} [940 more like it in the last 10 s]",
        "Buffer out of range (96.07% / 1921ms full) - resetting", "<trace>", "b", "b", "</trace>"};
    EXPECT_EQ(texts(), expected);
}

// Random junk fails in rare ways too: new kinds of lines keep coming through
// a flood, each after a ring full of trace lines. Two replays a minute at
// most, whatever the kinds; a minute after the first, one more.
TEST_F(TracerFixture, NewKindsReplayTheRingAtMostTwiceAMinute)
{
    constexpr int64_t kSecond = 10'000'000;
    const int64_t start = LogEntry().time;
    auto takeAt = [&](int level, const std::string& text, int64_t seconds) {
        LogEntry entry(level, text);
        entry.time = start + seconds * kSecond;
        tracer.takeEntry(entry);
    };
    const char* kinds[] = {"Invalid packet received", "Received invalid recovery packet",
                           "Invalid redundancy packet received - duration 0", "Packet buffer full",
                           "Invalid packet - padding expected to be zero"};
    for (int second = 0; second < 5; ++second) {
        takeAt(kTrace, std::string("t").append(std::to_string(second)), second); // append: no -Wrestrict false alarm in GCC 12
        takeAt(kError, kinds[second], second);
    }
    takeAt(kTrace, "t60", 60);
    takeAt(kError, "Buffer out of range", 60);
    const std::vector<std::string> expected = {
        kinds[0], "<trace>", "t0", "</trace>", kinds[1], "<trace>", "t1", "</trace>", kinds[2], kinds[3], kinds[4],
        "Buffer out of range", "<trace>", "t2", "t3", "t4", "t60", "</trace>"};
    EXPECT_EQ(texts(), expected);
}

// The kind of a line: two lines are one kind when they differ only in their
// numbers, their quoted part (from the first quote to the last) and a
// summary's count of repeats.
TEST(LineKind, LinesAreOneKindWhereOnlyNumbersQuotedTextsAndCountsDiffer)
{
    struct Case {
        const char* name;
        const char* first;
        const char* second;
        bool sameKind;
    };
    const Case cases[] = {
        {"numbers", "jump from 10 to 20", "jump from 30 to 40", true},
        {"a count of repeats", "jump from 10 to 20", "jump from 30 to 40 [and 5 more like it in the last 10 s]", true},
        {"value and client of a refused set",
         "Web: the white list \"127.0.0.9\" would shut out 127.0.0.2, the client that sent it",
         "Web: the white list \"10.0.0.0/8 [x]\" would shut out 10.1.2.3, the client that sent it", true},
        {"another refusal", "Web: 127.0.0.2 asked to switch the web interface off",
         "Web: the white list \"1\" would shut out 127.0.0.2, the client that sent it", false},
        {"a quoted value with quotes of its own", "Web: \"x\" is not a whole number",
         "Web: \"x\"a\"ab\" is not a whole number", true},
        {"a lone quote (a line cut inside its value) quotes the rest", "Web: the white list \"10.0.0.0/8",
         "Web: the white list \"10.0.0.0/8 and more", true},
        {"another parameter's name", "PARAM_QMUX_Decoder_SubscribeMulticastIP: Rejected string \"x\"",
         "PARAM_QMUX_Decoder_Name: Rejected string \"x\"", false},
        {"another word", "Invalid redundancy packet received - duration 0", "Invalid data packet received - duration 0",
         false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lineKind(c.first) == lineKind(c.second), c.sameKind) << c.name;
}

TEST(LineKind, OnlyTheChannelsCountMarksASummaryOfRepeats)
{
    struct Case {
        const char* line;
        bool summary;
    };
    const Case cases[] = {
        {"Received invalid recovery packet [and 35 more like it in the last 10 s]", true},
        {"Redundancy block decoder too old! {} / {} [940 more like it in the last 12 s]", true},
        {"Received invalid recovery packet", false},
        {"Web: the white list \"[a]\" would shut out 127.0.0.2", false},
        {"Soundcard output underflow detected 416 more times in the last minute", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(summarisesRepeats(c.line), c.summary) << c.line;
}
