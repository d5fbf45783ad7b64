// The whole playout road as the receiver worker and the sound card drive it:
// decoded blocks -> modulator chain (selected modulator, RDS generator, output
// stage) -> MPX output buffer -> readSamples in sound-card sized pieces. The
// composite read back carries the stream's pilot at the phase the stream
// sent for the very timestamps readSamples reports, with stereo and RDS
// intact, for both modulators.
#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "codec/decoded_audio_store.h"
#include "player/modulator_chain.h"
#include "player/mpx_modulator.h"
#include "player/quillmux_player.h"
#include "player/rds_generator.h"
#include "player/real_fft.h"
#include "support/player/composite_analysis.h"
#include "support/player/player_instance.h"

namespace {

using playertest::decibels;
using playertest::kPi;
using playertest::tonePhasor;

constexpr double kRate = 192000.0;
// A block of 3840 samples lasts 20 ms at 192000 Hz and holds exactly 380 cycles of a 19000 Hz
// pilot, so within one unbroken run the pilot phase comes out the same at every block end.
constexpr uint32_t kBlock = 3840;

class PlayoutTest : public ::testing::TestWithParam<bool> {
protected:
    static constexpr double kPilotOffset = 0.15;

    // The body runs after all members are built, so the player and the chain are constructed
    // before these settings are stored. The test parameter goes into the config here and into
    // playBlock later, and the two must agree.
    PlayoutTest()
    {
        config.qmuxDecoderDelay = 0.1f;
        config.extendedStreamType = GetParam();
        player.outputBuffer().setPilotLevel(0.09f);
    }

    // Blocks from ts on, each followed by one sound-card read of a block.
    void play(uint64_t ts, uint64_t samples)
    {
        for (const uint64_t end = ts + samples; ts < end; ts += kBlock) {
            // The planes are reused for every block, and the loop below writes only some samples
            // of planes 0, 3 and 4, so old contents have to be cleared first.
            for (int p = 0; p < 5; ++p)
                std::fill(planes.plane(p), planes.plane(p) + kBlock, 0.0f);
            // Input sits on every fifth sample, a 38400 Hz grid. The test uses the absolute
            // timestamp rather than i, which keeps the grid unbroken across blocks.
            for (uint32_t i = 0; i < kBlock; ++i) {
                if ((ts + i) % 5 != 0)
                    continue;
                const double t = static_cast<double>(ts + i) / kRate;
                // The tone goes into one channel only and plane 1 stays silent, so leakage between
                // the channels shows up in the separation check.
                planes.plane(0)[i] = static_cast<float>(0.4 * std::sin(2 * kPi * 1000.0 * t));
                planes.plane(3)[i] = 1e-4f;
                planes.plane(4)[i] = 1e-4f;
            }
            codec::DecodedBlockInfo info;
            info.timestamp = ts;
            info.sampleCount = kBlock;
            info.pilotOn = true;
            info.pilotPhaseTimestamp = ts + kBlock;
            // The phase belongs to the block's end, matching pilotPhaseTimestamp, and is kept as a
            // fraction of a cycle.
            const double cycles = 19000.0 * static_cast<double>(ts + kBlock) / kRate + kPilotOffset;
            info.pilotPhase = static_cast<float>(cycles - std::floor(cycles));
            info.rdsGain = 0.045f;
            const double bits = static_cast<double>(ts + kBlock) * 1187.5 / kRate;
            // Rounding down to steps of 1/65536 keeps the largest value at 65535/65536, so the
            // conversion to float cannot round it up to 1.
            info.rds.bitPhase = static_cast<float>(std::floor((bits - std::floor(bits)) * 65536.0) / 65536.0);
            info.rds.bitCount = 23;
            for (uint32_t b = 0; b < 23; ++b)
                info.rds.setBit(b, (random() & 1) != 0);
            chain.playBlock(info, planes, 1.0f, GetParam(), false);

            const int64_t first = player.readSamples(out.data(), kBlock);
            for (uint32_t i = 0; i < kBlock; ++i) {
                played.push_back(out[i]);
                // Stream timestamps are kept as their low 32 bits, so a count that passes 2^32
                // wraps to 0 and stays distinct from the -1 marker.
                stamps.push_back(first < 0 ? -1 : static_cast<int64_t>(static_cast<uint32_t>(first + i)));
            }
        }
    }

    // Declaration order matters from here on: config refers into instance, and chain is given the
    // player, both modulators and rds, so each must be built before its user and destroyed after
    // it.
    player::RealFftSetup fft;
    playertest::PlayerInstance instance;
    QuillmuxInstanceConfig& config = instance.config();
    player::QuillmuxPlayer player{config, 192000, 100000};
    std::unique_ptr<player::MPXModulator<1024>> m1024 = std::make_unique<player::MPXModulator<1024>>(config);
    std::unique_ptr<player::MPXModulator<8192>> m8192 = std::make_unique<player::MPXModulator<8192>>(config);
    player::RdsGenerator rds{config.packetErrors};
    player::ModulatorChain<player::MPXModulator<1024>, player::MPXModulator<8192>, player::RdsGenerator> chain{
        player, *m1024, *m8192, rds};
    codec::SamplePlanes planes{kBlock};
    // The fixed seed gives the same RDS bits on every run.
    std::mt19937 random{5};
    std::vector<float> out = std::vector<float>(kBlock);
    std::vector<double> played;
    std::vector<int64_t> stamps; // timestamp of each played sample, -1 when not from the stream
};

TEST_P(PlayoutTest, ReadSamplesDeliversTheLockedStereoCompositeAtItsTimestamps)
{
    const uint64_t start = 1000000;
    player.outputBuffer().moveRead(start);
    play(start, 3 * 192000);

    // The last 2^16 samples: all from the stream, contiguous in time.
    const size_t n = 1 << 16;
    // 65536 samples are about 0.34 s of the 3 s played, which leaves the start-up out of the
    // measurement.
    ASSERT_GT(played.size(), n);
    const size_t from = played.size() - n;
    // This also rejects samples that are not from the stream: if stamps[from] were -1, the next
    // one would have to be 0.
    for (size_t i = from; i < played.size(); ++i)
        ASSERT_EQ(stamps[i], stamps[from] + static_cast<int64_t>(i - from)) << i;
    const std::vector<double> x(played.begin() + static_cast<std::ptrdiff_t>(from), played.end());

    const std::complex<double> pilot = tonePhasor(x, 19000.0, kRate);
    const double cycles = 19000.0 * static_cast<double>(stamps[from]) / kRate + kPilotOffset;
    // The remainder folds the difference into half a turn either way, so phases of 0.99 and 0.01
    // cycles count as 7.2 degrees apart, not 352.8.
    const double error = std::remainder(std::arg(pilot) - 2 * kPi * (cycles - std::floor(cycles)), 2 * kPi);
    EXPECT_LT(std::fabs(error) * 180.0 / kPi, 0.5);
    EXPECT_NEAR(decibels(std::abs(pilot) / 0.09), 0.0, 0.1);

    std::vector<double> sin2(n);
    for (size_t i = 0; i < n; ++i) {
        const double c = 19000.0 * static_cast<double>(stamps[from + i]) / kRate + kPilotOffset;
        // This is the 38 kHz carrier at twice the pilot phase. The factor 2 makes up for the
        // average of one half that a squared sine leaves.
        sin2[i] = 2.0 * std::sin(4 * kPi * (c - std::floor(c)));
    }
    const std::complex<double> mono = tonePhasor(x, 1000.0, kRate);
    const std::complex<double> difference = tonePhasor(x, 1000.0, kRate, &sin2);
    // Sum and difference carry 0.2 each, so adding them gives the driven channel's 0.4 and
    // subtracting them gives the silent one, which must stay below about 0.004.
    EXPECT_NEAR(std::abs(mono + difference), 0.4, 0.004);
    EXPECT_LT(decibels(std::abs(mono - difference) / std::abs(mono + difference)), -40.0);
    EXPECT_GT(playertest::largestTone(x, 55000.0, 59000.0, 50.0, kRate), 1e-4); // RDS present
}

TEST_P(PlayoutTest, StreamJumpRestartsWithOneFadeAndNoSpike)
{
    player.outputBuffer().moveRead(0);
    play(0, 192000);
    const size_t before = played.size();
    // No moveRead comes before this jump of 50000 samples, so the playout has to notice it from
    // the timestamps. The pilot phase at block ends moves from 0.15 to about 0.067 cycles.
    play(192000 + 50000, 192000);
    // Composite peaks: 0.2 mono + 0.2 difference + 0.09 pilot + RDS.
    double largest = 0.0;
    for (size_t i = before; i < played.size(); ++i)
        largest = std::max(largest, std::fabs(played[i]));
    // The known parts add up to 0.49, which leaves 0.07 for RDS and ripple.
    EXPECT_LT(largest, 0.56);
    EXPECT_EQ(instance.count("Stream reset - Resuming playback"), 2u); // the start and the jump
}

INSTANTIATE_TEST_SUITE_P(BothModulators, PlayoutTest, ::testing::Values(false, true));

} // namespace
