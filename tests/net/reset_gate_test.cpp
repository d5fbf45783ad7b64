#include "net/reset_gate.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/recovery/protected_stream.h"

namespace {

using Networking::ResetGate;
using Verdict = ResetGate::Verdict;

constexpr int64_t kSecond = 1'000'000'000;

// The decoding side as the gate sees it: a line that waits at `expects`,
// packets that wait in the retry buffer.
class FakeStream final : public ResetGate::Stream {
public:
    uint32_t sampleRate() const override { return 192'000; }
    uint32_t window() const override { return 15 * 192'000; }
    bool lineExpects(uint64_t timestamp, uint32_t duration) const override
    {
        return timestamp == expects && (duration == 0 || duration == expectsDuration);
    }
    bool linePassed(uint64_t) const override { return false; }
    bool lineDecoded(uint64_t, uint32_t) const override { return false; }
    bool packetsWait() const override { return !waiting.empty(); }
    bool waitingAt(uint64_t timestamp, int32_t duration) const override
    {
        return waiting.count({timestamp, duration}) != 0;
    }
    bool waitingLeadsTo(uint64_t timestamp, int32_t duration) const override
    {
        for (const auto& [at, d] : waiting)
            if (d == duration && at < timestamp && (timestamp - at) % static_cast<uint64_t>(d) == 0)
                return true;
        return false;
    }

    uint64_t expects = 0;
    uint32_t expectsDuration = 2040;
    std::set<std::pair<uint64_t, int32_t>> waiting;
};

// The copies the gate lets go, by fingerprint.
class RecordingLetGo final : public ResetGate::LetGo {
public:
    void letGo(Timestamp, uint64_t fingerprint, bool) override { fingerprints.insert(fingerprint); }

    std::multiset<uint64_t> fingerprints;
};

PacketRecord reset(uint64_t timestamp, int32_t duration, uint8_t first, int64_t arrivalNs)
{
    // Each copy its own datagram.
    static uint64_t copies = 0;
    PacketRecord r;
    r.fingerprint = ++copies;
    r.timestamp = Timestamp(timestamp);
    r.duration = duration;
    r.reset = true;
    r.version = 2;
    r.payloadLength = 4;
    r.payload[0] = first;
    r.arrivalTime = arrivalNs;
    return r;
}

// A stream of 2040-sample packets waits at R for its reset packet, which
// goes over to 1020 samples. Junk takes the places first (the newest in
// place of the oldest but the first come); the stream's own
// reset packet (vouched for: the line waits at its timestamp) takes one
// that nothing vouches for, and copies of it with other durations share its
// place; later junk takes a place that is overdue, vouched-for junk one
// that nothing vouches for, and then the newest of its equals takes the
// place of the oldest but the first come. The stream's reset packet stays
// held throughout, and its follower finds it. Each copy dropped, at once
// or from its place, is let go by its own fingerprint (packet recovery
// leaves it out), and none that is still held.
TEST(ResetGateTest, ThePlacesGoToTheFirstComeUnlessOutrankedOrOverdue)
{
    constexpr uint64_t T = 1'000'000;
    constexpr uint64_t R = T + 10 * 2040;
    constexpr int32_t E = 1020;
    constexpr int64_t t0 = 1000 * kSecond;
    constexpr int64_t later = t0 + kSecond / 2;
    constexpr int64_t overdue = t0 + ResetGate::kFollowerWaitNs + kSecond / 10;
    recovery::test::RecordingReporter log;
    RecordingLetGo letGo;
    ResetGate gate{PacketReporter(log), &letGo};
    FakeStream stream;
    gate.lineStarted(Timestamp(T), 2040, ResetGate::Start::AtOnce, Timestamp(T), t0);
    gate.decoded(Timestamp(T), Timestamp(R - 2040), 2040, t0);
    stream.expects = R;

    struct Step {
        const char* what;
        PacketRecord packet;
        Verdict verdict;
        bool goes; // dropped by the end, at once or from its place
    };
    std::vector<Step> steps;
    for (uint8_t i = 0; i < ResetGate::kPlaces; ++i)
        steps.push_back(
            {"junk fills a free place", reset(R + 777u * (i + 1u), 999, 0xE0 + i, t0), Verdict::Hold, true});
    steps.push_back({"more junk takes the place of the oldest but the first come", reset(R + 5000, 999, 0xEF, t0),
                     Verdict::Hold, true});
    steps.push_back({"the stream's own takes the place of junk", reset(R, E, 1, later), Verdict::Hold, false});
    for (int32_t k = 1; k < static_cast<int32_t>(ResetGate::kDurations); ++k)
        steps.push_back({"a copy with another duration shares its place", reset(R, 2039 + 2 * k, 1, later),
                         Verdict::Hold, false});
    steps.push_back({"one copy too many", reset(R, 4001, 1, later), Verdict::Drop, true});
    steps.push_back({"junk takes an overdue place", reset(R + 9000, 999, 0xC0, overdue), Verdict::Hold, true});
    for (uint8_t i = 1; i < ResetGate::kPlaces; ++i)
        steps.push_back({"vouched-for junk takes the place of junk", reset(R, 999, 0xD0 + i, overdue), Verdict::Hold,
                         i == 1});
    steps.push_back({"more vouched-for junk takes the place of the oldest of its equals but the first come",
                     reset(R, 999, 0xDF, overdue), Verdict::Hold, false});
    size_t refused = 0;
    std::multiset<uint64_t> gone;
    for (const Step& step : steps) {
        EXPECT_EQ(gate.judge(step.packet, stream), step.verdict) << step.what;
        refused += step.verdict == Verdict::Drop ? 1 : 0;
        if (step.goes)
            gone.insert(step.packet.fingerprint);
    }
    // Each one refused, and each one that lost its place (to newer junk,
    // to the stream's own, to overdue junk, to vouched-for junk and to the
    // newest vouched-for junk), is reported once.
    EXPECT_EQ(log.countPrefix("Reset packet "), refused + ResetGate::kPlaces + 3);
    EXPECT_EQ(letGo.fingerprints, gone);

    PacketRecord follower = reset(R + E, E, 1, overdue);
    follower.reset = false;
    const ResetGate::Held held = gate.followedBy(follower, stream);
    ASSERT_GE(held.place, 0) << "the stream's reset packet lost its place";
    EXPECT_EQ(held.duration, E);
    EXPECT_EQ(gate.record(held).payload[0], 1);
    // A held copy is handed out as the datagram it came as.
    const Step& copy2041 = steps[ResetGate::kPlaces + 2];
    ASSERT_EQ(copy2041.packet.duration, 2041);
    EXPECT_EQ(gate.record({held.place, 2041}).fingerprint, copy2041.packet.fingerprint);
    EXPECT_EQ(gate.record(held).fingerprint, steps[ResetGate::kPlaces + 1].packet.fingerprint);
}

// The stream's reset packet comes ahead of its live line (the line waits
// for a packet before it), and the network delivers the same datagram again
// (a duplicate, or the stream's own after a copy sent ahead of it): the
// later copy stands for it, so the line it starts carries the arrival that
// came in the stream's time. When the line gets there and the datagram comes
// once more, it starts the line at once and takes the held copy along: the
// very bytes that decode are never let go (packet recovery would take the
// stream's packet for refused and rebuild it for nothing).
TEST(ResetGateTest, TheSameDatagramAgainStandsForTheHeldCopyAndStartingTakesItAlong)
{
    constexpr uint64_t T = 1'000'000;
    constexpr uint64_t R = T + 10 * 2040;
    constexpr int64_t t0 = 1000 * kSecond;
    recovery::test::RecordingReporter log;
    RecordingLetGo letGo;
    ResetGate gate{PacketReporter(log), &letGo};
    FakeStream stream;
    gate.lineStarted(Timestamp(T), 2040, ResetGate::Start::AtOnce, Timestamp(T), t0);
    gate.decoded(Timestamp(T), Timestamp(R - 2 * 2040), 2040, t0);
    stream.expects = R - 2040;

    auto copyAt = [](int64_t arrivalNs) {
        PacketRecord copy = reset(R, 2040, 1, arrivalNs);
        copy.fingerprint = 0xF00D; // one datagram, come again
        return copy;
    };
    EXPECT_EQ(gate.judge(copyAt(t0), stream), Verdict::Hold);
    EXPECT_EQ(gate.judge(copyAt(t0 + kSecond / 4), stream), Verdict::Hold);
    gate.decoded(Timestamp(T), Timestamp(R - 2040), 2040, t0 + kSecond / 4);
    stream.expects = R;
    const ResetGate::Held held = gate.readyToStart(t0 + kSecond / 4, stream);
    ASSERT_GE(held.place, 0) << "the line got there";
    EXPECT_EQ(gate.record(held).arrivalTime, t0 + kSecond / 4) << "the later copy stands for it";

    EXPECT_EQ(gate.judge(copyAt(t0 + kSecond / 3), stream), Verdict::Start);
    EXPECT_TRUE(gate.empty()) << "the held copy of the datagram that starts the line stays held";
    gate.lineStarted(Timestamp(R), 2040, ResetGate::Start::Continues, Timestamp(T), t0 + kSecond / 3);
    gate.decoded(Timestamp(T), Timestamp(R), 2040, t0 + kSecond / 3);
    EXPECT_EQ(letGo.fingerprints.count(0xF00D), 0u) << "the datagram that started the line was let go";
    EXPECT_EQ(log.countPrefix("Reset packet "), 0u);
}

} // namespace
