#include "net/earliest_arrivals.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

constexpr uint32_t kRate = 192'000;
constexpr uint32_t kDuration = 2040;
constexpr int64_t kPacketNs = 10'625'000; // 2,040 samples
constexpr int64_t kStartNs = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;

uint64_t timestampOf(int packet) { return 50'000'000 + static_cast<uint64_t>(packet) * kDuration; }
// When the stream sends a packet: its arrival with no network delay.
int64_t sentNs(int packet) { return kStartNs + packet * kPacketNs; }
// 0-250 ms of network delay, every value in steps of 10 ms.
int64_t jitterNs(int packet) { return (packet * 37 % 26) * 10 * kMs; }

// The stream's own packets under 0-250 ms of jitter, noted as they decode.
Networking::EarliestArrivals streamUnderJitter(int packets)
{
    Networking::EarliestArrivals arrivals;
    for (int i = 0; i < packets; ++i)
        arrivals.note(timestampOf(i), sentNs(i) + jitterNs(i), kRate);
    return arrivals;
}

// A copy of the next place that comes `leadMs` before the place is sent,
// and one of the stream's own that comes `lateMs` after: the first is
// before the stream's own earliest arrivals by more than the margin, the
// second is not, however late the earlier ones came.
TEST(EarliestArrivalsTest, ACopyIsBeforeOnlyWhereItCameWellBeforeTheStreamsEarliest)
{
    struct Case {
        const char* name;
        int notes;
        int64_t offsetMs; // the copy's arrival against its place's send time
        bool before;
    };
    const Case cases[] = {
        {"sent 250 ms ahead", 128, -250, true},
        {"sent 150 ms ahead", 128, -150, true},
        {"sent 50 ms ahead: within the margin", 128, -50, false},
        {"the stream's own, with no delay", 128, 0, false},
        {"the stream's own, 250 ms late", 128, 250, false},
        {"sent 250 ms ahead, too few notes to judge", 31, -250, false},
        {"sent 250 ms ahead, just enough notes", 32, -250, true},
    };
    for (const Case& c : cases) {
        const Networking::EarliestArrivals arrivals = streamUnderJitter(c.notes);
        EXPECT_EQ(arrivals.before(timestampOf(c.notes), sentNs(c.notes) + c.offsetMs * kMs, kRate), c.before)
            << c.name;
    }
}

// While few are noted under heavy jitter, the fourth earliest may stand
// well after the earliest the network delivers: of 32 packets under 0-500
// ms, only three came within 150 ms. The stream's own packet with no delay
// still passes, where a copy sent 300 ms ahead does not.
TEST(EarliestArrivalsTest, WhileFewAreNotedTheStreamsOwnEarliestPass)
{
    Networking::EarliestArrivals arrivals;
    for (int i = 0; i < 32; ++i) {
        const int64_t delayMs = i % 10 == 5 ? 40 + i : 200 + (i * 53 % 300);
        arrivals.note(timestampOf(i), sentNs(i) + delayMs * kMs, kRate);
    }
    EXPECT_FALSE(arrivals.before(timestampOf(32), sentNs(32), kRate));
    EXPECT_TRUE(arrivals.before(timestampOf(32), sentNs(32) - 300 * kMs, kRate));
}

// The edge is the fourth earliest: three copies that came well ahead and
// decoded (the last resort, forged ones among them) leave it; a fourth
// moves it, as a network that now delivers earlier does.
TEST(EarliestArrivalsTest, AFewEarlyCopiesDoNotMoveTheEdgeButAnEarlierNetworkDoes)
{
    Networking::EarliestArrivals arrivals = streamUnderJitter(128);
    int next = 128;
    for (; next < 131; ++next)
        arrivals.note(timestampOf(next), sentNs(next) - 400 * kMs, kRate);
    EXPECT_TRUE(arrivals.before(timestampOf(next), sentNs(next) - 300 * kMs, kRate));
    arrivals.note(timestampOf(next), sentNs(next) - 400 * kMs, kRate);
    ++next;
    EXPECT_FALSE(arrivals.before(timestampOf(next), sentNs(next) - 300 * kMs, kRate));
}

// Nothing is judged more than half a second after the last note, and a
// note after such a pause starts afresh: an encoder restarted on another
// pace is judged by its own packets, not the old stream's.
TEST(EarliestArrivalsTest, AfterAPauseNothingIsJudgedUntilTheStreamIsLearntAgain)
{
    Networking::EarliestArrivals arrivals = streamUnderJitter(128);
    const int64_t lastNs = sentNs(127) + jitterNs(127);
    EXPECT_FALSE(arrivals.before(timestampOf(128), lastNs + 600 * kMs, kRate));

    // After a pause of 2 s, the restarted stream's timestamps stand 1 s
    // further behind the clock than the old stream's (188 packets are 2 s):
    // judged by the old one's, a copy 300 ms ahead of it would pass.
    const int64_t restartNs = lastNs + 2'000 * kMs;
    const int first = 127 + 188 - 94;
    for (int i = 0; i < 64; ++i)
        arrivals.note(timestampOf(first + i), restartNs + i * kPacketNs, kRate);
    const int64_t nextNs = restartNs + 64 * kPacketNs;
    EXPECT_FALSE(arrivals.before(timestampOf(first + 64), nextNs, kRate));
    EXPECT_TRUE(arrivals.before(timestampOf(first + 64), nextNs - 300 * kMs, kRate));
}

// A sender catching up sends its packets faster than they play: each comes
// earlier against its timestamp than the last. While its line waits at a
// lost place, the packets after it come ever further before the edge of
// those decoded; they are the stream's own, and nothing is judged. A
// stream on its pace again after catching up is judged once the catching
// up is the older notes' past.
TEST(EarliestArrivalsTest, ASenderCatchingUpIsNotJudged)
{
    Networking::EarliestArrivals arrivals = streamUnderJitter(128);
    // Twice as fast as it plays, from packet 128 on: 64 decoded, then one
    // lost and the next 20 waiting, 5 ms apart.
    int64_t sendNs = sentNs(128);
    int next = 128;
    for (; next < 192; ++next, sendNs += kPacketNs / 2)
        arrivals.note(timestampOf(next), sendNs, kRate);
    for (++next; next < 213; ++next, sendNs += kPacketNs / 2)
        EXPECT_FALSE(arrivals.before(timestampOf(next), sendNs, kRate)) << "packet " << next;

    // Back on its pace, 10 ms of network delay: 128 notes later the catching
    // up is forgotten, and a copy 300 ms ahead is judged.
    const int64_t paceNs = sendNs - static_cast<int64_t>(next) * kPacketNs;
    for (int i = 0; i < 128; ++i, ++next)
        arrivals.note(timestampOf(next), paceNs + next * kPacketNs + 10 * kMs, kRate);
    EXPECT_FALSE(arrivals.before(timestampOf(next), paceNs + next * kPacketNs, kRate));
    EXPECT_TRUE(arrivals.before(timestampOf(next), paceNs + next * kPacketNs - 300 * kMs, kRate));
}

// How late a packet came against the stream's own earliest arrivals, and
// how late those come: 40 notes 0, 5, ..., 195 ms late; the edge is the
// 4th earliest (15 ms late), the latest the 4th latest (180 ms, 165 ms
// after the edge); a packet 300 ms late came 285 ms after the edge, one
// 10 ms early 25 ms before it. Judged by the notes kept however long ago.
TEST(EarliestArrivalsTest, LatenessIsAgainstTheEdgeWithTheLatestOfTheStreamsOwn)
{
    Networking::EarliestArrivals arrivals;
    int32_t late = 0;
    int32_t latest = 0;
    EXPECT_FALSE(arrivals.lateness(timestampOf(0), sentNs(0), kRate, late, latest));
    for (int i = 0; i < 40; ++i)
        arrivals.note(timestampOf(i), sentNs(i) + (i * 13 % 40) * 5 * kMs, kRate);
    const auto samples = [](int64_t ms) { return static_cast<int32_t>(ms * 192); };
    ASSERT_TRUE(arrivals.lateness(timestampOf(60), sentNs(60) + 300 * kMs, kRate, late, latest));
    EXPECT_NEAR(late, samples(285), 2);
    EXPECT_NEAR(latest, samples(165), 2);
    ASSERT_TRUE(arrivals.lateness(timestampOf(600), sentNs(600) - 10 * kMs, kRate, late, latest));
    EXPECT_NEAR(late, samples(-25), 2);
}

} // namespace
