// The store between its two threads: the packet process thread writes
// blocks, the receiver worker takes them. Run under ThreadSanitizer in CI.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/decoded_audio_store.h"

using codec::DecodedAudioStore;
using codec::DecodedBlockInfo;
using codec::SamplePlanes;

TEST(DecodedAudioStoreThreads, ReaderSeesEveryBlockWithItsSamples)
{
    constexpr uint32_t kBlock = 2'040;
    constexpr uint32_t kBlocks = 3'000;
    constexpr uint32_t kRingBlocks = 8;
    DecodedAudioStore store(kBlock * kRingBlocks + 123); // not a multiple: blocks straddle the wrap
    std::atomic<bool> writerDone{false};

    std::thread writer([&] {
        SamplePlanes block(kBlock);
        for (uint32_t n = 0; n < kBlocks; ++n) {
            // Never overwrite slots of a block still queued: the ring is not
            // locked, the queue check under the mutex orders the two threads.
            while (store.queuedBlocks() >= kRingBlocks - 2)
                std::this_thread::yield();
            for (int p = 0; p < SamplePlanes::kPlaneCount; ++p)
                for (uint32_t i = 0; i < kBlock; ++i)
                    block.plane(p)[i] = static_cast<float>(n * 8 + static_cast<uint32_t>(p)) + static_cast<float>(i) * 0x1p-12f;
            DecodedBlockInfo info;
            info.timestamp = (uint64_t{n} * kBlock + 4'294'000'000u) % (uint64_t{1} << 32);
            info.sampleCount = kBlock;
            while (store.writeBlock(info, block) != DecodedAudioStore::WriteResult::Stored)
                std::this_thread::yield();
        }
        writerDone = true;
    });

    SamplePlanes out(kBlock);
    DecodedBlockInfo info;
    uint32_t taken = 0;
    uint64_t previous = 0;
    while (taken < kBlocks) {
        if (!store.takeBlock(info, out)) {
            std::this_thread::yield();
            continue;
        }
        const uint32_t n = taken;
        ASSERT_EQ(info.timestamp, (uint64_t{n} * kBlock + 4'294'000'000u) % (uint64_t{1} << 32));
        if (taken > 0) {
            ASSERT_TRUE(Timestamp::isBefore(Timestamp(previous), info.start()));
        }
        for (int p = 0; p < SamplePlanes::kPlaneCount; ++p) {
            ASSERT_EQ(out.plane(p)[0], static_cast<float>(n * 8 + static_cast<uint32_t>(p)));
            ASSERT_EQ(out.plane(p)[kBlock - 1],
                      static_cast<float>(n * 8 + static_cast<uint32_t>(p)) + static_cast<float>(kBlock - 1) * 0x1p-12f);
        }
        previous = info.timestamp;
        ++taken;
    }
    writer.join();
    EXPECT_TRUE(writerDone);
    EXPECT_EQ(store.queuedBlocks(), 0u);
}
