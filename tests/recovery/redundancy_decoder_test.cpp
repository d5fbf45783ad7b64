#include "recovery/redundancy_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "status/instance_config.h"
#include "support/net/packet_builder.h"
#include "support/recovery/protected_stream.h"

namespace recovery {
namespace {

using QuillLogger::kCritical;
using QuillLogger::kError;
using QuillLogger::kInfo;
using QuillLogger::kTrace;
using QuillLogger::kWarning;
using test::Bytes;
using test::makeProtectedBlock;
using test::ProtectedBlock;

constexpr std::int32_t kPort = 5000;
constexpr std::int64_t kSecond = 1'000'000'000;
const std::string kBitstream(kBitstreamErrorText);

class ScopedClock {
public:
    ScopedClock() { platform::installSteadyClock(&clock); }
    ~ScopedClock() { platform::installSteadyClock(nullptr); }
    platform::ManualSteadyClock clock{1000 * kSecond};
};

// One decoder with recorders, small pools unless asked otherwise.
struct Harness {
    explicit Harness(RecoveryCapacity capacity = {16, 64}) : decoder(config, PacketReporter(reporter), sink, capacity) {}

    // A packet that arrived `waitedNs` before the decoder takes it in.
    void normal(const Bytes& packet, std::int32_t port = kPort, std::int64_t waitedNs = 0)
    {
        decoder.addNormalPacket(packet.data(), static_cast<std::uint32_t>(packet.size()), port, test::headerOf(packet),
                                time.clock.nowNs() - waitedNs);
    }
    // `pace`: where the intake found it against the stream's pace.
    void recovery(const Bytes& packet, std::int32_t port = kPort, std::int64_t waitedNs = 0,
                  RecoveryPacketPace pace = {})
    {
        RecoveryHeader header;
        ASSERT_TRUE(parseRecoveryHeader(packet.data(), static_cast<std::uint32_t>(packet.size()), header));
        decoder.addRecoveryPacket(packet.data(), static_cast<std::uint32_t>(packet.size()), header, port,
                                  time.clock.nowNs() - waitedNs, pace);
    }

    // The packet durations the receiver decodes the stream at, as the
    // intake hands them in (none: no stream decodes yet).
    void decodesAt(std::initializer_list<std::uint64_t> durations)
    {
        StreamDurations known;
        for (const std::uint64_t duration : durations)
            known.add(duration);
        decoder.setStreamDurations(known);
    }

    ScopedClock time;
    QuillmuxInstanceConfig config;
    test::RecordingReporter reporter;
    test::RecordingSink sink;
    RedundancyDecoder decoder;
};

Bytes normalPacket(std::uint32_t timestamp, std::uint16_t duration, std::size_t payload = 100, uint8_t padding = 0)
{
    nettest::HeaderFields fields;
    fields.version = 2;
    fields.timestamp = timestamp;
    fields.duration = duration;
    fields.paddingSize = padding;
    return nettest::buildPacket(fields, nettest::rampPayload(payload));
}

Bytes recoveryPacket(std::uint32_t start, std::uint16_t duration, uint8_t row, uint8_t k, uint8_t m,
                     std::size_t payload = 64)
{
    Bytes packet = nettest::buildRecoveryHeader(3, start, duration, row, k, m);
    const Bytes body = nettest::rampPayload(payload, row);
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

// ---- recovery scenarios from encoded datagrams ----

struct Scenario {
    std::string name;
    int k;
    int m;
    std::vector<int> lost;          // normal rows never delivered
    std::vector<int> recoveryRows;  // recovery rows delivered, in this order
    bool recoveryFirst;             // first recovery row before the normal packets
};

class RecoveryScenarioTest : public ::testing::TestWithParam<Scenario> {};

// The rebuilt packets carry the arrival of the packet that completed their
// block (its k-th row): their data was there from then on, however long
// the packets waited before the decoder took them in.
TEST_P(RecoveryScenarioTest, HandsOnExactlyTheLostPacketsInRowOrder)
{
    const Scenario& s = GetParam();
    Harness h;
    const ProtectedBlock block = makeProtectedBlock(1'000'000, 2040, s.k, s.m, 7);
    // A millisecond between packets; each waited a while of its own before
    // it was taken in.
    std::vector<std::int64_t> arrivals;
    const auto deliver = [&](const Bytes& packet, bool isRecovery) {
        h.time.clock.advance(kSecond / 1000);
        const auto waited = static_cast<std::int64_t>(arrivals.size() + 1) * 100'000;
        arrivals.push_back(h.time.clock.nowNs() - waited);
        if (isRecovery)
            h.recovery(packet, kPort, waited);
        else
            h.normal(packet, kPort, waited);
    };
    std::size_t nextRecovery = 0;
    if (s.recoveryFirst)
        deliver(block.recovery[static_cast<std::size_t>(s.recoveryRows[nextRecovery++])], true);
    const std::set<int> lost(s.lost.begin(), s.lost.end());
    for (int i = 0; i < s.k; ++i)
        if (lost.count(i) == 0)
            deliver(block.normal[static_cast<std::size_t>(i)], false);
    while (nextRecovery < s.recoveryRows.size())
        deliver(block.recovery[static_cast<std::size_t>(s.recoveryRows[nextRecovery++])], true);

    ASSERT_EQ(h.sink.packets.size(), s.lost.size());
    ASSERT_GE(arrivals.size(), static_cast<std::size_t>(s.k));
    for (std::size_t i = 0; i < s.lost.size(); ++i) {
        const Bytes expected = test::asRebuilt(block.normal[static_cast<std::size_t>(s.lost[i])], block.rowBytes);
        EXPECT_EQ(h.sink.packets[i].bytes, expected) << "lost row " << s.lost[i];
        EXPECT_EQ(h.sink.packets[i].port, kPort);
        EXPECT_EQ(h.sink.packets[i].arrivalNs, arrivals[static_cast<std::size_t>(s.k) - 1]);
    }
    EXPECT_EQ(h.reporter.count(kInfo, "Recovered " + std::to_string(s.lost.size()) + " blocks"), 1u);
    EXPECT_EQ(h.reporter.countPrefix("Restoring packets"), 1u) << "a healthy block is decoded once";
    EXPECT_TRUE(h.reporter.statuses.empty());
    EXPECT_TRUE(h.decoder.findBlock(block.start, kPort)->recovered);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, RecoveryScenarioTest,
    ::testing::Values(Scenario{"RecoveryFirstTwoOfEight", 8, 4, {2, 5}, {0, 3}, true},
                      Scenario{"PendingFirstTwoOfEight", 8, 4, {2, 5}, {0, 3}, false},
                      Scenario{"ExtraRecoveryRowsStayUnused", 8, 4, {6}, {1, 0, 2, 3}, false},
                      Scenario{"SingleNormalRow", 1, 2, {0}, {1}, true},
                      Scenario{"SingleParityRow", 5, 1, {4}, {0}, false},
                      Scenario{"SixLostTakeTheWindowedSolve", 20, 8, {0, 3, 4, 9, 15, 19}, {7, 0, 1, 2, 5, 6}, true}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

// Junk recovery packets open blocks whose ranges cover a stream's packets
// (a random start, duration and k): opened before the stream's packets come,
// such a block keeps none of them from the block that protects them; sent
// between them and the stream's own recovery packets, the stream's packets
// in its range refuse it.
TEST(RedundancyDecoderTest, AJunkBlockCoveringTheStreamTakesNothingFromItsOwnBlock)
{
    constexpr std::uint32_t S = 1'000'000;
    struct Case {
        const char* name;
        bool junkFirst; // else after the normal packets, before the recovery packets (refused)
        std::uint32_t junkStart;
        std::uint16_t junkDuration;
        std::uint8_t junkK;
    };
    const Case cases[] = {
        {"junk opened first, starting before", true, S - 5000, 7777, 200},
        {"junk opened first, starting inside", true, S + 100, 1000, 90},
        {"junk opened between, starting before", false, S - 123'456, 33'333, 77},
        {"junk opened first, another grid of the same duration", true, S - 1020, 2040, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const ProtectedBlock block = makeProtectedBlock(S, 2040, 8, 3, 5);
        const Bytes junk = recoveryPacket(c.junkStart, c.junkDuration, 0, c.junkK, 3, block.rowBytes);
        if (c.junkFirst)
            h.recovery(junk);
        for (int i : {0, 1, 3, 4, 6, 7})
            h.normal(block.normal[static_cast<std::size_t>(i)]);
        if (!c.junkFirst)
            h.recovery(junk);
        ASSERT_EQ(h.decoder.findBlock(c.junkStart, kPort) != nullptr, c.junkFirst);
        h.recovery(block.recovery[2]);
        h.recovery(block.recovery[0]);
        ASSERT_EQ(h.sink.packets.size(), 2u);
        EXPECT_EQ(h.sink.packets[0].bytes, test::asRebuilt(block.normal[2], block.rowBytes));
        EXPECT_EQ(h.sink.packets[1].bytes, test::asRebuilt(block.normal[5], block.rowBytes));
    }
}

TEST(RedundancyDecoderTest, RecoveryWaitsForTheRowThatCompletesTheCount)
{
    Harness h;
    const ProtectedBlock block = makeProtectedBlock(50'000, 2040, 6, 3, 3);
    for (int i : {0, 1, 3, 5})
        h.normal(block.normal[static_cast<std::size_t>(i)]);
    h.recovery(block.recovery[2]);
    EXPECT_TRUE(h.sink.packets.empty());
    EXPECT_EQ(h.reporter.countPrefix("Starting recovery"), 0u);
    h.recovery(block.recovery[0]);
    ASSERT_EQ(h.sink.packets.size(), 2u);
    EXPECT_EQ(h.sink.packets[0].bytes, test::asRebuilt(block.normal[2], block.rowBytes));
    EXPECT_EQ(h.sink.packets[1].bytes, test::asRebuilt(block.normal[4], block.rowBytes));
    // A normal packet that turns up late is still kept, but nothing is rebuilt twice.
    h.normal(block.normal[2]);
    EXPECT_EQ(h.decoder.pendingCount(), 5u);
    EXPECT_EQ(h.sink.packets.size(), 2u);
    EXPECT_EQ(h.reporter.countPrefix("Starting recovery"), 1u);
}

// Hands `h` the block's normal packets in order but the `lost` ones, with
// what `beforeTheLast` sends just before its last packet.
template <typename BeforeTheLast>
void sendNormalPackets(Harness& h, const ProtectedBlock& block, const std::set<int>& lost, BeforeTheLast beforeTheLast)
{
    const int last = static_cast<int>(block.normal.size()) - 1;
    for (int i = 0; i <= last; ++i) {
        if (i == last)
            beforeTheLast();
        if (lost.count(i) == 0)
            h.normal(block.normal[static_cast<std::size_t>(i)]);
    }
}

// Every packet `h` handed on is one of the block's `lost` packets rebuilt as
// the stream sent it, and every lost one was.
void expectLostRebuiltAsSent(const Harness& h, const ProtectedBlock& block, const std::set<int>& lost,
                             const char* name)
{
    std::set<int> rebuilt;
    for (const test::HandedPacket& packet : h.sink.packets) {
        int row = -1;
        for (int i : lost)
            if (packet.bytes == test::asRebuilt(block.normal[static_cast<std::size_t>(i)], block.rowBytes))
                row = i;
        EXPECT_GE(row, 0) << name << ": a packet was handed on that the stream did not send";
        rebuilt.insert(row);
    }
    EXPECT_EQ(rebuilt, lost) << name << ": the lost packets were not all rebuilt as sent";
}

// Copies of a packet with other bytes (forged, or broken on the way) under
// its timestamp: whichever came first, the block rebuilds the stream's own.
struct RivalCase {
    const char* name;
    bool forgedCameAhead;  // the forged copy came well ahead of the stream
    bool realCopyToo;      // the stream's own copy of that row came after it
    bool refusedAfterwards; // the receiver refuses the forged copy once the block was rebuilt
};

class RivalCopyTest : public ::testing::TestWithParam<RivalCase> {};

TEST_P(RivalCopyTest, TheBlockRebuildsTheStreamsOwnPackets)
{
    const RivalCase& c = GetParam();
    Harness h;
    const ProtectedBlock block = makeProtectedBlock(50'000, 2040, 8, 3, 5);
    // Row 3's copy: the same header, one payload byte other.
    Bytes forged = block.normal[3];
    forged.back() ^= 0x5A;
    NormalPacketHeader forgedHeader = test::headerOf(forged);
    forgedHeader.aheadOfStream = c.forgedCameAhead;
    h.decoder.addNormalPacket(forged.data(), static_cast<std::uint32_t>(forged.size()), kPort, forgedHeader,
                              h.time.clock.nowNs());
    for (int i = 0; i < 8; ++i)
        if (i != 5 && (i != 3 || c.realCopyToo))
            h.normal(block.normal[static_cast<std::size_t>(i)]);
    h.recovery(block.recovery[0]);
    h.recovery(block.recovery[1]);
    h.recovery(block.recovery[2]);
    if (c.refusedAfterwards) {
        h.decoder.judgeNormalPacket(forgedHeader.timestamp, forgedHeader.fingerprint, CopyStanding::Refused);
        h.decoder.rebuildRefusedRows();
    }
    // What the receiver would have in the end: the last copy handed on for
    // each timestamp is the stream's own.
    std::set<int> rebuiltRows;
    for (const test::HandedPacket& packet : h.sink.packets)
        for (int row : {3, 5})
            if (packet.bytes == test::asRebuilt(block.normal[static_cast<std::size_t>(row)], block.rowBytes))
                rebuiltRows.insert(row);
    EXPECT_TRUE(rebuiltRows.count(5) == 1) << c.name << ": the lost packet was not rebuilt as it was sent";
    if (!c.realCopyToo) {
        EXPECT_TRUE(rebuiltRows.count(3) == 1) << c.name << ": the forged copy's row was not rebuilt";
    }
    for (const test::HandedPacket& packet : h.sink.packets)
        EXPECT_NE(packet.bytes, test::asRebuilt(forged, block.rowBytes)) << c.name;
}

// A block with rival copies of a row waits for a recovery row to check its
// rebuild with; where the others were lost, it is rebuilt once the stream's
// packets come past it.
TEST(RedundancyDecoderTest, ABlockWaitingForARowToCheckWithIsRebuiltOnceTheStreamIsPastIt)
{
    Harness h;
    const ProtectedBlock block = makeProtectedBlock(50'000, 2040, 8, 3, 5);
    const ProtectedBlock next = makeProtectedBlock(50'000 + 8 * 2040, 2040, 8, 3, 6);
    for (int i = 0; i < 8; ++i)
        if (i != 5)
            h.normal(block.normal[static_cast<std::size_t>(i)]);
    Bytes rival = block.normal[3];
    rival.back() ^= 0x5A;
    const NormalPacketHeader rivalHeader = test::headerOf(rival);
    h.decoder.addNormalPacket(rival.data(), static_cast<std::uint32_t>(rival.size()), kPort, rivalHeader,
                              h.time.clock.nowNs());
    h.recovery(block.recovery[0]); // the other two are lost
    EXPECT_TRUE(h.sink.packets.empty()) << "rebuilt unchecked while more recovery rows could come";
    h.normal(next.normal[0]);
    ASSERT_EQ(h.sink.packets.size(), 1u);
    EXPECT_EQ(h.sink.packets[0].bytes, test::asRebuilt(block.normal[5], block.rowBytes));
}

// Block 5 loses rows 5 and 6 and its recovery row 2; row 3 came only as a
// network's exact copy well ahead of its place: the rebuild of rows 5 and 6
// needs that copy. The stream goes on to the next block. Returns the copy's
// header.
NormalPacketHeader feedBlockWhoseRebuildTakesAnAheadCopy(Harness& h, const ProtectedBlock& block,
                                                         const ProtectedBlock& next)
{
    const Bytes& early = block.normal[3];
    NormalPacketHeader earlyHeader = test::headerOf(early);
    earlyHeader.aheadOfStream = true;
    h.decoder.addNormalPacket(early.data(), static_cast<std::uint32_t>(early.size()), kPort, earlyHeader,
                              h.time.clock.nowNs());
    for (int i = 0; i < 8; ++i)
        if (i != 3 && i != 5 && i != 6)
            h.normal(block.normal[static_cast<std::size_t>(i)]);
    h.recovery(block.recovery[0]);
    h.recovery(block.recovery[1]);
    h.normal(next.normal[0]);
    return earlyHeader;
}

// A rebuild that needs a row whose only copy came ahead of the stream waits
// for the stream's own copy of it (the last resort goes last); once the
// same bytes come on the stream's pace that copy is the stream's own, and
// the block hands on its rebuild at once, not when the wait runs out
// (meanwhile the line stalls at the lost packet, and a new line may start
// ahead of it).
TEST(RedundancyDecoderTest, ARebuildThatWaitsForAnAheadCopysOwnGoesOnOnceTheSameBytesComeOnThePace)
{
    Harness h;
    const ProtectedBlock block = makeProtectedBlock(50'000, 2040, 8, 3, 5);
    const ProtectedBlock next = makeProtectedBlock(50'000 + 8 * 2040, 2040, 8, 3, 6);
    const NormalPacketHeader earlyHeader = feedBlockWhoseRebuildTakesAnAheadCopy(h, block, next);
    h.decoder.rebuildRefusedRows();
    EXPECT_TRUE(h.sink.packets.empty()) << "rebuilt with a copy that came ahead while the stream's own may come";

    h.decoder.judgeNormalPacket(earlyHeader.timestamp, earlyHeader.fingerprint, CopyStanding::Unjudged);
    h.decoder.rebuildRefusedRows();
    expectLostRebuiltAsSent(h, block, {5, 6}, "the early copy's bytes came on the pace");
}

// The same rebuild, where the stream's own copy never comes and the stream
// sent its last packets before the block's first place is due to play: the
// process thread's idle tick hands it on once that place is due, and not
// before (no datagram comes any more to try it by).
TEST(RedundancyDecoderTest, ARebuildThatTakesAnAheadCopyGoesOnAtTheIdleTickOnceItsPlaceIsDue)
{
    Harness h;
    const ProtectedBlock block = makeProtectedBlock(50'000, 2040, 8, 3, 5);
    const ProtectedBlock next = makeProtectedBlock(50'000 + 8 * 2040, 2040, 8, 3, 6);
    h.sink.dueAtNs = h.time.clock.nowNs() + kSecond;
    feedBlockWhoseRebuildTakesAnAheadCopy(h, block, next);
    h.time.clock.advance(kSecond / 2);
    h.decoder.rebuildOverdueBlocks();
    EXPECT_TRUE(h.sink.packets.empty()) << "rebuilt with a copy that came ahead before its place was due";

    h.time.clock.advance(kSecond / 2);
    h.decoder.rebuildOverdueBlocks();
    expectLostRebuiltAsSent(h, block, {5, 6}, "the block's place is due");
}

// The stream's last block, whose loss needs every recovery row that comes,
// and nothing of the stream after it: its recovery rows overtook its last
// packets (the last one lost), or one of its packets came ahead of the pace
// the receiver judges by. No datagram comes any more to try it by, and the
// stream's packets never come past it: the idle tick rebuilds it once its
// first place is due to play, and not before.
TEST(RedundancyDecoderTest, TheStreamsLastBlockIsRebuiltAtTheIdleTickOnceItsPlaceIsDue)
{
    constexpr int kRecoveryRow0 = 8; // in `order`: 0-7 normal rows, 8 and 9 recovery rows 0 and 1
    struct Row {
        const char* name;
        std::vector<int> order; // as they come
        int aheadRow;           // its only copy came ahead of the pace (-1: none)
        std::set<int> lost;
    };
    const Row rows[] = {
        {"recovery rows ahead of its last packets", {0, 1, 3, 8, 9, 4, 5, 6}, -1, {2, 7}},
        {"a packet ahead of the pace", {3, 0, 1, 2, 4, 7, 8, 9}, 3, {5, 6}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        const ProtectedBlock block = makeProtectedBlock(50'000, 2040, 8, 3, 5);
        h.sink.dueAtNs = h.time.clock.nowNs() + kSecond;
        for (const int at : row.order) {
            if (at >= kRecoveryRow0) {
                h.recovery(block.recovery[static_cast<std::size_t>(at - kRecoveryRow0)]);
                continue;
            }
            const Bytes& packet = block.normal[static_cast<std::size_t>(at)];
            NormalPacketHeader header = test::headerOf(packet);
            header.aheadOfStream = at == row.aheadRow;
            h.decoder.addNormalPacket(packet.data(), static_cast<std::uint32_t>(packet.size()), kPort, header,
                                      h.time.clock.nowNs());
        }
        h.time.clock.advance(kSecond / 2);
        h.decoder.rebuildOverdueBlocks();
        EXPECT_TRUE(h.sink.packets.empty()) << "rebuilt before its place was due";

        h.time.clock.advance(kSecond / 2);
        h.decoder.rebuildOverdueBlocks();
        expectLostRebuiltAsSent(h, block, row.lost, row.name);
    }
}

// Forged copies that came first in five rows of a block, each off the
// stream's pace, beside the stream's own on its pace: the block takes the
// stream's own at once (trying copies by arrival, five rows of two copies
// give 32 choices, more than a block tries).
TEST(RedundancyDecoderTest, TheCopyOnTheStreamsPaceIsTakenBeforeOneThatCameFirst)
{
    Harness h;
    const ProtectedBlock block = makeProtectedBlock(50'000, 2040, 8, 3, 5);
    std::vector<Bytes> forged;
    for (int i = 1; i <= 5; ++i) {
        Bytes copy = block.normal[static_cast<std::size_t>(i)];
        copy.back() ^= 0x33;
        NormalPacketHeader header = test::headerOf(copy);
        header.offPace = 20'000; // about 0.1 s off the stream's pace
        h.decoder.addNormalPacket(copy.data(), static_cast<std::uint32_t>(copy.size()), kPort, header,
                                  h.time.clock.nowNs());
        forged.push_back(std::move(copy));
    }
    for (int i = 0; i < 8; ++i)
        if (i != 6)
            h.normal(block.normal[static_cast<std::size_t>(i)]);
    for (const Bytes& recovery : block.recovery)
        h.recovery(recovery);
    ASSERT_FALSE(h.sink.packets.empty());
    EXPECT_EQ(h.sink.packets.front().bytes, test::asRebuilt(block.normal[6], block.rowBytes));
    for (const test::HandedPacket& packet : h.sink.packets)
        for (const Bytes& copy : forged)
            EXPECT_NE(packet.bytes, test::asRebuilt(copy, block.rowBytes));
}

INSTANTIATE_TEST_SUITE_P(
    RedundancyDecoderTest, RivalCopyTest,
    ::testing::Values(RivalCase{"ForgedFirstThenTheStreamsOwn", false, true, false},
                      RivalCase{"ForgedAheadOfTheStreamWhoseOwnWasLost", true, false, false},
                      RivalCase{"ForgedAloneRefusedAfterTheBlockWasRebuilt", false, false, true}),
    [](const ::testing::TestParamInfo<RivalCase>& info) { return std::string(info.param.name); });

// Copies of recovery packets that carry another row's bytes under a row of
// a block (copied from another row of it, or from the block before moved
// onto its start), sent ahead of the block or among its own: whichever copy
// of a row comes first, the block rebuilds its lost packets as sent.
enum class Sent { AfterTheBlockBefore, BeforeTheBlocksLastPacket, AfterTheBlocksPackets };

struct RecoveryRivalCase {
    const char* name;
    bool fromTheBlockBefore; // else from another row of the block itself
    int from;                // the row whose bytes it carries
    int to;                  // the row it says it is
    Sent sent;
    std::int64_t waitNs;     // the block's packets come this much after the block before
    std::vector<int> lost;   // normal rows lost
    std::vector<int> own;    // the stream's own recovery rows that came, in order
};

std::ostream& operator<<(std::ostream& out, const RecoveryRivalCase& c) { return out << c.name; }

class RecoveryRivalCopyTest : public ::testing::TestWithParam<RecoveryRivalCase> {};

TEST_P(RecoveryRivalCopyTest, TheBlockRebuildsTheStreamsLostPacketsAsSent)
{
    const RecoveryRivalCase& c = GetParam();
    constexpr std::uint32_t S = 1'000'000;
    Harness h;
    // Seeds whose blocks have one row size: a copy moved from one onto the
    // other has the block's shape.
    const ProtectedBlock before = makeProtectedBlock(S - 8 * 2040, 2040, 8, 3, 39);
    const ProtectedBlock block = makeProtectedBlock(S, 2040, 8, 3, 5);
    // The header of row `to` of the block over the bytes of row `from`.
    const Bytes& source = (c.fromTheBlockBefore ? before : block).recovery[static_cast<std::size_t>(c.from)];
    const Bytes& header = block.recovery[static_cast<std::size_t>(c.to)];
    ASSERT_EQ(source.size(), header.size());
    Bytes forged = source;
    std::copy_n(header.begin(), 11, forged.begin());
    ASSERT_NE(forged, header);

    // Where the intake finds the forged copy against the stream's pace (a
    // block's recovery packets keep the pace of its last packet): a block,
    // a packet, or seconds ahead of it.
    const std::uint32_t ahead = c.sent == Sent::AfterTheBlockBefore
        ? 8u * 2040u + static_cast<std::uint32_t>(c.waitNs / (kSecond / 192'000))
        : c.sent == Sent::BeforeTheBlocksLastPacket ? 2040u : 0u;
    const RecoveryPacketPace forgedPace{ahead > 40'000, ahead};
    for (const Bytes& packet : before.normal)
        h.normal(packet);
    if (c.sent == Sent::AfterTheBlockBefore)
        h.recovery(forged, kPort, 0, forgedPace);
    h.time.clock.advance(c.waitNs);
    const std::set<int> lost(c.lost.begin(), c.lost.end());
    sendNormalPackets(h, block, lost, [&] {
        if (c.sent == Sent::BeforeTheBlocksLastPacket)
            h.recovery(forged, kPort, 0, forgedPace);
    });
    if (c.sent == Sent::AfterTheBlocksPackets)
        h.recovery(forged, kPort, 0, forgedPace);
    for (int row : c.own)
        h.recovery(block.recovery[static_cast<std::size_t>(row)]);

    expectLostRebuiltAsSent(h, block, lost, c.name);
    const RedundancyBlockDecoder* opened = h.decoder.findBlock(S, kPort);
    ASSERT_NE(opened, nullptr);
    EXPECT_FALSE(opened->refused) << c.name;
    EXPECT_EQ(h.reporter.countPrefix("Redundancy block decoder too old"), 0u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    RedundancyDecoderTest, RecoveryRivalCopyTest,
    ::testing::Values(
        RecoveryRivalCase{"AnotherRowsBytesAheadOfItsOwn", false, 0, 1, Sent::AfterTheBlockBefore, 0, {2, 5},
                          {0, 1, 2}},
        RecoveryRivalCase{"AnotherRowsBytesWhereItsOwnWasLost", false, 1, 0, Sent::AfterTheBlockBefore, 0, {5}, {1, 2}},
        RecoveryRivalCase{"AnotherRowsBytesBeforeTheBlocksLastPacket", false, 1, 2, Sent::BeforeTheBlocksLastPacket, 0,
                          {1}, {0, 1, 2}},
        RecoveryRivalCase{"AnotherRowsBytesAfterTheBlocksPackets", false, 2, 0, Sent::AfterTheBlocksPackets, 0, {3, 6},
                          {0, 1, 2}},
        RecoveryRivalCase{"TheBlockBeforesRowAheadOfItsOwn", true, 0, 0, Sent::AfterTheBlockBefore, 0, {2}, {0, 1, 2}},
        RecoveryRivalCase{"TheBlockBeforesRowSentSecondsAhead", true, 1, 1, Sent::AfterTheBlockBefore, 5 * kSecond,
                          {4}, {1, 0}}),
    [](const ::testing::TestParamInfo<RecoveryRivalCase>& info) { return std::string(info.param.name); });

// Rows of random bytes under a block's own header, one of them before its
// last packet, beside losses its own rows that came just repair: no choice
// with a row to check by holds only its own rows. Once the stream's packets
// come past the block no row of its can come in time any more, and it
// hands on its lost packets as sent, rebuilt from its own rows alone,
// within its decodes.
struct OutOfTimeCase {
    const char* name;
    std::vector<int> lost;          // normal rows lost
    std::vector<int> forgedEarly;   // forged rows that come before the block's last packet
    std::vector<int> own;           // the block's own rows that come, after its last packet
    std::vector<int> forgedLate;    // forged rows that come after them
};

std::ostream& operator<<(std::ostream& out, const OutOfTimeCase& c) { return out << c.name; }

class OutOfTimeTest : public ::testing::TestWithParam<OutOfTimeCase> {};

TEST_P(OutOfTimeTest, TheBlockHandsOnItsOwnRebuildOnceNoRowCanComeInTime)
{
    const OutOfTimeCase& c = GetParam();
    Harness h;
    const ProtectedBlock block = makeProtectedBlock(50'000, 2040, 8, 3, 5);
    const ProtectedBlock next = makeProtectedBlock(50'000 + 8 * 2040, 2040, 8, 3, 6);
    std::mt19937 random(11);
    const auto forged = [&](int row) {
        Bytes packet = nettest::buildRecoveryHeader(3, block.start, 2040, static_cast<uint8_t>(row), 8, 3);
        for (std::uint32_t i = 0; i < block.rowBytes; ++i)
            packet.push_back(static_cast<uint8_t>(random()));
        return packet;
    };
    const std::set<int> lost(c.lost.begin(), c.lost.end());
    sendNormalPackets(h, block, lost, [&] {
        for (int row : c.forgedEarly)
            h.recovery(forged(row));
    });
    for (int row : c.own)
        h.recovery(block.recovery[static_cast<std::size_t>(row)]);
    for (int row : c.forgedLate)
        h.recovery(forged(row));
    h.normal(next.normal[0]);

    expectLostRebuiltAsSent(h, block, lost, c.name);
    EXPECT_LE(h.decoder.decodesRun(), RebuildBudget::kDecodesPerBlock) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    RedundancyDecoderTest, OutOfTimeTest,
    ::testing::Values(
        // The block's own row 0 alone, a forged copy of its lost row 2 before its last packet.
        OutOfTimeCase{"OneLostOwnRow0ForgedRow2First", {5}, {2}, {0}, {}},
        // Both lost rows forged, one before the last packet and one after the block's own.
        OutOfTimeCase{"OneLostOwnRow1ForgedRows0And2", {5}, {0}, {1}, {2}},
        // A forged copy of the row that came too, beside forged copies of both lost ones.
        OutOfTimeCase{"OneLostOwnRow2EveryRowForged", {3}, {0, 1, 2}, {2}, {}},
        // Two lost, two own rows and a forged copy of the third.
        OutOfTimeCase{"TwoLostOwnRows0And2ForgedRow1", {1, 6}, {1}, {0, 2}, {}},
        OutOfTimeCase{"TwoLostOwnRows1And2EveryRowForged", {0, 4}, {0, 2}, {1, 2}, {1}}),
    [](const ::testing::TestParamInfo<OutOfTimeCase>& info) { return std::string(info.param.name); });

TEST(RedundancyDecoderTest, RebuiltRowsWithoutAValidLengthOrVersionAreReported)
{
    // Recovery rows that belong to other packets than the ones delivered
    // rebuild garbage: a bad padding length or a version above 3 drops the
    // packet with a report, and nothing counts as recovered.
    Harness h;
    const ProtectedBlock block = makeProtectedBlock(80'000, 2040, 2, 2, 1);
    Bytes forged = block.recovery[0];
    for (std::size_t i = 11; i < forged.size(); ++i)
        forged[i] = 0xFF;
    h.normal(block.normal[0]);
    h.recovery(forged);
    EXPECT_EQ(h.reporter.countPrefix("Rebuilt packet of row 1 has no valid length"), 1u);
    EXPECT_TRUE(h.sink.packets.empty());
    EXPECT_EQ(h.reporter.countPrefix("Recovered"), 0u);
    // A rebuilt row with a valid length but a version above 3 is dropped too.
    Harness h2;
    const ProtectedBlock second = makeProtectedBlock(90'000, 2040, 2, 2, 1);
    Bytes wrongVersion = second.recovery[0];
    wrongVersion[11] ^= 0xF0; // the rebuilt row's first byte (the version) moves above 3
    h2.normal(second.normal[0]);
    h2.recovery(wrongVersion);
    EXPECT_EQ(h2.reporter.count(kCritical, "An error occurred while trying to recover packets"), 1u);
    EXPECT_TRUE(h2.sink.packets.empty());
    EXPECT_EQ(h2.reporter.countPrefix("Recovered"), 0u);
}

// Copies of a block's packets whose duration field says otherwise (forged,
// or broken on the way) come before the real packets, into the lost
// packet's place and into the open block: the block's packet duration is
// the one its recovery packets give, so no copy is a row of it; the one that
// comes once the block's own normal packets confirm its duration is reported
// (once for the block), and the lost packet is rebuilt from the real packets
// all the same. Every packet stays kept for its own block.
TEST(RedundancyDecoderTest, CopiesWithAnotherDurationNeverTakeTheBlocksRows)
{
    for (const std::uint16_t duration : {1, 2039, 2041, 4080, 0}) {
        Harness h;
        const ProtectedBlock block = makeProtectedBlock(1'000'000, 2040, 4, 2, 3);
        auto copyOf = [&](std::size_t row) {
            Bytes copy = block.normal[row];
            copy[6] = static_cast<std::uint8_t>(duration >> 8); // version 2 without extras: bytes 6-7
            copy[7] = static_cast<std::uint8_t>(duration & 0xFF);
            return copy;
        };
        ASSERT_EQ(test::headerOf(copyOf(0)).duration, duration);
        h.normal(copyOf(0)); // waits for its block before the real packet
        h.normal(block.normal[0]);
        h.normal(copyOf(2)); // row 2 is lost
        h.normal(block.normal[1]);
        h.recovery(block.recovery[0]);
        h.normal(copyOf(3)); // into the open block
        h.normal(block.normal[3]);

        const std::string copy = "duration " + std::to_string(duration);
        ASSERT_EQ(h.sink.packets.size(), 1u) << copy;
        EXPECT_EQ(h.sink.packets[0].bytes, test::asRebuilt(block.normal[2], block.rowBytes)) << copy;
        EXPECT_EQ(h.reporter.count(kWarning, "Invalid data packet received - " + copy +
                                                 " does not match earlier received 2040"),
                  1u);
        EXPECT_EQ(h.reporter.countPrefix("Invalid normal packet index"), 0u) << copy;
        EXPECT_EQ(h.decoder.findBlock(block.start, kPort)->duration, 2040u) << copy;
        EXPECT_EQ(h.decoder.pendingCount(), 6u) << copy;
    }
}

// Copies of a block's recovery packets whose duration field says otherwise
// (forged, or broken on the way) come ahead of the block, between its normal
// packets and its recovery packets, or after its first recovery packet, and
// before or after the first packet decodes: the block keeps its real range,
// takes every real normal packet (none is reported) and rebuilds its loss.
TEST(RedundancyDecoderTest, RecoveryCopiesWithAnotherDurationNeverCostTheBlockItsRecovery)
{
    enum class When { Ahead, BeforeRecovery, AfterFirstRecovery, RecoveryFirst };
    const char* const names[] = {"ahead of the block", "after its normal packets", "after its first recovery packet",
                                 "after its first recovery packet, before its normal packets"};
    constexpr std::uint32_t S = 1'000'000;
    for (const std::uint16_t duration : {1, 2039, 2041, 4080, 65535}) {
        Harness h; // one decoder, reset for every case
        for (const When when : {When::Ahead, When::BeforeRecovery, When::AfterFirstRecovery, When::RecoveryFirst}) {
            for (const bool decoding : {true, false}) {
                SCOPED_TRACE(std::string(names[static_cast<int>(when)]) + ", duration " + std::to_string(duration) +
                             (decoding ? ", stream decoding" : ", nothing decodes yet"));
                h.decoder.reset();
                h.reporter.clear();
                h.sink.packets.clear();
                if (decoding)
                    h.decodesAt({2040});
                const ProtectedBlock block = makeProtectedBlock(S, 2040, 8, 3, 5);
                const auto forge = [&] {
                    for (const Bytes& recovery : block.recovery)
                        h.recovery(nettest::withRecoveryDuration(recovery, duration));
                };
                const auto normals = [&] {
                    for (int i : {0, 1, 3, 4, 6, 7}) // rows 2 and 5 are lost
                        h.normal(block.normal[static_cast<std::size_t>(i)]);
                };
                if (when == When::Ahead)
                    forge();
                if (when == When::RecoveryFirst) {
                    h.recovery(block.recovery[1]);
                    forge();
                }
                normals();
                if (when == When::BeforeRecovery)
                    forge();
                if (when == When::RecoveryFirst) {
                    h.recovery(block.recovery[0]);
                } else {
                    h.recovery(block.recovery[1]);
                    if (when == When::AfterFirstRecovery)
                        forge();
                    h.recovery(block.recovery[0]);
                }

                ASSERT_EQ(h.sink.packets.size(), 2u);
                EXPECT_EQ(h.sink.packets[0].bytes, test::asRebuilt(block.normal[2], block.rowBytes));
                EXPECT_EQ(h.sink.packets[1].bytes, test::asRebuilt(block.normal[5], block.rowBytes));
                const RedundancyBlockDecoder* opened = h.decoder.findBlock(S, kPort);
                ASSERT_NE(opened, nullptr);
                EXPECT_EQ(opened->duration, 2040u);
                EXPECT_EQ(opened->endTimestamp, S + 8 * 2040 - 1);
                EXPECT_TRUE(opened->recovered);
                EXPECT_EQ(h.decoder.activeBlockCount(), 1u);
                EXPECT_EQ(h.decoder.pendingCount(), 6u);
                EXPECT_EQ(h.reporter.countPrefix("Invalid data packet received"), 0u);
                // A copy refused is reported once for its block; one that
                // opened the block while nothing decoded gave way silently.
                EXPECT_LE(h.reporter.countPrefix("Invalid redundancy packet received - duration " +
                                                 std::to_string(duration) + " does not match"),
                          1u);
            }
        }
    }
}

// A copy of a recovery packet whose header gives its block another shape:
// other k and m, and a row `rowDelta` bytes longer (filled with junk) or
// shorter.
struct OtherShape {
    const char* name;
    std::uint8_t k;
    std::uint8_t m;
    int rowDelta = 0;
};

Bytes copyWithShape(const Bytes& recovery, const OtherShape& shape)
{
    Bytes copy = nettest::withRecoveryCounts(recovery, shape.k, shape.m);
    if (shape.rowDelta > 0)
        copy.insert(copy.end(), static_cast<std::size_t>(shape.rowDelta), std::uint8_t{0x5A});
    else
        copy.resize(copy.size() - static_cast<std::size_t>(-shape.rowDelta));
    return copy;
}

// What the reports say of a run: lines above trace level other than the
// "Recovered" ones and the decoder-delay advice (refusals, failures).
std::size_t refusalNotices(const test::RecordingReporter& reporter)
{
    std::size_t count = 0;
    for (const test::ReportedLine& line : reporter.notices())
        if (line.text.rfind("Recovered ", 0) != 0 && line.text.rfind("The decoder delay", 0) != 0)
            ++count;
    return count;
}

// Copies of a block's recovery packets (the stream's duration) whose header
// gives the block another shape: k or m one more or one less, k = 255 with
// m = 1, a row 8 bytes longer or shorter. They come ahead of the block,
// among its normal packets, after them, between its own recovery packets or
// after those, or after its first recovery packet that came before its
// normal packets, while the stream decodes or not: the block's loss is
// rebuilt from its own recovery packets, none of its packets is refused, and
// the copies cost at most one report for the block.
TEST(RedundancyDecoderTest, RecoveryCopiesOfAnotherShapeNeverCostTheBlockItsRecovery)
{
    enum class When { Ahead, AmongNormals, BeforeRecovery, BetweenRecovery, AfterRecovery, AfterRecoveryFirst };
    const char* const names[] = {"ahead of the block", "among its normal packets", "after its normal packets",
                                 "between its recovery packets", "after its recovery packets",
                                 "after its first recovery packet, before its normal packets"};
    const OtherShape shapes[] = {{"k 9", 9, 3},  {"k 7", 7, 3},          {"m 4", 8, 4},
                                 {"m 2", 8, 2},  {"k 255, m 1", 255, 1}, {"row 8 bytes longer", 8, 3, 8},
                                 {"row 8 bytes shorter", 8, 3, -8}};
    constexpr std::uint32_t S = 1'000'000;
    for (const OtherShape& shape : shapes) {
        Harness h; // one decoder, reset for every case
        for (const When when : {When::Ahead, When::AmongNormals, When::BeforeRecovery, When::BetweenRecovery,
                                When::AfterRecovery, When::AfterRecoveryFirst}) {
            for (const bool decoding : {true, false}) {
                SCOPED_TRACE(std::string(shape.name) + ", " + names[static_cast<int>(when)] +
                             (decoding ? ", stream decoding" : ", nothing decodes yet"));
                h.decoder.reset();
                h.reporter.clear();
                h.sink.packets.clear();
                if (decoding)
                    h.decodesAt({2040});
                const ProtectedBlock block = makeProtectedBlock(S, 2040, 8, 3, 5);
                const auto copies = [&] {
                    for (const Bytes& recovery : block.recovery)
                        h.recovery(copyWithShape(recovery, shape));
                };
                if (when == When::Ahead)
                    copies();
                if (when == When::AfterRecoveryFirst) {
                    h.recovery(block.recovery[1]);
                    copies();
                }
                for (int i : {0, 1, 3, 4, 6, 7}) { // rows 2 and 5 are lost
                    h.normal(block.normal[static_cast<std::size_t>(i)]);
                    if (i == 3 && when == When::AmongNormals)
                        copies();
                }
                if (when == When::BeforeRecovery)
                    copies();
                if (when != When::AfterRecoveryFirst)
                    h.recovery(block.recovery[1]);
                if (when == When::BetweenRecovery)
                    copies();
                h.recovery(block.recovery[0]);
                h.recovery(block.recovery[2]);
                if (when == When::AfterRecovery)
                    copies();

                ASSERT_EQ(h.sink.packets.size(), 2u);
                EXPECT_EQ(h.sink.packets[0].bytes, test::asRebuilt(block.normal[2], block.rowBytes));
                EXPECT_EQ(h.sink.packets[1].bytes, test::asRebuilt(block.normal[5], block.rowBytes));
                const RedundancyBlockDecoder* opened = h.decoder.findBlock(S, kPort);
                ASSERT_NE(opened, nullptr);
                EXPECT_TRUE(opened->recovered);
                EXPECT_EQ(opened->k, 8u);
                EXPECT_EQ(opened->m, 3u);
                EXPECT_EQ(opened->payloadBytes, block.rowBytes);
                EXPECT_EQ(h.decoder.activeBlockCount(), 1u);
                // The block's own packets: none refused.
                EXPECT_EQ(h.reporter.countPrefix("Invalid data packet received"), 0u);
                for (const test::ReportedLine& line : h.reporter.lines) {
                    EXPECT_EQ(line.text.find("received k,m 8,3"), std::string::npos) << line.text;
                    EXPECT_EQ(line.text.find("got " + std::to_string(block.rowBytes) + " bytes"), std::string::npos)
                        << line.text;
                }
                EXPECT_LE(refusalNotices(h.reporter), 1u);
                EXPECT_LE(h.reporter.statuses.size(), 1u);
            }
        }
    }
}

// A stream of blocks of 2,040-sample packets protected 8 + 3, one packet
// lost in each, with copies of each block's recovery packets sent one to
// five blocks ahead of it (moved to the start of a later block) with
// another shape, the stream's duration kept. The stream decodes and its
// position follows its packets. Every loss is rebuilt, no block costs more
// than one report, and the copies' length never advises a delay: none when
// the stream's own blocks fit the delay, one when they do not.
TEST(RedundancyDecoderTest, CopiesSentBlocksAheadOfTheStreamCostNoBlockItsRecoveryNorRepeatTheDelayAdvice)
{
    // releaseBehind: how far behind the packet being taken in the stream
    // position lies when blocks are released (the receiver releases them
    // as its decoding passes them, near the newest packet).
    struct Case {
        OtherShape shape;
        float delaySeconds;
        std::size_t advice;
        std::uint32_t releaseBehind = 8 * 2040;
    };
    const Case cases[] = {
        {{"k 9", 9, 3}, 1.0f, 0},
        {{"m 4", 8, 4}, 1.0f, 0},
        {{"k 255, m 1", 255, 1}, 1.0f, 0},
        {{"k 255, m 1, the stream's blocks longer than the delay", 255, 1}, 0.05f, 1},
        // Copies with a smaller k end before the stream's own block there,
        // and go before its recovery packets came: never with its packets.
        {{"k 1, released as decoding passes", 1, 3}, 1.0f, 0, 0},
        {{"k 2, released as decoding passes", 2, 3}, 1.0f, 0, 0},
        {{"k 4, m 2, released as decoding passes", 4, 2}, 1.0f, 0, 0},
        {{"k 9, released as decoding passes", 9, 3}, 1.0f, 0, 0},
    };
    constexpr int kBlocks = 16;
    constexpr std::uint32_t S = 1'000'000;
    constexpr std::uint32_t span = 8 * 2040;
    std::vector<ProtectedBlock> blocks;
    for (int n = 0; n < kBlocks + 6; ++n)
        blocks.push_back(makeProtectedBlock(S + static_cast<std::uint32_t>(n) * span, 2040, 8, 3,
                                            static_cast<std::uint32_t>(n + 1)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape.name);
        Harness h({64, 512});
        h.config.qmuxDecoderDelay = c.delaySeconds;
        h.decodesAt({2040});
        std::size_t lost = 0;
        for (int n = 0; n < kBlocks; ++n) {
            const ProtectedBlock& block = blocks[static_cast<std::size_t>(n)];
            const std::uint32_t ahead = blocks[static_cast<std::size_t>(n + 1 + n % 5)].start;
            for (const Bytes& recovery : block.recovery)
                h.recovery(copyWithShape(nettest::withRecoveryStart(recovery, ahead), c.shape));
            const int drop = n % 8;
            for (int i = 0; i < 8; ++i) {
                h.decoder.releaseObsoleteBlocks(block.timestampOf(i) - c.releaseBehind);
                if (i != drop)
                    h.normal(block.normal[static_cast<std::size_t>(i)]);
            }
            for (const Bytes& recovery : block.recovery)
                h.recovery(recovery);
            ++lost;
            ASSERT_EQ(h.sink.packets.size(), lost) << "block " << n;
            EXPECT_EQ(h.sink.packets.back().bytes,
                      test::asRebuilt(block.normal[static_cast<std::size_t>(drop)], block.rowBytes));
        }
        EXPECT_EQ(h.reporter.countPrefix("Invalid data packet received"), 0u);
        EXPECT_LE(refusalNotices(h.reporter), std::size_t{kBlocks});
        EXPECT_EQ(h.reporter.countPrefix("The decoder delay is too short"), c.advice);
    }
}

// Copies of many shapes for one start hold a few blocks at most; one more is
// refused, reported once. The stream's own recovery packets, of the shape of
// its block rebuilt last, take the place of the weakest copy: four copies of
// other shapes sent ahead of a block still cost it nothing.
TEST(RedundancyDecoderTest, AStartHoldsAFewShapesAndTheStreamsUsualShapeTakesThePlaceOfTheWeakest)
{
    constexpr std::uint32_t S = 1'000'000;
    Harness h;
    h.decodesAt({2040});
    const ProtectedBlock earlier = makeProtectedBlock(S - 8 * 2040, 2040, 8, 3, 4);
    for (int i : {0, 1, 2, 3, 4, 6, 7})
        h.normal(earlier.normal[static_cast<std::size_t>(i)]);
    h.recovery(earlier.recovery[1]); // rebuilt from row 1: the stream's shape is 2040, 8, 3
    ASSERT_EQ(h.sink.packets.size(), 1u);

    const ProtectedBlock block = makeProtectedBlock(S, 2040, 8, 3, 5);
    for (const std::uint8_t k : {10, 11, 12, 13})
        h.recovery(nettest::withRecoveryCounts(block.recovery[0], k, 3));
    EXPECT_EQ(h.decoder.activeBlockCount(), 5u);
    h.recovery(nettest::withRecoveryCounts(block.recovery[0], 14, 3));
    EXPECT_EQ(h.decoder.activeBlockCount(), 5u);
    // Said once for the block: the second shape at its start says it.
    EXPECT_EQ(h.reporter.countPrefix("Redundancy packets of two kinds for block 1000000: duration 2040, k,m 10,3")
                  + h.reporter.countPrefix("Invalid redundancy packet received - block 1000000 has 4 other headers"),
              1u);
    for (int i : {0, 1, 3, 4, 6, 7}) // rows 2 and 5 are lost
        h.normal(block.normal[static_cast<std::size_t>(i)]);
    h.recovery(block.recovery[1]);
    h.recovery(block.recovery[0]);

    ASSERT_EQ(h.sink.packets.size(), 3u);
    EXPECT_EQ(h.sink.packets[1].bytes, test::asRebuilt(block.normal[2], block.rowBytes));
    EXPECT_EQ(h.sink.packets[2].bytes, test::asRebuilt(block.normal[5], block.rowBytes));
    EXPECT_EQ(h.decoder.findBlock(S, kPort)->k, 8u);
    EXPECT_EQ(h.decoder.activeBlockCount(), 2u);
    EXPECT_EQ(refusalNotices(h.reporter), 1u);
}

// The stream's blocks follow one another without overlapping. Once it
// rebuilt one, a block of its shape that starts inside one of its blocks
// (recovery packets of random bytes) gets one choice of its rows and is
// refused when that fails; the stream's own blocks on either side of it
// rebuild their losses. An encoder that starts its block grid anew is still
// followed: its first block off the old grid rebuilds from its own rows.
TEST(RedundancyDecoderTest, BlocksOfTheStreamsShapeOffItsBlockGridGetOneTryAndAGridStartedAnewIsFollowed)
{
    constexpr std::uint32_t S = 1'000'000;
    constexpr std::uint32_t span = 8 * 2040;
    Harness h({32, 256});
    h.decodesAt({2040});
    std::vector<ProtectedBlock> blocks;
    for (int n = 0; n < 3; ++n)
        blocks.push_back(makeProtectedBlock(S + static_cast<std::uint32_t>(n) * span, 2040, 8, 3,
                                            static_cast<std::uint32_t>(n + 1)));
    const auto lose = [&](const ProtectedBlock& block, int lost) {
        for (int i = 0; i < 8; ++i)
            if (i != lost)
                h.normal(block.normal[static_cast<std::size_t>(i)]);
        for (const Bytes& row : block.recovery)
            h.recovery(row);
    };
    lose(blocks[0], 3);
    ASSERT_EQ(h.sink.packets.size(), 1u);

    // Starts at packet 4 of the second block and ends at packet 3 of the third.
    const std::uint32_t offGrid = blocks[1].start + 4 * 2040;
    std::uint32_t seed = 7;
    for (std::uint8_t row = 0; row < 3; ++row) {
        Bytes forged = nettest::buildRecoveryHeader(3, offGrid, 2040, row, 8, 3);
        for (std::uint32_t i = 0; i < blocks[1].rowBytes; ++i)
            forged.push_back(static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 16));
        h.recovery(forged);
    }
    const std::uint64_t before = h.decoder.decodesRun();
    lose(blocks[1], 6);
    lose(blocks[2], 1);
    ASSERT_EQ(h.sink.packets.size(), 3u);
    EXPECT_EQ(h.sink.packets[1].bytes, test::asRebuilt(blocks[1].normal[6], blocks[1].rowBytes));
    EXPECT_EQ(h.sink.packets[2].bytes, test::asRebuilt(blocks[2].normal[1], blocks[2].rowBytes));
    // Two decodes a block of the stream's (a decode and its check), and at
    // most one choice of the copy's.
    EXPECT_LE(h.decoder.decodesRun() - before, 6u);

    // The encoder starts anew three packets on, with the same shape.
    const ProtectedBlock restarted = makeProtectedBlock(S + 3 * span + 3 * 2040, 2040, 8, 3, 9);
    const ProtectedBlock after = makeProtectedBlock(restarted.start + span, 2040, 8, 3, 10);
    lose(restarted, 2);
    lose(after, 5);
    ASSERT_EQ(h.sink.packets.size(), 5u);
    EXPECT_EQ(h.sink.packets[3].bytes, test::asRebuilt(restarted.normal[2], restarted.rowBytes));
    EXPECT_EQ(h.sink.packets[4].bytes, test::asRebuilt(after.normal[5], after.rowBytes));
}

// An encoder changes its packet duration (to 1020, 1920 or 4080): a reset
// packet with the new duration starts a block of it, and the receiver
// decodes at the new duration from then on (the old line waits, fed by
// nothing, until playout passes it). Losses of the first block at the new
// duration are rebuilt: from its recovery packets once the reset packet
// decoded, and from the block's normal packets of that duration when the
// reset packet itself was lost (the stream still decodes at the old duration
// only, until it is rebuilt). Copies at the old duration are refused there.
TEST(RedundancyDecoderTest, AnEncoderThatChangesItsDurationHasItsLossesRebuiltFromTheChange)
{
    constexpr std::uint32_t T = 2'000'000;
    for (const std::uint16_t duration : {1020, 1920, 4080}) {
        for (const bool resetLost : {false, true}) {
            SCOPED_TRACE(std::to_string(duration) + (resetLost ? ", reset packet lost" : ", reset packet decoded"));
            Harness h;
            h.decodesAt({2040});
            const ProtectedBlock before = makeProtectedBlock(T - 8 * 2040, 2040, 8, 3, 21);
            for (int i = 0; i < 8; ++i)
                h.normal(before.normal[static_cast<std::size_t>(i)]);
            h.recovery(before.recovery[0]);
            const ProtectedBlock after = makeProtectedBlock(T, duration, 8, 3, 22, 300, true);
            if (!resetLost) {
                h.normal(after.normal[0]);
                h.decodesAt({duration}); // the line of the packets decoded last
            }
            const std::vector<int> lost = resetLost ? std::vector<int>{0, 4} : std::vector<int>{4};
            for (int i = 1; i < 8; ++i)
                if (i != 4)
                    h.normal(after.normal[static_cast<std::size_t>(i)]);
            h.recovery(nettest::withRecoveryDuration(after.recovery[0], 2040)); // a copy at the old duration comes first
            h.recovery(after.recovery[1]);
            h.recovery(after.recovery[2]);
            h.recovery(nettest::withRecoveryDuration(after.recovery[0], 2040)); // and again after the real ones

            ASSERT_EQ(h.sink.packets.size(), lost.size());
            for (std::size_t i = 0; i < lost.size(); ++i)
                EXPECT_EQ(h.sink.packets[i].bytes,
                          test::asRebuilt(after.normal[static_cast<std::size_t>(lost[i])], after.rowBytes));
            const RedundancyBlockDecoder* opened = h.decoder.findBlock(T, kPort);
            ASSERT_NE(opened, nullptr);
            EXPECT_EQ(opened->duration, duration);
            EXPECT_EQ(h.reporter.countPrefix("Invalid data packet received"), 0u);
            EXPECT_EQ(h.reporter.countPrefix("Invalid redundancy packet received - duration 2040 does not match"), 1u);
        }
    }
}

// ---- refusals: exact texts, levels and status messages ----

struct Refusal {
    std::string name;
    std::function<void(Harness&)> act;
    std::vector<test::ReportedLine> expected; // each logged exactly once; every non-trace line listed
    std::size_t statusMessages;
    RecoveryCapacity capacity = {16, 64};
};

TEST(RedundancyDecoderTest, RefusalsReportOnceWithTheirOwnTexts)
{
    constexpr std::uint32_t S = 1'000'000;
    const std::string range = std::to_string(S) + "-" + std::to_string(S + 4 * 2040 - 1);
    const std::vector<Refusal> cases = {
        {"duration mismatch",
         [](Harness& h) {
             h.recovery(recoveryPacket(S, 2040, 0, 4, 2));
             h.normal(normalPacket(S, 2040));
             h.normal(normalPacket(S + 2040, 1000));
         },
         {{kWarning, "Invalid data packet received - duration 1000 does not match earlier received 2040"},
          {kTrace, "Rejected normal packet " + std::to_string(S + 2040) + " for " + range}},
         1},
        // A normal packet of another duration is refused only by a block
        // whose duration the stream's own normal packets give.
        {"duration zero",
         [](Harness& h) {
             h.recovery(recoveryPacket(S, 2040, 0, 4, 2));
             h.normal(normalPacket(S, 2040));
             h.normal(normalPacket(S + 2040, 0));
         },
         {{kWarning, "Invalid data packet received - duration 0 does not match earlier received 2040"}},
         1},
        {"block too old",
         [](Harness& h) {
             h.recovery(recoveryPacket(S, 2040, 0, 4, 2));
             h.time.clock.advance(3 * kSecond + 1);
             h.recovery(recoveryPacket(S, 2040, 1, 4, 2));
             h.normal(normalPacket(S, 2040));
         },
         {{kCritical, "Redundancy block decoder too old! 1000000000000 / 1003000000001"},
          {kTrace, "Rejected redundancy packet 1 for " + range}},
         0},
        // The block's packet duration is its recovery packets': a shorter
        // one never gives a row (5 here, beyond k; 300 in the next, which
        // must never be taken as row 300 mod 256).
        {"normal row beyond k",
         [](Harness& h) {
             h.recovery(recoveryPacket(S, 2040, 0, 4, 2));
             h.normal(normalPacket(S, 2040));
             h.normal(normalPacket(S + 5000, 1000));
         },
         {{kWarning, "Invalid data packet received - duration 1000 does not match earlier received 2040"}},
         1},
        {"normal row 256 or more is not taken as row mod 256",
         [](Harness& h) {
             h.recovery(recoveryPacket(S, 60000, 0, 2, 2));
             h.normal(normalPacket(S, 60000));
             h.normal(normalPacket(S + 300, 1));
         },
         {{kWarning, "Invalid data packet received - duration 1 does not match earlier received 60000"}},
         1},
        {"recovery row occupied",
         [](Harness& h) {
             h.recovery(recoveryPacket(S, 2040, 0, 4, 2));
             h.recovery(recoveryPacket(S, 2040, 0, 4, 2));
         },
         {{kTrace, "Received redundancy packet for row 0, but row is already occupied"},
          {kTrace, "Rejected redundancy packet 0 for " + range}},
         0},
        {"payload not a multiple of 8",
         [](Harness& h) {
             h.recovery(recoveryPacket(S, 2040, 0, 4, 2, 1001));
         },
         {{kWarning, "Invalid payload for redundancy packets - 1001 bytes is not a multiple of 8"}},
         1},
        {"k zero, every row of the block",
         [](Harness& h) {
             h.recovery(recoveryPacket(S, 2040, 0, 0, 2));
             h.recovery(recoveryPacket(S, 2040, 1, 0, 2));
         },
         {{kWarning, "Invalid redundancy packet received - k = 0, m = 2, both must be > 0"}},
         1},
        {"m zero",
         [](Harness& h) { h.recovery(recoveryPacket(S, 2040, 0, 3, 0)); },
         {{kWarning, "Invalid redundancy packet received - k = 3, m = 0, both must be > 0"}},
         1},
        {"more than 256 rows",
         [](Harness& h) {
             for (uint8_t row : {0, 56, 99})
                 h.recovery(recoveryPacket(S, 2040, row, 200, 100));
         },
         {{kWarning, "Invalid redundancy packet received - k = 200, m = 100, more than 256 rows in all"}},
         1},
        {"row not below m",
         [](Harness& h) { h.recovery(recoveryPacket(S, 2040, 255, 4, 2)); },
         {{kWarning, "Invalid redundancy packet received - row index 255 (m = 2)"}},
         1},
        {"duration zero in the recovery header",
         [](Harness& h) { h.recovery(recoveryPacket(S, 0, 0, 4, 2)); },
         {{kWarning, "Invalid redundancy packet received - duration 0"}},
         1},
        // A block whose recovery row belongs to the block after it: the
        // packet rebuilt is another place's, so nothing is handed on.
        {"rebuilt packet of another place",
         [](Harness& h) {
             const ProtectedBlock next = makeProtectedBlock(S + 2040, 2040, 1, 1, 3);
             h.recovery(nettest::withRecoveryStart(next.recovery[0], S));
         },
         {{kWarning, "Rebuilt packet of row 0 is not the stream's packet " + std::to_string(S) + ": recovery packets "
                     "for " + std::to_string(S) + "-" + std::to_string(S + 2039) + " with k,m 1,1 refused"}},
         1},
        {"padding field set",
         [](Harness& h) { h.normal(normalPacket(S, 2040, 100, 1)); },
         {{kError, "Invalid packet - padding expected to be zero. Skipping packet..."}},
         0},
        {"no free row slot",
         [](Harness& h) {
             h.recovery(recoveryPacket(S, 2040, 0, 4, 2));
             h.recovery(recoveryPacket(S, 2040, 1, 4, 2));
             h.recovery(recoveryPacket(S + 8160, 2040, 0, 4, 2));
         },
         {{kCritical, "No space left to store packets for recovery"}},
         0,
         {16, 2}},
        {"no free block",
         [](Harness& h) {
             h.recovery(recoveryPacket(S, 2040, 0, 4, 2));
             h.recovery(recoveryPacket(S + 8160, 2040, 0, 4, 2));
         },
         {{kCritical, "Failed to obtain a free redundancy context"}},
         0,
         {1, 64}},
        {"pending store full",
         [](Harness& h) {
             for (std::uint32_t i = 0; i < 3; ++i)
                 h.normal(normalPacket(S + i * 2040, 2040));
         },
         {{kError, "Failed to store normal packet in redundancy decoder - no space left"}},
         0,
         {16, 2}},
        // A recovery packet whose duration field is not the stream's, or not
        // that of its open block or of its block's normal packets: one
        // report for every copy of the block.
        {"recovery duration not the stream's",
         [](Harness& h) {
             h.decodesAt({2040});
             h.recovery(recoveryPacket(S, 2041, 0, 4, 2));
             h.recovery(recoveryPacket(S, 2041, 1, 4, 2));
         },
         {{kWarning, "Invalid redundancy packet received - duration 2041 does not match the stream's 2040"}},
         1},
        {"recovery duration not its block's",
         [](Harness& h) {
             h.recovery(recoveryPacket(S, 2040, 0, 4, 2));
             h.normal(normalPacket(S, 2040));
             h.recovery(recoveryPacket(S, 1, 1, 4, 2));
             h.recovery(recoveryPacket(S, 1, 0, 4, 2));
         },
         {{kWarning, "Invalid redundancy packet received - duration 1 does not match earlier received 2040"}},
         1},
        {"recovery duration not its block's normal packets'",
         [](Harness& h) {
             h.decodesAt({2040, 1920}); // an encoder that changed its duration
             h.normal(normalPacket(S + 1920, 1920));
             h.recovery(recoveryPacket(S, 2040, 0, 4, 2));
         },
         {{kWarning, "Invalid redundancy packet received - duration 2040 does not match the normal packets of its "
                     "block"}},
         1},
        {"same start from another port",
         [](Harness& h) {
             h.recovery(recoveryPacket(S, 2040, 0, 4, 2), 5000);
             h.recovery(recoveryPacket(S, 2040, 0, 4, 2), 5001);
         },
         {{kCritical, "Context with timestamp " + std::to_string(S) + " is already present but should not have been here"}},
         0},
    };
    for (const Refusal& c : cases) {
        Harness h(c.capacity);
        c.act(h);
        std::size_t notices = 0;
        for (const test::ReportedLine& line : c.expected) {
            EXPECT_EQ(h.reporter.count(line.level, line.text), 1u) << c.name << ": " << line.text;
            if (line.level > kTrace)
                ++notices;
        }
        EXPECT_EQ(h.reporter.notices().size(), notices) << c.name;
        EXPECT_EQ(h.reporter.statuses.size(), c.statusMessages) << c.name;
        for (const test::ReportedLine& status : h.reporter.statuses)
            EXPECT_EQ(status.text, kBitstream) << c.name;
        EXPECT_TRUE(h.sink.packets.empty()) << c.name;
    }
}

// Once a block's rebuilt packets were the stream's, a recovery packet of its
// start with another shape is refused with a report that says what differs;
// another m alone is not, when only the plain parity row (the same for every
// m) went into the rebuild.
TEST(RedundancyDecoderTest, ABlockTheStreamConfirmedRefusesOtherShapesWithTheirOwnTexts)
{
    constexpr std::uint32_t S = 1'000'000;
    const ProtectedBlock block = makeProtectedBlock(S, 2040, 4, 2, 3);
    Bytes longer = block.recovery[0];
    longer.insert(longer.end(), 8, std::uint8_t{0});
    const std::string otherSize = "Invalid payload for redundancy packets - had " + std::to_string(block.rowBytes) +
                                  " bytes, got " + std::to_string(block.rowBytes + 8) + " bytes";
    struct Case {
        const char* name;
        std::size_t rebuiltFrom; // recovery row
        Bytes copy;
        std::string expected; // the one warning, or none
    };
    const Case cases[] = {
        {"k differs", 1, nettest::withRecoveryCounts(block.recovery[0], 5, 2),
         "Invalid values for redundancy packets, had k,m 4,2 but received k,m 5,2"},
        {"m differs", 1, nettest::withRecoveryCounts(block.recovery[0], 4, 3),
         "Invalid values for redundancy packets, had k,m 4,2 but received k,m 4,3"},
        {"m differs, rebuilt from the parity row", 0, nettest::withRecoveryCounts(block.recovery[1], 4, 3), ""},
        {"duration differs", 1, nettest::withRecoveryDuration(block.recovery[0], 2041),
         "Invalid redundancy packet received - duration 2041 does not match earlier received 2040"},
        {"row size differs", 1, longer, otherSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        for (int i : {0, 1, 3})
            h.normal(block.normal[static_cast<std::size_t>(i)]);
        h.recovery(block.recovery[c.rebuiltFrom]);
        ASSERT_EQ(h.sink.packets.size(), 1u);
        h.recovery(c.copy);
        h.recovery(c.copy);
        const bool reported = !c.expected.empty();
        EXPECT_EQ(h.reporter.notices().size(), reported ? 2u : 1u); // with "Recovered 1 blocks"
        EXPECT_EQ(h.reporter.statuses.size(), reported ? 1u : 0u);
        if (reported) {
            EXPECT_EQ(h.reporter.count(kWarning, c.expected), 1u);
        }
        EXPECT_EQ(h.sink.packets.size(), 1u);
    }
}

TEST(RedundancyDecoderTest, RefusedHeadersOpenNoBlockAndCountNothing)
{
    Harness h;
    h.recovery(recoveryPacket(77'000, 2040, 0, 0, 2));
    h.recovery(recoveryPacket(77'000, 0, 0, 4, 2));
    EXPECT_EQ(h.decoder.activeBlockCount(), 0u);
    EXPECT_EQ(h.config.bufferLevels.period(h.config.bufferLevels.newest()).recoveryPackets, 0);
    // No decoder-delay warning computed from the bad fields either.
    for (const test::ReportedLine& status : h.reporter.statuses)
        EXPECT_EQ(status.level, kStatusError);
}

// A block's length counts once the stream's next block starts where it
// ends: the advice comes when the second block of a run opens.
TEST(RedundancyDecoderTest, DecoderDelayWarningOncePerRunOfTooLongBlocks)
{
    Harness h;
    h.config.qmuxDecoderDelay = 1.0f;
    const std::string warning =
        "The decoder delay is too short for the error correction userSettings. Increase the decoder delay to at "
        "least 1.020 seconds or decrease the error correction delay in the encoder.";
    std::uint32_t start = 10'000;
    h.normal(normalPacket(start - 2040, 2040)); // the playing stream's
    h.decodesAt({2040});
    const auto block = [&](uint8_t k) {
        h.recovery(recoveryPacket(start, 2040, 0, k, 1));
        start += 2040u * k;
    };
    block(96);
    EXPECT_EQ(h.reporter.count(kWarning, warning), 0u);
    block(96);
    block(96);
    EXPECT_EQ(h.reporter.count(kWarning, warning), 1u);
    block(94);
    block(94); // the first of 94 fits: the warning is armed again
    block(96);
    EXPECT_EQ(h.reporter.count(kWarning, warning), 1u);
    block(96);
    EXPECT_EQ(h.reporter.count(kWarning, warning), 2u);
    h.config.qmuxDecoderDelay = 0.9f; // a new delay arms it too
    block(96);
    EXPECT_EQ(h.reporter.count(kWarning, warning), 3u);
    ASSERT_EQ(h.reporter.statuses.size(), 3u);
    EXPECT_EQ(h.reporter.statuses[0].level, kStatusWarning);
    EXPECT_EQ(h.reporter.statuses[0].text, warning);
}

TEST(RedundancyDecoderTest, DecoderDelayIsAdvisedOnlyFromThePlayingStreamsRecoveryPackets)
{
    // Two blocks of recovery packets, one after the other, each spanning
    // 1.02 s, against a delay of 1 s.
    struct Case {
        const char* name;
        std::uint16_t streamDuration; // 0: no normal packet yet
        std::int32_t streamPort;
        std::uint16_t recoveryDuration;
        std::int32_t recoveryPort;
        bool advised;
        std::uint16_t copyDuration = 0; // a copy of a normal packet with this duration field came last
    };
    const Case cases[] = {
        {"the playing stream's", 2040, kPort, 2040, kPort, true},
        {"another packet duration (junk)", 2040, kPort, 2041, kPort, false},
        {"another port", 2040, kPort, 2040, kPort + 1, false},
        {"before any packet of a stream", 0, kPort, 2040, kPort, false},
        {"the duration of a forged normal copy", 2040, kPort, 2041, kPort, false, 2041},
    };
    for (const Case& c : cases) {
        Harness h;
        h.config.qmuxDecoderDelay = 1.0f;
        if (c.streamDuration != 0) {
            h.normal(normalPacket(1000, c.streamDuration), c.streamPort);
            h.decodesAt({c.streamDuration});
        }
        if (c.copyDuration != 0)
            h.normal(normalPacket(1000 + c.streamDuration, c.copyDuration), c.streamPort);
        h.recovery(recoveryPacket(100'000, c.recoveryDuration, 0, 96, 1), c.recoveryPort);
        h.recovery(recoveryPacket(100'000 + 96u * c.recoveryDuration, c.recoveryDuration, 0, 96, 1), c.recoveryPort);
        EXPECT_EQ(h.reporter.countPrefix("The decoder delay is too short"), c.advised ? 1u : 0u) << c.name;
    }
    // Junk between the stream's own too-long blocks neither advises nor
    // re-arms the advice: one line for the run.
    Harness h;
    h.config.qmuxDecoderDelay = 1.0f;
    h.normal(normalPacket(1000, 2040));
    h.decodesAt({2040});
    std::uint32_t start = 100'000;
    for (int i = 0; i < 3; ++i) {
        h.recovery(recoveryPacket(start, 2040, 0, 96, 1));
        h.recovery(recoveryPacket(start + 7, 777, 0, 2, 1));       // short junk block
        h.recovery(recoveryPacket(start + 9, 65000, 0, 200, 1));   // 67.7 s of junk
        start += 96 * 2040;
    }
    EXPECT_EQ(h.reporter.countPrefix("The decoder delay is too short"), 1u);
    EXPECT_EQ(h.reporter.countPrefix("The decoder delay is too short for the error correction userSettings. "
                                     "Increase the decoder delay to at least 1.020 seconds"),
              1u);
}

// The advice is about the stream's own blocks. Copies of its recovery
// packets with k = 200 (2.1 s of 2,040-sample packets) vouch for each
// other's length, 25 blocks apart, as the stream's blocks do; but the stream
// rebuilt blocks of k = 8, and its blocks of that shape start inside theirs:
// they never advise, however often the stream's fitting blocks arm the
// advice again. An encoder whose own blocks are too long is advised once
// per run, with loss or without, also when it changes its k to them.
TEST(RedundancyDecoderTest, DecoderDelayIsAdvisedForTheStreamsOwnBlockLengthNotForCopiesOfAnotherK)
{
    struct Run {
        int blocks;
        std::uint8_t k;
        bool lossy; // every third block of the stream loses a packet, rebuilt
    };
    struct Case {
        const char* name;
        std::vector<Run> runs;
        std::uint8_t forgedK; // 0: no copies; else of every fifth block's recovery packets
        std::size_t advice;
    };
    const Case cases[] = {
        {"copies with k 200 beside the stream's blocks of k 8", {{60, 8, true}}, 200, 0},
        {"the stream's blocks too long, with loss", {{4, 96, true}}, 0, 1},
        {"the stream's blocks too long, no loss", {{4, 96, false}}, 0, 1},
        {"the stream changes its k to too long blocks, no loss after", {{6, 8, true}, {4, 96, false}}, 0, 1},
        {"the stream changes its k to too long blocks, with loss", {{6, 8, true}, {4, 96, true}}, 0, 1},
        {"copies with k 200 while the stream changes its k to too long blocks",
         {{30, 8, true}, {4, 96, false}},
         200,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h({64, 512});
        h.config.qmuxDecoderDelay = 1.0f; // 192,000 samples: k 8 fits, k 96 (1.02 s) does not
        h.decodesAt({2040});
        std::uint32_t start = 1'000'000;
        std::uint32_t seed = 1;
        std::size_t lost = 0;
        int n = 0;
        for (const Run& run : c.runs) {
            for (int b = 0; b < run.blocks; ++b, ++n) {
                const ProtectedBlock block = makeProtectedBlock(start, 2040, run.k, 3, seed++, 100);
                if (c.forgedK != 0 && n % 5 == 0)
                    for (const Bytes& recovery : block.recovery)
                        h.recovery(nettest::withRecoveryCounts(recovery, c.forgedK, 3));
                const int drop = run.lossy && n % 3 == 0 ? n % run.k : -1;
                for (int i = 0; i < run.k; ++i) {
                    h.decoder.releaseObsoleteBlocks(block.timestampOf(i) - 8u * 2040u);
                    if (i != drop)
                        h.normal(block.normal[static_cast<std::size_t>(i)]);
                }
                for (const Bytes& recovery : block.recovery)
                    h.recovery(recovery);
                lost += drop >= 0 ? 1 : 0;
                ASSERT_EQ(h.sink.packets.size(), lost) << "block " << n;
                start += 2040u * run.k;
            }
        }
        EXPECT_EQ(h.reporter.countPrefix("The decoder delay is too short"), c.advice);
        EXPECT_EQ(h.reporter.countPrefix("The decoder delay is too short for the error correction userSettings. "
                                         "Increase the decoder delay to at least 1.020 seconds"),
                  c.advice);
    }
}

// ---- the stream before a move ----

// After a move (an encoder restarted behind), the old stream's rows still
// on the way lie at places the new stream gets to later: a row far ahead
// of where the stream's own packets got, of a block the stream before the
// move got to, is ignored; the new stream's rows near it, rows of a block
// that starts beyond the old stream's places, and rows with no move before
// them are taken.
TEST(RedundancyDecoderTest, ARowFarAheadWhereTheStreamBeforeTheMovePlayedIsIgnored)
{
    constexpr std::uint32_t kOldStart = 2'000'000;
    constexpr std::uint32_t kNewStart = 1'800'000;
    // (Half the 1 s delay and 50 ms at 192 kHz: 105,600 samples; the new
    // stream got to 1,814,280, the old one to 2,014,280.)
    struct Case {
        const char* name;
        std::uint32_t start; // the row's block, 8 packets of 2040
        bool moved;
        bool taken;
    };
    const Case cases[] = {
        {"the old stream's, far ahead", 1'950'000, true, false},
        {"just beyond the reach: last packet 1,919,881", 1'905'601, true, false},
        {"just within it: last packet 1,919,880", 1'905'600, true, true},
        {"the new stream's next block", kNewStart + 16'320, true, true},
        {"starting beyond the old stream's places", 2'014'281, true, true},
        {"far ahead with no move before", 1'950'000, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        for (std::uint32_t i = 0; i < 8 && c.moved; ++i)
            h.normal(normalPacket(kOldStart + i * 2040, 2040));
        h.decoder.clear();
        for (std::uint32_t i = 0; i < 8; ++i)
            h.normal(normalPacket(kNewStart + i * 2040, 2040));
        h.recovery(recoveryPacket(c.start, 2040, 0, 8, 3));
        EXPECT_EQ(h.decoder.findBlock(c.start, kPort) != nullptr, c.taken);
        EXPECT_EQ(h.reporter.countPrefix("Ignoring recovery packet for " + std::to_string(c.start)), c.taken ? 0u : 1u);
    }
}

// Right after an encoder that restarted behind took over, the old
// stream's rows still on the way lie on its own block grid at places it
// got to: a row off the new stream's grid there is ignored while the
// network may still bring the old stream's; rows on the new grid, beyond
// the old stream's places, come later, or after a move that kept the rows
// (a new stream starts) are taken.
TEST(RedundancyDecoderTest, ARowOffTheGridOfTheStreamThatTookOverIsIgnoredWhereTheOldStreamPlayed)
{
    constexpr std::uint32_t kOldStart = 2'000'000;
    constexpr std::uint32_t kNewStart = 1'800'000;
    constexpr std::uint32_t kBlock = 8 * 2040;
    struct Case {
        const char* name;
        std::uint32_t start; // the row's block, 8 packets of 2040
        std::int64_t afterNs; // how long after the takeover it comes
        bool keptRowsMove;    // the stream then moved, its rows kept
        bool taken;
    };
    const Case cases[] = {
        {"off the grid where the old stream played", kNewStart + 3 * kBlock + 4080, 0, false, false},
        {"the same, near the end of the network's reach", kNewStart + 3 * kBlock + 4080, kSecond / 2, false, false},
        {"the same, beyond the network's reach", kNewStart + 3 * kBlock + 4080, kSecond * 6 / 10, false, true},
        {"on the new stream's grid", kNewStart + 3 * kBlock, 0, false, true},
        {"off the grid beyond the old stream's places", kOldStart + 14'281, 0, false, true},
        {"off the grid after a move that kept the rows", kNewStart + 3 * kBlock + 4080, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        for (std::uint32_t i = 0; i < 8; ++i)
            h.normal(normalPacket(kOldStart + i * 2040, 2040));
        h.decoder.clear();
        h.decoder.takenOverAt(kNewStart, kPort, h.time.clock.nowNs());
        for (std::uint32_t i = 0; i < 8; ++i)
            h.normal(normalPacket(kNewStart + i * 2040, 2040));
        if (c.keptRowsMove)
            h.decoder.movedKeepingRows();
        h.time.clock.advance(c.afterNs);
        h.recovery(recoveryPacket(c.start, 2040, 0, 8, 3));
        EXPECT_EQ(h.decoder.findBlock(c.start, kPort) != nullptr, c.taken);
        EXPECT_EQ(h.reporter.countPrefix("Ignoring recovery packet for " + std::to_string(c.start)), c.taken ? 0u : 1u);
    }
}

// Where another stream's packets may lie (an encoder restarted behind the
// stream's position), a block over those places is rebuilt only where a
// spare row checks the rebuild; one beside them, of another port, or after
// the stream's position passed them, as before.
TEST(RedundancyDecoderTest, ABlockOverPlacesAnotherStreamSharesIsRebuiltOnlyWhereASpareRowChecksIt)
{
    constexpr std::uint32_t S = 1'000'000;
    struct Case {
        const char* name;
        std::uint64_t from, to;
        std::int32_t port;
        std::uint64_t positionAfter; // the stream's position once shared (0: none)
        bool rebuiltFromTwoRows;
    };
    const Case cases[] = {
        {"over its middle", S + 2 * 2040, S + 4 * 2040, kPort, 0, false},
        {"from before it to its first place", S - 20'000, S, kPort, 0, false},
        {"ending before it", S - 20'000, S - 1, kPort, 0, true},
        {"on another port", S, S + 16'320, kPort + 1, 0, true},
        {"passed by the position", S - 20'000, S + 2040, kPort, S + 2 * 2040, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const ProtectedBlock block = makeProtectedBlock(S, 2040, 8, 3, 5);
        h.decoder.shareWithAnotherStream(c.from, c.to, c.port);
        if (c.positionAfter != 0)
            h.decoder.releaseObsoleteBlocks(c.positionAfter);
        for (int i : {0, 1, 3, 4, 6, 7})
            h.normal(block.normal[static_cast<std::size_t>(i)]);
        h.recovery(block.recovery[0]);
        h.recovery(block.recovery[2]);
        EXPECT_EQ(h.sink.packets.size(), c.rebuiltFromTwoRows ? 2u : 0u);
        EXPECT_EQ(h.reporter.countPrefix("Rebuilt packet"), 0u) << "nothing rebuilt from rows that do not agree";
        h.recovery(block.recovery[1]);
        ASSERT_EQ(h.sink.packets.size(), 2u) << "the third row checks it";
        EXPECT_EQ(h.sink.packets[0].bytes, test::asRebuilt(block.normal[2], block.rowBytes));
        EXPECT_EQ(h.sink.packets[1].bytes, test::asRebuilt(block.normal[5], block.rowBytes));
    }
}

// Once no other stream came after all, a block over the places that waited
// for a spare row is rebuilt at once from the rows it has.
TEST(RedundancyDecoderTest, ABlockThatWaitedOverSharedPlacesIsRebuiltOnceTheyAreTheStreamsAlone)
{
    constexpr std::uint32_t S = 1'000'000;
    Harness h;
    const ProtectedBlock block = makeProtectedBlock(S, 2040, 8, 3, 5);
    h.decoder.shareWithAnotherStream(S, S + 8 * 2040, kPort);
    for (int i : {0, 1, 3, 4, 6, 7})
        h.normal(block.normal[static_cast<std::size_t>(i)]);
    h.recovery(block.recovery[0]);
    h.recovery(block.recovery[2]);
    ASSERT_TRUE(h.sink.packets.empty());
    h.decoder.endSharing();
    ASSERT_EQ(h.sink.packets.size(), 2u);
    EXPECT_EQ(h.sink.packets[0].bytes, test::asRebuilt(block.normal[2], block.rowBytes));
    EXPECT_EQ(h.sink.packets[1].bytes, test::asRebuilt(block.normal[5], block.rowBytes));
}

// ---- pools and the active block list ----

TEST(RedundancyDecoderTest, BlocksAndSlotsComeFromTheFrontAndReturnLastInFirstOut)
{
    Harness h;
    h.recovery(recoveryPacket(100'000, 2040, 0, 4, 2));
    h.recovery(recoveryPacket(50'000, 2040, 0, 4, 2));
    ASSERT_EQ(h.decoder.activeBlockCount(), 2u);
    // Sorted by start; handed out from block 0 up.
    EXPECT_EQ(h.decoder.activeBlock(0).startTimestamp, 50'000u);
    EXPECT_EQ(h.decoder.blockIndex(h.decoder.activeBlock(0)), 1u);
    EXPECT_EQ(h.decoder.blockIndex(h.decoder.activeBlock(1)), 0u);
    h.decoder.releaseObsoleteBlocks(90'000);
    ASSERT_EQ(h.decoder.activeBlockCount(), 1u);
    EXPECT_EQ(h.reporter.count(kTrace, "Clearing recovery block 50000-58159 (moving to 90000)"), 1u);
    h.recovery(recoveryPacket(200'000, 2040, 0, 4, 2));
    EXPECT_EQ(h.decoder.blockIndex(*h.decoder.findBlock(200'000, kPort)), 1u);
    h.decoder.clear();
    EXPECT_EQ(h.reporter.count(kWarning, "Timestamp moved - clearing redundancy blocks"), 1u);
    EXPECT_EQ(h.decoder.activeBlockCount(), 0u);
    EXPECT_EQ(h.decoder.usedRowSlotCount(), 0u);
    h.recovery(recoveryPacket(300'000, 2040, 0, 4, 2));
    EXPECT_EQ(h.decoder.blockIndex(*h.decoder.findBlock(300'000, kPort)), 0u);
}

TEST(RedundancyDecoderTest, ReleaseAcrossTheWrapFreesRowsAtBothEnds)
{
    Harness h;
    const std::uint32_t start = 4'294'966'000u;
    const ProtectedBlock block = makeProtectedBlock(start, 2040, 4, 2, 5);
    // Normal packets first, on both sides of the wrap: the block gathers
    // them there.
    for (int i = 0; i < 4; ++i)
        if (i != 1)
            h.normal(block.normal[static_cast<std::size_t>(i)]);
    EXPECT_EQ(h.decoder.pendingCount(), 3u);
    h.recovery(block.recovery[1]);
    ASSERT_EQ(h.sink.packets.size(), 1u);
    EXPECT_EQ(h.sink.packets[0].bytes, test::asRebuilt(block.normal[1], block.rowBytes));
    const RedundancyBlockDecoder& open = *h.decoder.findBlock(start, kPort);
    EXPECT_EQ(open.endTimestamp, 4'294'974'159u);
    EXPECT_TRUE(open.covers(2000));
    EXPECT_FALSE(open.covers(6864));
    EXPECT_EQ(h.decoder.usedRowSlotCount(), 1u);
    h.decoder.releaseObsoleteBlocks(6000); // inside the range: still needed
    EXPECT_EQ(h.decoder.activeBlockCount(), 1u);
    EXPECT_EQ(h.decoder.pendingCount(), 3u);
    h.decoder.releaseObsoleteBlocks(7000);
    EXPECT_EQ(h.decoder.activeBlockCount(), 0u);
    EXPECT_EQ(h.decoder.usedRowSlotCount(), 0u);
    EXPECT_EQ(h.decoder.pendingCount(), 0u);
}

TEST(RedundancyDecoderTest, ReleasingABlockKeepsTheRowsOfOtherPortsAndOverlappingBlocks)
{
    Harness h;
    const ProtectedBlock a = makeProtectedBlock(100'000, 2040, 4, 2, 1);
    const ProtectedBlock b = makeProtectedBlock(100'001, 2040, 4, 2, 2);
    h.recovery(a.recovery[0], 5000);
    h.recovery(b.recovery[0], 5001);
    for (int i = 0; i < 2; ++i) {
        h.normal(a.normal[static_cast<std::size_t>(i)], 5000);
        h.normal(b.normal[static_cast<std::size_t>(i)], 5001);
    }
    EXPECT_EQ(h.decoder.usedRowSlotCount(), 2u);
    EXPECT_EQ(h.decoder.pendingCount(), 4u);
    // Block a alone is released, with its port's normal packets; b's lie in
    // between a's and stay.
    h.decoder.releaseObsoleteBlocks(100'000 + 4 * 2040);
    ASSERT_EQ(h.decoder.activeBlockCount(), 1u);
    EXPECT_EQ(h.decoder.usedRowSlotCount(), 1u);
    EXPECT_EQ(h.decoder.pendingCount(), 2u);
    h.recovery(b.recovery[1], 5001);
    ASSERT_EQ(h.sink.packets.size(), 2u);
    EXPECT_EQ(h.sink.packets[0].bytes, test::asRebuilt(b.normal[2], b.rowBytes));
    EXPECT_EQ(h.sink.packets[1].bytes, test::asRebuilt(b.normal[3], b.rowBytes));
    EXPECT_EQ(h.sink.packets[1].port, 5001);
}

// The stream's normal packets stay where they are whatever block opens over
// them: they go with the last block of their port that covers them, or when
// the receiver retires their timestamp (every copy of it, on every port).
TEST(RedundancyDecoderTest, NormalPacketsStayUntilTheirBlockGoesOrTheirTimestampIsRetired)
{
    Harness h;
    const std::uint32_t S = 400'000;
    for (std::uint32_t i : {0u, 1u, 5u})
        h.normal(normalPacket(S + i * 2040, 2040));
    h.normal(normalPacket(S, 2040), 5001);
    h.normal(normalPacket(S, 2040), 5001); // equal timestamps both kept, in order
    h.recovery(recoveryPacket(S, 2040, 0, 4, 2, 400));
    ASSERT_EQ(h.decoder.pendingCount(), 5u);
    EXPECT_EQ(h.decoder.pendingSlot(0).port, kPort);
    EXPECT_EQ(h.decoder.pendingSlot(1).port, 5001);
    EXPECT_EQ(h.decoder.pendingSlot(4).timestamp, S + 5 * 2040);
    h.decoder.releaseObsoleteBlocks(S + 4 * 2040);
    ASSERT_EQ(h.decoder.pendingCount(), 3u); // the block's two went with it
    EXPECT_EQ(h.decoder.pendingSlot(0).port, 5001);
    h.decoder.releasePending(S);
    ASSERT_EQ(h.decoder.pendingCount(), 1u);
    EXPECT_EQ(h.decoder.pendingSlot(0).timestamp, S + 5 * 2040);
}

// A store of eight slots kept full for many rounds: the oldest packets leave
// from the front while new ones come in out of order (the list reuses the
// room the front releases leave, also when every slot is taken), and the
// list stays sorted and complete throughout.
TEST(RedundancyDecoderTest, PendingListStaysSortedWhileTheOldestLeaveAndNewOnesArrive)
{
    Harness h(RecoveryCapacity{16, 8});
    const std::uint32_t S = 600'000;
    std::multiset<std::uint32_t> expected;
    auto add = [&](std::uint32_t t) {
        h.normal(normalPacket(S + t * 2040, 2040));
        expected.insert(S + t * 2040);
    };
    for (std::uint32_t t : {3u, 0u, 2u, 1u, 5u, 4u, 7u, 6u})
        add(t);
    std::uint32_t next = 8;
    for (std::uint32_t round = 0; round < 40; ++round, ++next) {
        SCOPED_TRACE(round);
        const std::uint32_t oldest = *expected.begin();
        h.decoder.releasePending(oldest);
        expected.erase(oldest);
        if (round % 3 == 2) { // now and then two leave and two come, the later first
            h.decoder.releasePending(*expected.begin());
            expected.erase(expected.begin());
            add(++next);
            add(next - 1);
        } else {
            add(next);
        }
        ASSERT_EQ(h.decoder.pendingCount(), expected.size());
        std::size_t i = 0;
        for (std::uint32_t t : expected)
            ASSERT_EQ(h.decoder.pendingSlot(i++).timestamp, t);
    }
}

// ---- reset: the state of a new decoder ----

// Everything a decoder hands out for one stream: rebuilt packets, report
// lines and status messages, and what its pools and lists then hold.
struct StreamOutcome {
    std::vector<test::HandedPacket> packets;
    std::vector<test::ReportedLine> lines;
    std::vector<test::ReportedLine> statuses;
    std::vector<std::uint32_t> activeBlocks; // pool index of each, in list order
    std::size_t freeBlocks = 0;
    std::size_t rowSlots = 0;
    std::vector<Bytes> pending;
};

// A stream that leaves every kind of state behind: a refused block
// (remembered so its further rows are not reported again), a block too long
// for the decoder delay (warned once), a block rebuilt from two recovery
// rows (erasure work area and hand-over staging written) and left open with
// its normal packets, and a packet beyond it.
StreamOutcome playStream(Harness& h)
{
    h.reporter.clear();
    h.sink.packets.clear();
    h.config.qmuxDecoderDelay = 0.05f;
    h.recovery(recoveryPacket(20'000, 2040, 0, 0, 2));
    h.recovery(recoveryPacket(30'000, 2040, 0, 8, 1));
    h.decodesAt({2040}); // the stream decodes from here: a reset must forget it
    const ProtectedBlock block = makeProtectedBlock(1'000'000, 2040, 5, 3, 11);
    for (int i : {0, 2, 4})
        h.normal(block.normal[static_cast<std::size_t>(i)]);
    h.recovery(block.recovery[2]);
    h.recovery(block.recovery[0]);
    h.normal(normalPacket(3'000'000, 2040));

    StreamOutcome out;
    for (const test::HandedPacket& packet : h.sink.packets)
        out.packets.push_back(packet);
    out.lines = h.reporter.lines;
    out.statuses = h.reporter.statuses;
    for (std::size_t i = 0; i < h.decoder.activeBlockCount(); ++i)
        out.activeBlocks.push_back(h.decoder.blockIndex(h.decoder.activeBlock(i)));
    out.freeBlocks = h.decoder.freeBlockCount();
    out.rowSlots = h.decoder.usedRowSlotCount();
    for (std::size_t i = 0; i < h.decoder.pendingCount(); ++i) {
        const PacketSlot& slot = h.decoder.pendingSlot(i);
        out.pending.emplace_back(slot.data, slot.data + slot.size);
    }
    return out;
}

void expectSameOutcome(const StreamOutcome& a, const StreamOutcome& b)
{
    ASSERT_EQ(a.packets.size(), b.packets.size());
    for (std::size_t i = 0; i < a.packets.size(); ++i) {
        EXPECT_EQ(a.packets[i].bytes, b.packets[i].bytes) << "packet " << i;
        EXPECT_EQ(a.packets[i].arrivalNs, b.packets[i].arrivalNs);
        EXPECT_EQ(a.packets[i].port, b.packets[i].port);
    }
    ASSERT_EQ(a.lines.size(), b.lines.size());
    for (std::size_t i = 0; i < a.lines.size(); ++i) {
        EXPECT_EQ(a.lines[i].level, b.lines[i].level);
        EXPECT_EQ(a.lines[i].text, b.lines[i].text);
    }
    ASSERT_EQ(a.statuses.size(), b.statuses.size());
    for (std::size_t i = 0; i < a.statuses.size(); ++i)
        EXPECT_EQ(a.statuses[i].text, b.statuses[i].text);
    EXPECT_EQ(a.activeBlocks, b.activeBlocks);
    EXPECT_EQ(a.freeBlocks, b.freeBlocks);
    EXPECT_EQ(a.rowSlots, b.rowSlots);
    EXPECT_EQ(a.pending, b.pending);
}

TEST(RedundancyDecoderTest, AResetDecoderTreatsTheNextStreamExactlyAsANewOne)
{
    Harness fresh;
    const StreamOutcome first = playStream(fresh);
    // The stream reaches what it is meant to: two packets rebuilt, the
    // refusal and the delay warning reported.
    ASSERT_EQ(first.packets.size(), 2u);
    EXPECT_EQ(fresh.reporter.countPrefix("Invalid redundancy packet received - k = 0"), 1u);
    EXPECT_EQ(fresh.reporter.countPrefix("The decoder delay is too short"), 1u);
    EXPECT_EQ(first.pending.size(), 4u); // the open block's three and one beyond it

    Harness reused;
    playStream(reused);
    reused.decoder.reset();
    expectSameOutcome(playStream(reused), first);
    // A reset of a decoder that never rebuilt anything (work areas untouched)
    // and a second one in a row are just as exact.
    Harness idle;
    idle.decoder.reset();
    expectSameOutcome(playStream(idle), first);
    idle.decoder.reset();
    idle.decoder.reset();
    expectSameOutcome(playStream(idle), first);
}

// ---- hand-over re-entrancy ----

TEST(RedundancyDecoderTest, ASweepDuringTheHandOverStillHandsOnEveryRebuiltPacket)
{
    Harness h;
    const ProtectedBlock block = makeProtectedBlock(600'000, 2040, 8, 4, 9);
    h.sink.onEach = [&](const test::HandedPacket&) { h.decoder.releaseObsoleteBlocks(700'000); };
    for (int i = 0; i < 8; ++i)
        if (i != 2 && i != 5)
            h.normal(block.normal[static_cast<std::size_t>(i)]);
    h.recovery(block.recovery[0]);
    h.recovery(block.recovery[3]);
    EXPECT_EQ(h.decoder.activeBlockCount(), 0u);
    ASSERT_EQ(h.sink.packets.size(), 2u);
    EXPECT_EQ(h.sink.packets[0].bytes, test::asRebuilt(block.normal[2], block.rowBytes));
    EXPECT_EQ(h.sink.packets[1].bytes, test::asRebuilt(block.normal[5], block.rowBytes));
    EXPECT_EQ(h.sink.packets[1].port, kPort);
}

TEST(RedundancyDecoderTest, AClearDuringTheHandOverEndsIt)
{
    Harness h;
    const ProtectedBlock block = makeProtectedBlock(600'000, 2040, 8, 4, 9);
    h.sink.onEach = [&](const test::HandedPacket&) { h.decoder.clear(); };
    h.recovery(block.recovery[0]);
    for (int i = 0; i < 8; ++i)
        if (i != 2 && i != 5)
            h.normal(block.normal[static_cast<std::size_t>(i)]);
    h.recovery(block.recovery[1]);
    ASSERT_EQ(h.sink.packets.size(), 1u);
    EXPECT_EQ(h.sink.packets[0].bytes, test::asRebuilt(block.normal[2], block.rowBytes));
    EXPECT_EQ(h.decoder.activeBlockCount(), 0u);
    EXPECT_EQ(h.decoder.usedRowSlotCount(), 0u);
}

// ---- soak across the 32-bit wrap ----

TEST(RedundancyDecoderTest, PoolsStayBoundedAcrossThreeWraps)
{
    // The stream moves forward as a receiver sees it: a stretch of blocks
    // around each wrap, with jumps of a quarter circle in between. One
    // packet per block is lost; the sweep runs before every normal packet.
    Harness h({64, 256});
    constexpr int k = 6, m = 2;
    constexpr std::uint16_t d = 2040;
    std::uint64_t position = (std::uint64_t{1} << 32) - 40u * k * d;
    std::size_t lost = 0;
    std::size_t worstBlocks = 0, worstRows = 0;
    int seed = 0;
    for (int wrap = 0; wrap < 3; ++wrap) {
        for (int stretch = 0; stretch < 4; ++stretch) {
            for (int b = 0; b < 80; ++b) {
                const auto start = static_cast<std::uint32_t>(position);
                const ProtectedBlock block = makeProtectedBlock(start, d, k, m, static_cast<std::uint32_t>(++seed), 40);
                const int drop = seed % k;
                for (int i = 0; i < k; ++i) {
                    h.decoder.releaseObsoleteBlocks(block.timestampOf(i));
                    if (i != drop)
                        h.normal(block.normal[static_cast<std::size_t>(i)]);
                }
                h.recovery(block.recovery[static_cast<std::size_t>(seed % m)]);
                ++lost;
                ASSERT_EQ(h.sink.packets.size(), lost) << "wrap " << wrap << " block at " << start;
                ASSERT_EQ(h.sink.packets.back().bytes,
                          test::asRebuilt(block.normal[static_cast<std::size_t>(drop)], block.rowBytes));
                position = static_cast<std::uint32_t>(position + std::uint64_t{k} * d);
                worstBlocks = std::max(worstBlocks, h.decoder.activeBlockCount());
                worstRows = std::max(worstRows, h.decoder.usedRowSlotCount());
            }
            if (stretch < 3)
                position = static_cast<std::uint32_t>(position + (std::uint64_t{1} << 30) - 80u * k * d);
        }
    }
    EXPECT_LE(worstBlocks, 2u);
    EXPECT_LE(worstRows, 2u * k);
    EXPECT_LE(h.decoder.pendingCount(), std::size_t{k - 1}); // the last block's
    EXPECT_EQ(h.reporter.notices().size(), 3u * 4 * 80); // one "Recovered 1 blocks" each, nothing else
}

} // namespace
} // namespace recovery
