// The packet error channel: one line per kind per period, repeats counted
// into the next line or a summary, status posts under the same limit.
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
        "3 more packet errors in the last 12 s like: Decoder missing for version {}",
    };
    EXPECT_EQ(lines(), expected);
}
