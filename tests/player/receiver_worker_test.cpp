#include "player/receiver_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "player/stream_speed_counter.h"
#include "support/player/player_instance.h"

namespace {

using codec::DecodedBlockInfo;
using player::ReceiverWorker;

// Blocks kept in a list, the earliest (on the 2^32 circle) handed out first.
// Plane 0 of a block carries timestamp + i, so copies can be checked.
class ListSource : public player::DecodedBlockSource {
public:
    void add(uint64_t ts, uint32_t count, float gain = 1.0f, bool recovered = false, int64_t arrivalNs = 0)
    {
        DecodedBlockInfo info;
        info.timestamp = ts;
        info.sampleCount = count;
        info.gain = gain;
        info.recovered = recovered;
        info.arrivalTime = arrivalNs;
        blocks.push_back(info);
    }
    std::optional<uint64_t> earliestTimestamp() const override
    {
        if (blocks.empty())
            return std::nullopt;
        return earliest()->timestamp;
    }
    bool takeEarliest(DecodedBlockInfo& info, codec::SamplePlanes& planes) override
    {
        if (blocks.empty())
            return false;
        auto it = earliest();
        info = *it;
        const uint32_t n = std::min(info.sampleCount, planes.length);
        for (uint32_t i = 0; i < n; ++i)
            planes.plane(0)[i] = static_cast<float>(static_cast<uint32_t>(info.timestamp + i) % 1000000);
        blocks.erase(it);
        return true;
    }
    std::vector<DecodedBlockInfo>::const_iterator earliest() const
    {
        return std::min_element(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) {
            return static_cast<int32_t>(static_cast<uint32_t>(a.timestamp - b.timestamp)) < 0;
        });
    }
    std::vector<DecodedBlockInfo> blocks;
};

struct Played {
    uint64_t ts;
    uint32_t count;
    float peakGain;
    bool use8192;
    bool quiet;
    float lastSample;
};

class SpyPlayout : public player::BlockPlayout {
public:
    void playBlock(const DecodedBlockInfo& info, const codec::SamplePlanes& planes, float peakGain, bool use8192,
                   bool quiet) override
    {
        played.push_back({info.timestamp, info.sampleCount, peakGain, use8192, quiet,
                          planes.plane(0)[info.sampleCount - 1]});
    }
    void publishIncomingSpeed(double speed) override { speeds.push_back(speed); }
    std::vector<Played> played;
    std::vector<double> speeds;
};

class WorkerTest : public ::testing::Test {
protected:
    WorkerTest() : worker(instance.config(), sync, source, spy, extended) {}
    std::vector<uint64_t> order() const
    {
        std::vector<uint64_t> out;
        for (const auto& p : spy.played)
            out.push_back(p.ts);
        return out;
    }
    void setNext(uint64_t ts)
    {
        std::lock_guard lock(sync.positionMutex);
        sync.nextTimestamp.store(ts);
    }

    playertest::PlayerInstance instance;
    Networking::PlayoutSync sync;
    ListSource source;
    SpyPlayout spy;
    std::atomic<bool> extended{true};
    ReceiverWorker worker;
};

TEST_F(WorkerTest, TakesBlocksInTimestampOrder)
{
    sync.outputRanShort.store(false);
    setNext(1000);
    for (uint64_t ts : {5080, 1000, 3040})
        source.add(ts, 2040);
    EXPECT_EQ(worker.pumpOnce(), ReceiverWorker::PassResult::StoreEmpty);
    EXPECT_EQ(order(), (std::vector<uint64_t>{1000, 3040, 5080}));
    EXPECT_EQ(sync.currentTimestamp(), 7120u);
    EXPECT_EQ(spy.played[2].lastSample, 7119.0f);
}

TEST(ReceiverWorkerStore, TakesTheDecodedStoreInOrderWithItsSamples)
{
    playertest::PlayerInstance instance;
    Networking::PlayoutSync sync;
    codec::DecodedAudioStore store(100'000);
    player::StoreBlockSource source(store);
    SpyPlayout spy;
    std::atomic<bool> extended{true};
    ReceiverWorker worker(instance.config(), sync, source, spy, extended);
    sync.moveTo(1000);
    codec::SamplePlanes block(4096);
    for (uint64_t ts : {5080, 1000, 3040}) {
        for (uint32_t i = 0; i < 2040; ++i)
            block.plane(0)[i] = static_cast<float>(ts + i);
        DecodedBlockInfo info;
        info.timestamp = ts;
        info.sampleCount = 2040;
        ASSERT_EQ(store.writeBlock(info, block), codec::DecodedAudioStore::WriteResult::Stored);
    }
    worker.pumpOnce();
    ASSERT_EQ(spy.played.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(spy.played[i].ts, 1000u + 2040u * i);
        EXPECT_EQ(spy.played[i].lastSample, static_cast<float>(1000 + 2040 * i + 2039));
    }
}

TEST_F(WorkerTest, WaitsForAMissingBlockUntilTheOutputRunsShortThenJumps)
{
    sync.outputRanShort.store(false);
    setNext(1000);
    source.add(3040, 2040);
    EXPECT_EQ(worker.pumpOnce(), ReceiverWorker::PassResult::Waiting);
    EXPECT_TRUE(spy.played.empty());

    sync.onPlayoutPosition(500, 1024, true); // full reads do not give up
    EXPECT_EQ(worker.pumpOnce(), ReceiverWorker::PassResult::Waiting);
    EXPECT_EQ(sync.playoutPosition(), 1524u);

    sync.onPlayoutPosition(1524, 1024, false);
    EXPECT_EQ(worker.pumpOnce(), ReceiverWorker::PassResult::StoreEmpty);
    EXPECT_EQ(order(), (std::vector<uint64_t>{3040}));
    EXPECT_EQ(sync.currentTimestamp(), 5080u);
    EXPECT_TRUE(sync.outputRanShort.load()); // until a block follows in order
    // A second gap right after is jumped at once, with its own report.
    source.add(9000, 100);
    worker.pumpOnce();
    EXPECT_EQ(instance.count("Buffer empty: had to jump from"), 2u);
}

// Copies decoded for timestamps already played (forged packets, a second
// block for one timestamp) never take the output back: they are dropped,
// with the output still served or run short, across the wrap too.
TEST_F(WorkerTest, BlocksBehindThePositionAreDroppedNeverJumpedBackTo)
{
    struct Case {
        const char* name;
        uint64_t next;
        uint64_t behind;
        uint64_t ahead;
        bool ranShort;
    };
    const Case cases[] = {
        {"one block back, output served", 8'878'080, 8'876'040, 8'878'080, false},
        {"one block back, output ran short", 8'878'080, 8'876'040, 8'880'120, true},
        {"fifteen seconds back", 3'000'000, 120'000, 3'000'000, true},
        {"back across the wrap", 1000, 4'294'966'000, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spy.played.clear();
        source.blocks.clear();
        setNext(c.next);
        sync.outputRanShort.store(c.ranShort);
        source.add(c.behind, 2040);
        source.add(c.ahead, 2040);
        worker.pumpOnce();
        EXPECT_EQ(order(), std::vector<uint64_t>{c.ahead});
        EXPECT_TRUE(source.blocks.empty());
        EXPECT_EQ(sync.currentTimestamp(), static_cast<uint32_t>(c.ahead + 2040));
    }
    EXPECT_EQ(worker.blocksDropped(), 4u);
    // Only the one forward jump of the run-short case is reported.
    EXPECT_EQ(instance.count("Buffer empty: had to jump from 8878080 to 8880120"), 1u);
    EXPECT_EQ(instance.count("Buffer empty: had to jump"), 1u);
}

// A block is judged by its timestamp against its arrival time: one decoded
// from a copy that came well ahead of its stream (a forged timestamp) is
// neither played in order in the stream's place nor jumped to, while the
// stream's own block for that timestamp still plays. A moved position, or a
// stream that stopped for half a second, may bring another offset.
TEST_F(WorkerTest, BlocksThatCameAheadOfTheStreamAreNotPlayed)
{
    constexpr int64_t kBase = 1'000'000'000'000;
    constexpr int64_t kPacketNs = 10'625'000; // 2040 samples at 192 kHz
    auto at = [](uint64_t i) { return 1000 + i * 2040; };
    auto onTime = [](uint64_t i) { return kBase + static_cast<int64_t>(i) * kPacketNs; };
    sync.outputRanShort.store(false);
    setNext(at(0));
    for (uint64_t i = 0; i < 40; ++i)
        source.add(at(i), 2040, 1.0f, false, onTime(i));
    worker.pumpOnce();
    ASSERT_EQ(spy.played.size(), 40u);

    // A copy for the next timestamp that arrived a second early, then the
    // stream's own block: only the stream's plays.
    source.add(at(40), 2040, 1.0f, false, onTime(40) - 1'000'000'000);
    worker.pumpOnce();
    EXPECT_EQ(spy.played.size(), 40u);
    source.add(at(40), 2040, 1.0f, false, onTime(40));
    worker.pumpOnce();
    ASSERT_EQ(spy.played.size(), 41u);
    EXPECT_EQ(worker.blocksDropped(), 1u);

    // The output runs short with a gap: the early copy far ahead is not
    // jumped to, the stream's next block after the gap is.
    source.add(at(43), 2040, 1.0f, false, onTime(41) - 500'000'000);
    source.add(at(45), 2040, 1.0f, false, onTime(45));
    sync.onPlayoutPosition(0, 1024, false);
    worker.pumpOnce();
    EXPECT_EQ(order().back(), at(45));
    EXPECT_EQ(worker.blocksDropped(), 2u);

    // Half a second without a block: a stream with another offset (an
    // encoder restarted a little ahead) plays.
    setNext(at(200));
    source.add(at(200), 2040, 1.0f, false, onTime(46) + 600'000'000);
    worker.pumpOnce();
    EXPECT_EQ(order().back(), at(200));

    // Right after a move, another offset plays at once.
    sync.moveTo(at(1000));
    source.add(at(1000), 2040, 1.0f, false, onTime(47) - 2'000'000'000);
    source.add(at(1001), 2040, 1.0f, false, onTime(48) - 2'000'000'000);
    worker.pumpOnce();
    EXPECT_EQ(order().back(), at(1001));
    EXPECT_EQ(worker.blocksDropped(), 2u);
}

TEST_F(WorkerTest, JumpAfterATimestampMoveIsSilent)
{
    source.add(50'000, 2040);
    sync.moveTo(40'000);
    worker.pumpOnce();
    EXPECT_EQ(order(), (std::vector<uint64_t>{50'000}));
    EXPECT_EQ(instance.count("Buffer empty"), 0u);
}

TEST_F(WorkerTest, OrderAndNextTimestampAcrossTheWrap)
{
    sync.outputRanShort.store(false);
    setNext(4'294'966'000);
    source.add(744, 2040);
    source.add(4'294'966'000, 2040);
    worker.pumpOnce();
    EXPECT_EQ(order(), (std::vector<uint64_t>{4'294'966'000, 744}));
    EXPECT_EQ(sync.currentTimestamp(), 2784u);
}

TEST_F(WorkerTest, PeakGainIsTheLargestHeaderGainOfTheLast12Blocks)
{
    sync.outputRanShort.store(false);
    std::vector<float> gains = {0.5f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f};
    uint64_t ts = 0;
    for (float g : gains) {
        source.add(ts, 100, g);
        ts += 100;
    }
    worker.pumpOnce();
    ASSERT_EQ(spy.played.size(), gains.size());
    EXPECT_FLOAT_EQ(spy.played[0].peakGain, 0.5f);
    EXPECT_FLOAT_EQ(spy.played[11].peakGain, 0.5f); // still within the last 12
    EXPECT_FLOAT_EQ(spy.played[12].peakGain, 0.25f);
}

TEST_F(WorkerTest, ModulatorSwitchKeepsRdsQuietForTwoBlocks)
{
    sync.outputRanShort.store(false);
    extended.store(false);
    for (uint64_t ts = 0; ts < 400; ts += 100)
        source.add(ts, 100);
    worker.pumpOnce();
    ASSERT_EQ(spy.played.size(), 4u);
    EXPECT_FALSE(spy.played[0].use8192);
    EXPECT_TRUE(spy.played[0].quiet);
    EXPECT_TRUE(spy.played[1].quiet);
    EXPECT_FALSE(spy.played[2].quiet);
    EXPECT_FALSE(spy.played[3].quiet);
}

TEST_F(WorkerTest, LongBlocksReachThePlayoutWhole)
{
    sync.outputRanShort.store(false);
    source.add(0, 10240);
    worker.pumpOnce();
    ASSERT_EQ(spy.played.size(), 1u);
    EXPECT_EQ(spy.played[0].count, 10240u);
    EXPECT_EQ(spy.played[0].lastSample, 10239.0f);
}

TEST(StreamSpeedCounter, FirstValueAtBlock131199AndFollowsTheArrivalRate)
{
    struct Case {
        bool recovered; // every block rebuilt: counted at its nominal length
        double expected;
    } cases[] = {{false, 1.0 / 0.9999}, {true, 1.0}};
    for (const Case& c : cases) {
        player::StreamSpeedCounter counter;
        counter.reset();
        const double nominal = 2048.0 / 192000.0;
        int64_t arrival = 1'000'000'000;
        double speed = -1.0;
        int block = 0;
        while (speed < 0.0 && block < 200000) {
            ++block;
            arrival += static_cast<int64_t>(nominal * 0.9999 * 1e9);
            counter.update(nominal, arrival, c.recovered);
            speed = counter.speed();
        }
        EXPECT_EQ(block, 131199);
        EXPECT_NEAR(speed, c.expected, 1e-7) << c.recovered;
    }
}

} // namespace
