// The channel for repeating lines: one line per kind per period, repeats
// counted into the next line or a summary, status posts under the same
// limit.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "status/packet_error_channel.h"
#include "support/logging/capturing_sink.h"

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
    for (int i = 0; i < 4; ++i)
        channel.log(QuillLogger::kWarning, "Decoder missing for version {}", 2);
    channel.writeSummaries(); // the period is still running: nothing yet
    advanceSeconds(12);
    channel.writeSummaries();
    channel.writeSummaries(); // counted once only
    advanceSeconds(1);
    channel.log(QuillLogger::kWarning, "Decoder missing for version {}", 3); // within the new period
    const std::vector<std::string> expected = {
        "Decoder missing for version 2",
        "Decoder missing for version {} [3 more like it in the last 12 s]",
    };
    EXPECT_EQ(lines(), expected);
}

// A junk block that covers the stream fails each of its packets at
// critical level: the flood's summary keeps that level and the line's text.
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
    EXPECT_STREQ(entries[1].text, "Redundancy block decoder too old! {} / {} [299 more like it in the last 13 s]\n");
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

// A sender can vary the kind of a run-time text (a quote inside a refused
// value); it cannot take the slots of the call sites' kinds.
TEST_F(PacketErrorChannelTest, RunTimeTextsNeverCrowdOutTheCallSitesKinds)
{
    for (int i = 0; i < 200; ++i)
        channel.logText(QuillLogger::kWarning, "Web: \"x\"" + std::string(1 + i % 20, 'a') + std::string(1 + i / 20, 'b') +
                                                   "\" is not a whole number");
    channel.log(QuillLogger::kError, "Invalid packet received - too small for valid header! Received {} bytes", 2);
    const auto seen = lines();
    ASSERT_EQ(seen.size(), size_t{PacketErrorChannel::kTextKindCapacity} + 2);
    EXPECT_EQ(seen.back(), "Invalid packet received - too small for valid header! Received 2 bytes");
}
