// The decoded audio store: block ordering on the 32-bit timestamp circle,
// the ring of sample planes and the bounded record queue.
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "codec/decoded_audio_store.h"
#include "support/codec/capture.h"

using codec::DecodedAudioStore;
using codec::DecodedBlockInfo;
using codec::SamplePlanes;
using namespace codec_test;

namespace {

DecodedBlockInfo blockAt(uint64_t timestamp, uint32_t sampleCount = 0)
{
    DecodedBlockInfo info;
    info.timestamp = timestamp;
    info.sampleCount = sampleCount;
    return info;
}

// A block whose samples encode (plane, timestamp, index), so a take can be checked.
float sampleValue(int plane, uint64_t timestamp, uint32_t index)
{
    return static_cast<float>(plane * 1000000 + static_cast<int64_t>(timestamp % 100000) * 10 + index % 10);
}

void fillBlock(SamplePlanes& block, uint64_t timestamp, uint32_t count)
{
    for (int p = 0; p < SamplePlanes::kPlaneCount; ++p)
        for (uint32_t i = 0; i < count; ++i)
            block.plane(p)[i] = sampleValue(p, timestamp, i);
}

} // namespace

TEST(DecodedBlockOrder, LaterThanOnTheTimestampCircle)
{
    struct Case {
        uint64_t a, b;
        bool aLater;
    };
    const std::vector<Case> cases = {
        {1'000, 4'294'966'000, true},      // within 2,880,000 across the wrap: 1,000 follows
        {4'294'966'000, 1'000, false},
        {3'000'000, 100, true},            // plain order
        {100, 3'000'000, false},
        // 3,967,296 samples apart across the wrap: the block at 2,000,000
        // follows on the circle, so the one at 4,293,000,000 is taken first.
        {2'000'000, 4'293'000'000, true},
        {4'293'000'000, 2'000'000, false},
        {5'000, 5'000, false},             // equal: neither is later
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodedBlockInfo::laterThan(blockAt(c.a), blockAt(c.b)), c.aLater) << c.a << " vs " << c.b;
}

TEST(DecodedBlockOrder, StrictWeakOrderingAcrossTheWrap)
{
    std::mt19937_64 rng(32);
    for (int round = 0; round < 20; ++round) {
        // Timestamps within 15 s of each other, anywhere on the circle, often straddling 2^32.
        const uint64_t base = round % 2 ? (uint64_t{1} << 32) - 1'500'000 : rng() % (uint64_t{1} << 32);
        std::vector<DecodedBlockInfo> blocks;
        for (int i = 0; i < 40; ++i)
            blocks.push_back(blockAt((base + rng() % 2'880'000) % (uint64_t{1} << 32)));
        for (const auto& a : blocks) {
            EXPECT_FALSE(DecodedBlockInfo::laterThan(a, a));
            for (const auto& b : blocks) {
                if (DecodedBlockInfo::laterThan(a, b)) {
                    EXPECT_FALSE(DecodedBlockInfo::laterThan(b, a));
                }
                for (const auto& c : blocks) {
                    if (DecodedBlockInfo::laterThan(a, b) && DecodedBlockInfo::laterThan(b, c)) {
                        EXPECT_TRUE(DecodedBlockInfo::laterThan(a, c));
                    }
                }
            }
        }
    }
}

TEST(DecodedAudioStore, TakesBlocksInTimestampOrderWithTheirSamples)
{
    DecodedAudioStore store(20'000);
    SamplePlanes block(2'040);
    for (uint64_t ts : {4'080u, 0u, 2'040u}) {
        fillBlock(block, ts, 2'040);
        ASSERT_TRUE(store.writeBlock(blockAt(ts, 2'040), block));
    }
    SamplePlanes out(4'096);
    DecodedBlockInfo info;
    for (uint64_t expected : {0u, 2'040u, 4'080u}) {
        ASSERT_TRUE(store.takeBlock(info, out));
        EXPECT_EQ(info.timestamp, expected);
        for (int p = 0; p < SamplePlanes::kPlaneCount; ++p)
            for (uint32_t i = 0; i < 2'040; i += 97)
                ASSERT_EQ(out.plane(p)[i], sampleValue(p, expected, i));
    }
    EXPECT_FALSE(store.takeBlock(info, out));
}

TEST(DecodedAudioStore, EqualTimestampsAreBothQueued)
{
    DecodedAudioStore store(1'000);
    SamplePlanes block(10);
    DecodedBlockInfo first = blockAt(500, 10), second = blockAt(500, 10);
    first.pilotPhase = 0.25f;
    second.pilotPhase = 0.75f;
    ASSERT_TRUE(store.writeBlock(first, block));
    ASSERT_TRUE(store.writeBlock(second, block));
    SamplePlanes out(10);
    DecodedBlockInfo a, b;
    ASSERT_TRUE(store.takeBlock(a, out));
    ASSERT_TRUE(store.takeBlock(b, out));
    EXPECT_EQ(a.timestamp, 500u);
    EXPECT_EQ(b.timestamp, 500u);
    EXPECT_NE(a.pilotPhase, b.pilotPhase);
}

TEST(DecodedAudioStore, RingWrapsAtTheCapacity)
{
    // The full-size ring: a block whose ring position is 2,879,000 occupies
    // the last 1,000 slots and then slots 0 to 1,039. Positions count from
    // 2^32 (2^32 mod 2,880,000 = 887,296), so that block has timestamp
    // 2,879,000 - 887,296.
    DecodedAudioStore store;
    ASSERT_EQ(store.capacity(), 2'880'000u);
    EXPECT_EQ(store.ringSlot(2'879'000, 0), 2'879'000u);
    EXPECT_EQ(store.ringSlot(2'879'000, 1'000), 0u);
    SamplePlanes block(2'040);
    const uint64_t ts = 2'879'000 - 887'296;
    EXPECT_EQ(store.ringSlot((uint64_t{1} << 32) + ts, 0), 2'879'000u);
    fillBlock(block, ts, 2'040);
    ASSERT_TRUE(store.writeBlock(blockAt(ts, 2'040), block));
    for (int p = 0; p < SamplePlanes::kPlaneCount; ++p) {
        EXPECT_EQ(store.ring().plane(p)[2'879'000], sampleValue(p, ts, 0));
        EXPECT_EQ(store.ring().plane(p)[2'879'999], sampleValue(p, ts, 999));
        EXPECT_EQ(store.ring().plane(p)[0], sampleValue(p, ts, 1'000));
        EXPECT_EQ(store.ring().plane(p)[1'039], sampleValue(p, ts, 2'039));
        EXPECT_EQ(store.ring().plane(p)[1'040], 0.0f);
    }
    SamplePlanes out(2'040);
    DecodedBlockInfo info;
    ASSERT_TRUE(store.takeBlock(info, out));
    for (int p = 0; p < SamplePlanes::kPlaneCount; ++p)
        for (uint32_t i = 0; i < 2'040; ++i)
            ASSERT_EQ(out.plane(p)[i], sampleValue(p, ts, i)) << "plane " << p << " sample " << i;
}

TEST(DecodedAudioStore, TimestampWrapDoesNotOverwriteQueuedBlocks)
{
    // 2^32 is no multiple of the ring: indexed by the wire timestamp, the
    // block at 0 right after the wrap would land on the slots of the block
    // 2^32 mod 100,000 = 67,296 samples older, still queued. Indexed by
    // stream position it follows on.
    DecodedAudioStore store(100'000);
    SamplePlanes block(2'040);
    const uint64_t wrap = uint64_t{1} << 32;
    const std::vector<uint64_t> timestamps = {wrap - 67'296, wrap - 2'040, 0};
    for (uint64_t ts : timestamps) {
        fillBlock(block, ts, 2'040);
        ASSERT_TRUE(store.writeBlock(blockAt(ts, 2'040), block));
    }
    SamplePlanes out(2'040);
    DecodedBlockInfo info;
    for (uint64_t expected : timestamps) {
        ASSERT_TRUE(store.takeBlock(info, out));
        ASSERT_EQ(info.timestamp, expected);
        for (int p = 0; p < SamplePlanes::kPlaneCount; ++p)
            for (uint32_t i = 0; i < 2'040; ++i)
                ASSERT_EQ(out.plane(p)[i], sampleValue(p, expected, i)) << "block " << expected << " sample " << i;
    }
}

TEST(DecodedAudioStore, TakeCopiesNoMoreThanTheDestinationHolds)
{
    DecodedAudioStore store(10'000);
    SamplePlanes block(2'040);
    fillBlock(block, 0, 2'040);
    ASSERT_TRUE(store.writeBlock(blockAt(0, 2'040), block));
    SamplePlanes small(100);
    small.plane(0)[100] = -1.0f; // the first spare slot stays untouched
    DecodedBlockInfo info;
    ASSERT_TRUE(store.takeBlock(info, small));
    EXPECT_EQ(info.sampleCount, 2'040u);
    EXPECT_EQ(small.plane(4)[99], sampleValue(4, 0, 99));
    EXPECT_EQ(small.plane(0)[100], -1.0f);
}

TEST(DecodedAudioStore, StreamOrderAcrossTheTimestampWrap)
{
    DecodedAudioStore store(20'000);
    SamplePlanes block(2'040);
    const uint64_t wrap = uint64_t{1} << 32;
    const std::vector<uint64_t> inOrder = {wrap - 4'080, wrap - 2'040, 0, 2'040};
    for (uint64_t ts : {inOrder[2], inOrder[0], inOrder[3], inOrder[1]}) {
        fillBlock(block, ts, 2'040);
        ASSERT_TRUE(store.writeBlock(blockAt(ts, 2'040), block));
    }
    SamplePlanes out(2'040);
    DecodedBlockInfo info;
    for (uint64_t expected : inOrder) {
        ASSERT_TRUE(store.takeBlock(info, out));
        EXPECT_EQ(info.timestamp, expected);
        EXPECT_EQ(out.plane(2)[2'039], sampleValue(2, expected, 2'039));
    }
}

TEST(DecodedAudioStore, QueueHoldsAtMost1411Records)
{
    CapturedReports reports;
    DecodedAudioStore store(10'000, reports.reporter());
    SamplePlanes block(1);
    for (uint32_t i = 0; i < codec::DecodedBlockQueue::kCapacity; ++i)
        ASSERT_TRUE(store.writeBlock(blockAt(i, 1), block));
    EXPECT_FALSE(store.writeBlock(blockAt(5'000, 1), block));
    EXPECT_EQ(store.queuedBlocks(), 1'411u);
    EXPECT_EQ(reports.texts(QuillLogger::kCritical),
              std::vector<std::string>{"Cannot store decoded audio metadata, no space left"});
    // The records kept are the 1,411 first ones, still in order.
    SamplePlanes out(1);
    DecodedBlockInfo info;
    for (uint64_t expected = 0; expected < 1'411; ++expected) {
        ASSERT_TRUE(store.takeBlock(info, out));
        ASSERT_EQ(info.timestamp, expected);
    }
}

TEST(DecodedAudioStore, ClearEmptiesTheQueueAndKeepsTheRing)
{
    DecodedAudioStore store(10'000);
    SamplePlanes block(100);
    fillBlock(block, 300, 100);
    ASSERT_TRUE(store.writeBlock(blockAt(300, 100), block));
    ASSERT_TRUE(store.writeBlock(blockAt(400, 100), block));
    store.clear();
    EXPECT_EQ(store.queuedBlocks(), 0u);
    SamplePlanes out(100);
    DecodedBlockInfo info;
    EXPECT_FALSE(store.takeBlock(info, out));
    EXPECT_EQ(store.ring().plane(1)[store.ringSlot((uint64_t{1} << 32) + 300, 50)], sampleValue(1, 300, 50));
    // The store keeps working after a clear.
    ASSERT_TRUE(store.writeBlock(blockAt(900, 100), block));
    ASSERT_TRUE(store.takeBlock(info, out));
    EXPECT_EQ(info.timestamp, 900u);
}

TEST(DecodedAudioStore, RefusesBlocksLargerThanTheRing)
{
    CapturedReports reports;
    DecodedAudioStore store(1'000, reports.reporter());
    SamplePlanes block(2'000);
    EXPECT_FALSE(store.writeBlock(blockAt(0, 1'001), block));
    EXPECT_EQ(store.queuedBlocks(), 0u);
    EXPECT_TRUE(store.writeBlock(blockAt(0, 1'000), block));
    EXPECT_EQ(reports.texts(QuillLogger::kError).size(), 1u);
}
