/*
 * Runs the modulator chain on fakes, so that call order and sample counts can be checked without
 * real signal processing. For each block the chain passes the audio to the selected modulator,
 * then in rounds reads RDS chunks, writes them to that modulator and collects its output, which
 * ends up in the player's output buffer. The fakes tie these steps together: the block's length
 * becomes RDS, and RDS written becomes composite ready to read.
 */
#include "player/modulator_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "player/real_fft.h"
#include "support/player/player_instance.h"

namespace {

// Records the calls; hands out as much composite as RDS was written.
struct FakeModulator {
    void processBlock(uint64_t ts, const float*, uint32_t, uint32_t count, double, uint64_t, float peak)
    {
        calls.push_back("block " + std::to_string(ts) + " " + std::to_string(count));
        peakSeen = peak;
    }
    void writeRds(const float*, uint32_t count, uint64_t, float)
    {
        calls.push_back("rds " + std::to_string(count));
        ready += count;
    }
    // The constant 0.2 sets a block's samples apart from silence, and the timestamps run on
    // without a gap from one call to the next.
    uint32_t readOutput(float* composite, float* phase, uint64_t* timestamp, uint32_t maxCount)
    {
        const uint32_t n = std::min(ready, maxCount);
        std::fill(composite, composite + n, 0.2f);
        std::fill(phase, phase + n, 0.0f);
        *timestamp = next;
        next += n;
        ready -= n;
        calls.push_back("out " + std::to_string(n));
        return n;
    }
    bool pilotOn = false;
    bool switching = false;
    // Starts true so that its clearing can be seen.
    bool streamReset = true;
    float pilotLevel = 0.09f;
    uint32_t ready = 0;
    uint64_t next = 0;
    float peakSeen = -1.0f;
    std::vector<std::string> calls;
};

struct FakeRds {
    void generate(const codec::RdsBlockData&, float, uint64_t, uint32_t length) { available += length; }
    // Gives at most 4,096 samples a call; a shorter chunk, even an empty one, tells the chain that
    // the block has no more.
    uint32_t read(float* chunk, uint64_t* timestamp)
    {
        const uint32_t n = std::min(available, 4096u);
        std::fill(chunk, chunk + n, 0.0f);
        *timestamp = 0;
        available -= n;
        return n;
    }
    uint32_t available = 0;
};

class ChainTest : public ::testing::Test {
protected:
    ChainTest()
    {
        // 0.1 s at 192,000 samples a second is a delay of 19,200 samples.
        instance.config().qmuxDecoderDelay.store(0.1f);
        playerObject = std::make_unique<player::QuillmuxPlayer>(instance.config(), 192000, 40000);
        chain = std::make_unique<player::ModulatorChain<FakeModulator, FakeModulator, FakeRds>>(*playerObject, short1024,
                                                                                               long8192, rds);
    }
    codec::DecodedBlockInfo block(uint32_t count, bool pilotOn = true)
    {
        codec::DecodedBlockInfo info;
        info.timestamp = 0;
        info.sampleCount = count;
        info.pilotOn = pilotOn;
        return info;
    }

    playertest::PlayerInstance instance;
    std::unique_ptr<player::QuillmuxPlayer> playerObject;
    FakeModulator short1024, long8192;
    FakeRds rds;
    codec::SamplePlanes planes{8192};
    // Declared last, so it is destroyed before the player and the fakes it works on.
    std::unique_ptr<player::ModulatorChain<FakeModulator, FakeModulator, FakeRds>> chain;
};

TEST_F(ChainTest, RdsRoundsEndWithTheFirstShortChunk)
{
    struct Case {
        uint32_t available;
        uint32_t rounds;
    } cases[] = {{2040, 1}, {4096, 2}, {8192, 3}, {0, 1}, {5000, 2}};
    for (const Case& c : cases) {
        // A block of 0 samples adds no RDS, so only this preset amount counts: 4,096 gives one
        // full chunk and an empty one, 2 rounds; 5,000 gives 4,096 and 904, also 2.
        rds.available = c.available;
        chain->playBlock(block(0), planes, 1.0f, true, false);
        EXPECT_EQ(chain->lastRounds(), c.rounds) << c.available;
    }
}

TEST_F(ChainTest, SelectedModulatorGetsBlockRdsAndOutputInOrder)
{
    chain->playBlock(block(2040), planes, 0.7f, false, true);
    EXPECT_EQ(short1024.calls, (std::vector<std::string>{"block 0 2040", "rds 2040", "out 2040"}));
    EXPECT_TRUE(long8192.calls.empty());
    EXPECT_FLOAT_EQ(short1024.peakSeen, 0.7f);
    // Both modulators get the switching and pilot flags, though only the selected one gets the
    // block.
    EXPECT_TRUE(short1024.switching && long8192.switching);
    EXPECT_TRUE(short1024.pilotOn && long8192.pilotOn);
    EXPECT_FALSE(playerObject->useModulator8192.load());
    EXPECT_FALSE(short1024.streamReset); // the output stage consumed the reset
    EXPECT_EQ(playerObject->outputBufferFill(), 2040u);
}

// A block rebuilt by recovery reaches the output buffer with the arrival of
// the packet that completed its recovery, as any block with its own: a new
// stream line it starts plays one delay after that arrival, not after the
// moment it was written.
TEST_F(ChainTest, RebuiltBlockBringsItsArrivalToTheOutputBuffer)
{
    platform::ManualSteadyClock clock(10'000'000'000);
    platform::installSteadyClock(&clock);
    codec::DecodedBlockInfo info = block(2040);
    info.recovered = true;
    info.arrivalTime = clock.nowNs() - 50'000'000; // 9,600 samples ago; the delay is 19,200
    rds.available = 2040;
    player::MpxOutputBuffer& buffer = playerObject->outputBuffer();
    CallbackReportQueue reports;
    std::vector<float> out(4096);
    uint64_t first = 0;
    buffer.read(out.data(), 0, &first, reports);
    buffer.moveRead(0);
    chain->playBlock(info, planes, 1.0f, false, false);
    // The index of the first sample that is not 0; 0 itself means none yet. With 19,200 - 9,600 =
    // 9,600 samples of the delay left, it is expected in the third read, at 8,192 + 1,408.
    size_t heard = 0;
    for (size_t read = 0; heard == 0 && read < 40000; read += out.size()) {
        buffer.read(out.data(), static_cast<uint32_t>(out.size()), &first, reports);
        for (size_t k = 0; k < out.size() && heard == 0; ++k)
            heard = out[k] != 0.0f ? read + k : 0;
    }
    // The clock is a local variable, so it is taken out before it goes away.
    platform::installSteadyClock(nullptr);
    // The output stage fades the first chunk in from the (silent) pilot:
    // its first sample may be 0.
    EXPECT_NEAR(static_cast<double>(heard), 9600.0, 2.0);
}

} // namespace
