#include "net/stream_membership.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>

#include "status/instance_config.h"
#include "support/net/packet_builder.h"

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
    StreamMembership::Verdict normal(int packet, int64_t arrivalNs, uint64_t fingerprint, bool reset = false)
    {
        TRP::Header header;
        header.timestamp = place(packet);
        header.duration = kD;
        header.reset = reset;
        const StreamMembership::Verdict verdict =
            membership.judge({header, header.timestamp, fingerprint, arrivalNs, kPort, TimestampClass::InWindow},
                             arrivalNs);
        if (verdict.stream == Stream::Held || verdict.kept) {
            const nettest::Bytes bytes(64, static_cast<uint8_t>(packet));
            membership.hold(bytes.data(), static_cast<uint32_t>(bytes.size()), header, header.timestamp, arrivalNs,
                            kPort, verdict, arrivalNs);
        }
        if (verdict.stream != Stream::Held)
            membership.taken(verdict, arrivalNs);
        return verdict;
    }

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

} // namespace
