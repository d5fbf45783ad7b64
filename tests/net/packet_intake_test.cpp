#include "net/quillmux_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/retry_admission.h"
#include "platform/clock.h"
#include "status/instance_config.h"
#include "support/net/packet_builder.h"
#include "support/net/receiver_fakes.h"
#include "support/recovery/protected_stream.h"

namespace {

using nettest::Bytes;
using QuillLogger::kCritical;
using QuillLogger::kError;
using QuillLogger::kInfo;
using QuillLogger::kTrace;
using QuillLogger::kWarning;
using TRP::TimestampClass;

constexpr int64_t kSecond = 1'000'000'000;
constexpr uint32_t W = 2'880'000;
constexpr int32_t kPort = 5000;

struct Harness {
    explicit Harness(ReceiverOptions options = small())
    {
        platform::installSteadyClock(&clock);
        status = std::make_shared<nettest::SpyStatus>(&config);
        config.setStatus(status);
        receiver = std::make_unique<QuillmuxReceiver>(config, decoder, playout, PacketReporter(log), options);
        decoder.pool = &receiver->context(0);
    }
    ~Harness()
    {
        receiver.reset();
        config.setStatus(nullptr);
        platform::installSteadyClock(nullptr);
    }
    static ReceiverOptions small()
    {
        ReceiverOptions options;
        options.intake.watchdogThread = false;
        options.intake.recovery = {16, 64};
        options.contexts = 8;
        options.retryCapacity = 8;
        options.ringSlots = 4;
        return options;
    }
    void send(const Bytes& datagram, int32_t port = kPort)
    {
        receiver->handlePacket(datagram.data(), static_cast<uint32_t>(datagram.size()), clock.nowNs(), port);
    }
    size_t lines(int level, const std::string& text) const { return log.count(level, text); }

    platform::ManualSteadyClock clock{1000 * kSecond};
    QuillmuxInstanceConfig config;
    std::shared_ptr<nettest::SpyStatus> status;
    recovery::test::RecordingReporter log;
    nettest::RecordingDecoder decoder;
    nettest::FakePlayout playout;
    std::unique_ptr<QuillmuxReceiver> receiver;
};

Bytes packet(uint32_t timestamp, bool reset = false, uint8_t padding = 0, uint8_t version = 2, uint8_t first = 1)
{
    nettest::HeaderFields fields;
    fields.version = version;
    fields.reset = reset;
    fields.timestamp = timestamp;
    fields.duration = 2040;
    fields.paddingSize = padding;
    return nettest::buildPacket(fields, nettest::rampPayload(64, first));
}

// ---- classification ----

struct ClassCase {
    std::string name;
    uint64_t current;
    uint64_t timestamp;
    bool buffered;
    uint64_t playout;
    int64_t secondsSinceMove;
    TimestampClass expected;
    std::vector<recovery::test::ReportedLine> lines;
};

TEST(PacketIntakeTest, ClassifiesTimestampsAgainstBothWindowsAndTheMoveRule)
{
    const uint64_t top = (uint64_t{1} << 32);
    const std::vector<ClassCase> cases = {
        {"W after is in the window", 10'000'000, 12'880'000, true, 0, 10, TimestampClass::InWindow, {}},
        {"W before is late", 10'000'000, 7'120'000, true, 0, 10, TimestampClass::Late, {}},
        {"W + 1 while the buffer plays",
         10'000'000,
         12'880'001,
         true,
         0,
         10,
         TimestampClass::Discard,
         {{kTrace, "Received packet with out-of-range timestamp 12880001"}, {kTrace, "Discarding packet 12880001"}}},
        {"near the played-up-to position", 10'000'000, 90'000'000, false, 89'000'000, 1, TimestampClass::Accept, {}},
        {"far, last move 3 s ago",
         10'000'000,
         90'000'000,
         false,
         0,
         3,
         TimestampClass::Discard,
         {{kWarning, "Last timestamp move was within the last second, another move not yet allowed"},
          {kTrace, "Discarding packet 90000000"}}},
        {"far, last move 6 s ago", 10'000'000, 90'000'000, false, 0, 6, TimestampClass::Switch, {}},
        {"ahead across the wrap", top - 1000, 500, true, 0, 10, TimestampClass::InWindow, {}},
        {"behind across the wrap", 500, top - 1000, true, 0, 10, TimestampClass::Late, {}},
    };
    for (const ClassCase& c : cases) {
        Harness h;
        h.receiver->moveTimestampRange(c.current);
        h.clock.advance(c.secondsSinceMove * kSecond);
        h.playout.buffered = c.buffered;
        h.receiver->setPlayoutPosition(Timestamp(c.playout));
        h.log.clear();
        EXPECT_EQ(h.receiver->classifyTimestamp(c.timestamp), c.expected) << c.name;
        for (const auto& line : c.lines)
            EXPECT_EQ(h.lines(line.level, line.text), 1u) << c.name << ": " << line.text;
        if (c.lines.empty() && c.expected != TimestampClass::Accept && c.expected != TimestampClass::Switch) {
            EXPECT_TRUE(h.log.lines.empty()) << c.name;
        }
    }
}

// ---- a stream through the intake ----

TEST(PacketIntakeTest, StreamDecodesInOrderAndRefusesDuplicatesLatePacketsAndOtherPorts)
{
    Harness h;
    h.receiver->startIntake();
    const uint32_t T = 5'000'000;
    h.send(packet(T, true));
    EXPECT_EQ(h.lines(kInfo, "Switching to stream(s) on port 5000"), 1u);
    EXPECT_EQ(h.lines(kInfo, "Receiving packets."), 1u);
    ASSERT_EQ(h.playout.moves, std::vector<uint64_t>{T});
    h.send(packet(T + 2040));
    h.send(packet(T + 3 * 2040)); // ahead of its turn: waits
    EXPECT_EQ(h.decoder.count(), 2u);
    EXPECT_EQ(h.receiver->queuedPackets(), 1u);
    h.send(packet(T + 2 * 2040)); // fills the gap: both decoded, in order
    auto decoded = h.decoder.decoded();
    ASSERT_EQ(decoded.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(decoded[i].timestamp, T + i * 2040);
        EXPECT_EQ(decoded[i].context, 0);
    }

    h.send(packet(T + 2040)); // a second copy
    EXPECT_EQ(h.lines(kTrace, "Skipping packet timestamped " + std::to_string(T + 2040) + ", it seems to be a duplicate"), 1u);
    EXPECT_EQ(h.receiver->watchdog().uselessPackets(), 1);
    const size_t pendingBefore = h.receiver->redundancyDecoder().pendingCount();

    h.send(packet(T + 4 * 2040, false, 1)); // padding field set: decoded, not kept for recovery
    EXPECT_EQ(h.decoder.count(), 5u);
    EXPECT_EQ(h.lines(kError, "Invalid packet - padding expected to be zero. Skipping packet..."), 1u);
    EXPECT_EQ(h.receiver->redundancyDecoder().pendingCount(), pendingBefore);

    h.send(Bytes{0x02});
    EXPECT_EQ(h.lines(kError, "Invalid packet received - too small for valid header! Received 1 bytes"), 1u);

    h.playout.buffered = true;
    h.send(packet(T + 5 * 2040), 5001);
    EXPECT_EQ(h.lines(kTrace, "Skipping packet from port 5001 as that is not the current listening port"), 1u);
    EXPECT_EQ(h.receiver->watchdog().uselessPackets(), 1) << "a 1-byte datagram counts, another port does not";

    Bytes recoveryPacket = nettest::buildRecoveryHeader(7, T + 8 * 2040, 2040, 0, 4, 2);
    recoveryPacket.resize(11 + 64);
    h.send(recoveryPacket);
    EXPECT_EQ(h.lines(kError, "Recovery packet received is from a newer version of Quillmux! Packet version is 8."), 1u);
    EXPECT_EQ(h.receiver->redundancyDecoder().activeBlockCount(), 1u);

    // Late packets: only traced within 1 s of a move, then reported.
    h.playout.current = T + 10 * 2040;
    const uint32_t late = T + 10 * 2040 - 1920;
    h.clock.advance(kSecond / 2);
    h.send(packet(late));
    EXPECT_EQ(h.lines(kTrace, "Packet timestamped " + std::to_string(late) +
                                  " arrived much too late (minimum useful timestamp " + std::to_string(T + 10 * 2040) +
                                  ")"),
              1u);
    h.clock.advance(3 * kSecond / 2);
    h.send(packet(late));
    EXPECT_EQ(h.lines(kWarning, "Packet timestamped " + std::to_string(late) +
                                    " arrived 10 ms too late (minimum useful timestamp " +
                                    std::to_string(T + 10 * 2040) + ")"),
              1u);
    EXPECT_EQ(h.status->calls.back(), "packetResolved " + std::to_string(late) + " 10.000000 received");
    EXPECT_EQ(h.decoder.count(), 5u);
}

TEST(PacketIntakeTest, AnotherStreamTakesOverOnlyOnceTheOutputRanDryAndSixSecondsPassed)
{
    Harness h;
    h.receiver->startIntake();
    const uint32_t T = 5'000'000;
    const uint32_t far = 900'000'000;
    h.send(packet(T, true));
    h.playout.buffered = true;
    h.send(packet(far)); // a reset packet would be held as a possible restart
    EXPECT_EQ(h.lines(kTrace, "Ignoring packet timestamped 900000000, it seems to be out of range"), 1u);
    EXPECT_EQ(h.lines(kTrace, "Discarding packet 900000000"), 1u);
    h.playout.buffered = false;
    h.clock.advance(3 * kSecond);
    h.send(packet(far, true));
    EXPECT_EQ(h.lines(kWarning, "Last timestamp move was within the last second, another move not yet allowed"), 1u);
    EXPECT_EQ(h.playout.moves.size(), 1u);
    // Port switches need the same empty output, but do not restart the 6 s.
    h.clock.advance(3 * kSecond);
    h.send(packet(T + 2040), 5001);
    EXPECT_EQ(h.lines(kInfo, "Switching to stream(s) on port 5001"), 1u);
    // The new stream: its reset packet and the next two, at its pace, once
    // the old stream has stopped. A lone packet moves nothing, however
    // long the output has been empty.
    h.clock.advance(kSecond / 2);
    h.send(packet(far, true), 5001);
    EXPECT_EQ(h.playout.moves.size(), 1u);
    h.clock.advance(kSecond / 100);
    h.send(packet(far + 2040), 5001);
    EXPECT_EQ(h.playout.moves.size(), 1u) << "a reset packet and one more took over";
    h.clock.advance(kSecond / 100);
    h.send(packet(far + 4080), 5001);
    EXPECT_EQ(h.lines(kInfo, "Switching to another stream"), 1u);
    EXPECT_EQ(h.status->calls.back(), "switchingStream");
    ASSERT_EQ(h.playout.moves.size(), 2u);
    EXPECT_EQ(h.playout.moves[1], far);
    EXPECT_EQ(h.receiver->currentTimestamp().value(), far);
    const auto decoded = h.decoder.decoded();
    ASSERT_GE(decoded.size(), 2u);
    EXPECT_EQ(decoded[decoded.size() - 3].timestamp, far);
    EXPECT_EQ(decoded[decoded.size() - 2].timestamp, far + 2040);
    EXPECT_EQ(decoded.back().timestamp, far + 4080);
    EXPECT_EQ(decoded.back().port, 5001);
}

// An old stream at T has played for a while; the encoder restarts at once
// with new timestamps the window refuses (or inside it, away from where the
// old stream would go on). Its packets are held while the old stream might
// still play; half a second after the old stream's last packet the new one
// takes over from its reset packet, every held packet decoded in order,
// whether or not the output still holds the old stream's tail and however
// recent the last move.
TEST(PacketIntakeTest, RestartedEncoderTakesOverOnceTheOldStreamStopped)
{
    const uint32_t T = 5'000'000;
    struct Case {
        const char* name;
        uint32_t start;
        bool buffered;
    };
    const Case cases[] = {
        {"back to 0", 0, true},
        {"a little back", T - 192'000, false},
        {"a little back, tail still playing", T - 192'000, true},
        {"a little ahead", T + 400'000, true},
        {"far ahead", 900'000'000, true},
        {"across the wrap", 4'294'967'296u - 20 * 2040, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.receiver->startIntake();
        h.send(packet(T, true));
        for (uint32_t i = 1; i <= 20; ++i) {
            h.clock.advance(kSecond / 100);
            h.send(packet(T + i * 2040));
            h.playout.current = T + (i + 1) * 2040;
        }
        h.playout.buffered = c.buffered;
        // The new stream, a packet every 10 ms from right after the old one's last.
        uint32_t sent = 0;
        auto sendNew = [&] {
            h.clock.advance(kSecond / 100);
            h.send(packet(c.start + sent * 2040, sent == 0));
            ++sent;
        };
        while (sent < 49)
            sendNew();
        EXPECT_EQ(h.playout.moves.size(), 1u) << "taken over before the old stream stopped";
        EXPECT_EQ(h.decoder.count(), 21u);
        sendNew(); // half a second after the old stream's last packet
        ASSERT_EQ(h.playout.moves, (std::vector<uint64_t>{T, c.start}));
        EXPECT_EQ(h.lines(kInfo, "Switching to another stream"), 1u);
        EXPECT_EQ(h.status->calls.back(), "switchingStream");
        sendNew();
        const auto decoded = h.decoder.decoded();
        ASSERT_EQ(decoded.size(), 21u + sent);
        for (uint32_t i = 0; i < sent; ++i) {
            EXPECT_EQ(decoded[21 + i].timestamp, static_cast<uint32_t>(c.start + i * 2040));
            EXPECT_EQ(decoded[21 + i].reset, i == 0);
            EXPECT_EQ(decoded[21 + i].context, decoded[21].context);
        }
    }
}

// Junk beside a stream that plays never replaces it, not even reset packets
// with their follower in sequence; while the stream is stopped a lone reset
// packet (no follower) moves nothing either.
TEST(PacketIntakeTest, JunkNeverTakesOverFromAPlayingStream)
{
    Harness h;
    h.receiver->startIntake();
    const uint32_t T = 5'000'000;
    h.send(packet(T, true));
    h.playout.buffered = true;
    for (uint32_t i = 1; i <= 200; ++i) {
        h.clock.advance(kSecond / 100);
        h.send(packet(T + i * 2040));
        h.playout.current = T + (i + 1) * 2040;
        const uint32_t junk = T - 100'000 + i * 7'919'993u; // back, far ahead, across the wrap
        h.send(packet(junk, true, 0, 2, 9));
        h.send(packet(junk + 2040, false, 0, 2, 9));
    }
    EXPECT_EQ(h.playout.moves.size(), 1u);
    EXPECT_EQ(h.decoder.count(), 201u);
    h.clock.advance(kSecond);
    for (uint32_t i = 0; i < 20; ++i)
        h.send(packet(900'000'000 + i * 10 * 2040, true));
    EXPECT_EQ(h.playout.moves.size(), 1u);
}

// While a playing stream's output runs dry for a moment (a loss that its
// recovery has not repaired yet), datagrams outside both windows arrive:
// junk that parses as a packet, a lone reset packet, a reset packet with its
// follower. None moves the stream, though the last move is long past; once
// the stream has stopped, a new one takes over only from a reset packet and
// its followers sent at the stream's pace, not from a burst of them.
TEST(PacketIntakeTest, NothingButANewStreamAtItsPaceTakesOverWhileTheOutputRunsDry)
{
    Harness h;
    h.receiver->startIntake();
    const uint32_t T = 5'000'000;
    const uint32_t far = 900'000'000;
    h.send(packet(T, true));
    h.clock.advance(7 * kSecond);
    h.playout.buffered = false;
    for (uint32_t i = 1; i <= 60; ++i) {
        h.clock.advance(kSecond / 100);
        h.send(packet(T + i * 2040));
        const uint32_t junk = far + i * 7'919'993u;
        if (i % 3 == 0)
            h.send(packet(junk, false, 0, 2, 9));
        else if (i % 3 == 1)
            h.send(packet(junk, true, 0, 2, 9));
        else
            h.send(packet(junk - 7'919'993u + 2040, false, 0, 2, 9)); // follows the reset packet before
    }
    EXPECT_EQ(h.playout.moves, (std::vector<uint64_t>{T}));
    EXPECT_EQ(h.lines(kInfo, "Switching to another stream"), 0u);
    EXPECT_EQ(h.decoder.count(), 61u);

    // The stream has stopped: a burst of a new stream's packets (all within
    // a millisecond) is no encoder's pace; the same stream going on at its
    // pace takes over from its reset packet.
    h.clock.advance(kSecond);
    for (uint32_t i = 0; i < 4; ++i)
        h.send(packet(far + i * 2040, i == 0));
    EXPECT_EQ(h.playout.moves.size(), 1u) << "a burst took over";
    for (uint32_t i = 0; i < 3; ++i) {
        h.clock.advance(kSecond / 100);
        h.send(packet(far + i * 2040, i == 0));
    }
    ASSERT_EQ(h.playout.moves, (std::vector<uint64_t>{T, far}));
    EXPECT_EQ(h.lines(kInfo, "Switching to another stream"), 1u);
    const auto decoded = h.decoder.decoded();
    ASSERT_EQ(decoded.size(), 64u);
    EXPECT_EQ(decoded[61].timestamp, far);
    EXPECT_TRUE(decoded[61].reset);
}

// The stream's decoding stopped (its audio could not be decoded) and the
// position waits where it stopped, while the stream's packets go on coming:
// its next reset packet, a second on, starts it again at once. It is no new
// stream waiting for the old one to stop.
// The network reorders a stream's first datagrams within the decoder delay:
// packets sent after its first reset packet may come before it. The start
// goes back to them (and to the reset packet) until the stream decodes, and
// the stream plays whole from its reset packet; after that, and beyond the
// decoder delay, a packet before the start moves nothing.
TEST(PacketIntakeTest, PacketsThatOvertookTheStreamsFirstResetPacketCostItNothing)
{
    const uint32_t T = 5'000'000;
    const uint32_t d = 2040;
    Harness h;
    h.receiver->startIntake();
    h.send(packet(T + 3 * d));
    h.clock.advance(kSecond / 100);
    h.send(packet(T + d));
    h.send(packet(T, true));
    h.send(packet(T + 4 * d));
    h.send(packet(T + 2 * d));
    EXPECT_EQ(h.playout.moves, (std::vector<uint64_t>{T + 3 * d, T + d, T}));
    const auto decoded = h.decoder.decoded();
    ASSERT_EQ(decoded.size(), 5u);
    for (size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_EQ(decoded[i].timestamp, T + i * d);
        EXPECT_EQ(decoded[i].context, decoded[0].context);
    }
    EXPECT_TRUE(decoded[0].reset);
    EXPECT_EQ(h.playout.resets.load(), 1);

    // Once it decodes, a packet or reset packet before it moves nothing.
    h.send(packet(T - 5 * d, true));
    h.send(packet(T - d));
    EXPECT_EQ(h.playout.moves.size(), 3u);
    EXPECT_EQ(h.decoder.count(), 5u);

    struct NeverBack {
        const char* name;
        uint32_t behind;      // samples before the first datagram
        int64_t afterNs;      // arrival after the first datagram
        bool firstIsReset;    // the first datagram decodes at once
    };
    const uint32_t delay = 192'000; // one decoder delay at 192 kHz
    for (const NeverBack& c : {NeverBack{"beyond the decoder delay before it", delay + 2 * d, kSecond / 2, false},
                               NeverBack{"after the decoder delay has passed", 3 * d, kSecond + kSecond / 10, false},
                               NeverBack{"after the stream decoded", 3 * d, kSecond / 2, true}}) {
        Harness fresh;
        fresh.receiver->startIntake();
        fresh.send(packet(T, c.firstIsReset));
        fresh.clock.advance(c.afterNs);
        fresh.send(packet(T - c.behind, true));
        fresh.send(packet(T - c.behind + d));
        EXPECT_EQ(fresh.playout.moves, std::vector<uint64_t>{T}) << c.name;
        EXPECT_EQ(fresh.decoder.count(), c.firstIsReset ? 1u : 0u) << c.name;
    }
}

TEST(PacketIntakeTest, TheStreamsOwnResetPacketRestartsItWhileThePositionWaits)
{
    Harness h;
    h.receiver->startIntake();
    const uint32_t T = 5'000'000;
    h.send(packet(T, true));
    h.playout.current = T + 2040;
    for (uint32_t i = 1; i <= 100; ++i) {
        h.clock.advance(kSecond / 100);
        h.send(packet(T + i * 2040));
    }
    const size_t before = h.decoder.count();
    h.clock.advance(kSecond / 100);
    h.send(packet(T + 101 * 2040, true));
    ASSERT_EQ(h.decoder.count(), before + 1);
    EXPECT_TRUE(h.decoder.decoded().back().reset);
    EXPECT_EQ(h.decoder.decoded().back().timestamp, T + 101 * 2040);
    EXPECT_EQ(h.playout.moves.size(), 1u);
}

// Copies of the stream's packets sent a second ahead of it, with
// timestamps on the stream's own grid: a normal packet waits in the retry
// buffer, a reset packet as a possible new stream. A reset copy right after
// a normal one is no nearer the stream for it: the stream is where its own
// packets are, not where the last copy was. When the stream gets there, its
// own packets decode, not the copies, and nothing takes the stream over: the
// packets after a held reset copy are the stream's, not a new stream's,
// however long they go on.
TEST(PacketIntakeTest, CopiesThatCameAheadOfTheStreamNeverDecodeInItsPlaceNorTakeItOver)
{
    struct Copy {
        uint32_t packetsAhead;
        bool reset;
    };
    struct Case {
        const char* name;
        std::vector<Copy> copies;
    };
    const Case cases[] = {
        {"a copy of a normal packet", {{90, false}}},
        {"a copy of a reset packet", {{90, true}}},
        {"a copy of a reset packet right after a normal one", {{90, false}, {91, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverOptions options = Harness::small();
        options.retryCapacity = 256;
        Harness h(options);
        h.receiver->startIntake();
        const uint32_t T = 5'000'000;
        h.send(packet(T, true));
        h.playout.buffered = true;
        for (uint32_t i = 1; i <= 200; ++i) {
            h.clock.advance(2040 * kSecond / 192000);
            h.send(packet(T + i * 2040));
            h.playout.current = T + (i + 1) * 2040;
            if (i == 10) {
                for (const Copy& copy : c.copies) // the forged copies, 90 packets early and more
                    h.send(packet(T + (i + copy.packetsAhead) * 2040, copy.reset, 0, 2, 9));
            }
        }
        EXPECT_EQ(h.playout.moves, (std::vector<uint64_t>{T}));
        EXPECT_EQ(h.lines(kInfo, "Switching to another stream"), 0u);
        const auto decoded = h.decoder.decoded();
        ASSERT_EQ(decoded.size(), 201u);
        for (uint32_t i = 0; i <= 200; ++i) {
            EXPECT_EQ(decoded[i].timestamp, T + i * 2040);
            EXPECT_EQ(decoded[i].payload[0], 1) << "an early copy decoded in the stream's place";
        }
    }
}

// ---- reset packets beside forged ones, through the intake ----

constexpr uint8_t kJunk = 0xEE; // first payload byte of junk: the decoder refuses it
constexpr uint8_t kCopy = 9;    // first payload byte of the forger's copies (they decode)

Bytes streamPacket(uint32_t timestamp, uint16_t duration, bool reset, uint8_t first = 1)
{
    nettest::HeaderFields fields;
    fields.version = 2;
    fields.reset = reset;
    fields.timestamp = timestamp;
    fields.duration = duration;
    return nettest::buildPacket(fields, nettest::rampPayload(64, first));
}

struct StreamPacket {
    uint32_t timestamp;
    uint16_t duration;
    bool reset;
};

// Clock time of one packet at 192 kHz.
int64_t packetNs(uint16_t duration) { return int64_t{duration} * kSecond / 192'000; }

// Sends `stream` through the intake at its pace; `forge(i)` lists what the
// forger sends 2 ms after the stream's packet i.
template <class Forge>
void sendPaced(Harness& h, const std::vector<StreamPacket>& stream, Forge forge)
{
    constexpr int64_t kForgerLagNs = 2'000'000;
    for (size_t i = 0; i < stream.size(); ++i) {
        const StreamPacket& p = stream[i];
        h.send(streamPacket(p.timestamp, p.duration, p.reset));
        h.clock.advance(kForgerLagNs);
        for (const Bytes& forged : forge(i))
            h.send(forged);
        h.clock.advance(packetNs(p.duration) - kForgerLagNs);
    }
}

// Every packet of `stream` from `first` on decoded once (in any order: a
// line that waited for a rebuilt packet goes on after a later one), and
// nothing else but `forgedResets` forged reset packets; the player set up
// once per reset packet among them.
void expectDecodedFrom(const Harness& h, const std::vector<StreamPacket>& stream, size_t first,
                       size_t decodedBefore = 0, int resetsBefore = 0, size_t forgedResets = 0)
{
    std::vector<uint64_t> expected;
    int resets = resetsBefore + static_cast<int>(forgedResets);
    for (size_t i = first; i < stream.size(); ++i) {
        expected.push_back(stream[i].timestamp);
        resets += stream[i].reset ? 1 : 0;
    }
    std::vector<uint64_t> decoded;
    size_t forged = 0;
    const auto all = h.decoder.decoded();
    for (size_t i = decodedBefore; i < all.size(); ++i) {
        if (all[i].payload[0] != 1 && all[i].reset && forged < forgedResets) {
            ++forged;
            continue;
        }
        decoded.push_back(all[i].timestamp);
        forged += all[i].payload[0] != 1 ? 1 : 0;
    }
    std::sort(decoded.begin(), decoded.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(decoded, expected);
    EXPECT_EQ(forged, forgedResets) << "forged packets decoded";
    EXPECT_EQ(h.playout.resets.load(), resets);
}

// A stream with a reset packet every 10 packets, each followed 2 ms later
// (and in some cases also preceded, 2 ms after the packet before it) by
// forged reset packets: copies of it whose duration field says 2039, 2041,
// ..., and junk reset headers at timestamps near it. Where the stream's
// reset packet waits for the packet after it (the program joined the
// running stream; the encoder went over to 1020-sample packets), the
// forged ones cost only their own places: every packet from the stream's
// first reset packet on decodes, the player is set up once per reset
// packet, and the forged ones are reported.
TEST(PacketIntakeTest, ForgedResetPacketsNeverPushTheStreamsHeldResetPacketOut)
{
    constexpr uint32_t T = 5'000'000;
    constexpr uint16_t D = 2040;
    constexpr uint16_t E = 1020;
    struct Case {
        const char* name;
        bool join;
        int forged;  // after each reset packet
        bool before; // and as many before it
    };
    const Case cases[] = {{"join, 4 forged", true, 4, false},
                          {"join, 16 forged", true, 16, false},
                          {"join, 16 forged before and after", true, 16, true},
                          {"change to 1020, 4 forged", false, 4, false},
                          {"change to 1020, 16 forged", false, 16, false},
                          {"change to 1020, 16 forged before and after", false, 16, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverOptions options = Harness::small();
        options.retryCapacity = 64;
        Harness h(options);
        h.decoder.badFirstByte = kJunk;
        h.receiver->startIntake();
        std::vector<StreamPacket> stream;
        if (c.join) {
            for (uint32_t i = 0; i < 37; ++i)
                stream.push_back({T + i * D, D, i % 10 == 7});
        } else {
            for (uint32_t i = 0; i < 10; ++i)
                stream.push_back({T + i * D, D, i == 0});
            for (uint32_t j = 0; j < 30; ++j)
                stream.push_back({T + 10 * D + j * E, E, j % 10 == 0});
        }
        size_t forgedSent = 0;
        sendPaced(h, stream, [&](size_t i) {
            std::vector<Bytes> forged;
            const bool resetNext = c.before && i + 1 < stream.size() && stream[i + 1].reset;
            const StreamPacket& p = resetNext ? stream[i + 1] : stream[i];
            // Those sent before differ from those sent after (the intake
            // drops a datagram it has taken before).
            const uint32_t other = resetNext ? 32 : 0;
            for (int k = 0; (p.reset || resetNext) && k < c.forged; ++k) {
                if (k < 4 || k % 2 == 0)
                    forged.push_back(streamPacket(p.timestamp,
                                                  static_cast<uint16_t>(2039 + other + 2 * forged.size()), true,
                                                  kCopy));
                else
                    forged.push_back(streamPacket(p.timestamp - 3000 + other + static_cast<uint32_t>(k) * 1777,
                                                  static_cast<uint16_t>(700 + 97 * k), true, kJunk));
            }
            forgedSent += forged.size();
            return forged;
        });
        expectDecodedFrom(h, stream, c.join ? 7 : 0);
        EXPECT_EQ(h.playout.moves.size(), 1u);
        const size_t reported = h.log.countPrefix("Reset packet ");
        EXPECT_LE(reported, forgedSent);
        EXPECT_GE(reported + Networking::ResetGate::kPlaces, forgedSent) << "forged reset packets went unreported";
    }
}

// Where no packet has followed a reset packet yet (the first one after a
// start or a move, until the packet after it comes; a stream of reset
// packets only), a copy of it whose duration field says 2039 or 2043, sent
// 2 ms after it, neither decodes nor sets the player up.
TEST(PacketIntakeTest, ResetCopiesWithAnotherDurationNeverDecodeBeforeAPacketFollowedTheStreamsOwn)
{
    constexpr uint32_t T = 5'000'000;
    constexpr uint16_t D = 2040;
    enum class Shape { OnlyResetPackets, FirstAfterAStart, FirstAfterAMove };
    struct Case {
        const char* name;
        Shape shape;
    };
    const Case cases[] = {{"a stream of reset packets only", Shape::OnlyResetPackets},
                          {"the first reset packet after a start", Shape::FirstAfterAStart},
                          {"the first reset packet after a move", Shape::FirstAfterAMove}};
    for (const Case& c : cases) {
        for (const uint16_t forged : {uint16_t{2039}, uint16_t{2043}}) {
            SCOPED_TRACE(std::string(c.name) + ", copies of duration " + std::to_string(forged));
            Harness h;
            h.receiver->startIntake();
            size_t decodedBefore = 0;
            int resetsBefore = 0;
            if (c.shape == Shape::FirstAfterAMove) {
                for (uint32_t i = 0; i < 5; ++i)
                    h.send(streamPacket(900'000 + i * D, D, i == 0));
                h.clock.advance(kSecond);
                h.receiver->moveTimestampRange(T);
                decodedBefore = 5;
                resetsBefore = 1;
            }
            std::vector<StreamPacket> stream;
            for (uint32_t i = 0; i < 20; ++i)
                stream.push_back({T + i * D, D, c.shape == Shape::OnlyResetPackets || i % 10 == 0});
            sendPaced(h, stream, [&](size_t i) {
                return stream[i].reset ? std::vector<Bytes>{streamPacket(stream[i].timestamp, forged, true, kCopy)}
                                       : std::vector<Bytes>{};
            });
            expectDecodedFrom(h, stream, 0, decodedBefore, resetsBefore);
        }
    }
}

// The program joins a stream whose packets wait for its next reset packet;
// a copy of that reset packet whose duration field says 2039 or 2043 comes
// 0.4 s ahead of it, and the stream's own shares the copy's place
// until the packet after it comes. The line starts with the stream's own
// reset packet as it came: playout places a new line by its first block's
// arrival, and one dated from the copy would play 0.4 s short of the
// decoder delay.
TEST(PacketIntakeTest, AHeldResetPacketStartsItsLineWithItsOwnArrivalNotThatOfACopyBeforeIt)
{
    constexpr uint32_t T = 5'000'000;
    constexpr uint16_t D = 2040;
    constexpr uint32_t kReset = 50; // the stream's packet that is its reset packet
    for (const uint16_t forged : {uint16_t{2039}, uint16_t{2043}}) {
        SCOPED_TRACE("copy of duration " + std::to_string(forged));
        ReceiverOptions options = Harness::small();
        options.retryCapacity = 64;
        Harness h(options);
        h.receiver->startIntake();
        std::vector<StreamPacket> stream;
        for (uint32_t i = 0; i < kReset + 5; ++i)
            stream.push_back({T + i * D, D, i == kReset});
        int64_t ownArrival = 0;
        const size_t copyAfter = kReset - 1 - static_cast<size_t>(kSecond * 4 / 10 / packetNs(D));
        sendPaced(h, stream, [&](size_t i) {
            if (i + 1 == kReset)
                ownArrival = h.clock.nowNs() + packetNs(D) - 2'000'000;
            // The same datagram but for its duration field.
            return i == copyAfter ? std::vector<Bytes>{streamPacket(T + kReset * D, forged, true)}
                                  : std::vector<Bytes>{};
        });
        expectDecodedFrom(h, stream, kReset);
        const auto decoded = h.decoder.decoded();
        ASSERT_FALSE(decoded.empty());
        EXPECT_EQ(decoded.front().timestamp, T + kReset * D);
        EXPECT_EQ(decoded.front().arrivalTime, ownArrival) << "the line dated from the copy that came before";
    }
}

// A copy that came a few packets ahead of its place (a network that
// duplicated early), whose own copy was then lost, is taken as on the
// stream's pace and decodes once its line gets there: it is handed on as
// come on the stream's pace (here, as its line got there), so that every
// packet is handed on in the order of its arrival. Handed on with its own
// early arrival, it would stand ahead of the pace the player judges blocks
// by, and a player that judged the stream's spread narrower than the
// receiver did would drop it.
TEST(PacketIntakeTest, ACopyThatCameAheadOfItsPaceIsHandedOnAsComeOnIt)
{
    constexpr uint32_t T = 5'000'000;
    constexpr uint16_t D = 2040;
    constexpr size_t kLost = 40;
    Harness h;
    h.receiver->startIntake();
    std::map<uint64_t, int64_t> sentAt;
    for (size_t i = 0; i < 60; ++i) {
        const uint32_t timestamp = T + static_cast<uint32_t>(i) * D;
        if (i != kLost) {
            sentAt[timestamp] = h.clock.nowNs();
            h.send(streamPacket(timestamp, D, i == 0));
        }
        if (i + 3 == kLost)
            h.send(streamPacket(T + kLost * D, D, false));
        h.clock.advance(packetNs(D));
    }
    const auto decoded = h.decoder.decoded();
    ASSERT_EQ(decoded.size(), 60u);
    for (size_t i = 1; i < decoded.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        EXPECT_EQ(decoded[i].timestamp, decoded[i - 1].timestamp + D);
        EXPECT_GE(decoded[i].arrivalTime, decoded[i - 1].arrivalTime);
    }
    EXPECT_EQ(decoded[kLost].arrivalTime, sentAt.at(T + (kLost - 1) * D));
}

// Copies that came well ahead of the stream fill the places it lost (an
// unprotected stream, 20 packets in a row) at the last moment. The player
// notes the pace of the blocks it takes, in order: handed on as come at
// that moment, almost a decoder delay behind the stream's pace, they would
// shift it, and the stream's own blocks after the loss would look to have
// come early there and be dropped until the pace went stale.
TEST(PacketIntakeTest, CopiesDecodedAtTheLastMomentLeaveThePaceThePlayerJudgesBy)
{
    constexpr uint32_t T = 5'000'000;
    constexpr uint16_t D = 2040;
    constexpr size_t kPackets = 200, kLostFrom = 100, kLostTo = 120;
    constexpr int64_t kAheadNs = 600'000'000;
    constexpr int64_t kTickNs = 5'000'000;
    ReceiverOptions options = Harness::small();
    options.retryCapacity = 256;
    Harness h(options);
    h.receiver->startIntake();
    const int64_t start = h.clock.nowNs();
    // What the network delivers, by time: the stream's packets at its pace,
    // and a copy of each lost one 0.6 s before its own would have come.
    std::multimap<int64_t, Bytes> arrivals;
    for (size_t i = 0; i < kPackets; ++i) {
        const int64_t at = start + static_cast<int64_t>(i) * packetNs(D);
        const Bytes own = streamPacket(T + static_cast<uint32_t>(i) * D, D, i == 0);
        if (i >= kLostFrom && i < kLostTo)
            arrivals.emplace(at - kAheadNs, own);
        else
            arrivals.emplace(at, own);
    }
    const int64_t end = start + static_cast<int64_t>(kPackets) * packetNs(D) + 2 * kSecond;
    auto next = arrivals.begin();
    for (int64_t now = start; now < end; now += kTickNs) {
        for (; next != arrivals.end() && next->first <= now; ++next) {
            h.clock.set(next->first);
            h.send(next->second);
        }
        h.clock.set(now);
        h.receiver->idle(now);
    }
    // The worker's judgement of the blocks in order.
    const auto decoded = h.decoder.decoded();
    ASSERT_EQ(decoded.size(), kPackets);
    Networking::ArrivalOffset offset;
    size_t early = 0;
    for (const auto& block : decoded) {
        if (offset.early(block.timestamp, block.arrivalTime, 192'000,
                         offset.earlyAllowance(h.config.qmuxDecoderDelay.load(), 192'000)))
            ++early;
        else
            offset.note(block.timestamp, block.arrivalTime, 192'000);
    }
    EXPECT_EQ(early, 0u);
}

// Copies of the stream's reset packets whose duration field says a
// multiple of the stream's (4080, 6120), each with the forger's copy of the
// packet that many samples later carrying the same duration; each copy sent
// 2 ms after the stream's own packet, or ahead of the stream (the reset
// packet's copy three packets before it, the follower's two). No forged
// line starts: every packet of the stream decodes in its place and nothing
// else does.
TEST(PacketIntakeTest, ResetCopiesWithAMultipleOfTheDurationNeverStartALine)
{
    constexpr uint32_t T = 5'000'000;
    constexpr uint16_t D = 2040;
    struct Case {
        const char* name;
        bool resetAhead;
        bool followerAhead;
    };
    const Case cases[] = {{"both after the stream's own", false, false},
                          {"the reset packet's after, the follower's ahead", false, true},
                          {"both ahead", true, true}};
    for (const uint16_t multiple : {uint16_t{2 * D}, uint16_t{3 * D}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(multiple) + ", " + c.name);
            ReceiverOptions options = Harness::small();
            options.retryCapacity = 64;
            Harness h(options);
            h.receiver->startIntake();
            std::vector<StreamPacket> stream;
            for (uint32_t i = 0; i < 40; ++i)
                stream.push_back({T + i * D, D, i % 10 == 0});
            const size_t later = multiple / D;
            sendPaced(h, stream, [&](size_t i) {
                std::vector<Bytes> forged;
                for (size_t reset = 10; reset < stream.size(); reset += 10) {
                    const uint32_t at = stream[reset].timestamp;
                    if (i == (c.resetAhead ? reset - 3 : reset))
                        forged.push_back(streamPacket(at, multiple, true, kCopy));
                    if (i == (c.followerAhead ? reset - 2 : reset + later))
                        forged.push_back(streamPacket(at + multiple, multiple, false, kCopy));
                }
                return forged;
            });
            expectDecodedFrom(h, stream, 0);
        }
    }
}

// An encoder goes over to 1020-sample packets and the packet after its
// reset packet is lost. Rebuilt three packets later, it starts the new line
// and nothing is said. Lost for good, the stream waits for its next reset
// packet, 1.5 s later, and says so once the follower is overdue, as it does
// when it waits for a reset packet: once, with the waiting status, until
// that reset packet and the packet after it come.
TEST(PacketIntakeTest, AStreamWhoseHeldResetPacketLostItsFollowerSaysThatItWaits)
{
    constexpr uint32_t T = 5'000'000;
    constexpr uint16_t D = 2040;
    constexpr uint16_t E = 1020;
    constexpr uint32_t kNextReset = 290;
    for (const bool rebuilt : {true, false}) {
        SCOPED_TRACE(rebuilt ? "rebuilt" : "lost for good");
        ReceiverOptions options = Harness::small();
        options.retryCapacity = 512;
        Harness h(options);
        h.receiver->startIntake();
        std::vector<StreamPacket> stream;
        for (uint32_t i = 0; i < 10; ++i)
            stream.push_back({T + i * D, D, i == 0});
        for (uint32_t j = 0; j < kNextReset + 10; ++j)
            stream.push_back({T + 10 * D + j * E, E, j % kNextReset == 0});
        const StreamPacket follower = stream[11];
        for (size_t i = 0; i < stream.size(); ++i) {
            if (i != 11)
                h.send(streamPacket(stream[i].timestamp, stream[i].duration, stream[i].reset));
            if (rebuilt && i == 14)
                h.send(streamPacket(follower.timestamp, follower.duration, follower.reset));
            h.clock.advance(packetNs(stream[i].duration));
        }
        const std::string waiting = "Waiting for a reset packet: the packets arriving on port 5000 can be decoded "
                                    "only from their stream's next reset packet on";
        if (rebuilt) {
            expectDecodedFrom(h, stream, 0);
            EXPECT_EQ(h.lines(kInfo, waiting), 0u);
            EXPECT_TRUE(h.status->calls.empty());
            continue;
        }
        const auto decoded = h.decoder.decoded();
        ASSERT_EQ(decoded.size(), 20u);
        EXPECT_EQ(decoded[9].timestamp, T + 9 * D);
        EXPECT_EQ(decoded[10].timestamp, T + 10 * D + kNextReset * E);
        EXPECT_EQ(h.playout.resets.load(), 2);
        EXPECT_EQ(h.lines(kInfo, waiting), 1u);
        EXPECT_EQ(h.status->calls, (std::vector<std::string>{"waitingForReset", "resetCame"}));
    }
}

// Copies of one of the stream's reset packets come 5 or 30 packets ahead of
// it: one with another header bit (the pilot flag; it decodes as the
// stream's own does), one that does not decode, or as many as a place holds
// with other durations; or the stream's own comes right before the packet
// before it. The stream's own follows in its time, while its line goes on,
// waits for a packet that recovery rebuilds, or stops short of it for good.
// Every packet of the stream plays once and the player is set up once per
// reset packet of the stream; in order, unless the packet before the reset
// packet comes after the packet after it.
TEST(PacketIntakeTest, AResetPacketAheadOfTheLiveLineStartsItOnceWhenTheLineGetsThere)
{
    constexpr uint32_t T = 5'000'000;
    constexpr uint16_t D = 2040;
    constexpr uint32_t kPackets = 50;
    constexpr int kFirstDatagram = -1;
    enum class Copies { None, PilotOn, Undecodable, OtherDurations };
    enum class Late { No, OnePacket, ThreePackets, ForGood };
    struct Case {
        const char* name;
        uint32_t reset;  // the stream's reset packet the copies are of
        Copies copies;
        int copiesAfter; // the stream's packet the copies come 2 ms after
        uint32_t late;   // a packet that comes late (rebuilt by recovery), or never
        Late by;
        bool inOrder;
        int64_t heldNs = 0; // the network holds what comes this long before the packet after the reset packet
    };
    const Case cases[] = {
        {"a copy 5 packets ahead", 40, Copies::PilotOn, 35, 0, Late::No, true},
        {"a copy 30 packets ahead", 40, Copies::PilotOn, 10, 0, Late::No, true},
        {"a copy 5 packets ahead while the line waits for a rebuilt packet", 40, Copies::PilotOn, 35, 33,
         Late::ThreePackets, true},
        {"a copy of the first reset packet as the first datagram", 0, Copies::PilotOn, kFirstDatagram, 0, Late::No,
         true},
        {"the stream's own right before the packet before it", 40, Copies::None, 0, 39, Late::OnePacket, true},
        {"a copy that does not decode 5 packets ahead, the stream's own right before the packet before it", 40,
         Copies::Undecodable, 35, 39, Late::OnePacket, true},
        {"copies with other durations 5 packets ahead, the stream's own right before the packet before it", 40,
         Copies::OtherDurations, 35, 39, Late::OnePacket, true},
        {"the packet before it rebuilt three packets late", 40, Copies::None, 0, 39, Late::ThreePackets, false},
        {"a copy 30 packets ahead, the packet before it rebuilt three packets late", 40, Copies::PilotOn, 10, 39,
         Late::ThreePackets, false},
        {"a copy 5 packets ahead, the packet before it lost for good", 40, Copies::PilotOn, 35, 39, Late::ForGood,
         true},
        {"the packet before it lost for good", 40, Copies::None, 0, 39, Late::ForGood, true},
        {"the network holds 0.3 s of the stream and lets it go at once", 40, Copies::None, 0, 0, Late::No, true,
         300'000'000},
        {"the network holds 0.3 s of the stream and lets it go at once, the stream's own right before the packet "
         "before it", 40, Copies::None, 0, 39, Late::OnePacket, true, 300'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverOptions options = Harness::small();
        options.retryCapacity = 64;
        Harness h(options);
        h.decoder.badFirstByte = kJunk;
        h.receiver->startIntake();
        // Each datagram at its time: the stream's packets one per packet's
        // time, a late one 1 ms after the packet it comes after, the copies
        // 2 ms after theirs; what the network holds all at once, in order,
        // when it lets it go.
        struct Arrival {
            int64_t atNs;
            Bytes bytes;
        };
        std::vector<Arrival> arrivals;
        for (uint32_t i = 0; i < kPackets; ++i) {
            int64_t atNs = packetNs(D) * i;
            if (i == c.late && c.by == Late::ForGood)
                continue;
            if (i == c.late && c.by != Late::No)
                atNs = packetNs(D) * (i + (c.by == Late::OnePacket ? 1 : 3)) + 1'000'000;
            arrivals.push_back({atNs, streamPacket(T + i * D, D, i % 10 == 0)});
        }
        const int64_t copiesAtNs = c.copiesAfter == kFirstDatagram ? -1 : packetNs(D) * c.copiesAfter + 2'000'000;
        if (c.copies == Copies::PilotOn) {
            nettest::HeaderFields copy;
            copy.version = 2;
            copy.reset = true;
            copy.pilotOn = true;
            copy.timestamp = T + c.reset * D;
            arrivals.push_back({copiesAtNs, nettest::buildPacket(copy, nettest::rampPayload(64, 1))});
        }
        if (c.copies == Copies::Undecodable)
            arrivals.push_back({copiesAtNs, streamPacket(T + c.reset * D, D, true, kJunk)});
        for (uint32_t k = 0; c.copies == Copies::OtherDurations && k < Networking::ResetGate::kDurations; ++k)
            arrivals.push_back(
                {copiesAtNs, streamPacket(T + c.reset * D, static_cast<uint16_t>(D + 1 + 2 * k), true)});
        const int64_t releasedNs = packetNs(D) * (c.reset + 1);
        for (Arrival& a : arrivals)
            if (a.atNs >= releasedNs - c.heldNs && a.atNs < releasedNs)
                a.atNs = releasedNs - 1'000'000 + a.atNs / 1000;
        std::stable_sort(arrivals.begin(), arrivals.end(),
                         [](const Arrival& a, const Arrival& b) { return a.atNs < b.atNs; });
        const int64_t startNs = h.clock.nowNs() + 1;
        for (const Arrival& a : arrivals) {
            h.clock.set(startNs + a.atNs);
            h.send(a.bytes);
        }

        std::vector<uint64_t> expected;
        for (uint32_t i = 0; i < kPackets; ++i)
            if (c.by != Late::ForGood || i != c.late)
                expected.push_back(T + i * D);
        std::vector<uint64_t> decoded;
        for (const nettest::DecodedPacket& p : h.decoder.decoded())
            decoded.push_back(p.timestamp);
        const bool inOrder = std::is_sorted(decoded.begin(), decoded.end());
        std::sort(decoded.begin(), decoded.end());
        const auto once = std::unique(decoded.begin(), decoded.end());
        const auto twice = static_cast<size_t>(decoded.end() - once);
        decoded.erase(once, decoded.end());
        EXPECT_EQ(decoded, expected) << decoded.size() << " timestamps decoded of " << expected.size();
        EXPECT_EQ(twice, 0u) << "decodes of a timestamp already decoded";
        if (c.inOrder) {
            EXPECT_TRUE(inOrder) << "decoded out of order";
        }
        EXPECT_EQ(h.playout.resets.load(), 5);
        EXPECT_EQ(h.playout.moves.size(), 1u);
    }
}

// The stream's own reset packet, 1.6 s into a stream whose position (the
// playout side's) stays at its start, beside a datagram that makes it look
// away from where the stream's packets got to: a copy forged 0.64 s back
// into the window, handed on just before it (it took the end of the packets
// handed on back), or an exact copy of it that came 0.64 s ahead while its
// own is lost on the way (held as a possible new stream's start). Either
// way it is the stream's: it starts its line (from the copy where its own
// never came, once its place is due), every packet decodes, and nothing takes the stream over or
// moves it. Held back instead, it waited for the stream to stop (a move
// half a second later), or was dropped and the stream waited for its next
// reset packet.
TEST(PacketIntakeTest, TheStreamsOwnResetPacketIsNeverHeldBackAsAnotherStreamsStart)
{
    constexpr uint32_t T = 5'000'000;
    constexpr uint16_t D = 2040;
    constexpr uint32_t kPackets = 200;
    constexpr uint32_t kReset = 150;
    constexpr uint32_t kAway = 60; // packets: 0.64 s, more than StreamTakeover::kQuietNs
    struct Case {
        const char* name;
        bool ownLost;
        uint32_t forgedAfter;  // the stream's packet the datagram comes 2 ms after
        uint32_t forgedPacket; // the packet it carries the timestamp of
        bool reset;
        uint8_t first;         // its first payload byte
    };
    const Case cases[] = {
        {"a copy forged back into the window just before it", false, kReset - 1, kReset - 1 - kAway, false, kJunk},
        {"an exact copy that came ahead, its own lost", true, kReset - kAway, kReset, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverOptions options = Harness::small();
        options.retryCapacity = 64;
        Harness h(options);
        h.decoder.badFirstByte = kJunk;
        h.receiver->startIntake();
        const int64_t startNs = h.clock.nowNs();
        for (uint32_t i = 0; i < kPackets; ++i) {
            h.clock.set(startNs + packetNs(D) * i);
            if (!(c.ownLost && i == kReset))
                h.send(streamPacket(T + i * D, D, i % 10 == 0));
            if (i == c.forgedAfter) {
                h.clock.advance(2'000'000);
                h.send(streamPacket(T + c.forgedPacket * D, D, c.reset, c.first));
            }
        }
        // The copy that came ahead stands in for the lost one once its
        // place is due: the idle ticks look meanwhile.
        for (int tick = 0; tick < 200; ++tick) {
            h.clock.advance(10'000'000);
            h.receiver->idle(h.clock.nowNs());
        }
        std::vector<uint64_t> expected;
        for (uint32_t i = 0; i < kPackets; ++i)
            expected.push_back(T + i * D);
        // (The line from the copy starts once its place is due, beside the
        // one the stream's next reset packet started: each in its time.)
        std::vector<uint64_t> decoded;
        for (const nettest::DecodedPacket& p : h.decoder.decoded())
            decoded.push_back(p.timestamp);
        std::sort(decoded.begin(), decoded.end());
        EXPECT_EQ(decoded, expected) << decoded.size() << " decoded of " << expected.size();
        EXPECT_EQ(h.playout.resets.load(), static_cast<int>(kPackets / 10));
        EXPECT_EQ(h.playout.moves.size(), 1u) << "the stream moved";
        EXPECT_EQ(h.log.countPrefix("New stream from timestamp"), 0u);
    }
}

// An encoder goes over from 2040-sample packets to 1020, 1920 or 4080 (a
// reset packet at the change, then one every 10 packets): cleanly, with the
// packet after the change lost and rebuilt three packets later, with the
// last packet before the change lost and rebuilt after it, with the reset
// packet arriving ahead of the packet before it, and beside copies of the
// packets after the change that carry the old duration. Every packet
// decodes and the player is set up once per reset packet; nothing of the
// stream's own is dropped, and the stream never says that it waits. (A
// copy of the change's own reset packet with the old duration starts a
// line at once, as any reset packet with the live duration does; the
// stream's own, followed by its next packet, drops that line.)
TEST(PacketIntakeTest, AnEncoderThatChangesItsPacketDurationIsFollowed)
{
    constexpr uint32_t T = 5'000'000;
    constexpr uint16_t D = 2040;
    enum class Trouble { None, FollowerRebuilt, LastOldRebuilt, ResetAhead, OldDurationCopies, AllOldDurationCopies };
    struct Case {
        const char* name;
        Trouble trouble;
    };
    const Case cases[] = {{"clean", Trouble::None},
                          {"the packet after the change rebuilt", Trouble::FollowerRebuilt},
                          {"the last packet before the change rebuilt", Trouble::LastOldRebuilt},
                          {"the reset packet ahead of the packet before it", Trouble::ResetAhead},
                          {"copies with the old duration", Trouble::OldDurationCopies},
                          {"copies with the old duration, the reset packet's among them",
                           Trouble::AllOldDurationCopies}};
    for (const uint16_t changed : {uint16_t{1020}, uint16_t{1920}, uint16_t{4080}}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(changed) + ", " + c.name);
            ReceiverOptions options = Harness::small();
            options.retryCapacity = 64;
            Harness h(options);
            h.receiver->startIntake();
            constexpr uint32_t kChange = 10;
            std::vector<StreamPacket> stream;
            for (uint32_t i = 0; i < kChange; ++i)
                stream.push_back({T + i * D, D, i == 0});
            for (uint32_t j = 0; j < 30; ++j)
                stream.push_back({T + kChange * D + j * changed, changed, j % 10 == 0});
            // The order the packets arrive in, one per packet's time.
            std::vector<size_t> order;
            for (size_t i = 0; i < stream.size(); ++i)
                order.push_back(i);
            auto arrivesAfter = [&](size_t packet, size_t other) {
                order.erase(std::find(order.begin(), order.end(), packet));
                order.insert(std::find(order.begin(), order.end(), other) + 1, packet);
            };
            if (c.trouble == Trouble::FollowerRebuilt)
                arrivesAfter(kChange + 1, kChange + 4);
            if (c.trouble == Trouble::LastOldRebuilt)
                arrivesAfter(kChange - 1, kChange + 2);
            if (c.trouble == Trouble::ResetAhead)
                arrivesAfter(kChange - 1, kChange);
            for (const size_t i : order) {
                const StreamPacket& p = stream[i];
                h.send(streamPacket(p.timestamp, p.duration, p.reset));
                int64_t later = 0;
                if ((c.trouble == Trouble::OldDurationCopies && i > kChange)
                    || (c.trouble == Trouble::AllOldDurationCopies && i >= kChange)) {
                    later = 2'000'000;
                    h.clock.advance(later);
                    h.send(streamPacket(p.timestamp, D, p.reset, kCopy));
                }
                h.clock.advance(packetNs(p.duration) - later);
            }
            const bool withCopies = c.trouble == Trouble::OldDurationCopies
                || c.trouble == Trouble::AllOldDurationCopies;
            expectDecodedFrom(h, stream, 0, 0, 0, c.trouble == Trouble::AllOldDurationCopies ? 1 : 0);
            if (!withCopies) {
                EXPECT_EQ(h.log.countPrefix("Reset packet "), 0u);
            }
            EXPECT_GE(h.receiver->contextExpecting(Timestamp(stream.back().timestamp + changed)), 0);
            EXPECT_EQ(h.log.countPrefix("Waiting for a reset packet"), 0u);
        }
    }
}

TEST(PacketIntakeTest, RebuiltPacketsPassTheIntakeMarkedRecovered)
{
    Harness h;
    h.receiver->startIntake();
    const recovery::test::ProtectedBlock block = recovery::test::makeProtectedBlock(6'000'000, 2040, 4, 2, 3);
    for (int i : {0, 1, 3})
        h.send(block.normal[static_cast<size_t>(i)]);
    EXPECT_EQ(h.receiver->queuedPackets(), 3u) << "no reset packet yet: everything waits";
    h.send(block.recovery[1]);
    EXPECT_EQ(h.receiver->queuedPackets(), 4u);
    EXPECT_EQ(h.status->recoveredLevels, 1);
    EXPECT_EQ(h.lines(kInfo, "Recovered 1 blocks"), 1u);
}

// Copies of a block's recovery packets with another duration field come
// ahead of its real recovery packets while the stream decodes: the intake
// tells recovery the durations the stream decodes at, the copies are
// refused, and the block's loss is rebuilt. Also for an encoder that
// changed its duration (a reset packet with the new one) and copies at the
// old duration, which the receiver still decodes at beside the new one.
TEST(PacketIntakeTest, RecoveryCopiesWithAnotherDurationNeverKeepALossFromBeingRebuilt)
{
    struct Case {
        const char* name;
        uint16_t blockDuration;
        uint16_t copyDuration;
    };
    const Case cases[] = {{"duration 1", 2040, 1}, {"duration 65535", 2040, 65535},
                          {"new duration 1920, copies at the old 2040", 1920, 2040}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.receiver->startIntake();
        uint32_t start = 6'000'000;
        if (c.blockDuration != 2040) { // the stream before the change, decoded
            const recovery::test::ProtectedBlock before =
                recovery::test::makeProtectedBlock(start, 2040, 8, 3, 4, 300, true);
            for (const Bytes& normal : before.normal)
                h.send(normal);
            start += 8 * 2040;
        }
        const recovery::test::ProtectedBlock block =
            recovery::test::makeProtectedBlock(start, c.blockDuration, 8, 3, 5, 300, true);
        h.send(block.normal[0]);
        for (const Bytes& recovery : block.recovery)
            h.send(nettest::withRecoveryDuration(recovery, c.copyDuration));
        for (int i : {1, 2, 3, 5, 6, 7}) // row 4 is lost
            h.send(block.normal[static_cast<size_t>(i)]);
        h.send(block.recovery[2]);

        std::set<uint64_t> decoded;
        for (const nettest::DecodedPacket& packet : h.decoder.decoded())
            if (packet.timestamp >= start)
                decoded.insert(packet.timestamp);
        EXPECT_EQ(decoded.size(), 8u);
        EXPECT_EQ(decoded.count(block.timestampOf(4)), 1u) << "the lost packet was not rebuilt";
        EXPECT_EQ(h.lines(kInfo, "Recovered 1 blocks"), 1u);
        EXPECT_EQ(h.log.countPrefix("Invalid redundancy packet received - duration " + std::to_string(c.copyDuration)),
                  1u);
        EXPECT_EQ(h.log.countPrefix("Invalid data packet received"), 0u);
    }
}

// Copies of a block's recovery packets come ahead of the block while the
// stream decodes: copies whose k or m differ, k = 255 with m = 1, and after
// the encoder changed its duration from 2040 to 1020, one copy at the old
// duration ahead of the first block at the new one (its reset packet) or of
// a later one. The old line is still there then, fed by nothing, until
// playout passes it: the stream no longer decodes at its duration. The
// block's packets are all decoded, the lost one rebuilt from the block's own
// recovery packet; none of its packets is refused, and the copies cost at
// most one report.
TEST(PacketIntakeTest, RecoveryCopiesAheadOfABlockNeverKeepItsLossFromBeingRebuilt)
{
    struct Case {
        const char* name;
        uint16_t blockDuration; // the stream's before it was 2040
        std::function<Bytes(const Bytes&)> copy;
        size_t copies;             // of the block's recovery rows 0, 1, ...
        int blocksBefore = 0;      // blocks at the new duration before the block
        const char* refusal = nullptr; // reported once, if given
    };
    const auto oldDuration = [](const Bytes& r) { return nettest::withRecoveryDuration(r, 2040); };
    const Case cases[] = {
        {"k 9", 2040, [](const Bytes& r) { return nettest::withRecoveryCounts(r, 9, 3); }, 3},
        {"m 4", 2040, [](const Bytes& r) { return nettest::withRecoveryCounts(r, 8, 4); }, 3},
        {"k 255, m 1", 2040, [](const Bytes& r) { return nettest::withRecoveryCounts(r, 255, 1); }, 1},
        {"new duration 1020, a copy at the old 2040 ahead of its first block", 1020, oldDuration, 1},
        {"new duration 1020, a copy at the old 2040 ahead of its second block", 1020, oldDuration, 1, 1,
         "Invalid redundancy packet received - duration 2040 does not match the stream's 1020"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.receiver->startIntake();
        const recovery::test::ProtectedBlock before =
            recovery::test::makeProtectedBlock(6'000'000, 2040, 8, 3, 4, 300, true);
        for (const Bytes& normal : before.normal)
            h.send(normal);
        uint32_t start = before.start + 8 * 2040;
        for (int n = 0; n < c.blocksBefore; ++n) {
            const recovery::test::ProtectedBlock whole =
                recovery::test::makeProtectedBlock(start, c.blockDuration, 8, 3, 6, 300, n == 0);
            for (const Bytes& normal : whole.normal)
                h.send(normal);
            start += 8u * c.blockDuration;
        }
        const recovery::test::ProtectedBlock block = recovery::test::makeProtectedBlock(
            start, c.blockDuration, 8, 3, 5, 300, c.blockDuration != 2040 && c.blocksBefore == 0);
        for (size_t row = 0; row < c.copies; ++row)
            h.send(c.copy(block.recovery[row]));
        for (int i : {0, 1, 2, 3, 5, 6, 7}) // row 4 is lost
            h.send(block.normal[static_cast<size_t>(i)]);
        h.send(block.recovery[2]);

        std::set<uint64_t> decoded;
        for (const nettest::DecodedPacket& packet : h.decoder.decoded())
            if (packet.timestamp >= start)
                decoded.insert(packet.timestamp);
        EXPECT_EQ(decoded.size(), 8u);
        EXPECT_EQ(decoded.count(block.timestampOf(4)), 1u) << "the lost packet was not rebuilt";
        EXPECT_EQ(h.lines(kInfo, "Recovered 1 blocks"), 1u);
        EXPECT_EQ(h.log.countPrefix("Invalid data packet received"), 0u);
        EXPECT_EQ(h.log.countPrefix("Invalid redundancy packet received - duration " +
                                    std::to_string(c.blockDuration)),
                  0u);
        size_t refusals = 0;
        for (const recovery::test::ReportedLine& line : h.log.notices()) {
            EXPECT_EQ(line.text.find("received k,m 8,3"), std::string::npos) << line.text;
            if (line.text.rfind("Invalid", 0) == 0 || line.text.rfind("Rebuilt packet", 0) == 0
                || line.text.rfind("An error occurred", 0) == 0)
                ++refusals;
        }
        EXPECT_LE(refusals, 1u);
        if (c.refusal != nullptr) {
            EXPECT_EQ(h.log.countPrefix(c.refusal), 1u);
        }
    }
}

// A block's packet is lost, and a junk datagram under its timestamp comes
// before the block's recovery packets: a reset packet or a normal packet
// that decoding refuses as it comes (before packet recovery has stored
// it), or a reset packet that the reset gate held ahead of the line and
// then let go for a newer one. None is ever decoded, so none is the
// block's row: the lost packet is rebuilt and decoded in its place.
TEST(PacketIntakeTest, CopiesThatNeverDecodeNeverKeepALossFromBeingRebuilt)
{
    constexpr uint16_t D = 2040;
    constexpr int kLost = 4; // row of the second block
    enum class When { AsTheLineExpectsIt, AheadOfTheLineThenPushedOut };
    struct Case {
        const char* name;
        bool reset;
        When when;
    };
    const Case cases[] = {
        {"a junk reset packet, refused as it came", true, When::AsTheLineExpectsIt},
        {"a junk normal packet, refused as it came", false, When::AsTheLineExpectsIt},
        {"a junk reset packet, held ahead of the line and pushed out of its place", true,
         When::AheadOfTheLineThenPushedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.decoder.badFirstByte = kJunk;
        h.receiver->startIntake();
        const recovery::test::ProtectedBlock first =
            recovery::test::makeProtectedBlock(6'000'000, D, 8, 3, 4, 300, true);
        const recovery::test::ProtectedBlock block =
            recovery::test::makeProtectedBlock(first.start + 8 * D, D, 8, 3, 5, 300);
        const uint32_t lost = block.timestampOf(kLost);
        auto junkReset = [](uint32_t timestamp) { return streamPacket(timestamp, D, true, kJunk); };
        auto sendInItsTime = [&](const Bytes& datagram) {
            h.send(datagram);
            h.clock.advance(packetNs(D));
        };
        for (const Bytes& normal : first.normal)
            sendInItsTime(normal);
        for (int row = 0; row < 8; ++row) {
            if (c.when == When::AheadOfTheLineThenPushedOut && row == 2) {
                // Reset packets ahead of the line, on its grid, fill the
                // gate's places; the one at the lost packet's timestamp came
                // second, and the newest takes its place.
                h.send(junkReset(block.timestampOf(20)));
                h.send(junkReset(lost));
                for (int n = 1; n <= 3; ++n)
                    h.send(junkReset(block.timestampOf(20 + n)));
                EXPECT_EQ(h.log.countPrefix("Reset packet " + std::to_string(lost) + " "), 1u)
                    << "the one at the lost packet's timestamp was not let go";
            }
            if (c.when == When::AsTheLineExpectsIt && row == kLost)
                h.send(c.reset ? junkReset(lost) : streamPacket(lost, D, false, kJunk));
            if (row != kLost)
                sendInItsTime(block.normal[static_cast<size_t>(row)]);
        }
        for (const Bytes& recovery : block.recovery)
            h.send(recovery);

        const std::vector<nettest::DecodedPacket> all = h.decoder.decoded();
        std::vector<uint64_t> decoded;
        const nettest::DecodedPacket* rebuilt = nullptr;
        for (const nettest::DecodedPacket& packet : all) {
            EXPECT_NE(packet.payload[0], kJunk) << "junk decoded at " << packet.timestamp;
            decoded.push_back(packet.timestamp);
            if (packet.timestamp == lost)
                rebuilt = &packet;
        }
        std::vector<uint64_t> expected;
        for (int row = 0; row < 8; ++row)
            expected.push_back(first.timestampOf(row));
        for (int row = 0; row < 8; ++row)
            expected.push_back(block.timestampOf(row));
        EXPECT_EQ(decoded, expected);
        EXPECT_EQ(h.lines(kInfo, "Recovered 1 blocks"), 1u);
        EXPECT_EQ(h.playout.resets.load(), 1);
        if (rebuilt == nullptr) {
            ADD_FAILURE() << "the lost packet was not rebuilt";
            continue;
        }
        EXPECT_TRUE(rebuilt->recovered);
        // The stream's packet ends with its payload.
        const Bytes& own = block.normal[kLost];
        EXPECT_TRUE(rebuilt->payload.size() < own.size()
                    && std::equal(rebuilt->payload.begin(), rebuilt->payload.end(),
                                  own.end() - static_cast<std::ptrdiff_t>(rebuilt->payload.size())))
            << "the rebuilt packet is not the stream's";
    }
}

TEST(PacketIntakeTest, GpsStampsOfHandedOnPacketsFillTheStampRing)
{
    Harness h;
    nettest::HeaderFields fields;
    fields.version = 3;
    fields.reset = true;
    fields.hasExtras = true;
    fields.extra17 = 43'210;
    fields.extra20 = 0x80000;
    fields.timestamp = 7'000'000;
    h.send(nettest::buildPacket(fields, nettest::rampPayload(32)));
    fields.reset = false;
    fields.timestamp += 2040;
    fields.extra17 = 43'211;
    h.send(nettest::buildPacket(fields, nettest::rampPayload(32)));
    h.send(nettest::buildPacket(fields, nettest::rampPayload(32))); // a duplicate is not handed on: no stamp
    TRP::StreamStampRing& ring = h.receiver->streamStamps();
    EXPECT_EQ(ring.writeIndex.load(), 2);
    EXPECT_EQ(ring.latestSecond.load(), 43'211u);
    TRP::StreamStampValues stamp;
    ASSERT_TRUE(ring.stamps[1].load(stamp));
    EXPECT_EQ(stamp.secondOfDay, 43'211u);
    EXPECT_EQ(stamp.streamPosition, 7'002'040u);
    EXPECT_EQ(stamp.offset, static_cast<double>(TRP::extraValue20FromRaw(0x80000)));
}

// ---- accounting ----

struct AccountingHarness {
    AccountingHarness(uint32_t capacity = 64) : accounting(PacketReporter(log), capacity) {}
    void update(uint64_t current, int64_t nowNs = 0)
    {
        accounting.update(nowNs, Timestamp(current), &status, [this](uint64_t t) { released.push_back(t); });
    }
    QuillmuxInstanceConfig config;
    nettest::SpyStatus status{&config};
    recovery::test::RecordingReporter log;
    TRP::PacketAccounting accounting;
    std::vector<uint64_t> released;
};

// Packets registered, some of them marked decoded (at the duration they
// decoded at): the stream's. Those never decoded count only where they go
// on from the stream's line.
TEST(PacketAccountingTest, GapsDoubleStreamsAndOverlapsAreToldApart)
{
    const uint64_t top = uint64_t{1} << 32;
    struct Registration {
        uint64_t timestamp;
        uint64_t duration;
        uint32_t decodedAs = 0; // the duration a copy decoded at; 0: none decoded
    };
    struct Case {
        std::string name;
        uint64_t start;
        std::vector<Registration> packets;
        std::vector<std::string> statusCalls;
        std::vector<recovery::test::ReportedLine> lines;
        uint64_t expectedNext;
    };
    const std::vector<Case> cases = {
        {"steady stream", 0, {{0, 2040}, {2040, 2040}, {4080, 2040}}, {}, {}, 6120},
        {"one packet missing",
         0,
         {{0, 2040}, {4080, 2040}},
         {"packetsExpected 2040 4080"},
         {{kWarning, "Packet stats: Missed 2040 samples (did not receive packet with timestamp 2040, now @ 4080)"}},
         6120},
        {"gap across the wrap",
         top - 4080,
         {{top - 4080, 2040}, {0, 2040}},
         {"packetsExpected 4294965256 0"},
         {{kWarning, "Packet stats: Missed 2040 samples (did not receive packet with timestamp 4294965256, now @ 0)"}},
         2040},
        {"second stream ending alike",
         0,
         {{0, 2040, 2040}, {1000, 1040, 1040}},
         {},
         {{kTrace, "Received packet with double timestamp 2040, receiving double stream"}},
         2040},
        {"overlap is no loss",
         0,
         {{0, 2040, 2040}, {1000, 2040, 2040}, {3040, 2040, 2040}},
         {},
         {{kWarning, "Packet stats: packet 1000 overlaps the stream before it (expected timestamp 2040)"}},
         5080},
        {"a copy with another duration came first, the stream's packet decoded",
         0,
         {{0, 2040, 2040}, {2040, 1, 2040}, {4080, 2040, 2040}},
         {},
         {},
         6120},
        {"copies off the grid, never decoded",
         0,
         {{0, 2040, 2040}, {1, 2040}, {2040, 2040, 2040}, {2041, 2041}, {5000, 2040}},
         {},
         {{kTrace, "Packet stats: packet 1 never decoded and is off the stream's line; not counted"},
          {kTrace, "Packet stats: packet 2041 never decoded and is off the stream's line; not counted"},
          {kTrace, "Packet stats: packet 5000 never decoded and is off the stream's line; not counted"}},
         4080},
        {"the stream's packet lost, a copy with another duration never decoded",
         0,
         {{0, 2040, 2040}, {2040, 1}, {4080, 2040, 2040}},
         {"packetsExpected 2040 4080"},
         {{kTrace, "Packet stats: packet 2040 never decoded and is off the stream's line; not counted"},
          {kWarning, "Packet stats: Missed 2040 samples (did not receive packet with timestamp 2040, now @ 4080)"}},
         6120},
        {"packets that waited for a reset packet, one of them lost",
         0,
         {{0, 2040}, {2040, 2040}, {6120, 2040}, {8160, 2040, 2040}},
         {"packetsExpected 4080 6120"},
         {{kWarning, "Packet stats: Missed 2040 samples (did not receive packet with timestamp 4080, now @ 6120)"}},
         10200},
    };
    for (const Case& c : cases) {
        AccountingHarness h;
        h.accounting.reset(c.start);
        for (const Registration& r : c.packets)
            h.accounting.registerPacket(r.timestamp, r.duration, 0, r.timestamp);
        for (const Registration& r : c.packets)
            if (r.decodedAs != 0)
                h.accounting.markDecoded(r.timestamp, r.decodedAs);
        h.update(c.packets.back().timestamp + 100'000);
        EXPECT_EQ(h.status.calls, c.statusCalls) << c.name;
        EXPECT_EQ(h.log.lines.size(), c.lines.size()) << c.name;
        for (const auto& line : c.lines)
            EXPECT_EQ(h.log.count(line.level, line.text), 1u) << c.name << ": " << line.text;
        EXPECT_EQ(h.accounting.expectedTimestamp(), c.expectedNext) << c.name;
    }
}

TEST(PacketAccountingTest, EntriesWaitForThePositionOrFifteenSecondsAndFullContainersAreReported)
{
    AccountingHarness h(2);
    h.accounting.reset(0);
    h.accounting.registerPacket(0, 2040, 0);
    h.accounting.registerPacket(4080, 2040, 1);
    h.update(2040, 14 * kSecond); // position passed the first only, nothing 15 s old
    EXPECT_TRUE(h.status.calls.empty());
    EXPECT_TRUE(h.accounting.isDuplicate(0));
    h.accounting.registerPacket(8160, 2040, 2);
    EXPECT_EQ(h.log.count(kCritical, "Packet buffer full - failed to register packet (2, 1, 2)"), 1u);
    ASSERT_EQ(h.log.statuses.size(), 1u);
    EXPECT_EQ(h.log.statuses[0].level, kStatusCritical);
    h.update(2040, 15 * kSecond); // the first is 15 s old: it expires
    EXPECT_EQ(h.released, (std::vector<uint64_t>{0}));
    EXPECT_FALSE(h.accounting.isDuplicate(0));
    EXPECT_TRUE(h.status.calls.empty());
    h.update(2040, 15 * kSecond + 1); // the second too, and it is accounted although the position is behind it
    EXPECT_EQ(h.released, (std::vector<uint64_t>{0, 4080}));
    EXPECT_EQ(h.status.calls, std::vector<std::string>{"packetsExpected 2040 4080"});
}

// A copy passed over for coming well ahead of the stream is forgotten: the
// same bytes again are no duplicate of it, and the other copies of its
// timestamp still are.
TEST(PacketAccountingTest, ACopyForgottenIsNoDuplicateAndTheOthersStay)
{
    AccountingHarness h;
    h.accounting.reset(0);
    for (const uint64_t fingerprint : {11u, 12u, 13u})
        h.accounting.registerPacket(4080, 2040, 0, fingerprint);
    h.accounting.forgetCopy(4080, 12);
    h.accounting.forgetCopy(4080, 99); // never registered: nothing changes
    EXPECT_FALSE(h.accounting.isDuplicate(4080, 12));
    EXPECT_TRUE(h.accounting.isDuplicate(4080, 11));
    EXPECT_TRUE(h.accounting.isDuplicate(4080, 13));
    EXPECT_TRUE(h.accounting.isDuplicate(4080));
    // Registered again, it repeats; and the places freed take new copies.
    h.accounting.registerPacket(4080, 2040, 0, 12);
    h.accounting.registerPacket(4080, 2040, 0, 14);
    for (const uint64_t fingerprint : {11u, 12u, 13u, 14u})
        EXPECT_TRUE(h.accounting.isDuplicate(4080, fingerprint)) << fingerprint;
}

// A place decoded from a rebuilt copy (recovery leaves its padding's count
// in byte 1) decoded from other bytes than a copy only where that copy
// differs from the packet as sent; the same for a received one.
TEST(PacketAccountingTest, APlaceIsDecodedFromOtherBytesOnlyWhereACopyDiffersFromTheOneThatDecoded)
{
    nettest::HeaderFields fields;
    fields.version = 2;
    fields.timestamp = 4080;
    fields.duration = 2040;
    const nettest::Bytes sent = nettest::buildPacket(fields, nettest::rampPayload(200));
    nettest::Bytes rebuilt = sent;
    rebuilt[1] |= 0x04; // one length byte
    nettest::Bytes forged = sent;
    forged.back() ^= 0x5A;
    auto fingerprint = [](const nettest::Bytes& bytes) {
        return TRP::datagramFingerprint(bytes.data(), static_cast<uint32_t>(bytes.size()));
    };
    ASSERT_NE(fingerprint(rebuilt), fingerprint(sent));
    EXPECT_EQ(TRP::sentFingerprint(rebuilt.data(), static_cast<uint32_t>(rebuilt.size())), fingerprint(sent));
    const nettest::Bytes shortRebuilt{2, 0x04, 7};
    EXPECT_EQ(TRP::sentFingerprint(shortRebuilt.data(), 3), fingerprint(nettest::Bytes{2, 0x00, 7}));

    for (const bool received : {false, true}) {
        SCOPED_TRACE(received ? "received" : "rebuilt");
        AccountingHarness h;
        h.accounting.reset(0);
        const nettest::Bytes& decoded = received ? sent : rebuilt;
        h.accounting.registerPacket(4080, 2040, 0, fingerprint(decoded));
        h.accounting.markDecoded(4080, 2040, received, false,
                                 received ? 0 : TRP::sentFingerprint(rebuilt.data(), static_cast<uint32_t>(rebuilt.size())));
        EXPECT_FALSE(h.accounting.decodedFromOtherBytes(4080, fingerprint(sent), false)) << "the packet sent, come late";
        EXPECT_TRUE(h.accounting.decodedFromOtherBytes(4080, fingerprint(forged), false)) << "other bytes";
        EXPECT_TRUE(h.accounting.decodedFromOtherBytes(4080, fingerprint(sent), true)) << "a reset packet";
        EXPECT_FALSE(h.accounting.decodedFromOtherBytes(6120, fingerprint(forged), false)) << "a place not decoded";
    }
}

// ---- watchdog ----

TEST(PacketWatchDogTest, ReportsTheSilenceOnceAndTheReturnWithTheUselessCount)
{
    platform::ManualSteadyClock clock{100 * kSecond};
    platform::installSteadyClock(&clock);
    {
        QuillmuxInstanceConfig config;
        auto status = std::make_shared<nettest::SpyStatus>(&config);
        config.setStatus(status);
        recovery::test::RecordingReporter log;
        TRP::PacketArrivalWatchDog dog(config, PacketReporter(log), false);
        dog.setArmed(true);
        dog.packetArrived();
        dog.tick(clock.nowNs() + 4 * kSecond);
        EXPECT_TRUE(status->calls.empty());
        for (int s = 5; s <= 7; ++s)
            dog.tick(clock.nowNs() + s * kSecond);
        EXPECT_EQ(status->calls, (std::vector<std::string>{"noPacketsFor 5", "noPacketsFor 6", "noPacketsFor 7"}));
        EXPECT_EQ(log.count(kWarning, "No packets in timestamp range received for at least 5 seconds!"), 1u);
        EXPECT_FALSE(dog.receiving());
        dog.countUselessPacket();
        dog.countUselessPacket();
        clock.advance(8 * kSecond);
        dog.packetArrived();
        EXPECT_EQ(status->calls.back(), "streamBack 7 2");
        EXPECT_EQ(log.count(kInfo, "Receiving packets again (received 2 useless packets in the meantime)."), 1u);
        EXPECT_EQ(log.count(kInfo, "Receiving packets."), 1u);
        EXPECT_TRUE(dog.receiving());

        // Disarmed (receiver stopped): status calls only.
        dog.setArmed(false);
        status->calls.clear();
        dog.tick(clock.nowNs() + 6 * kSecond);
        EXPECT_EQ(status->calls, std::vector<std::string>{"noPacketsFor 6"});
        EXPECT_TRUE(dog.receiving());
        EXPECT_EQ(log.count(kWarning, "No packets in timestamp range received for at least 5 seconds!"), 1u);
        config.setStatus(nullptr);
    }
    platform::installSteadyClock(nullptr);
}

// ---- decoding contexts and the retry buffer ----

PacketRecord record(uint64_t timestamp, bool reset, uint8_t first = 1, int32_t version = 2)
{
    PacketRecord r;
    r.timestamp = Timestamp(timestamp);
    r.duration = 2040;
    r.reset = reset;
    r.version = version;
    r.port = kPort;
    r.payloadLength = 4;
    r.payload[0] = first;
    return r;
}

TEST(DecodingContextTest, ContextsClaimReplaceAdvanceAndFree)
{
    Harness h;
    QuillmuxReceiver& r = *h.receiver;
    // A reset packet behind the live line starts a line beside it at once
    // (one ahead of it would wait for that line, or for its follower).
    r.submitPacket(record(500'000, true));
    r.submitPacket(record(1000, true));
    EXPECT_EQ(r.contextExpecting(Timestamp(502'040)), 0);
    EXPECT_EQ(r.contextExpecting(Timestamp(3040)), 1);

    // Two different datagrams for one timestamp while nothing can take them:
    // both wait; the first that decodes is kept and the other goes.
    r.submitPacket(record(3040 + 2040, false, 7));
    r.submitPacket(record(3040 + 2040, false, 8));
    EXPECT_EQ(r.queuedPackets(), 2u);
    r.submitPacket(record(3040, false));
    auto decoded = h.decoder.decoded();
    ASSERT_EQ(decoded.size(), 4u);
    EXPECT_EQ(decoded[3].timestamp, 5080u);
    EXPECT_EQ(decoded[3].payload[0], 7);
    EXPECT_EQ(r.queuedPackets(), 0u);
    EXPECT_EQ(r.contextExpecting(Timestamp(7120)), 1);

    // A reset packet for a timestamp a context waits for replaces it.
    r.submitPacket(record(502'040, true));
    EXPECT_EQ(r.contextsInUse(), 2u);
    EXPECT_GE(r.contextExpecting(Timestamp(504'080)), 0);
    EXPECT_EQ(r.contextExpecting(Timestamp(502'040)), -1);

    // A packet that does not decode leaves the context as it was: the
    // stream's next packets wait, and another copy that decodes goes on.
    h.decoder.badFirstByte = 0xEE;
    r.submitPacket(record(7120, false, 0xEE));
    EXPECT_EQ(r.contextsInUse(), 2u);
    EXPECT_EQ(r.contextExpecting(Timestamp(7120)), 1);
    r.submitPacket(record(9160, false));
    EXPECT_EQ(r.queuedPackets(), 1u);
    r.submitPacket(record(7120, false, 3));
    EXPECT_EQ(r.queuedPackets(), 0u);
    EXPECT_EQ(r.contextExpecting(Timestamp(11'200)), 1);

    // Stopping frees everything: the next reset takes context 0 again.
    r.stop();
    EXPECT_EQ(r.contextsInUse(), 0u);
    EXPECT_EQ(r.queuedPackets(), 0u);
    EXPECT_EQ(h.playout.stops.load(), 1);
    r.submitPacket(record(20'000, true));
    EXPECT_EQ(r.contextExpecting(Timestamp(22'040)), 0);
}

TEST(DecodingContextTest, RetryBufferRefusesWhenFullAndDropsWhatLeftBothWindows)
{
    Harness h;
    QuillmuxReceiver& r = *h.receiver;
    for (uint64_t i = 0; i < 8; ++i)
        r.submitPacket(record(10'000 + i * 2040, false));
    r.submitPacket(record(10'000 + 8 * 2040, false)); // farther than all, and the buffer is full
    EXPECT_EQ(h.lines(kCritical, "Packet buffer full... ignoring packet 26320"), 1u);
    // After the one that says these packets wait for their reset packet.
    ASSERT_EQ(h.log.statuses.size(), 2u);
    EXPECT_EQ(h.log.statuses[0].level, kStatusInfo);
    EXPECT_EQ(h.log.statuses[1].level, kStatusCritical);
    EXPECT_EQ(h.log.statuses[1].text, "Packet buffer full... ignoring packet 26320");

    // 16 s later (the worker moved the position), the packets are stale.
    h.playout.current = 10'000 + 16 * 192'000;
    r.setPlayoutPosition(Timestamp(10'000 + 16 * 192'000));
    r.submitPacket(record(10'000 + 16 * 192'000, false));
    EXPECT_EQ(h.lines(kTrace, "Removed 8 obsolete packets"), 1u);
    EXPECT_EQ(r.queuedPackets(), 1u);
}

// A full retry buffer (a flood of packets for timestamps far ahead) gives up
// its farthest packet for one nearer the decoding position.
TEST(DecodingContextTest, FullRetryBufferGivesUpItsFarthestPacketForANearerOne)
{
    Harness h;
    QuillmuxReceiver& r = *h.receiver;
    h.playout.current = 10'000;
    r.submitPacket(record(10'000, true));
    for (uint64_t i = 0; i < 8; ++i)
        r.submitPacket(record(1'000'000 + i * 2040, false)); // junk far ahead
    EXPECT_EQ(r.queuedPackets(), 8u);
    r.submitPacket(record(12'040 + 2040, false)); // the stream's own, one ahead of its turn
    EXPECT_EQ(r.queuedPackets(), 8u);
    EXPECT_EQ(h.lines(kCritical, "Packet buffer full... ignoring packet 14080"), 0u);
    r.submitPacket(record(12'040, false));
    const auto decoded = h.decoder.decoded();
    ASSERT_EQ(decoded.size(), 3u);
    EXPECT_EQ(decoded[2].timestamp, 14'080u);
    r.submitPacket(record(2'000'000, false)); // fills the buffer again
    EXPECT_EQ(r.queuedPackets(), 8u);
    r.submitPacket(record(2'500'000, false)); // farther than everything held: refused
    EXPECT_EQ(h.lines(kCritical, "Packet buffer full... ignoring packet 2500000"), 1u);
    r.submitPacket(record(1'000'000 + 9 * 2040, false)); // nearer: 2,000,000 goes
    EXPECT_EQ(r.queuedPackets(), 8u);
    r.submitPacket(record(2'000'000 + 2040, false));
    EXPECT_EQ(h.lines(kCritical, "Packet buffer full... ignoring packet 2002040"), 1u);
}

// A stream waits for a lost packet (its recovery still at work) while
// forged copies fill the retry buffer: some between the playout and the
// stream's position (no context goes back there), some ahead of it off its
// packet grid, all nearer than the stream's next packets. Those next
// packets still get in, each pushing out a packet nobody expects; junk that
// no context will reach is refused while they wait; when the lost packet
// comes, the stream decodes all of them.
TEST(DecodingContextTest, AFullRetryBufferNeverRefusesThePacketsAStreamExpects)
{
    Harness h;
    QuillmuxReceiver& r = *h.receiver;
    const uint64_t T = 1'000'000;
    h.playout.current = T - 192'000;
    r.submitPacket(record(T, true));
    for (uint64_t i = 0; i < 4; ++i) {
        r.submitPacket(record(T - 100'000 + i * 2040, false, 9));      // behind the stream
        r.submitPacket(record(T + 2040 + 1000 + i * 2040, false, 9));  // ahead, off its grid
    }
    ASSERT_EQ(r.queuedPackets(), 8u);
    for (uint64_t i = 2; i < 10; ++i)
        r.submitPacket(record(T + i * 2040, false)); // T + 2040 is lost for now
    EXPECT_EQ(h.log.countPrefix("Packet buffer full"), 0u);
    EXPECT_EQ(r.queuedPackets(), 8u);
    r.submitPacket(record(T + 30 * 2040 + 7, false, 9)); // off the grid: nobody will take it
    r.submitPacket(record(T - 50'000, false, 9));         // behind the stream
    EXPECT_EQ(h.lines(kCritical, "Packet buffer full... ignoring packet " + std::to_string(T + 30 * 2040 + 7)), 1u);
    EXPECT_EQ(h.lines(kCritical, "Packet buffer full... ignoring packet " + std::to_string(T - 50'000)), 1u);
    r.submitPacket(record(T + 2040, false)); // rebuilt at last
    const auto decoded = h.decoder.decoded();
    ASSERT_EQ(decoded.size(), 10u);
    for (uint64_t i = 0; i < 10; ++i) {
        EXPECT_EQ(decoded[i].timestamp, T + i * 2040);
        EXPECT_EQ(decoded[i].payload[0], 1);
    }
}

// Every held packet is one the stream will reach and the newest is another
// copy for the farthest timestamp: the last copy held for that timestamp
// makes room, and the buffer stays in order.
TEST(DecodingContextTest, AFullRetryBufferOfTheStreamsPacketsGivesUpACopyOfItsFarthest)
{
    Harness h;
    QuillmuxReceiver& r = *h.receiver;
    const uint64_t T = 1'000'000;
    h.playout.current = T;
    r.submitPacket(record(T, true));
    for (uint64_t i = 2; i <= 8; ++i)
        r.submitPacket(record(T + i * 2040, false));
    r.submitPacket(record(T + 8 * 2040, false, 7)); // a second copy
    ASSERT_EQ(r.queuedPackets(), 8u);
    r.submitPacket(record(T + 8 * 2040, false, 8)); // a third: the second makes room
    EXPECT_EQ(r.queuedPackets(), 8u);
    EXPECT_EQ(h.log.countPrefix("Packet buffer full"), 0u);
    r.submitPacket(record(T + 2040, false));
    const auto decoded = h.decoder.decoded();
    ASSERT_EQ(decoded.size(), 9u);
    for (uint64_t i = 0; i < 9; ++i)
        EXPECT_EQ(decoded[i].timestamp, T + i * 2040);
    EXPECT_EQ(decoded[8].payload[0], 1) << "the copies of the farthest timestamp lost their order";
}

// A stream waits for a lost packet with its next packets held, while copies
// carrying durations of their own (1, 3, half the stream's, the largest, 0)
// come for timestamps off the stream's grid: nearer than its held packets,
// among them and beyond them. Judged on the stream's own grid, not on the
// copies' duration fields, they are nobody's: those that got in while there
// was room make way for the stream's packets, the others are refused, and
// the stream decodes every one of its packets once the lost one comes.
TEST(DecodingContextTest, ForgedDurationsNeverPushTheStreamsWaitingPacketsOut)
{
    Harness h;
    QuillmuxReceiver& r = *h.receiver;
    const uint64_t T = 1'000'000;
    const uint64_t D = 2040;
    h.playout.current = T - 192'000;
    auto forged = [](uint64_t timestamp, int32_t duration) {
        PacketRecord copy = record(timestamp, false, 9);
        copy.duration = duration;
        return copy;
    };
    r.submitPacket(record(T, true)); // T + D is lost for now
    r.submitPacket(forged(T + D + 1, 1));
    r.submitPacket(forged(T + D + D / 2, D / 2));
    for (uint64_t i = 2; i < 10; ++i)
        r.submitPacket(record(T + i * D, false));
    EXPECT_EQ(h.log.countPrefix("Packet buffer full"), 0u);
    ASSERT_EQ(r.queuedPackets(), 8u);

    const std::vector<PacketRecord> refused = {
        forged(T + D + 1, 1),          // nearer than everything held
        forged(T + 3 * D + 5, 1),      // among the held packets
        forged(T + 20 * D + 3, 1),     // beyond them
        forged(T + 4 * D + 3, 3),      // on a grid of 3 from the stream's position
        forged(T + 2 * D + D / 2, D / 2),
        forged(T + D + 65'535, 65'535),
        forged(T + D + 7, 0),
        forged(T + 5 * D + 100, D),    // the stream's duration, off its grid
    };
    for (const PacketRecord& copy : refused)
        r.submitPacket(copy);
    for (const PacketRecord& copy : refused)
        EXPECT_EQ(h.lines(kCritical, "Packet buffer full... ignoring packet " + std::to_string(copy.timestamp.value())),
                  1u)
            << copy.timestamp.value() << " duration " << copy.duration;

    r.submitPacket(record(T + D, false)); // rebuilt at last
    const auto decoded = h.decoder.decoded();
    ASSERT_EQ(decoded.size(), 10u);
    for (uint64_t i = 0; i < 10; ++i) {
        EXPECT_EQ(decoded[i].timestamp, T + i * D);
        EXPECT_EQ(decoded[i].payload[0], 1);
    }
    EXPECT_EQ(r.queuedPackets(), 0u);
}

// A stream waits for a lost packet while its next packet waits in the retry
// buffer, and copies of that packet with other duration fields come, more
// of them than the buffer keeps for one timestamp, before or after it: the
// stream's own packet stays (it lies on the waiting context's grid), and
// decodes in its place when the lost one comes.
TEST(DecodingContextTest, CopiesWithAnotherDurationNeverPushAWaitingPacketOut)
{
    const uint64_t T = 1'000'000;
    const int32_t D = 2040;
    for (const bool copiesFirst : {false, true}) {
        SCOPED_TRACE(copiesFirst ? "copies before the stream's packet" : "copies after the stream's packet");
        Harness h;
        QuillmuxReceiver& r = *h.receiver;
        h.playout.current = T;
        r.submitPacket(record(T, true)); // T + D is lost for now
        auto copies = [&] {
            for (const int32_t duration : {1, D + 1, 2 * D, 65'535, D - 1}) {
                PacketRecord copy = record(T + 2 * D, false, 9);
                copy.duration = duration;
                r.submitPacket(copy);
            }
        };
        if (copiesFirst)
            copies();
        r.submitPacket(record(T + 2 * D, false));
        if (!copiesFirst)
            copies();
        r.submitPacket(record(T + D, false)); // rebuilt at last
        const auto decoded = h.decoder.decoded();
        ASSERT_EQ(decoded.size(), 3u);
        for (uint64_t i = 0; i < 3; ++i) {
            EXPECT_EQ(decoded[i].timestamp, T + i * D);
            EXPECT_EQ(decoded[i].payload[0], 1);
        }
    }
}

// Copies of the stream's packets whose duration field says otherwise
// (forged, or broken on the way), offered before the real packets, at once
// and from the retry buffer: none is decoded, so none moves the stream off
// its line, and the real packets decode in their places; nor is a copy of a
// reset packet. An encoder that changed its packets' duration starts again
// with a reset packet; its packets follow the new line, also one that came
// before that reset packet, and the old duration no longer decodes.
TEST(DecodingContextTest, CopiesWithAnotherDurationNeverMoveTheStreamsLine)
{
    Harness h;
    QuillmuxReceiver& r = *h.receiver;
    const uint64_t T = 1'000'000;
    const int32_t D = 2040;
    h.playout.current = T;
    auto withDuration = [](PacketRecord packet, int32_t duration) {
        packet.duration = duration;
        return packet;
    };
    auto refusals = [&](int32_t duration, uint32_t expected) {
        return h.lines(kWarning, "Invalid data packet received - duration " + std::to_string(duration) +
                                     " does not match earlier received " + std::to_string(expected));
    };
    const std::vector<int32_t> forged = {1, D - 1, D + 3, 2 * D, 0};
    r.submitPacket(record(T, true));
    for (const int32_t duration : forged)
        r.submitPacket(withDuration(record(T + D, false, 9), duration)); // the context expects T + D
    r.submitPacket(withDuration(record(T + 2 * D, false, 9), 1));        // waits, before the real one
    r.submitPacket(record(T + 2 * D, false));
    r.submitPacket(record(T + D, false));
    auto decoded = h.decoder.decoded();
    ASSERT_EQ(decoded.size(), 3u);
    for (uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(decoded[i].timestamp, T + i * D);
        EXPECT_EQ(decoded[i].payload[0], 1);
    }
    EXPECT_EQ(r.contextExpecting(Timestamp(T + 3 * D)), 0);
    EXPECT_EQ(r.queuedPackets(), 0u);
    EXPECT_EQ(refusals(1, D), 2u);
    for (const int32_t duration : {D - 1, D + 3, 2 * D, 0})
        EXPECT_EQ(refusals(duration, D), 1u) << duration;

    // A copy of a reset packet with another duration is not decoded: no
    // packet follows it on its line, and the stream keeps its context.
    r.submitPacket(withDuration(record(T + 3 * D, true, 9), D + 3));
    EXPECT_EQ(r.contextExpecting(Timestamp(T + 3 * D)), 0);
    r.submitPacket(record(T + 3 * D, false));
    EXPECT_EQ(r.contextExpecting(Timestamp(T + 4 * D)), 0);

    const uint64_t U = T + 4 * D;
    const int32_t E = 1020;
    r.submitPacket(withDuration(record(U + E, false, 2), E)); // came before its reset packet
    r.submitPacket(withDuration(record(U, true, 2), E));
    r.submitPacket(withDuration(record(U + 2 * E, false, 9), D)); // the old duration
    r.submitPacket(withDuration(record(U + 2 * E, false, 2), E));
    decoded = h.decoder.decoded();
    ASSERT_EQ(decoded.size(), 7u);
    EXPECT_EQ(decoded[3].timestamp, T + 3 * D);
    EXPECT_EQ(decoded[3].payload[0], 1);
    for (uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(decoded[4 + i].timestamp, U + i * E);
        EXPECT_EQ(decoded[4 + i].payload[0], 2);
    }
    EXPECT_EQ(h.playout.resets.load(), 2);
    EXPECT_GE(r.contextExpecting(Timestamp(U + 3 * E)), 0);
    EXPECT_EQ(refusals(D, E), 1u);
}

// A stream of 2040-sample packets with a reset packet at R, and copies of
// that reset packet whose duration field says 2039 or 2043, coming before
// or after the real one, while the stream's packets decode at once or wait
// in the retry buffer, and at the stream's start, where forged copies may
// come before anything decoded: no copy is decoded or sets the player up,
// and the stream decodes every packet on its line. An encoder that really changes
// its duration to 1020 is followed from its reset packet on, a packet
// later, also when the packet after the reset packet was lost and comes
// rebuilt after the next one.
TEST(DecodingContextTest, ResetCopiesWithAnotherDurationNeverTakeTheStreamsLine)
{
    constexpr uint64_t T = 1'000'000;
    constexpr int32_t D = 2040;
    constexpr uint64_t R = T + 3 * D;
    constexpr int32_t E = 1020;
    constexpr int32_t kForged = -1; // the row's forged duration
    struct Step {
        uint64_t timestamp;
        bool reset;
        int32_t duration;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<uint64_t> decoded; // timestamps, in decoding order
        uint64_t next;                 // the timestamp the stream's context expects at the end
    };
    const std::vector<Case> cases = {
        {"copy before the real reset packet, packets at once",
         {{T, true, D}, {T + D, false, D}, {R, true, kForged}, {T + 2 * D, false, D}, {R, true, D},
          {R + D, false, D}, {R + 2 * D, false, D}},
         {T, T + D, T + 2 * D, R, R + D, R + 2 * D},
         R + 3 * D},
        {"copy after the real reset packet, packets at once",
         {{T, true, D}, {T + D, false, D}, {T + 2 * D, false, D}, {R, true, D}, {R, true, kForged},
          {R + D, false, D}, {R + 2 * D, false, D}},
         {T, T + D, T + 2 * D, R, R + D, R + 2 * D},
         R + 3 * D},
        {"copy before the real reset packet, packets from the retry buffer",
         {{T, true, D}, {T + D, false, D}, {R, true, kForged}, {R + D, false, D}, {R + 2 * D, false, D},
          {T + 2 * D, false, D}, {R, true, D}},
         {T, T + D, T + 2 * D, R, R + D, R + 2 * D},
         R + 3 * D},
        {"copy after the real reset packet, packets from the retry buffer",
         {{T, true, D}, {T + D, false, D}, {R + D, false, D}, {R, true, D}, {R, true, kForged},
          {T + 2 * D, false, D}, {R + 2 * D, false, D}},
         {T, T + D, R, R + D, T + 2 * D, R + 2 * D},
         R + 3 * D},
        {"at the start, copies before the real reset packet and a copy of the packet after it waiting",
         {{T + D, false, kForged}, {T, true, kForged}, {T, true, D}, {T + D, false, D}, {T + 2 * D, false, D},
          {R, true, D}, {R + D, false, D}, {R + 2 * D, false, D}},
         {T, T + D, T + 2 * D, R, R + D, R + 2 * D},
         R + 3 * D},
        {"an encoder changes its duration, its next packet after the reset packet",
         {{T, true, D}, {T + D, false, D}, {T + 2 * D, false, D}, {R, true, E}, {R + E, false, E},
          {R + 2 * E, false, E}},
         {T, T + D, T + 2 * D, R, R + E, R + 2 * E},
         R + 3 * E},
        {"an encoder changes its duration, its next packet rebuilt after the one after",
         {{T, true, D}, {T + D, false, D}, {T + 2 * D, false, D}, {R, true, E}, {R + 2 * E, false, E},
          {R + E, false, E}, {R + 3 * E, false, E}},
         {T, T + D, T + 2 * D, R, R + E, R + 2 * E, R + 3 * E},
         R + 4 * E},
    };
    for (const Case& c : cases) {
        for (const int32_t forged : {D - 1, D + 3}) {
            SCOPED_TRACE(std::string(c.name) + ", copies of duration " + std::to_string(forged));
            Harness h;
            QuillmuxReceiver& r = *h.receiver;
            h.playout.current = T;
            for (const Step& step : c.steps) {
                const bool copy = step.duration == kForged;
                PacketRecord packet = record(step.timestamp, step.reset, copy ? 9 : 1);
                packet.duration = copy ? forged : step.duration;
                r.submitPacket(packet);
            }
            const auto decoded = h.decoder.decoded();
            EXPECT_EQ(decoded.size(), c.decoded.size());
            for (size_t i = 0; i < std::min(decoded.size(), c.decoded.size()); ++i) {
                EXPECT_EQ(decoded[i].timestamp, c.decoded[i]) << i;
                EXPECT_EQ(decoded[i].payload[0], 1) << "a copy was decoded at " << decoded[i].timestamp;
            }
            EXPECT_EQ(h.playout.resets.load(), 2);
            EXPECT_GE(r.contextExpecting(Timestamp(c.next)), 0);
            EXPECT_EQ(r.contextExpecting(Timestamp(R + static_cast<uint32_t>(forged))), -1);
            EXPECT_EQ(r.contextExpecting(Timestamp(T + static_cast<uint32_t>(forged))), -1);
        }
    }
}

// The retry buffer's admission, one verdict per case: a stream expects P and
// sends packets of D samples; the playout position stands at C, behind it.
struct AdmissionCase {
    const char* name;
    std::vector<uint64_t> held; // sorted
    uint64_t key;
    Networking::RetryVerdict::Action action;
    size_t leaving;
    size_t insertAt;
    uint64_t position = 100'000;
    uint32_t current = 50'000;
    uint32_t duration = 2040;
    std::vector<int32_t> heldDurations = {}; // duration fields of the held packets (2040 when not given)
    int32_t keyDuration = 2040;
};

class OneStreamGrid final : public Networking::RetryAdmission::Reach {
public:
    OneStreamGrid(uint64_t position, uint32_t duration) : position_(position), duration_(duration) {}
    bool willReach(uint64_t timestamp) const override
    {
        return Networking::onPacketGrid(timestamp, position_, duration_, W);
    }
    bool fits(uint64_t timestamp, int32_t duration) const override
    {
        return willReach(timestamp) && static_cast<uint32_t>(duration) == duration_;
    }

private:
    uint64_t position_;
    uint32_t duration_;
};

TEST(RetryAdmissionTest, InsertsReplacesOrRefusesOnTheStreamsOwnGrid)
{
    using Action = Networking::RetryVerdict::Action;
    constexpr uint64_t P = 100'000;
    constexpr uint64_t D = 2040;
    auto G = [](uint64_t k) { return P + k * D; };
    constexpr uint64_t Pw = (uint64_t{1} << 32) - 3000; // a stream about to cross the wrap
    constexpr uint32_t Cw = static_cast<uint32_t>((uint64_t{1} << 32) - 200'000);
    const std::vector<AdmissionCase> cases = {
        {"room: in timestamp order", {G(1), G(3)}, G(2), Action::Insert, 0, 1},
        {"room: a second copy after the first", {G(1), G(2), G(3)}, G(2), Action::Insert, 0, 2},
        {"too many copies: the oldest makes room, room left or not", {G(1), G(1), G(1)}, G(1), Action::Replace, 0, 2},
        {"too many copies: one of another duration makes room", {G(1), G(1), G(1)}, G(1), Action::Replace, 1, 2, P,
         50'000, D, {2040, 1, 7}},
        {"too many copies, all of the grid's duration: one of another duration is refused", {G(1), G(1), G(1)},
         G(1), Action::Refuse, 0, 0, P, 50'000, D, {2040, 2040, 2040}, 2041},
        {"full of the stream's packets, one more: the farthest goes", {G(1), G(2), G(3), G(5)}, G(4),
         Action::Replace, 3, 3},
        {"full of the stream's packets, another copy of the farthest: it goes after the one left",
         {G(2), G(3), G(5), G(5)}, G(5), Action::Replace, 3, 3},
        {"full of the stream's packets, one off its grid: refused", {G(1), G(2), G(3), G(4)}, G(2) + 1,
         Action::Refuse, 0, 0},
        {"one off the grid, nearest, makes room for the stream's", {P + 1, G(1), G(2), G(3)}, G(4), Action::Replace,
         0, 3},
        {"one off the grid, farthest, makes room for the stream's", {G(1), G(2), G(3), G(40) + 7}, G(4),
         Action::Replace, 3, 3},
        {"off the grid and nearer than the one held off it: takes its place", {G(1), G(2), G(3), G(40) + 7},
         G(10) + 1, Action::Replace, 3, 3},
        {"off the grid and farther than the one held off it: refused", {P + 1, G(1), G(2), G(3)}, G(10) + 1,
         Action::Refuse, 0, 0},
        {"behind the stream is off its grid", {P - D, G(1), G(2), G(3)}, G(4), Action::Replace, 0, 3},
        {"beyond the window is off the grid", {G(1), G(2), G(3), G(W / D + 1)}, G(4), Action::Replace, 3, 3},
        {"off the grid between the searched ends goes unseen: the farthest goes", {G(1), G(1) + 7, G(2), G(3)},
         G(4), Action::Replace, 3, 3},
        {"off the grid between the searched ends goes unseen: one off the grid is refused",
         {G(1), G(1) + 7, G(2), G(3)}, G(5) + 3, Action::Refuse, 0, 0},
        {"a context that decoded nothing has no grid", {G(1), G(2), G(3), G(4)}, G(5), Action::Refuse, 0, 0, P,
         50'000, 0},
        {"across the wrap: the farthest is found behind the position", {Pw + 2 * D - (uint64_t{1} << 32),
         Pw + 3 * D - (uint64_t{1} << 32), 7000, Pw + D}, Pw + 4 * D - (uint64_t{1} << 32), Action::Replace, 2, 2,
         Pw, Cw},
    };
    const Networking::RetryAdmission admission({4, 3, 1});
    for (const AdmissionCase& c : cases) {
        std::vector<Networking::RetryEntry> held;
        for (uint64_t key : c.held) {
            const size_t i = held.size();
            held.push_back({key, static_cast<uint32_t>(i), i < c.heldDurations.size() ? c.heldDurations[i] : 2040});
        }
        const Networking::RetryVerdict verdict =
            admission.judge(held, c.key, c.keyDuration, c.current, OneStreamGrid(c.position, c.duration));
        EXPECT_EQ(verdict.action, c.action) << c.name;
        if (verdict.action == Action::Replace) {
            EXPECT_EQ(verdict.leaving, c.leaving) << c.name;
        }
        if (verdict.action != Action::Refuse) {
            EXPECT_EQ(verdict.insertAt, c.insertAt) << c.name;
        }
    }
}

// Junk for the stream's coming timestamps, arriving before or after the real
// packets (a forged payload, a cut-short copy): the real packets still decode.
TEST(PacketIntakeTest, ForgedAndCutShortCopiesDoNotLockTheRealPacketsOut)
{
    Harness h;
    h.decoder.badFirstByte = 0xEE;
    h.decoder.minPayload = 64;
    h.receiver->startIntake();
    const uint32_t T = 5'000'000;
    h.send(packet(T, true));
    auto forged = [](uint32_t timestamp) { return packet(timestamp, false, 0, 2, 0xEE); };
    auto cutShort = [](uint32_t timestamp) {
        Bytes copy = packet(timestamp);
        copy.resize(copy.size() - 20);
        return copy;
    };
    h.send(forged(T + 2040));
    h.send(cutShort(T + 2040));
    h.send(packet(T + 2040)); // the real one, third
    h.send(packet(T + 3 * 2040));
    h.send(forged(T + 3 * 2040)); // queued after the real one
    h.send(packet(T + 2 * 2040));
    h.send(packet(T + 2 * 2040)); // an exact copy is still a duplicate
    const auto decoded = h.decoder.decoded();
    ASSERT_EQ(decoded.size(), 4u);
    for (size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_EQ(decoded[i].timestamp, T + i * 2040) << i;
        EXPECT_EQ(decoded[i].payload.size(), 64u) << i;
        EXPECT_NE(decoded[i].payload[0], 0xEE) << i;
    }
    EXPECT_EQ(h.receiver->queuedPackets(), 0u);
    EXPECT_EQ(h.receiver->contextExpecting(Timestamp(T + 4 * 2040)), 0);
    EXPECT_EQ(h.lines(kTrace, "Skipping packet timestamped " + std::to_string(T + 2 * 2040) +
                                  ", it seems to be a duplicate"),
              1u);
}

TEST(DecodingContextTest, ContextsAcrossTheWrapStayUntilTheyLeaveTheWindow)
{
    Harness h;
    QuillmuxReceiver& r = *h.receiver;
    const uint64_t top = uint64_t{1} << 32;
    h.playout.current = top - 1000;
    r.setPlayoutPosition(Timestamp(top - 1000));
    r.submitPacket(record(top - 500, true)); // expects 1540, after the wrap
    r.submitPacket(record(top - 400, false)); // any packet runs the clean-ups
    EXPECT_EQ(r.contextExpecting(Timestamp(1540)), 0);
    h.playout.current = 1540 + W + 1000;
    r.setPlayoutPosition(Timestamp(1540 + W + 1000));
    r.submitPacket(record(1540 + W + 1000, false));
    EXPECT_EQ(h.lines(kTrace, "Releasing context, its expected timestamp 1540 is out of range"), 1u);
    EXPECT_EQ(r.contextsInUse(), 0u);
}

TEST(DecodingContextTest, LegacyStreamWarningOncePerReceiver)
{
    Harness h;
    h.receiver->submitPacket(record(1000, true, 1, 0));
    h.receiver->submitPacket(record(3040, false, 1, 0));
    const std::string text = "You're using a legacy Quillmux stream format on port 5000. Update all encoders and "
                             "decoders and then switch to Version 2 or higher for improved codec behavior.";
    EXPECT_EQ(h.lines(kInfo, text), 1u);
    ASSERT_EQ(h.log.statuses.size(), 1u);
    EXPECT_EQ(h.log.statuses[0].level, kStatusInfo);
}

// A program that came up while a stream played gets its packets but not its
// reset packet: it says once that it waits for one, and the status shows
// waiting (not receiving) until a reset packet decodes.
TEST(DecodingContextTest, PacketsBeforeTheirStreamsResetPacketSayOnceThatTheyWait)
{
    Harness h;
    QuillmuxReceiver& r = *h.receiver;
    const std::string waiting = "Waiting for a reset packet: the packets arriving on port 5000 can be decoded only "
                                "from their stream's next reset packet on";
    for (uint64_t t = 1000; t < 1000 + 5 * 2040; t += 2040)
        r.submitPacket(record(t, false));
    EXPECT_EQ(h.lines(kInfo, waiting), 1u);
    ASSERT_EQ(h.log.statuses.size(), 1u);
    EXPECT_EQ(h.log.statuses[0].level, kStatusInfo);
    EXPECT_EQ(h.status->calls, std::vector<std::string>{"waitingForReset"});

    // The reset packet ends the wait (it came after packets that wait, so
    // it starts once the packet after it comes); packets that wait for
    // their turn while the stream decodes are no reason to say it again.
    r.submitPacket(record(20'000, true));
    r.submitPacket(record(26'120, false)); // ahead of its turn: queued
    r.submitPacket(record(22'040, false));
    EXPECT_EQ(h.playout.resets.load(), 1);
    EXPECT_EQ(h.lines(kInfo, waiting), 1u);
    EXPECT_EQ(h.status->calls, (std::vector<std::string>{"waitingForReset", "resetCame"}));

    // Stopped and started again: a new wait is said again.
    r.stop();
    r.submitPacket(record(40'000, false));
    EXPECT_EQ(h.lines(kInfo, waiting), 2u);
}

// A reset packet that does not decode (junk that parses as one) neither sets
// the player up (pilot level, modulator) nor keeps or replaces a context.
TEST(DecodingContextTest, OnlyAResetPacketThatDecodesSetsThePlayerUp)
{
    Harness h;
    QuillmuxReceiver& r = *h.receiver;
    h.decoder.badFirstByte = 0xEE;
    h.decoder.refusedFirstByte = 0xAA;
    r.submitPacket(record(1000, true, 0xEE));
    r.submitPacket(record(9000, true, 0xAA));
    EXPECT_EQ(h.playout.resets.load(), 0);
    EXPECT_EQ(r.contextsInUse(), 0u);
    r.submitPacket(record(20'000, true));
    EXPECT_EQ(h.playout.resets.load(), 1);
    EXPECT_EQ(r.contextExpecting(Timestamp(22'040)), 0);

    // Nor does one for the timestamp the live stream expects next take its
    // context away.
    r.submitPacket(record(22'040, true, 0xEE));
    EXPECT_EQ(r.contextExpecting(Timestamp(22'040)), 0);
    r.submitPacket(record(22'040, false));
    EXPECT_EQ(r.contextExpecting(Timestamp(24'080)), 0);
    EXPECT_EQ(h.playout.resets.load(), 1);
}

// A block refused as undecodable audio parsed whole: most likely the
// stream's own, but a forged copy can do that too. The context waits one
// second for a copy that decodes; then it goes, and the stream's packets,
// waiting or arriving, are dropped instead of filling the retry buffer until
// its next reset packet, which plays at once. Said once per refused block.
TEST(DecodingContextTest, RefusedAudioWaitsASecondForAnotherCopyThenFreesItsPlace)
{
    ReceiverOptions options = Harness::small();
    options.retryCapacity = 256;
    Harness h(options);
    QuillmuxReceiver& r = *h.receiver;
    h.decoder.refusedFirstByte = 0xAA;
    constexpr int64_t kPacketNs = 10'625'000; // 2040 samples at 192 kHz
    int64_t now = 1000 * kSecond;
    uint64_t ts = 1000;
    auto send = [&](bool reset, uint8_t first) {
        PacketRecord p = record(ts, reset, first);
        p.arrivalTime = now;
        r.submitPacket(p);
    };
    auto advance = [&] {
        ts += 2040;
        now += kPacketNs;
    };
    send(true, 1);
    advance();
    send(false, 0xAA); // a forged copy that parses whole ...
    send(false, 2);    // ... and the real one a moment later
    EXPECT_EQ(r.contextExpecting(Timestamp(ts + 2040)), 0);

    advance();
    const uint64_t refused = ts;
    send(false, 0xAA); // the stream's own block: no copy will decode
    for (int i = 0; i < 90; ++i) {
        advance();
        send(false, 0xAA);
    }
    EXPECT_EQ(r.contextExpecting(Timestamp(refused)), 0) << "waits for another copy";
    EXPECT_EQ(r.queuedPackets(), 90u);
    for (int i = 0; i < 300; ++i) { // three seconds more
        advance();
        send(false, 0xAA);
    }
    EXPECT_EQ(r.contextsInUse(), 0u);
    EXPECT_EQ(r.queuedPackets(), 0u);
    EXPECT_EQ(h.log.countPrefix("Packet buffer full"), 0u);
    const std::string said = "The stream's audio on port 5000 cannot be decoded (its blocks decode to samples that "
                             "are not numbers); waiting for its next reset packet";
    EXPECT_EQ(h.lines(kWarning, said), 1u);
    ASSERT_EQ(h.log.statuses.size(), 1u);
    EXPECT_EQ(h.log.statuses[0].text, said);
    EXPECT_EQ(h.log.statuses[0].level, kStatusError);

    // The stream turns good: its next reset and what follows decode.
    advance();
    const size_t before = h.decoder.count();
    ts += 2040;
    send(false, 3); // one ahead: waits for the reset
    ts -= 2040;
    send(true, 3);
    EXPECT_EQ(h.decoder.count(), before + 2);
    EXPECT_EQ(h.playout.resets.load(), 2);
    EXPECT_EQ(r.contextExpecting(Timestamp(ts + 4080)), 0);
    EXPECT_EQ(r.queuedPackets(), 0u);
}

} // namespace
