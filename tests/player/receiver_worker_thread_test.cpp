#include "player/receiver_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/platform/eventually.h"
#include "support/player/decoding_side.h"
#include "support/player/player_instance.h"

namespace {

using namespace std::chrono_literals;

class LockedSource : public player::DecodedBlockSource {
public:
    void add(uint64_t ts, uint32_t count)
    {
        std::lock_guard lock(mutex_);
        codec::DecodedBlockInfo info;
        info.timestamp = ts;
        info.sampleCount = count;
        blocks_.push_back(info);
    }
    std::optional<uint64_t> earliestTimestamp() const override
    {
        std::lock_guard lock(mutex_);
        if (blocks_.empty())
            return std::nullopt;
        return blocks_.front().timestamp;
    }
    bool takeEarliest(codec::DecodedBlockInfo& info, codec::SamplePlanes&) override
    {
        std::lock_guard lock(mutex_);
        if (blocks_.empty())
            return false;
        info = blocks_.front();
        blocks_.erase(blocks_.begin());
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::vector<codec::DecodedBlockInfo> blocks_;
};

class CountingPlayout : public player::BlockPlayout {
public:
    void playBlock(const codec::DecodedBlockInfo&, const codec::SamplePlanes&, float, bool, bool) override { ++blocks; }
    void publishIncomingSpeed(double) override {}
    std::atomic<int> blocks{0};
};

TEST(ReceiverWorkerThread, SleepsThroughAGapWakesOnAShortReadAndStops)
{
    playertest::PlayerInstance instance;
    Networking::PlayoutSync sync;
    LockedSource source;
    CountingPlayout playout;
    std::atomic<bool> extended{true};
    player::ReceiverWorker worker(instance.config(), sync, source, playout, extended);
    sync.moveTo(1000);
    worker.start();

    // An empty store: the worker sleeps; a decoded block wakes it.
    source.add(1000, 2040);
    sync.blockDecoded();
    ASSERT_TRUE(testing_support::eventually([&] { return playout.blocks.load() == 1; }));

    // A gap while the output is served: no polling, a few checks at most.
    source.add(5000, 2040);
    sync.blockDecoded();
    const uint64_t passesBefore = worker.passes();
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(worker.passes() - passesBefore, 40u);
    EXPECT_EQ(playout.blocks.load(), 1);

    // The sound card runs short: the worker jumps to the stored block.
    sync.onPlayoutPosition(3000, 1024, false);
    ASSERT_TRUE(testing_support::eventually([&] { return playout.blocks.load() == 2; }));
    EXPECT_EQ(sync.currentTimestamp(), 7040u);

    const auto before = std::chrono::steady_clock::now();
    worker.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST(ReceiverWorkerThread, StreamSwitchesWhileBlocksPlayLeaveTheReceiverOnTheNewStream)
{
    // The receiver's window and the worker's order share one timestamp: a
    // move made while the worker plays blocks of the old stream is never
    // undone by them, and every new stream plays in order, without a jump.
    playertest::DecodingSide side;
    side.worker.start();
    codec::SamplePlanes planes(1024);
    constexpr uint32_t kBlock = 1024;
    constexpr int kBlocksPerStream = 6;
    uint64_t start = 0;
    for (int stream = 0; stream < 40; ++stream) {
        start = 1'000'000 + static_cast<uint64_t>(stream) * 50'000'000;
        side.receiver.moveTimestampRange(start);
        const uint64_t current = side.receiver.currentTimestamp().value();
        ASSERT_TRUE(current >= start && current <= start + kBlocksPerStream * kBlock) << stream;
        for (int b = 0; b < kBlocksPerStream; ++b) {
            codec::DecodedBlockInfo info;
            info.timestamp = start + static_cast<uint64_t>(b) * kBlock;
            info.sampleCount = kBlock;
            ASSERT_EQ(side.store.writeBlock(info, planes), codec::DecodedAudioStore::WriteResult::Stored);
            side.sync.blockDecoded();
        }
        // Switch again while the worker is part way through this stream.
        testing_support::eventually([&] { return side.receiver.currentTimestamp().value() > start + kBlock; });
    }
    ASSERT_TRUE(testing_support::eventually([&] {
        return side.receiver.currentTimestamp().value() == start + kBlocksPerStream * kBlock;
    }));
    EXPECT_EQ(side.sync.currentTimestamp(), side.receiver.currentTimestamp().value());
    side.worker.stop();
    EXPECT_EQ(side.instance.count("Buffer empty: had to jump"), 0u);
}

} // namespace
