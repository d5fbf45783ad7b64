// The channel for repeating lines: one line per kind per period, repeats
// counted into the next line or a summary, status posts under the same
// limit.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "status/packet_error_channel.h"
#include "support/logging/capturing_sink.h"
#include "support/logging/letter_names.h"

namespace {

class RecordingStatus : public StatusMessageSink {
public:
    void addMessage(int32_t type, std::string_view text) override { posts.emplace_back(type, std::string(text)); }
    std::vector<std::pair<int32_t, std::string>> posts;
};

struct PacketErrorChannelTest : ::testing::Test {
    PacketErrorChannelTest()
    {
        logger.addSink(sink);
        logger.setEnabled(true);
    }
    std::vector<std::string> lines()
    {
        logger.stop();
        return sink->texts();
    }
    void advanceSeconds(int64_t s) { nowNs += s * 1'000'000'000; }

    QuillLogger::Logger logger;
    std::shared_ptr<testing_support::CapturingSink> sink = std::make_shared<testing_support::CapturingSink>(false);
    RecordingStatus status;
    int64_t nowNs = 5'000'000'000;
    PacketErrorChannel channel{&logger, &status, [this] { return nowNs; }};
};

} // namespace

TEST_F(PacketErrorChannelTest, HostileStreamAtHundredPacketsASecondWritesOneLinePerKindPerPeriod)
{
    // 25 s of a stream whose every packet fails in two ways.
    for (int packet = 0; packet < 2'500; ++packet) {
        channel.log(QuillLogger::kError, "Failed to read histogram, packet {}", packet);
        channel.log(QuillLogger::kError, "Invalid packet data - too many samples - ts {}", packet);
        channel.postStatus(kStatusError, "Bitstream error");
        nowNs += 10'000'000;
    }
    const std::vector<std::string> expected = {
        "Failed to read histogram, packet 0",
        "Invalid packet data - too many samples - ts 0",
        "Failed to read histogram, packet 1000 [and 999 more like it in the last 10 s]",
        "Invalid packet data - too many samples - ts 1000 [and 999 more like it in the last 10 s]",
        "Failed to read histogram, packet 2000 [and 999 more like it in the last 10 s]",
        "Invalid packet data - too many samples - ts 2000 [and 999 more like it in the last 10 s]",
    };
    EXPECT_EQ(lines(), expected);
    ASSERT_EQ(status.posts.size(), 3u);
    EXPECT_EQ(status.posts[0], std::make_pair(int32_t{kStatusError}, std::string("Bitstream error")));
}

TEST_F(PacketErrorChannelTest, BurstThatStopsIsSummedUpOnceItsPeriodEnds)
{
    for (int version = 2; version < 6; ++version)
        channel.log(QuillLogger::kWarning, "Decoder missing for version {}", version);
    channel.writeSummaries(); // the period is still running: nothing yet
    advanceSeconds(12);
    channel.writeSummaries();
    channel.writeSummaries(); // counted once only
    advanceSeconds(1);
    channel.log(QuillLogger::kWarning, "Decoder missing for version {}", 3); // within the new period
    const std::vector<std::string> expected = {
        "Decoder missing for version 2",
        "Decoder missing for version 5 [3 more like it in the last 12 s]",
    };
    EXPECT_EQ(lines(), expected);
}

// A junk block that covers the stream fails each of its packets at
// critical level: the flood's summary keeps that level and names the latest
// line's values.
TEST_F(PacketErrorChannelTest, CriticalFloodThatStopsIsSummedUpAtCriticalLevel)
{
    for (int packet = 0; packet < 300; ++packet) {
        channel.log(QuillLogger::kCritical, "Redundancy block decoder too old! {} / {}", 1000, 1000 + packet);
        nowNs += 10'000'000;
    }
    advanceSeconds(10);
    channel.writeSummaries();
    logger.stop();
    const auto entries = sink->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].level, QuillLogger::kCritical);
    EXPECT_STREQ(entries[1].text, "Redundancy block decoder too old! 1000 / 1299 [299 more like it in the last 13 s]\n");
}

// Refused web sets name the value and the client: their kind is the line
// without its numbers and quoted texts. One client sending three kinds of
// refused set 33 times a second for 25 s.
TEST_F(PacketErrorChannelTest, RefusedSetsWriteOneLinePerKindPerPeriod)
{
    for (int request = 0; request < 825; ++request) {
        const std::string client = "127.0.0." + std::to_string(2 + request % 3);
        channel.logText(QuillLogger::kWarning, "Web: the white list \"10." + std::to_string(request) +
                                                   "\" would shut out " + client + ", the client that sent it");
        channel.logText(QuillLogger::kWarning, "Web: " + client + " asked to switch the web interface off");
        channel.logText(QuillLogger::kWarning, "Web: \"" + std::to_string(request) + "x\" is not a whole number");
        nowNs += 30'000'000;
    }
    const std::vector<std::string> expected = {
        "Web: the white list \"10.0\" would shut out 127.0.0.2, the client that sent it",
        "Web: 127.0.0.2 asked to switch the web interface off",
        "Web: \"0x\" is not a whole number",
        "Web: the white list \"10.334\" would shut out 127.0.0.3, the client that sent it [and 333 more like it in "
        "the last 10 s]",
        "Web: 127.0.0.3 asked to switch the web interface off [and 333 more like it in the last 10 s]",
        "Web: \"334x\" is not a whole number [and 333 more like it in the last 10 s]",
        "Web: the white list \"10.668\" would shut out 127.0.0.4, the client that sent it [and 333 more like it in "
        "the last 10 s]",
        "Web: 127.0.0.4 asked to switch the web interface off [and 333 more like it in the last 10 s]",
        "Web: \"668x\" is not a whole number [and 333 more like it in the last 10 s]",
    };
    EXPECT_EQ(lines(), expected);
}

// The count of repeats is what tells a flood from a single line: it must
// not fall to the logger's cut at 510 characters.
TEST_F(PacketErrorChannelTest, LongLineKeepsItsCountOfRepeats)
{
    const std::string text = "Web: the white list \"" + std::string(600, 'a') + "\" would shut out 127.0.0.2";
    for (int i = 0; i < 3; ++i)
        channel.logText(QuillLogger::kWarning, text);
    advanceSeconds(10);
    channel.logText(QuillLogger::kWarning, text);
    const auto seen = lines();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[1].ends_with(" [and 2 more like it in the last 10 s]")) << seen[1];
}

// Run-time texts of many kinds at once cannot take the slots of the call
// sites' kinds.
TEST_F(PacketErrorChannelTest, RunTimeTextsNeverCrowdOutTheCallSitesKinds)
{
    for (int i = 0; i < 200; ++i)
        channel.logText(QuillLogger::kWarning, "Web: " + std::string(1 + i % 20, 'a') + std::string(1 + i / 20, 'b') +
                                                   " is not a whole number");
    channel.log(QuillLogger::kError, "Invalid packet received - too small for valid header! Received {} bytes", 2);
    const auto seen = lines();
    ASSERT_EQ(seen.size(), size_t{PacketErrorChannel::kTextKindCapacity} + 2);
    EXPECT_EQ(seen.back(), "Invalid packet received - too small for valid header! Received 2 bytes");
}

// A summary names the latest of the lines it sums up, with its values: not
// its kind's format, and not the first line of its kind, which named another
// client minutes before.
TEST_F(PacketErrorChannelTest, SummaryNamesTheValuesOfTheLatestLineItSumsUp)
{
    channel.logText(QuillLogger::kWarning, "Web: 127.0.0.1 asked to switch the web interface off");
    advanceSeconds(180);
    for (int request = 0; request < 52; ++request) {
        channel.logText(QuillLogger::kWarning, "Web: 127.0.0.2 asked to switch the web interface off");
        channel.logText(QuillLogger::kWarning, "Web: the white list \"10." + std::to_string(request) +
                                                   "\" would shut out 127.0.0.3, the client that sent it");
        channel.log(QuillLogger::kInfo, "Recovered {} blocks", request + 1);
    }
    advanceSeconds(10);
    channel.writeSummaries();
    const std::vector<std::string> seen = lines();
    const std::vector<std::string> expected = {
        "Web: 127.0.0.1 asked to switch the web interface off",
        "Web: 127.0.0.2 asked to switch the web interface off",
        "Web: the white list \"10.0\" would shut out 127.0.0.3, the client that sent it",
        "Recovered 1 blocks",
    };
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4), expected);
    // Summaries come in the order of the kinds' slots.
    const std::set<std::string> summaries(seen.begin() + 4, seen.end());
    EXPECT_EQ(summaries, (std::set<std::string>{
                             "Recovered 52 blocks [51 more like it in the last 10 s]",
                             "Web: 127.0.0.2 asked to switch the web interface off [51 more like it in the last 10 s]",
                             "Web: the white list \"10.51\" would shut out 127.0.0.3, the client that sent it [51 "
                             "more like it in the last 10 s]",
                         }));
}

namespace {

using testing_support::letterName;

bool namesOtherKinds(const std::string& line) { return line.starts_with("(lines of other kinds)"); }

} // namespace

// A refused value is quoted in its line, and a value may hold quotes of its
// own: 100 such values are one kind, and the kinds that come after them
// (here a settings refusal and a refused switch) each keep a gate of their
// own, whose summary names their own latest line.
TEST_F(PacketErrorChannelTest, QuotedValuesMakeNoKindsOfTheirOwn)
{
    for (int i = 0; i < 100; ++i)
        channel.logText(QuillLogger::kWarning, "Web: \"x\"" + letterName(i) + "\" is not a whole number; parameter 525");
    for (int i = 0; i < 2; ++i) {
        channel.logText(QuillLogger::kWarning, "Parameter 4648: value text \"" + std::to_string(90 + i) +
                                                   "\" is outside 0.022 to 10, read as 10");
        channel.logText(QuillLogger::kWarning,
                        "Web: 127.0.0." + std::to_string(2 + i) + " asked to switch the web interface off");
    }
    advanceSeconds(10);
    channel.writeSummaries();
    const std::vector<std::string> seen = lines();
    const std::vector<std::string> expected = {
        "Web: \"x\"a\" is not a whole number; parameter 525",
        "Parameter 4648: value text \"90\" is outside 0.022 to 10, read as 10",
        "Web: 127.0.0.2 asked to switch the web interface off",
    };
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3), expected);
    const std::set<std::string> summaries(seen.begin() + 3, seen.end());
    EXPECT_EQ(summaries, (std::set<std::string>{
                             "Web: \"x\"vd\" is not a whole number; parameter 525 [99 more like it in the last 10 s]",
                             "Parameter 4648: value text \"91\" is outside 0.022 to 10, read as 10 [1 more like it in "
                             "the last 10 s]",
                             "Web: 127.0.0.3 asked to switch the web interface off [1 more like it in the last 10 s]",
                         }));
}

// A table full of kinds is full only while they go on: once they have been
// quiet for a period, every new kind has a gate of its own again.
TEST_F(PacketErrorChannelTest, KindsQuietForAPeriodGiveWayToNewKinds)
{
    const int first = PacketErrorChannel::kTextKindCapacity + 8;
    for (int k = 0; k < first; ++k)
        channel.logText(QuillLogger::kWarning, "Web: " + letterName(k) + " refused");
    advanceSeconds(10);
    channel.writeSummaries(); // the overflow's 7 repeats
    for (int k = first; k < first + PacketErrorChannel::kTextKindCapacity; ++k)
        for (int value = 1; value <= 2; ++value)
            channel.logText(QuillLogger::kWarning, "Web: " + letterName(k) + " refused " + std::to_string(value));
    advanceSeconds(10);
    channel.writeSummaries();

    const std::vector<std::string> seen = lines();
    ASSERT_EQ(std::count_if(seen.begin(), seen.end(), namesOtherKinds), 1) << "only the first kinds overflowed";
    for (int k = first; k < first + PacketErrorChannel::kTextKindCapacity; ++k) {
        const std::string name = "Web: " + letterName(k) + " refused ";
        EXPECT_EQ(std::count(seen.begin(), seen.end(), name + "1"), 1) << name;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), name + "2 [1 more like it in the last 10 s]"), 1) << name;
    }
}
