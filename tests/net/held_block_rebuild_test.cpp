#include "net/held_block_rebuild.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "net/packet_header.h"
#include "net/stream_takeover.h"
#include "support/recovery/protected_stream.h"

namespace {

using recovery::test::Bytes;
using TRP::HeldBlockRebuild;
using TRP::StreamTakeover;

constexpr uint32_t kRate = 192'000;
constexpr uint16_t kD = 2040;
constexpr int64_t kPacketNs = 10'625'000; // 2,040 samples
constexpr int64_t kMs = 1'000'000;
constexpr int32_t kPort = 5000;
constexpr uint32_t kStart = 9'000'000;
constexpr int64_t kStartNs = 5'000'000'000; // when the block's first packet was sent

// A restarted encoder's first block (8 packets, the first a reset packet,
// and 3 recovery rows, encoded by the reference code), kept in the pool as
// the membership keeps datagrams none of the playing stream's while no
// stream is held.
class KeptBlock {
public:
    explicit KeptBlock(uint32_t seed = 7) : block(recovery::test::makeProtectedBlock(kStart, kD, 8, 3, seed, 300, true))
    {
    }

    // Keeps the block's normal packet of `row`; returns its pool slot.
    uint32_t normal(int row, int64_t arrivalNs, int32_t port = kPort)
    {
        const Bytes& bytes = block.normal[static_cast<size_t>(row)];
        TRP::Header header;
        EXPECT_EQ(TRP::decodeHeader(bytes.data(), static_cast<uint32_t>(bytes.size()), header), TRP::HeaderStatus::Ok);
        return keep(bytes, header, {false, false, false, true, header.timestamp, false}, arrivalNs, port);
    }
    // Keeps recovery packet `bytes` (by default the block's own of `row`).
    uint32_t recovery(int row, int64_t arrivalNs, const Bytes* bytes = nullptr)
    {
        TRP::Header header;
        header.recovery = true;
        header.timestamp = kStart;
        header.duration = kD;
        return keep(bytes != nullptr ? *bytes : block.recovery[static_cast<size_t>(row)], header,
                    {false, false, false, true, block.timestampOf(7), false}, arrivalNs, kPort);
    }
    // The block's packets but `lost` as they came on its pace (the second a
    // little early, the last one held back by the network), then `rows`.
    // Returns the slot of the first recovery row kept.
    uint32_t came(const std::set<int>& lost, const std::set<int>& rows)
    {
        for (int i = 1; i < 8; ++i) {
            if (lost.count(i) != 0)
                continue;
            const int64_t offNs = i == 1 ? -3 * kMs : i == 7 ? 150 * kMs : 0;
            normal(i, kStartNs + i * kPacketNs + offNs);
        }
        uint32_t first = StreamTakeover::kMaxHeld;
        for (int row : rows) {
            const uint32_t slot = recovery(row, kStartNs + 8 * kPacketNs + row * kMs);
            if (first == StreamTakeover::kMaxHeld)
                first = slot;
        }
        return first;
    }
    bool rebuild(uint32_t slot)
    {
        size = 0;
        arrivalNs = 0;
        return rebuilder.rebuildFirst(pool, slot, kRate, packet.data(), size, arrivalNs);
    }
    Bytes rebuilt() const { return Bytes(packet.begin(), packet.begin() + size); }

    recovery::test::ProtectedBlock block;
    StreamTakeover pool;
    HeldBlockRebuild rebuilder;
    std::vector<uint8_t> packet = std::vector<uint8_t>(StreamTakeover::kMaxDatagram);
    uint32_t size = 0;
    int64_t arrivalNs = 0;

private:
    uint32_t keep(const Bytes& bytes, const TRP::Header& header, StreamTakeover::HoldAs as, int64_t arrivalNs,
                  int32_t port)
    {
        EXPECT_FALSE(pool.hold(bytes.data(), static_cast<uint32_t>(bytes.size()), header, arrivalNs, port, as))
            << "kept datagrams start no held stream here";
        return pool.lastHeldSlot();
    }
};

// Equal but for byte 1 bits 3-2 (the padding's length-byte count, which
// recovery sets and the receive path ignores).
::testing::AssertionResult samePacket(const Bytes& rebuilt, const Bytes& original)
{
    if (rebuilt.size() != original.size())
        return ::testing::AssertionFailure() << rebuilt.size() << " bytes, the block's own " << original.size();
    for (size_t i = 0; i < rebuilt.size(); ++i) {
        const uint8_t mask = i == 1 ? 0xF3 : 0xFF;
        if ((rebuilt[i] & mask) != (original[i] & mask))
            return ::testing::AssertionFailure() << "byte " << i << " differs";
    }
    return ::testing::AssertionSuccess();
}

// The block's first packet never came: its other packets and its recovery
// rows rebuild it byte for byte, as long as the rows make up for every
// packet missing; with fewer rows nothing is worth trying, and nothing is
// rebuilt. The rebuilt packet comes when the block's packets that came put
// it on their pace (one early and one held back move it nothing).
TEST(HeldBlockRebuildTest, AKeptBlockRebuildsItsLostFirstPacketWhereItsRowsMakeUpForEveryLoss)
{
    struct Case {
        const char* name;
        std::set<int> lostToo; // besides the first packet
        std::set<int> rows;    // recovery rows kept
        bool rebuilds;
    };
    const Case cases[] = {
        {"only the first lost, row 0 kept", {}, {0}, true},
        {"only the first lost, row 2 kept", {}, {2}, true},
        {"two lost, rows 1 and 2 kept", {4}, {1, 2}, true},
        {"three lost, all rows kept", {3, 6}, {0, 1, 2}, true},
        {"two lost, one row kept", {4}, {1}, false},
        {"four lost, all rows kept", {2, 3, 5}, {0, 1, 2}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeptBlock kept;
        const uint32_t row = kept.came(c.lostToo, c.rows);
        EXPECT_EQ(kept.rebuilder.worthTrying(kept.pool, row), c.rebuilds);
        ASSERT_EQ(kept.rebuild(row), c.rebuilds);
        if (!c.rebuilds)
            continue;
        EXPECT_TRUE(samePacket(kept.rebuilt(), kept.block.normal[0]));
        EXPECT_EQ(kept.arrivalNs, kStartNs);
    }
}

// A recovery row of random bytes under the block's own header (a forger's)
// rebuilds no packet of the block: the rebuild gives nothing, or bytes that
// are not the block's first packet.
TEST(HeldBlockRebuildTest, ARowOfRandomBytesRebuildsNoPacketOfTheBlock)
{
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        KeptBlock kept(seed);
        std::mt19937 random(seed);
        Bytes forged = kept.block.recovery[0];
        for (size_t i = recovery::kRecoveryHeaderBytes; i < forged.size(); ++i)
            forged[i] = static_cast<uint8_t>(random());
        kept.came({}, {});
        const uint32_t row = kept.recovery(0, kStartNs + 8 * kPacketNs, &forged);
        if (kept.rebuild(row)) {
            EXPECT_FALSE(samePacket(kept.rebuilt(), kept.block.normal[0]));
        }
    }
}

// A block is rebuilt once for what it holds: tried again only once another
// datagram of it came. A later copy of a place it holds, or a datagram of
// another block, is nothing new.
TEST(HeldBlockRebuildTest, ABlockIsTriedAgainOnlyOnceAnotherOfItsDatagramsCame)
{
    KeptBlock kept;
    const uint32_t row0 = kept.came({}, {0});
    ASSERT_TRUE(kept.rebuilder.worthTrying(kept.pool, row0));
    ASSERT_TRUE(kept.rebuild(row0));
    EXPECT_FALSE(kept.rebuilder.worthTrying(kept.pool, row0)) << "the same datagrams";

    const int64_t laterNs = kStartNs + 20 * kPacketNs;
    kept.normal(3, laterNs);
    EXPECT_FALSE(kept.rebuilder.worthTrying(kept.pool, row0)) << "a second copy of packet 3";
    const recovery::test::ProtectedBlock next =
        recovery::test::makeProtectedBlock(kStart + 8 * kD, kD, 8, 3, 8, 300, false);
    TRP::Header header;
    header.timestamp = next.start;
    header.duration = kD;
    kept.pool.hold(next.normal[0].data(), static_cast<uint32_t>(next.normal[0].size()), header, laterNs, kPort,
                   {false, false, false, true, header.timestamp, false});
    EXPECT_FALSE(kept.rebuilder.worthTrying(kept.pool, row0)) << "a packet of the next block";

    const uint32_t row1 = kept.recovery(1, laterNs + kMs);
    EXPECT_TRUE(kept.rebuilder.worthTrying(kept.pool, row1)) << "the block's row 1 came since";
    EXPECT_TRUE(kept.rebuilder.worthTrying(kept.pool, row0)) << "the same block, named by its row 0";
}

// A row forged ahead of the block's own, of the row's size, takes no place
// for good: the row's own copy, come later, is tried in its place.
TEST(HeldBlockRebuildTest, ARowForgedAheadOfTheBlocksOwnDoesNotKeepItFromBeingRebuilt)
{
    for (const int forgedRow : {0, 2}) {
        SCOPED_TRACE(forgedRow);
        KeptBlock kept;
        std::mt19937 random(3);
        Bytes forged = kept.block.recovery[static_cast<size_t>(forgedRow)];
        for (size_t i = recovery::kRecoveryHeaderBytes; i < forged.size(); ++i)
            forged[i] = static_cast<uint8_t>(random());
        kept.came({3, 5}, {});
        kept.recovery(forgedRow, kStartNs + 8 * kPacketNs, &forged);
        bool rebuilt = false;
        for (int row = 0; row < 3 && !rebuilt; ++row) {
            const uint32_t slot = kept.recovery(row, kStartNs + 9 * kPacketNs + row * kMs);
            while (!rebuilt && kept.rebuilder.worthTrying(kept.pool, slot))
                rebuilt = kept.rebuild(slot) && samePacket(kept.rebuilt(), kept.block.normal[0]);
        }
        EXPECT_TRUE(rebuilt);
    }
}

// A kept recovery packet's block covers its own packets' places on its
// port: from its start, every duration, k of them.
TEST(HeldBlockRebuildTest, ARowsBlockCoversItsOwnPlacesOnItsPort)
{
    KeptBlock kept;
    const uint32_t row = kept.recovery(0, kStartNs);
    struct Case {
        const char* name;
        uint64_t timestamp;
        int32_t port;
        bool covers;
    };
    const Case cases[] = {
        {"its first packet", kStart, kPort, true},
        {"its last packet", kStart + 7u * kD, kPort, true},
        {"the next block's first", kStart + 8u * kD, kPort, false},
        {"off its grid", kStart + 3u * kD + 1, kPort, false},
        {"the packet before it", kStart - kD, kPort, false},
        {"its first place on another port", kStart, kPort + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HeldBlockRebuild::covers(kept.pool, row, c.timestamp, c.port), c.covers);
    }
}

} // namespace
