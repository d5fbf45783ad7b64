#include "net/stream_membership.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "net/trial_budget.h"
#include "status/instance_config.h"
#include "support/net/packet_builder.h"
#include "support/recovery/protected_stream.h"

namespace {

using TRP::LinePassed;
using TRP::StreamMembership;
using TRP::TimestampClass;
using Stream = StreamMembership::Stream;

constexpr uint32_t kRate = 192'000;
constexpr uint32_t kD = 2040;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kPacketNs = 10'625'000; // 2,040 samples
constexpr int32_t kPort = 5000;
// The playing stream: packet i at kStart + i * kD comes at kStartNs + i *
// kPacketNs (late by up to kSpreadMs), and its line expects packet kNext.
constexpr uint64_t kStart = 6'000'000;
constexpr int64_t kStartNs = 1'000'000'000'000;
constexpr int kNext = 200;
constexpr int64_t kSpreadMs = 30;

uint64_t place(int packet) { return kStart + static_cast<uint64_t>(packet) * kD; }
// When the playing stream's own packet of `packet` comes at the earliest.
int64_t onPaceNs(int packet) { return kStartNs + packet * kPacketNs; }

// The playing stream as the intake would answer for it: decoded up to
// kNext (each place from its own copy, whose fingerprint is its packet
// number), its own copies coming up to kSpreadMs late, its pace half a
// decoder delay (and 50 ms) wide either side.
class PlayingFake final : public TRP::PlayingStream {
public:
    bool away(TimestampClass cls, uint64_t) const override { return cls != TimestampClass::InWindow; }
    bool far(uint64_t) const override { return false; }
    bool beyondTheNetwork(uint64_t timestamp, int64_t arrivalNs) const override
    {
        return std::abs(lateNs(timestamp, arrivalNs)) > 550 * kMs;
    }
    bool againstOwnArrivals(uint64_t timestamp, int64_t arrivalNs, int32_t& late, int32_t& latest) const override
    {
        late = static_cast<int32_t>(lateNs(timestamp, arrivalNs) * kRate / 1'000'000'000);
        latest = static_cast<int32_t>(kSpreadMs * kMs * kRate / 1'000'000'000);
        return true;
    }
    bool decodedFromOtherBytes(uint64_t timestamp, uint64_t fingerprint, bool reset) const override
    {
        const int packet = packetOf(timestamp);
        return packet >= 0 && packet < kNext && (reset || fingerprint != static_cast<uint64_t>(packet));
    }
    bool decodedFromOtherReset(uint64_t, uint64_t) const override { return false; }
    bool lineWillReach(uint64_t timestamp, uint32_t) const override { return packetOf(timestamp) >= kNext; }
    bool decodesAt(uint32_t duration) const override { return duration == kD; }
    LinePassed linePassed(uint64_t timestamp) const override
    {
        if (timestamp >= place(kNext) || timestamp < kStart)
            return LinePassed::No;
        return (timestamp - kStart) % kD == 0 ? LinePassed::OnItsGrid : LinePassed::OffItsGrid;
    }

private:
    static int packetOf(uint64_t timestamp)
    {
        return timestamp >= kStart && (timestamp - kStart) % kD == 0 ? static_cast<int>((timestamp - kStart) / kD) : -1;
    }
    static int64_t lateNs(uint64_t timestamp, int64_t arrivalNs)
    {
        const auto samples = static_cast<int64_t>(timestamp) - static_cast<int64_t>(kStart);
        return arrivalNs - (kStartNs + samples * 1'000'000'000 / kRate);
    }
};

// Tries held packets as decoding would: bytes that start with kGarbage and
// the byte after it do not decode (a forger's random payload).
constexpr uint8_t kGarbage = 0xEE;

class TrialFake final : public TRP::HeldTrial {
public:
    uint32_t decodingAsStream(const uint8_t* const* data, const uint32_t* sizes, uint32_t count,
                              int32_t /*port*/) override
    {
        uint32_t decoding = 0;
        for (; decoding < count; ++decoding) {
            ++tries;
            if (sizes[decoding] < 2 || (data[decoding][0] == kGarbage && data[decoding][1] == kGarbage + 1))
                break;
        }
        return decoding;
    }
    uint32_t tries = 0;
};

class Membership {
public:
    Membership() { config_.qmuxDecoderDelay = 1.0f; }

    // Judges a normal packet of `packet` (its place on the playing
    // stream's grid), with the bytes `fingerprint`, come at arrivalNs (the
    // steady clock then too), and holds or keeps it as the intake does.
    // `garbage`: bytes that do not decode (a forger's).
    StreamMembership::Verdict normal(int packet, int64_t arrivalNs, uint64_t fingerprint, bool reset = false,
                                     bool garbage = false)
    {
        TRP::Header header;
        header.timestamp = place(packet);
        header.duration = kD;
        header.reset = reset;
        const StreamMembership::Verdict verdict =
            membership.judge({header, header.timestamp, fingerprint, arrivalNs, kPort, TimestampClass::InWindow},
                             arrivalNs);
        if (verdict.stream == Stream::Held || verdict.kept) {
            nettest::Bytes bytes(64, static_cast<uint8_t>(packet));
            if (garbage) {
                bytes[0] = kGarbage;
                bytes[1] = kGarbage + 1;
            }
            membership.hold(bytes.data(), static_cast<uint32_t>(bytes.size()), header, header.timestamp, arrivalNs,
                            kPort, verdict, arrivalNs);
        }
        if (verdict.stream != Stream::Held)
            membership.taken(verdict, arrivalNs);
        return verdict;
    }
    // Judges a recovery packet of the block of 8 that starts at `packet`
    // (paced by its last packet), come at arrivalNs.
    StreamMembership::Verdict recovery(int packet, int64_t arrivalNs) const
    {
        TRP::Header header;
        header.recovery = true;
        header.timestamp = place(packet);
        header.duration = kD;
        return membership.judge({header, place(packet + 7), 0, arrivalNs, kPort, TimestampClass::InWindow},
                                arrivalNs);
    }
    // The playing stream as it played lately: its packets up to kNext, each
    // on its pace.
    void playLately()
    {
        membership.moved(onPaceNs(0));
        for (int i = 150; i < kNext; ++i)
            normal(i, onPaceNs(i), static_cast<uint64_t>(i));
    }
    // Judges packet `index` of `block` (its recovery rows after its 8
    // normal ones), come at arrivalNs, and keeps it as the intake does.
    void keep(const recovery::test::ProtectedBlock& block, int index, int64_t arrivalNs)
    {
        const bool isRecovery = index >= 8;
        const recovery::test::Bytes& bytes =
            isRecovery ? block.recovery[static_cast<size_t>(index - 8)] : block.normal[static_cast<size_t>(index)];
        TRP::Header header;
        header.recovery = isRecovery;
        header.timestamp = block.start;
        header.duration = kD;
        if (!isRecovery) {
            EXPECT_EQ(TRP::decodeHeader(bytes.data(), static_cast<uint32_t>(bytes.size()), header),
                      TRP::HeaderStatus::Ok);
        }
        const uint64_t pacedAt = isRecovery ? block.timestampOf(7) : header.timestamp;
        const uint64_t fingerprint = 9000 + static_cast<uint64_t>(index);
        const StreamMembership::Verdict verdict = membership.judge(
            {header, pacedAt, fingerprint, arrivalNs, kPort, TimestampClass::InWindow}, arrivalNs);
        if (verdict.stream == Stream::Held || verdict.kept)
            membership.hold(bytes.data(), static_cast<uint32_t>(bytes.size()), header, pacedAt, arrivalNs, kPort,
                            verdict, arrivalNs);
    }
    bool holding() const { return membership.held().holding(); }
    bool proven() const { return membership.held().provenByDecoding(); }

    QuillmuxInstanceConfig config_;
    PlayingFake playing;
    TrialFake trial;
    StreamMembership membership{config_, playing, trial};
};

// An encoder restarted 0.2 s back on the playing stream's grid right after
// its last packet: its reset packet (at a place the playing stream decoded)
// starts a held stream behind the playing line, and its packets are sorted
// by place and, once the reset packet and the two after it decoded as a
// stream, by pace. (Its own packets come 0.2 s + 10 ms after the playing
// stream's pace of their places; the playing stream's own, up to 30 ms.)
TEST(StreamMembershipTest, ARestartBehindThePlayingLineIsSortedByPlaceAndPace)
{
    Membership m;
    m.membership.moved(onPaceNs(0));
    for (int i = 150; i < kNext; ++i)
        m.normal(i, onPaceNs(i), static_cast<uint64_t>(i));
    constexpr int kBack = 19; // 0.2 s of packets
    const int64_t restartNs = onPaceNs(kNext) + 10 * kMs;
    const StreamMembership::Verdict start = m.normal(kNext - kBack, restartNs, 9000, true);
    EXPECT_EQ(start.stream, Stream::Held);
    EXPECT_TRUE(start.behindPlaying);
    ASSERT_TRUE(m.membership.held().heldBehindPlaying());

    struct Case {
        const char* name;
        int packet;
        int64_t afterPaceMs; // after the playing stream's pace of its place
        uint64_t fingerprint;
        Stream stream;
        bool kept;
    };
    const Case cases[] = {
        {"the new stream's, at a place the playing stream decoded", kNext - kBack + 1, 210, 9001, Stream::Held, false},
        // (Its pace claims nothing before its packets decoded as a stream:
        // the playing stream's own, held back by the network, come as
        // late.)
        {"the new stream's at a place the line will reach, before it proved itself", kNext + 2, 212, 9003,
         Stream::Playing, true},
        {"the new stream's second at a place the playing stream decoded", kNext - kBack + 2, 211, 9010, Stream::Held,
         false},
        {"the new stream's, at a place the line will reach", kNext + 3, 215, 9002, Stream::Held, false},
        {"the playing stream's own, late as jitter brings it", kNext + 1, 25, 201, Stream::Playing, false},
        {"the playing stream's own, at a place it decoded", kNext - 2, 25, kNext - 2, Stream::Playing, false},
        {"one late by 0.1 s: nearer neither than the other", kNext + 4, 100, 9004, Stream::Playing, false},
        {"one 0.15 s late: nearer the held stream", kNext + 5, 150, 9005, Stream::Held, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StreamMembership::Verdict verdict =
            m.normal(c.packet, onPaceNs(c.packet) + c.afterPaceMs * kMs, c.fingerprint);
        EXPECT_EQ(verdict.stream, c.stream);
        EXPECT_EQ(verdict.kept, c.kept);
        EXPECT_EQ(verdict.playsOn, c.stream == Stream::Playing);
    }
}

// A reset packet just behind the playing stream's pace, at a place it
// decoded (a copy forged with other bytes): the playing stream's own
// packets then fit either stream. They go on as the playing stream's, say
// that it plays on, and are kept; the held stream never takes over while
// they come.
TEST(StreamMembershipTest, PacketsThatFitEitherStreamGoOnAsThePlayingStreamsWhileItPlays)
{
    Membership m;
    m.membership.moved(onPaceNs(0));
    for (int i = 150; i < kNext; ++i)
        m.normal(i, onPaceNs(i), static_cast<uint64_t>(i));
    ASSERT_EQ(m.normal(kNext - 1, onPaceNs(kNext) + 5 * kMs, 9000, true).stream, Stream::Held);
    for (int i = kNext; i < kNext + 100; ++i) {
        const int64_t arrivalNs = onPaceNs(i) + (i % 3) * 10 * kMs;
        const StreamMembership::Verdict verdict = m.normal(i, arrivalNs, static_cast<uint64_t>(i));
        m.membership.handedOn(arrivalNs);
        ASSERT_EQ(verdict.stream, Stream::Playing) << "packet " << i;
        EXPECT_TRUE(verdict.either && verdict.kept && verdict.playsOn) << "packet " << i;
        EXPECT_FALSE(m.membership.takesOver(arrivalNs)) << "packet " << i;
    }
}

// The bound: a held stream of a reset packet and its packets at an
// encoder's pace takes over once the playing stream shows no sign of
// playing on for half a second, or once the playing line has handed
// nothing on for that long while the held stream's packets keep coming;
// never while its own packets stopped coming, and never on forged packets
// at 10 a second while the playing stream plays.
TEST(StreamMembershipTest, AHeldStreamTakesOverOnlyOnceThePlayingOneGivesWay)
{
    struct Case {
        const char* name;
        int64_t playingForMs; // the playing stream's own packets keep coming this long after the restart
        bool lineHandsOn;     // and its line hands them on
        int64_t heldEveryNs;  // the held stream's packets, this far apart
        int64_t heldForMs;    // for this long
        bool takesOver;
    };
    constexpr int64_t kLong = 10'000;
    const Case cases[] = {
        {"the playing stream plays on", kLong, true, kPacketNs, kLong, false},
        {"the playing stream stopped", 0, false, kPacketNs, kLong, true},
        {"the held stream stopped half a second before the playing one", 600, true, kPacketNs, 100, false},
        {"the playing line hands nothing on", kLong, false, kPacketNs, kLong, true},
        {"forged at 10 a second, the line handing nothing on", kLong, false, 100 * kMs, kLong, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Membership m;
        m.membership.moved(onPaceNs(0));
        for (int i = 150; i < kNext; ++i)
            m.normal(i, onPaceNs(i), static_cast<uint64_t>(i));
        // A restart 1 s back: its packets lie at places the playing stream
        // decoded, 1 s behind its pace.
        constexpr int kBack = 94;
        const int64_t startNs = onPaceNs(kNext) + 5 * kMs;
        ASSERT_EQ(m.normal(kNext - kBack, startNs, 9000, true).stream, Stream::Held);
        bool tookOver = false;
        int held = 1;
        int own = kNext;
        for (int64_t nowNs = startNs; nowNs < startNs + 2000 * kMs && !tookOver; nowNs += kMs) {
            if (nowNs >= startNs + held * c.heldEveryNs && held * c.heldEveryNs < c.heldForMs * kMs) {
                m.normal(kNext - kBack + held, nowNs, 9000 + static_cast<uint64_t>(held));
                ++held;
            }
            if (nowNs >= onPaceNs(own) && nowNs < startNs + c.playingForMs * kMs) {
                m.normal(own, nowNs, static_cast<uint64_t>(own));
                if (c.lineHandsOn)
                    m.membership.handedOn(nowNs);
                ++own;
            }
            tookOver = m.membership.takesOver(nowNs);
        }
        EXPECT_EQ(tookOver, c.takesOver);
    }
}

// An encoder restarted 0.2 s back on the playing stream's grid right after
// its last packet (as above): its packets come on its own pace, 0.2 s and
// 10 ms after the playing stream's pace of their places, with other bytes
// than the playing stream decoded there.
constexpr int kRestart = kNext - 19;
int64_t heldPaceNs(int packet) { return onPaceNs(kNext) + 10 * kMs + (packet - kRestart) * kPacketNs; }
uint64_t restartedBytes(int packet) { return 9000 + static_cast<uint64_t>(packet); }

// A reset packet ahead on the playing line, within the network's reach,
// whose own followers came before it beyond the reach (its encoder
// restarted just beyond it; the reset packet's jitter brought it later) is
// held as their stream's start. Followers off its pace (a forger's), or a
// single one, leave it the playing stream's.
TEST(StreamMembershipTest, AResetPacketWhoseFollowersCameBeyondTheReachBeforeItIsTheirStreams)
{
    constexpr int kAhead = kNext + 80;
    struct Case {
        const char* name;
        int followers;
        int64_t followersAheadMs;
        Stream expected;
    };
    const Case cases[] = {
        {"two followers on its pace", 2, 570, Stream::Held},
        {"one follower", 1, 570, Stream::Playing},
        {"followers off its pace", 3, 900, Stream::Playing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Membership m;
        m.playLately();
        for (int k = 1; k <= c.followers; ++k) {
            const StreamMembership::Verdict follower =
                m.normal(kAhead + k, onPaceNs(kAhead + k) - c.followersAheadMs * kMs, restartedBytes(kAhead + k));
            ASSERT_TRUE(follower.kept);
            ASSERT_NE(follower.stream, Stream::Playing);
        }
        const int64_t resetNs = onPaceNs(kAhead) - 540 * kMs;
        EXPECT_EQ(m.normal(kAhead, resetNs, restartedBytes(kAhead), true).stream, c.expected);
    }
}

// A reset packet that would start a held stream is tried as it comes: one
// that does not decode is no stream's, and nothing is held.
TEST(StreamMembershipTest, AResetPacketStartsAHeldStreamOnlyWhereItDecodes)
{
    for (const bool decodes : {true, false}) {
        SCOPED_TRACE(decodes ? "decodes" : "random bytes");
        Membership m;
        m.playLately();
        EXPECT_EQ(m.normal(kRestart, heldPaceNs(kRestart), restartedBytes(kRestart), true, !decodes).stream,
                  Stream::Held);
        EXPECT_EQ(m.trial.tries, 1u);
        ASSERT_EQ(m.holding(), decodes);
        if (decodes) {
            EXPECT_EQ(m.membership.held().trialOf(m.membership.held().heldResetSlot()),
                      TRP::StreamTakeover::Trial::Decodes);
        }
    }
}

// A burst of forged reset packets spends the tries a second allows: the one
// beyond them is held untried, and its proof, once tries are there again,
// tries it first; its random bytes take the held stream with them.
TEST(StreamMembershipTest, AResetPacketBeyondTheTrialBudgetIsHeldUntilItsProofRefusesIt)
{
    Membership m;
    m.playLately();
    const int64_t burstNs = heldPaceNs(kRestart);
    for (uint32_t i = 0; i < TRP::TrialBudget::kPacketsPerSecond; ++i)
        m.normal(kRestart, burstNs, restartedBytes(kRestart), true, true);
    EXPECT_FALSE(m.holding());
    EXPECT_EQ(m.trial.tries, TRP::TrialBudget::kPacketsPerSecond);

    m.normal(kRestart, burstNs, restartedBytes(kRestart), true, true);
    ASSERT_TRUE(m.holding());
    EXPECT_EQ(m.membership.held().trialOf(m.membership.held().heldResetSlot()), TRP::StreamTakeover::Trial::Untried);
    // Followers that decode, foreign, at an encoder's pace: the first two
    // make a proof, which waits for tries (3 come back in 75 ms).
    for (int k = 1; k <= 2; ++k)
        m.normal(kRestart + k, heldPaceNs(kRestart + k), restartedBytes(kRestart + k));
    EXPECT_TRUE(m.holding());
    EXPECT_EQ(m.trial.tries, TRP::TrialBudget::kPacketsPerSecond);
    for (int k = 3; k <= 12; ++k)
        m.normal(kRestart + k, heldPaceNs(kRestart + k), restartedBytes(kRestart + k));
    EXPECT_FALSE(m.holding());
    EXPECT_FALSE(m.proven());
    EXPECT_EQ(m.trial.tries, TRP::TrialBudget::kPacketsPerSecond + 1) << "the reset packet, and nothing after it";
}

// A flood of forged reset packets past the trial budget does not displace a
// held stream whose reset packet decodes: its followers still prove it.
TEST(StreamMembershipTest, AResetPacketBeyondTheTrialBudgetLeavesAHeldStreamThatDecodes)
{
    Membership m;
    m.playLately();
    m.normal(kRestart, heldPaceNs(kRestart), restartedBytes(kRestart), true);
    ASSERT_TRUE(m.holding());
    const int64_t burstNs = heldPaceNs(kRestart) + kMs;
    for (uint32_t i = 0; i < TRP::TrialBudget::kPacketsPerSecond + 5; ++i)
        m.normal(kRestart - 30, burstNs, 7000, true, true);
    ASSERT_TRUE(m.holding());
    EXPECT_EQ(m.membership.held().heldTimestamp(), place(kRestart));
    for (int k = 1; k <= 12; ++k)
        m.normal(kRestart + k, heldPaceNs(kRestart + k), restartedBytes(kRestart + k));
    EXPECT_TRUE(m.proven());
}

// A held stream proves itself by its reset packet and the packets after it
// decoding as one stream, on to the first foreign one: the playing stream's
// own packets, held back by the network as far as the held stream lies
// behind, would decode after a copy of its reset packet, and prove nothing.
// A follower that does not decode is refused (no member of the held stream
// any more), and the next one of its place, or after it, is tried.
TEST(StreamMembershipTest, AHeldStreamIsProvenByForeignPacketsThatDecodeAfterItsResetPacket)
{
    enum class Kind { Foreign, Own, Garbage };
    struct Follower {
        int after; // packets after the reset packet
        Kind kind;
    };
    struct Case {
        const char* name;
        std::vector<Follower> followers; // in the order they come
        int provenAt;                    // from this follower on (-1: never)
        // The one that does not decode was tried, and is no member now.
        bool refused = false;
    };
    const Case cases[] = {
        {"foreign ones", {{1, Kind::Foreign}, {2, Kind::Foreign}, {3, Kind::Foreign}}, 1},
        {"the playing stream's own, held back",
         {{1, Kind::Own}, {2, Kind::Own}, {3, Kind::Own}, {4, Kind::Own}, {5, Kind::Own}, {6, Kind::Own}},
         -1},
        {"two of the playing stream's own, then a foreign one", {{1, Kind::Own}, {2, Kind::Own}, {3, Kind::Foreign}},
         2},
        {"one that does not decode, then the next two",
         {{1, Kind::Garbage}, {2, Kind::Foreign}, {3, Kind::Foreign}},
         2,
         true},
        {"one that does not decode, then a copy of its place that does",
         {{1, Kind::Garbage}, {2, Kind::Foreign}, {1, Kind::Foreign}},
         2,
         true},
        // (The first copy of each place is tried.)
        {"a copy of random bytes after its place's own", {{1, Kind::Foreign}, {1, Kind::Garbage}, {2, Kind::Foreign}},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Membership m;
        m.playLately();
        ASSERT_EQ(m.normal(kRestart, heldPaceNs(kRestart), restartedBytes(kRestart), true).stream, Stream::Held);
        ASSERT_TRUE(m.holding());
        int64_t comeNs = heldPaceNs(kRestart);
        uint32_t garbage = TRP::StreamTakeover::kMaxHeld;
        for (size_t i = 0; i < c.followers.size(); ++i) {
            const Follower& f = c.followers[i];
            const int packet = kRestart + f.after;
            comeNs += kPacketNs;
            const uint64_t bytes = f.kind == Kind::Own ? static_cast<uint64_t>(packet) : restartedBytes(packet);
            m.normal(packet, comeNs, bytes, false, f.kind == Kind::Garbage);
            if (f.kind == Kind::Garbage)
                garbage = m.membership.held().lastHeldSlot();
            EXPECT_EQ(m.proven(), c.provenAt >= 0 && static_cast<int>(i) >= c.provenAt) << "after follower " << i;
        }
        ASSERT_TRUE(m.holding());
        if (c.refused) {
            EXPECT_EQ(m.membership.held().trialOf(garbage), TRP::StreamTakeover::Trial::Refused);
            std::vector<uint32_t> members(TRP::StreamTakeover::kMaxHeld);
            const uint32_t count = m.membership.heldMembers(members.data());
            EXPECT_EQ(std::count(members.begin(), members.begin() + count, garbage), 0);
        }
    }
}

// The network reorders a stream's packets, so a held stream's may come
// before its reset packet, and prove it as that comes; but none that came
// longer before it than a network reorders (half the decoder delay and the
// pace's slack), another stream's kept a while on the same grid.
TEST(StreamMembershipTest, PacketsThatCameBeforeTheResetPacketProveItOnlyWithinTheNetworksReach)
{
    struct Case {
        const char* name;
        int64_t beforeMs; // the followers came this long before the reset packet
        bool proven;
    };
    const Case cases[] = {
        {"0.1 s before it", 100, true},
        {"0.7 s before it (the reach is 0.55 s)", 700, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Membership m;
        m.playLately();
        const int64_t resetNs = heldPaceNs(kRestart);
        for (int k = 1; k <= 2; ++k)
            m.normal(kRestart + k, resetNs - c.beforeMs * kMs + k * kMs, restartedBytes(kRestart + k));
        ASSERT_FALSE(m.holding());
        ASSERT_EQ(m.normal(kRestart, resetNs, restartedBytes(kRestart), true).stream, Stream::Held);
        ASSERT_TRUE(m.holding());
        EXPECT_EQ(m.proven(), c.proven);
    }
}

// A held stream that nothing follows at an encoder's pace within half a
// second of its reset packet is no stream: it goes; where its reset packet
// lies ahead on the playing line (a copy of the stream's own, come well
// ahead), it is handed on to the line instead. Its followers count where
// they are foreign, or once it proved itself by decoding.
TEST(StreamMembershipTest, AHeldStreamThatNothingFollowsGoesAfterHalfASecond)
{
    using Unfollowed = StreamMembership::Unfollowed;
    struct Case {
        const char* name;
        int reset;             // its place
        int64_t lateMs;        // it came this long after the playing stream's pace of its place
        int64_t followEveryNs; // its followers, one after another from then (0: none)
        Unfollowed after;      // half a second after the reset packet came
    };
    const Case cases[] = {
        {"nothing follows, behind the playing line", kRestart, 212, 0, Unfollowed::Forget},
        {"foreign followers at 10 a second", kRestart, 212, 100 * kMs, Unfollowed::Forget},
        {"foreign followers at an encoder's pace", kRestart, 212, kPacketNs, Unfollowed::No},
        // (Right behind the line its followers lie where the line will get:
        // none is foreign, and none decoded as its stream's.)
        {"followers at an encoder's pace, none foreign", kNext - 1, 200, kPacketNs, Unfollowed::Forget},
        {"followers at an encoder's pace, the first two foreign", kNext - 3, 200, kPacketNs, Unfollowed::No},
        // (A second ahead of the stream's pace: beyond the network.)
        {"nothing follows, ahead on the playing line", kNext + 100, -1000, 0, Unfollowed::HandOn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Membership m;
        m.playLately();
        const int64_t startNs = onPaceNs(c.reset) + c.lateMs * kMs;
        ASSERT_EQ(m.normal(c.reset, startNs, restartedBytes(c.reset), true).stream, Stream::Held);
        ASSERT_TRUE(m.holding());
        for (int k = 1; c.followEveryNs > 0 && k * c.followEveryNs < StreamMembership::kQuietNs; ++k)
            m.normal(c.reset + k, startNs + k * c.followEveryNs, restartedBytes(c.reset + k));
        ASSERT_TRUE(m.holding());
        EXPECT_EQ(m.membership.unfollowed(startNs + StreamMembership::kQuietNs - 1), Unfollowed::No);
        EXPECT_EQ(m.membership.unfollowed(startNs + StreamMembership::kQuietNs), c.after);
    }
}

// Before a held stream proved itself by decoding, its pace claims none of
// its recovery rows at places the playing line will reach: they go on to
// packet recovery as the playing stream's, kept beside (the playing
// stream's own, held back, come as late); once proven, they are its alone.
// The playing stream's own rows on the same grid are never its.
TEST(StreamMembershipTest, AHeldStreamsPaceClaimsItsRecoveryRowsOnlyOnceItProvedItself)
{
    // A block of the held stream's that ends where the playing line will
    // get.
    constexpr int kBlock = kNext - 3;
    static_assert(kBlock + 7 >= kNext && (kBlock - kRestart) % 8 == 0);
    struct Case {
        const char* name;
        bool proven;
        bool onHeldPace; // else on the playing stream's
        Stream stream;
        bool kept;
    };
    const Case cases[] = {
        {"its row before the proof", false, true, Stream::Playing, true},
        {"its row after the proof", true, true, Stream::Neither, true},
        {"the playing stream's row before the proof", false, false, Stream::Playing, false},
        {"the playing stream's row after the proof", true, false, Stream::Playing, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Membership m;
        m.playLately();
        ASSERT_EQ(m.normal(kRestart, heldPaceNs(kRestart), restartedBytes(kRestart), true).stream, Stream::Held);
        if (c.proven) {
            for (int k = 1; k <= 2; ++k)
                m.normal(kRestart + k, heldPaceNs(kRestart + k), restartedBytes(kRestart + k));
        }
        ASSERT_EQ(m.proven(), c.proven);
        const int64_t comeNs = c.onHeldPace ? heldPaceNs(kBlock + 7) + kMs : onPaceNs(kBlock + 7) + 5 * kMs;
        const StreamMembership::Verdict verdict = m.recovery(kBlock, comeNs);
        EXPECT_EQ(verdict.stream, c.stream);
        EXPECT_EQ(verdict.kept, c.kept);
        EXPECT_FALSE(verdict.playsOn);
    }
}

} // namespace

// A lost reset packet's block that the trial budget put off, as the row
// that completes it came, is rebuilt with the next datagram kept (here the
// next block's, half a second on): the restarted stream is held from it.
TEST(StreamMembershipTest, ALostResetPacketsBlockTheTrialBudgetPutOffIsRebuiltLater)
{
    for (const int64_t spentMsBefore : {0, 10, 30, 60}) {
        SCOPED_TRACE(spentMsBefore);
        Membership m;
        m.playLately();
        const recovery::test::ProtectedBlock first =
            recovery::test::makeProtectedBlock(static_cast<uint32_t>(place(kNext - 100)), kD, 8, 3, 5, 300, true);
        const recovery::test::ProtectedBlock next =
            recovery::test::makeProtectedBlock(first.start + 8 * kD, kD, 8, 3, 6, 300, false);
        const int64_t t0 = onPaceNs(kNext) + 5 * kMs;
        for (int i = 1; i < 8; ++i)
            m.keep(first, i, t0 + i * kPacketNs);
        const int64_t rowNs = t0 + 8 * kPacketNs + kMs;
        for (uint32_t i = 0; i < TRP::TrialBudget::kPacketsPerSecond && spentMsBefore > 0; ++i)
            m.normal(kNext - 50, rowNs - spentMsBefore * kMs, 7000, true, true);
        m.keep(first, 8, rowNs);
        for (int i = 0; i < 8; ++i)
            m.keep(next, i, rowNs + 500 * kMs + i * kPacketNs);
        ASSERT_TRUE(m.holding());
        EXPECT_EQ(m.membership.held().heldTimestamp(), first.start);
    }
}
