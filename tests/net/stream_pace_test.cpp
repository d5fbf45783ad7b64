#include "net/stream_pace.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "status/instance_config.h"

namespace {

constexpr uint32_t kRate = 192'000;
constexpr int64_t kPacketNs = 10'625'000; // 2,040 samples
constexpr int64_t kStartNs = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;

// How far off the stream's pace a packet may come and still be the
// stream's: half the decoder delay (a path that gets shorter or longer by
// that much) and 50 ms of slack. Ahead of it, judged by the last pace known
// however long ago, and only where it comes ahead of the stream's own
// earliest arrivals too; behind it, only while the pace is fresh (a stream
// that paused comes on again behind its old pace).
TEST(StreamPaceTest, BeyondTheNetworkIsHalfTheDelayAndASlackOffThePace)
{
    struct Case {
        const char* name;
        float delaySeconds;
        int64_t offMs;         // ahead of the pace (behind: negative)
        int64_t afterLastMs;   // arrival after the last packet noted
        bool beyond;
        // The pace learnt from rebuilt packets handed on this late (the
        // stream's own copies decoded after waiting, on time).
        int64_t paceLateMs = 0;
    };
    const Case cases[] = {
        {"on the pace", 1.0f, 0, 10, false},
        {"a path 0.5 s shorter", 1.0f, 540, 10, false},
        {"0.56 s ahead", 1.0f, 560, 10, true},
        {"0.56 s ahead at a delay of 2 s", 2.0f, 560, 10, false},
        {"0.2 s ahead at a delay of 0.25 s", 0.25f, 200, 10, true},
        {"a path 0.5 s longer", 1.0f, -540, 10, false},
        {"0.56 s behind", 1.0f, -560, 10, true},
        {"1 s ahead after a pause of 2 s", 1.0f, 1000, 2000, true},
        {"1 s behind after a pause of 2 s: not judged", 1.0f, -1000, 2000, false},
        {"on time, the pace dragged 0.8 s late", 1.0f, 800, 10, false, 800},
        {"0.6 s early, the pace dragged 0.8 s late", 1.0f, 1400, 10, true, 800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuillmuxInstanceConfig config;
        config.qmuxDecoderDelay = c.delaySeconds;
        Networking::StreamPace pace(config);
        constexpr int kNotes = 40;
        for (int i = 0; i < kNotes; ++i) {
            const uint64_t timestamp = static_cast<uint64_t>(i) * 2040;
            const int64_t cameNs = kStartNs + i * kPacketNs;
            if (c.paceLateMs == 0) {
                pace.decodedAsCame(timestamp, cameNs, false);
            } else {
                pace.decodedAfterWaiting(timestamp, cameNs);
                pace.decodedAsCame(timestamp, cameNs + c.paceLateMs * kMs, true);
            }
        }
        const int64_t lastNs = kStartNs + (kNotes - 1) * kPacketNs + c.paceLateMs * kMs;
        const int64_t arrivalNs = lastNs + c.afterLastMs * kMs;
        // The packet whose place on the pace lies offMs after its arrival.
        const auto onPace =
            static_cast<int64_t>((arrivalNs - kStartNs - c.paceLateMs * kMs + c.offMs * kMs) * 1e-9 * kRate);
        const auto timestamp = static_cast<uint64_t>(onPace);
        EXPECT_EQ(pace.beyondTheNetwork(timestamp, arrivalNs), c.beyond);
    }
}

TEST(StreamPaceTest, NothingIsBeyondTheNetworkWhileNoPaceIsKnown)
{
    QuillmuxInstanceConfig config;
    config.qmuxDecoderDelay = 1.0f;
    const Networking::StreamPace pace(config);
    EXPECT_FALSE(pace.beyondTheNetwork(10 * kRate, kStartNs));
}

} // namespace
