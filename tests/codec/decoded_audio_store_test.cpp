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

TEST(DecodedAudioStore, TakesBlocksInTimestampOrderWithTheirSamples)
{
    DecodedAudioStore store(20'000);
    SamplePlanes block(2'040);
    for (uint64_t ts : {4'080u, 0u, 2'040u}) {
        fillBlock(block, ts, 2'040);
        ASSERT_EQ(DecodedAudioStore::WriteResult::Stored, store.writeBlock(blockAt(ts, 2'040), block));
    }
    SamplePlanes out(4'096);
    DecodedBlockInfo info;
    for (uint64_t expected : {0u, 2'040u, 4'080u}) {
        // The peek shows the block the take then hands out, and takes nothing.
        ASSERT_EQ(store.nextTimestamp(), Timestamp(expected));
        ASSERT_EQ(store.nextTimestamp(), Timestamp(expected));
        ASSERT_TRUE(store.takeBlock(info, out));
        EXPECT_EQ(info.timestamp, expected);
        for (int p = 0; p < SamplePlanes::kPlaneCount; ++p)
            for (uint32_t i = 0; i < 2'040; i += 97)
                ASSERT_EQ(out.plane(p)[i], sampleValue(p, expected, i));
    }
    EXPECT_FALSE(store.nextTimestamp().has_value());
    EXPECT_FALSE(store.takeBlock(info, out));
}

TEST(DecodedAudioStore, EqualTimestampsAreBothQueued)
{
    DecodedAudioStore store(1'000);
    SamplePlanes block(10);
    DecodedBlockInfo first = blockAt(500, 10), second = blockAt(500, 10);
    first.pilotPhase = 0.25f;
    second.pilotPhase = 0.75f;
    ASSERT_EQ(DecodedAudioStore::WriteResult::Stored, store.writeBlock(first, block));
    ASSERT_EQ(DecodedAudioStore::WriteResult::Stored, store.writeBlock(second, block));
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
    ASSERT_EQ(DecodedAudioStore::WriteResult::Stored, store.writeBlock(blockAt(ts, 2'040), block));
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
        ASSERT_EQ(DecodedAudioStore::WriteResult::Stored, store.writeBlock(blockAt(ts, 2'040), block));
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
    ASSERT_EQ(DecodedAudioStore::WriteResult::Stored, store.writeBlock(blockAt(0, 2'040), block));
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
        ASSERT_EQ(DecodedAudioStore::WriteResult::Stored, store.writeBlock(blockAt(ts, 2'040), block));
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
        ASSERT_EQ(DecodedAudioStore::WriteResult::Stored, store.writeBlock(blockAt(i, 1), block));
    EXPECT_EQ(DecodedAudioStore::WriteResult::QueueFull, store.writeBlock(blockAt(5'000, 1), block));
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
    ASSERT_EQ(DecodedAudioStore::WriteResult::Stored, store.writeBlock(blockAt(300, 100), block));
    ASSERT_EQ(DecodedAudioStore::WriteResult::Stored, store.writeBlock(blockAt(400, 100), block));
    store.clear();
    EXPECT_EQ(store.queuedBlocks(), 0u);
    SamplePlanes out(100);
    DecodedBlockInfo info;
    EXPECT_FALSE(store.takeBlock(info, out));
    EXPECT_EQ(store.ring().plane(1)[store.ringSlot((uint64_t{1} << 32) + 300, 50)], sampleValue(1, 300, 50));
    // The store keeps working after a clear.
    ASSERT_EQ(DecodedAudioStore::WriteResult::Stored, store.writeBlock(blockAt(900, 100), block));
    ASSERT_TRUE(store.takeBlock(info, out));
    EXPECT_EQ(info.timestamp, 900u);
}

TEST(DecodedAudioStore, RefusesBlocksLargerThanTheRing)
{
    CapturedReports reports;
    DecodedAudioStore store(1'000, reports.reporter());
    SamplePlanes block(2'000);
    EXPECT_EQ(DecodedAudioStore::WriteResult::DoesNotFit, store.writeBlock(blockAt(0, 1'001), block));
    EXPECT_EQ(store.queuedBlocks(), 0u);
    EXPECT_EQ(DecodedAudioStore::WriteResult::Stored, store.writeBlock(blockAt(0, 1'000), block));
    EXPECT_EQ(reports.texts(QuillLogger::kError).size(), 1u);
}

// A block decoded at a fifth of the output rate lands in the ring with four
// zeros after each sample, over a ring slot that held an older block's
// samples and across the ring's end, for each upsampling factor the store
// meets; what a take hands out is exactly that stuffed block.
TEST(DecodedAudioStore, StuffedBlockOverwritesTheRingWithZerosBetweenItsSamples)
{
    for (const uint32_t upsampling : {1u, 2u, 5u}) {
        SCOPED_TRACE(upsampling);
        DecodedAudioStore store(100);
        SamplePlanes old(100), block(7);
        fillBlock(old, 0, 100);
        ASSERT_EQ(DecodedAudioStore::WriteResult::Stored, store.writeBlock(blockAt(0, 100), old));
        fillBlock(block, 90, 7);
        // Stream positions are 2^32 + timestamp: the block starts at slot
        // 86 and, stuffed, runs past the ring's end.
        ASSERT_EQ(DecodedAudioStore::WriteResult::Stored,
                  store.writeStuffedBlock(blockAt(90, 7 * upsampling), block, upsampling));
        SamplePlanes out(100);
        DecodedBlockInfo info;
        ASSERT_TRUE(store.takeBlock(info, out)); // the old block
        ASSERT_TRUE(store.takeBlock(info, out));
        ASSERT_EQ(info.sampleCount, 7 * upsampling);
        for (int p = 0; p < SamplePlanes::kPlaneCount; ++p)
            for (uint32_t j = 0; j < 7 * upsampling; ++j)
                ASSERT_EQ(out.plane(p)[j], j % upsampling == 0 ? sampleValue(p, 90, j / upsampling) : 0.0f)
                    << "plane " << p << ", output sample " << j;
        // The slot after the block keeps the old block's sample.
        const uint32_t after = (90 + 7 * upsampling) % 100;
        EXPECT_EQ(store.ring().plane(2)[store.ringSlot(uint64_t{1} << 32, after)], sampleValue(2, 0, after));
    }
    // More output samples than the source holds is refused.
    CapturedReports reports;
    DecodedAudioStore store(1'000, reports.reporter());
    SamplePlanes block(7);
    EXPECT_EQ(DecodedAudioStore::WriteResult::DoesNotFit, store.writeStuffedBlock(blockAt(0, 40), block, 5));
    EXPECT_EQ(store.queuedBlocks(), 0u);
}
