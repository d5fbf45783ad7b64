// The GPS sync step and the aligned read's speed choice, driven directly:
// pulses put in the ring by hand, stamps written by the test.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "audio_out/gps_synced_soundcard_output.h"
#include "audio_out/loopback_delay_meter.h"
#include "net/stream_stamps.h"
#include "player/quillmux_player.h"
#include "player/real_fft.h"
#include "support/audio_out/audio_out_fixture.h"
#include "support/audio_out/gps_signals.h"

using namespace audio_out;
using testing_support::DuplexStream;
using testing_support::LoggedConfig;

namespace {

constexpr uint32_t kRate = 192000;

struct SyncStep : ::testing::Test {
    SyncStep()
    {
        logged.config.qmuxDecoderDelay.store(0.5f);
        player = std::make_shared<player::QuillmuxPlayer>(logged.config, kRate, 200000);
        output = std::make_unique<GpsSyncedSoundcardOutput>(&stream, player, &stamps, &logged.config, 64);
        output->resetForStart();
        output->registration().intervalAverage.set(kRate);
    }
    void queue(int64_t position, double fraction, uint32_t second = 7)
    {
        auto& r = output->registration();
        r.ring[r.writeIndex] = PulseRecord{position, fraction, second, true, false};
        r.writeIndex = (r.writeIndex + 1) & 15;
    }
    void step(unsigned long frames = 1024)
    {
        block.assign(frames * 2, 0.0f);
        output->syncStep(block.data(), frames);
    }
    uint32_t readIndex() { return output->registration().readIndex; }

    player::RealFftSetup fft;
    LoggedConfig logged;
    DuplexStream stream;
    TRP::StreamStampRing stamps;
    std::shared_ptr<player::QuillmuxPlayer> player;
    std::unique_ptr<GpsSyncedSoundcardOutput> output;
    std::vector<float> block;
};

TEST_F(SyncStep, RetiresAPulseInTheBlockOfItsTargetAndKeepsALaterOne)
{
    // Target = position + 0.5 s x 192,000 frames; the block covers 0..1023.
    queue(-96000 + 1023, 0.0);
    step();
    EXPECT_EQ(readIndex(), 1u) << "offset 1023 + fraction 0 < 1024: played in this block";
    EXPECT_EQ(output->lastPlayedPulse().position, -96000 + 1023);

    queue(-96000 + 1024, 0.0);
    step();
    EXPECT_EQ(readIndex(), 1u) << "offset + fraction == frames stays queued";
    EXPECT_TRUE(output->registration().ring[1].valid);

    // A pulse whose target has passed is dropped without being played.
    auto& r = output->registration();
    r.ring[1].position = -96000 - 5;
    step();
    EXPECT_EQ(readIndex(), 2u);
    EXPECT_EQ(output->lastPlayedPulse().position, -96000 + 1023);
}

TEST_F(SyncStep, MakesUpOnePulseOneMeasuredSecondAfterTheLastPlayed)
{
    queue(-96000 + 10, 0.75);
    step();
    ASSERT_TRUE(output->lastPlayedPulse().valid);
    step(); // nothing queued: a pulse is made up
    auto& r = output->registration();
    const PulseRecord& made = r.ring[(r.writeIndex + 15) & 15];
    EXPECT_TRUE(made.valid);
    EXPECT_TRUE(made.madeUp);
    EXPECT_EQ(made.position, -96000 + 10 + 192000);
    EXPECT_DOUBLE_EQ(made.fraction, 0.75);
    EXPECT_FALSE(output->syncState().pulsesReliable);
    step(); // queued and not yet due: no second one
    step();
    EXPECT_TRUE(logged.waitForLog("Made up a pulse"));
    EXPECT_EQ(logged.countLog("Made up a pulse"), 1);
}

TEST_F(SyncStep, ReferenceLoopOnTheSecondChannelWhileMeasuring)
{
    logged.config.qmuxGpsMeasureReferenceDelay.store(1);
    std::vector<float> second;
    for (int i = 0; i < 300; ++i) { // 307,200 frames: the loop wraps once
        step();
        for (size_t k = 0; k < 1024; ++k)
            second.push_back(block[2 * k + 1]);
    }
    for (size_t n : {size_t{0}, size_t{5}, size_t{262143}, size_t{262144}, size_t{262150}})
        EXPECT_EQ(second[n], LoopbackDelayMeter::referenceSample(static_cast<int32_t>(n % 262144))) << n;
    logged.config.qmuxGpsMeasureReferenceDelay.store(-1);
    step();
    for (size_t k = 0; k < 1024; ++k)
        ASSERT_EQ(block[2 * k], block[2 * k + 1]);
}

TEST_F(SyncStep, BeforeStartTheCardPlaysSilenceAndNothingMoves)
{
    std::vector<float> input(2048, 0.5f);
    std::vector<float> out(2048, 1.0f);
    stream.run(input.data(), out.data(), 1024, 1'000'000);
    for (float v : out)
        ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(output->framesPlayed(), 0u);
    output->running.store(true);
    stream.run(input.data(), out.data(), 1024, 2'000'000);
    EXPECT_EQ(output->framesPlayed(), 1024u);
}

// The aligned read's speed choice: a stamp for second 11 at stream position
// 192,000 becomes current while the player's next sample is 0, so Z is
// 192,000 and the required speed S is targetOffset / 192,000.
struct SpeedChoice : SyncStep {
    SpeedChoice()
    {
        std::vector<float> values(150000, 0.0f);
        std::vector<float> phase(150000, 0.0f);
        player->outputBuffer().write(0, values.data(), phase.data(), 150000);
        output->syncState().pulsesReliable = true;
        output->syncState().pulsesMatchNmea = true;
    }
    // One estimate at S; returns the speed chosen.
    double estimate(double s, uint32_t second)
    {
        stamps.write(0.0, second - 1, 0);
        stamps.write(0.0, second, 192000);
        stamps.readIndex.store((stamps.writeIndex.load() + 8) % 10);
        output->syncState().pulsesMatchNmea = true;
        std::vector<float> out(64);
        output->readAligned(out.data(), 64, second, s * 192000.0);
        return output->alignedSpeed();
    }
};

TEST_F(SpeedChoice, CoarseCatchUpAndBandEdges)
{
    EXPECT_DOUBLE_EQ(estimate(1.01, 11), 1.005); // at 1.01 exactly: coarse
    EXPECT_DOUBLE_EQ(output->coarseMaxSpeed(), 1.0);
    EXPECT_DOUBLE_EQ(estimate(1.02, 13), 1.005);
    EXPECT_DOUBLE_EQ(output->coarseMaxSpeed(), 1.005);
    // In range but above the band: the catch-up limit halves towards 1.
    EXPECT_DOUBLE_EQ(estimate(1.004, 15), 1.0025);
    EXPECT_DOUBLE_EQ(output->coarseMaxSpeed(), 1.0025);
    EXPECT_NEAR(estimate(0.98, 17), 1.0 / 1.005, 1e-12);
    EXPECT_NEAR(output->coarseMinSpeed(), 1.0 / 1.005, 1e-12);
}

TEST_F(SpeedChoice, LockBandIsCentredOnTheCardsOwnSpeed)
{
    // A card 100 ppm fast keeps time at R / r = 1.0001: a required speed
    // there is inside the band (centred at r / R it would be outside).
    output->registration().intervalAverage.set(kRate * 1.0001);
    EXPECT_DOUBLE_EQ(estimate(1.00015, 21), 1.00015);
    EXPECT_EQ(output->syncState().secondsRemaining, 0);
    // Exactly on the band's edge is not locked: held at the edge.
    const double edge = 1.0001 + 1.0 / 9500.0;
    EXPECT_NEAR(estimate(edge + 0.0005, 23), edge, 1e-12);
    EXPECT_GT(output->syncState().secondsRemaining, 0);
}

TEST_F(SpeedChoice, SecondsRemainingStaysInRangeForAHugeGap)
{
    // targetOffset far beyond any real one: the count saturates instead of
    // overflowing.
    estimate(1e9, 31);
    EXPECT_EQ(output->syncState().secondsRemaining, std::numeric_limits<int32_t>::max());
    EXPECT_DOUBLE_EQ(output->alignedSpeed(), 1.005);
}

TEST_F(SpeedChoice, GapBeforeANearTargetIsSpreadUntilTheNextEstimate)
{
    // Target 86,400 frames ahead (0.45 s), the stamped instant 86,410
    // samples ahead, the next estimate a second on. Landing it by the target
    // (86,400 / 86,410, just outside the band) and holding that speed for
    // the second would put the next stamped instant about 12 frames early:
    // a swing larger than the gap. Spread over the 192,000 - 64 frames the
    // next estimate is at least away, the 10 samples need 191,936 / 191,946.
    stamps.write(0.0, 40, 0);
    stamps.write(0.0, 41, 86410);
    stamps.readIndex.store((stamps.writeIndex.load() + 8) % 10);
    std::vector<float> out(64);
    output->readAligned(out.data(), 64, 41, 86400.0);
    EXPECT_NEAR(output->alignedSpeed(), 191936.0 / 191946.0, 1e-12);
    EXPECT_EQ(output->syncState().secondsRemaining, 0);
    EXPECT_EQ(output->syncState().streamGpsSecond, 41u);

    // A target a whole second or more ahead: landed by the target itself.
    stamps.write(0.0, 42, 86410 + 192000);
    output->readAligned(out.data(), 64, 42, 192000.0 + 86400.0);
    EXPECT_NEAR(output->alignedSpeed(), 278400.0 / 278410.0, 1e-12);
}

TEST_F(SpeedChoice, MidnightStampsArePassedByTheNewDaysPulses)
{
    stamps.write(0.0, 86398, 0);
    stamps.write(0.0, 86399, 96000);
    stamps.write(0.0, 0, 192000);
    stamps.readIndex.store((stamps.writeIndex.load() + 7) % 10);
    std::vector<float> out(64);
    output->readAligned(out.data(), 64, 0, 192000.0);
    EXPECT_EQ(stamps.readIndex.load(), (stamps.writeIndex.load() + 9) % 10);
    EXPECT_EQ(output->syncState().streamGpsSecond, 0u);
}

// With 0.5 s of decoder delay the ring is empty once a pulse is played,
// until the next one is found. Meanwhile the expected pulse (one measured
// second on, the next second of day) stands in: the stamp of that second
// is matched against its target, nothing is made up, the flags stay, and
// the read index waits for the real pulse, which then takes over.
TEST_F(SpeedChoice, ExpectedPulseStandsInUntilTheNextIsRegistered)
{
    queue(-96000 + 10, 0.25, 10);
    step();
    ASSERT_EQ(output->lastPlayedPulse().nmeaSecond, 10u);
    output->syncState().hasPulses = true; // as registering a real pulse leaves it
    const int64_t next = player->outputBuffer().timestampAtReadPosition();
    stamps.write(0.0, 10, 0);
    stamps.write(0.0, 11, static_cast<uint64_t>(next + 192005));
    stamps.readIndex.store((stamps.writeIndex.load() + 8) % 10);
    const uint32_t index = readIndex();
    ASSERT_EQ(output->registration().writeIndex, index);

    step();
    const GpsSyncState& s = output->syncState();
    EXPECT_EQ(s.streamGpsSecond, 11u);
    EXPECT_EQ(s.lockState, 0); // estimated in lock, then the two-second hold-off
    // Target 96,010.25 + 96,000 frames ahead, the stamped instant 192,005
    // samples ahead: S = 192,010.25 / 192,005, inside the band.
    EXPECT_NEAR(output->alignedSpeed(), 192010.25 / 192005.0, 1e-12);
    EXPECT_TRUE(s.hasPulses);
    EXPECT_TRUE(s.pulsesMatchNmea);
    EXPECT_TRUE(s.pulsesReliable);
    EXPECT_EQ(readIndex(), index);
    EXPECT_EQ(output->registration().writeIndex, index) << "nothing made up";

    // The real pulse, a hundredth of a frame off the expected one, is current
    // at once and passes no further stamp.
    queue(-96000 + 10 + 192000, 0.26, 11);
    step();
    EXPECT_EQ(readIndex(), index);
    EXPECT_NEAR(output->alignedSpeed(), 192010.25 / 192005.0, 1e-12);
    EXPECT_EQ(s.streamGpsSecond, 11u);
    EXPECT_TRUE(output->registration().ring[index].valid);
}

} // namespace
