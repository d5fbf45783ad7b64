/*
 * Checks the stereo demodulator against composites whose content is known exactly. Composite
 * computes each sample in double precision, compositeSamples turns that into an input stream, and
 * demodulate pushes it through the MPXD in random-sized chunks and gathers the records. The result
 * is judged by level, which takes the amplitude of one tone in one output channel, or by
 * worstPhaseError, which compares the tracked pilot with the true phase. Both rely on record i
 * belonging to input sample i. Tests that run several signals build a fresh demodulator for each,
 * so that no lock or filter state carries over.
 */
#include "player/mpx_demodulator.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "player/real_fft.h"
#include "support/player/composite_analysis.h"
#include "support/player/ring_log.h"

namespace {

using player::DemodulatedFrame;
using player::DeemphasisMode;
using player::MPXD;
using playertest::kPi;

constexpr double kRate = 192000.0;

// A composite built in double precision, independently of the demodulator:
// 0.5(a + b) + 0.5(a - b) sin 2θ + q cos 2θ + 0.09 sin θ + d sin 3θ (or cos 3θ),
// θ = 2π 19 kHz t + φ0. a, b, q and d are single tones.
struct Tone {
    double amplitude = 0.0;
    double hz = 0.0;
    double at(size_t n) const { return amplitude * std::sin(2.0 * kPi * hz * static_cast<double>(n) / kRate); }
};

// The tones default to amplitude 0, which leaves a bare 0.09 pilot, so a test sets just the parts
// it needs.
struct Composite {
    Tone left, right, quad, rds;
    bool rdsCosine = false;
    // Not 0, so that a demodulator which merely assumed a zero start phase would fail.
    double pilotPhase0 = 1.234; // radians
    double pilotHz = 19000.0;

    double theta(size_t n) const { return 2.0 * kPi * pilotHz * static_cast<double>(n) / kRate + pilotPhase0; }
    // With left alone at 0.4, the sum and the sin 2θ term each carry 0.2; they add up to 0.4 in
    // left and cancel in right. Rounding to float happens once, at the end.
    float at(size_t n) const
    {
        const double th = theta(n);
        const double a = left.at(n), b = right.at(n);
        const double rdsCarrier = rdsCosine ? std::cos(3.0 * th) : std::sin(3.0 * th);
        return static_cast<float>(0.5 * (a + b) + 0.5 * (a - b) * std::sin(2.0 * th) + quad.at(n) * std::cos(2.0 * th) +
                                  0.09 * std::sin(th) + rds.at(n) * rdsCarrier);
    }
};

// The demodulator fed like the monitoring feed does it: random chunks, then
// reads until nothing is left.
struct DemodRun {
    // The input is kept because the tests compare it with the output by index. out comes out
    // shorter: a remainder below 4096 samples makes no frame, so 384000 samples give 124 frames of
    // 3072, or 380928 records.
    std::vector<float> input;
    std::vector<DemodulatedFrame> out;
};

DemodRun demodulate(MPXD& demodulator, const std::vector<float>& input, uint32_t seed)
{
    DemodRun run{input, {}};
    std::mt19937 random(seed);
    std::uniform_int_distribution<uint32_t> chunkSize(1, 4096);
    std::vector<DemodulatedFrame> records(4096);
    size_t at = 0;
    while (at < input.size()) {
        const uint32_t count = static_cast<uint32_t>(std::min<size_t>(chunkSize(random), input.size() - at));
        demodulator.write(input.data() + at, count);
        at += count;
        // Reading until 0 leaves less than one frame of 4096 in the input ring, so the backlog
        // cannot grow from chunk to chunk.
        while (const uint32_t m = demodulator.read(records.data(), 4096))
            run.out.insert(run.out.end(), records.begin(), records.begin() + m);
    }
    return run;
}

std::vector<float> compositeSamples(const Composite& c, size_t count)
{
    std::vector<float> v(count);
    for (size_t n = 0; n < count; ++n)
        v[n] = c.at(n);
    return v;
}

// Tone amplitude of one channel over a settled span (after the loop's lock).
constexpr size_t kFrom = 3072 * 30;
// 285696 samples are 1.488 s, in which the tones measured by level make whole numbers of cycles
// (750 Hz makes 1116), so no cut cycle blurs the amplitude. kFrom + kSpan is 377856 and has to
// stay within the 380928 records of a default run.
constexpr size_t kSpan = 3072 * 93;

// The channel is passed as a pointer to member, so one function serves left, right, quad and rds.
// The caller must supply at least kFrom + kSpan records.
double level(const std::vector<DemodulatedFrame>& out, float DemodulatedFrame::*channel, double hz)
{
    std::vector<double> x(kSpan);
    for (size_t i = 0; i < kSpan; ++i)
        x[i] = out[kFrom + i].*channel;
    return std::abs(playertest::tonePhasor(x, hz, kRate));
}

class MpxDemodulator : public ::testing::Test {
protected:
    // Members are built in the order of their declaration and destroyed in reverse, so log has to
    // stay declared before demodulator: its logger is needed here and must outlive the
    // demodulator.
    MpxDemodulator() : demodulator(std::make_unique<MPXD>(log.logger())) { demodulator->setup(192000); }

    DemodRun run(const Composite& c, size_t samples = 2 * 192000, uint32_t seed = 7)
    {
        return demodulate(*demodulator, compositeSamples(c, samples), seed);
    }

    player::RealFftSetup fft;
    playertest::LogCapture log;
    std::unique_ptr<MPXD> demodulator;
};

TEST_F(MpxDemodulator, DesignsTheBandsAndLoopConstantsFor192kHz)
{
    struct Row {
        const player::SpectralMask& mask;
        int32_t lowEnd, highStart, highEnd;
    };
    const Row rows[] = {{demodulator->audioKernel(), 0, 704, 816},
                        {demodulator->pilotKernel(), 800, 824, 856},
                        {demodulator->rdsKernel(), 0, 104, 136}};
    for (const Row& r : rows) {
        EXPECT_EQ(r.mask.lowIndex, r.lowEnd);
        EXPECT_EQ(r.mask.highIndex, r.highStart);
        EXPECT_EQ(r.mask.zeroIndex, r.highEnd);
    }
    // The gains take two floats per bin, so index 2 * 382 is bin 382, about 17.9 kHz.
    EXPECT_EQ(demodulator->pilotKernel().gains[2 * 382], 0.0f); // below bin 383 nothing of the pilot band
    // The step is in radians per sample: 2π x 19000 / 192000 = 0.62177.
    EXPECT_NEAR(demodulator->nominalStep(), 0.6217736f, 1e-7f);
    EXPECT_EQ(demodulator->pllStep(), demodulator->nominalStep());
}

TEST_F(MpxDemodulator, DeemphasisTablesFollowTheFirstOrderCurves)
{
    // Bin k stands for k x 46.875 Hz.
    struct Row {
        DeemphasisMode mode;
        uint32_t bin;
        float gain;
    };
    // The gains are 1 / sqrt(1 + (2π f τ)²). Bin 68 is 3187.5 Hz, where 2π f x 50 us is just above
    // 1, hence 0.7066; bin 320 is 15 kHz.
    const Row rows[] = {{DeemphasisMode::us50, 0, 1.0f},      {DeemphasisMode::us50, 68, 0.7066f},
                        {DeemphasisMode::us50, 320, 0.2076f}, {DeemphasisMode::us50, 2048, 0.0331f},
                        {DeemphasisMode::us75, 320, 0.1401f}, {DeemphasisMode::us75, 2048, 0.0221f}};
    for (const Row& r : rows) {
        demodulator->setDeemphasis(r.mode);
        EXPECT_NEAR(demodulator->deemphasisGain(r.bin), r.gain, 1e-4f) << "bin " << r.bin;
    }
    // A value outside the known modes must turn de-emphasis off rather than keep the us75 set just
    // before.
    demodulator->setDeemphasis(static_cast<DeemphasisMode>(3));
    EXPECT_EQ(demodulator->deemphasis(), DeemphasisMode::none);
}

TEST_F(MpxDemodulator, TakesOneFrameOf4096PerReadAndAdvancesBy3072)
{
    std::vector<float> input(10000);
    // The pattern repeats after 97 samples and 3072 is no multiple of that: input[3072] is 0.065
    // where input[0] is 0, so a read that failed to advance would show.
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<float>(i % 97) * 0.001f;
    std::vector<DemodulatedFrame> records(4096);

    demodulator->write(input.data(), 4095);
    EXPECT_EQ(demodulator->read(records.data(), 4096), 0u);
    demodulator->write(input.data() + 4095, 10000 - 4095);
    EXPECT_EQ(demodulator->read(records.data(), 4096), 3072u);
    for (uint32_t i = 0; i < 3072; ++i)
        ASSERT_EQ(std::memcmp(&records[i].composite, &input[i], sizeof(float)), 0) << i;
    // 6928 samples are left, enough for a second frame; after it 3856 remain, which is below 4096,
    // so the third read gives 0.
    EXPECT_EQ(demodulator->read(records.data(), 4096), 3072u);
    EXPECT_EQ(records[0].composite, input[3072]);
    EXPECT_EQ(demodulator->read(records.data(), 4096), 0u);
    EXPECT_EQ(demodulator->inputBuffer.available(), 10000u - 2 * 3072);
    for (const player::SampleRing* ring :
         {&demodulator->leftReconstructionBuffer, &demodulator->rightReconstructionBuffer,
          &demodulator->pilotOutputBuffer, &demodulator->rdsReconstructionBuffer, &demodulator->quadReconstructionBuffer})
        EXPECT_EQ(ring->available(), 0u) << ring->name();
    // A caller with a smaller array gets no more than it holds.
    demodulator->write(input.data(), 4096);
    EXPECT_EQ(demodulator->read(records.data(), 1000), 1000u);
}

TEST_F(MpxDemodulator, SeparatesLeftAndRightBy60dBAtOneAnd15kHzBothWays)
{
    for (double hz : {1000.0, 15000.0}) {
        for (bool leftSide : {true, false}) {
            Composite c;
            (leftSide ? c.left : c.right) = Tone{0.4, hz};
            demodulator = std::make_unique<MPXD>(log.logger());
            demodulator->setup(192000);
            // Each of the four cases gets its own seed (1000, 1001, 15000, 15001), so the chunk
            // boundaries differ too.
            const DemodRun r = run(c, 2 * 192000, static_cast<uint32_t>(hz) + leftSide);
            ASSERT_GE(r.out.size(), kFrom + kSpan);
            const double wanted = level(r.out, leftSide ? &DemodulatedFrame::left : &DemodulatedFrame::right, hz);
            const double other = level(r.out, leftSide ? &DemodulatedFrame::right : &DemodulatedFrame::left, hz);
            EXPECT_NEAR(wanted, 0.4, 0.004) << hz << " Hz";
            EXPECT_LE(playertest::decibels(other / wanted), -60.0) << hz << " Hz, left " << leftSide;

            // Same index, same sample: no delay between composite and output.
            double worst = 0.0;
            for (size_t i = kFrom; i < r.out.size(); ++i) {
                const double expected = (leftSide ? c.left : c.right).at(i);
                worst = std::max(worst, std::abs((leftSide ? r.out[i].left : r.out[i].right) - expected));
                ASSERT_EQ(std::memcmp(&r.out[i].composite, &r.input[i], sizeof(float)), 0) << i;
            }
            EXPECT_LE(worst, 1e-4) << hz << " Hz";
        }
    }
}

TEST_F(MpxDemodulator, PutsTheQuadratureComponentInItsOwnChannelOnly)
{
    Composite c;
    c.quad = Tone{0.3, 750.0};
    const DemodRun r = run(c);
    const double q = level(r.out, &DemodulatedFrame::quad, 750.0);
    EXPECT_NEAR(q, 0.3, 0.003);
    EXPECT_LE(playertest::decibels(level(r.out, &DemodulatedFrame::left, 750.0) / 0.3), -40.0);
    EXPECT_LE(playertest::decibels(level(r.out, &DemodulatedFrame::right, 750.0) / 0.3), -40.0);
}

TEST_F(MpxDemodulator, ChoosesTheRdsPhaseWithMoreEnergyAndGivesHalfItsLevel)
{
    for (bool cosine : {false, true}) {
        Composite c;
        c.left = Tone{0.3, 1000.0};
        c.rds = Tone{0.2, 1187.5};
        c.rdsCosine = cosine;
        demodulator = std::make_unique<MPXD>(log.logger());
        demodulator->setup(192000);
        const DemodRun r = run(c);
        // The product of sin 3θ with itself averages one half, and likewise for cos 3θ, so the 0.2
        // tone is expected at 0.1.
        EXPECT_NEAR(level(r.out, &DemodulatedFrame::rds, 1187.5), 0.1, 0.001) << "cosine " << cosine;
        EXPECT_EQ(demodulator->rdsUseCosine(), cosine);
    }
}

TEST_F(MpxDemodulator, DeemphasisesA15kHzToneByThe50And75MicrosecondCurves)
{
    for (auto [mode, tau] : {std::pair{DeemphasisMode::us50, 50e-6}, std::pair{DeemphasisMode::us75, 75e-6}}) {
        Composite c;
        c.left = Tone{0.3, 15000.0};
        c.right = Tone{0.3, 15000.0};
        demodulator = std::make_unique<MPXD>(log.logger());
        demodulator->setup(192000);
        demodulator->setDeemphasis(mode);
        const DemodRun r = run(c);
        // At 15 kHz, 50 us gives w = 4.71 and brings 0.3 down to 0.0623; 75 us gives w = 7.07 and
        // 0.0420.
        const double w = 2.0 * kPi * 15000.0 * tau;
        const double expected = 0.3 / std::sqrt(1.0 + w * w);
        EXPECT_NEAR(level(r.out, &DemodulatedFrame::left, 15000.0), expected, 0.01 * expected) << tau;
        EXPECT_NEAR(level(r.out, &DemodulatedFrame::right, 15000.0), expected, 0.01 * expected) << tau;
    }
}

// The pilot channel carries the loop's phase of the following sample.
double worstPhaseError(const Composite& c, const DemodRun& r, size_t from, size_t to)
{
    double worst = 0.0;
    for (size_t n = from; n < to; ++n) {
        // The pilot channel is in cycles from 0 to 1, so the true phase is converted from radians
        // and its whole turns dropped.
        double truth = c.theta(n + 1) / (2.0 * kPi);
        truth -= std::floor(truth);
        double e = r.out[n].pilot - truth;
        // Takes the short way round the circle: 0.999 against 0.001 differs by 0.998, which
        // becomes -0.002.
        e -= std::round(e);
        worst = std::max(worst, std::abs(e));
    }
    return worst;
}

TEST_F(MpxDemodulator, LocksToThePilotWithinOneFrameFromAnyStartPhase)
{
    for (double phase0 : {1.234, -3.0, 0.0}) {
        Composite c;
        c.left = Tone{0.3, 1000.0};
        c.pilotPhase0 = phase0;
        demodulator = std::make_unique<MPXD>(log.logger());
        demodulator->setup(192000);
        const DemodRun r = run(c, 192000);
        // Only the first frame's 3072 records are left out. The bound of 2e-3 cycles is 0.72
        // degrees.
        EXPECT_LE(worstPhaseError(c, r, 3072, r.out.size()), 2e-3) << phase0;
    }
}

TEST_F(MpxDemodulator, AnOutOfRangePilotPinsTheStepAtItsLimit)
{
    Composite c;
    // 19300 Hz would need a step of 0.63159 rad, but the loop's limit is 0.6283185, which is 19200
    // Hz. The comparison is exact because a clamped step equals the limit itself.
    c.pilotHz = 19300.0;
    run(c, 192000);
    EXPECT_EQ(demodulator->pllStep(), 0.6283185f);
}

TEST_F(MpxDemodulator, RecoversFromNonFiniteCompositeSamples)
{
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        Composite c;
        c.left = Tone{0.4, 1000.0};
        std::vector<float> input = compositeSamples(c, 2 * 192000);
        // Sample 100000 falls inside a single frame, the one that starts at 98304. The records of
        // that frame must be finite as well, since the count below covers the whole run.
        input[100000] = bad;
        demodulator = std::make_unique<MPXD>(log.logger());
        demodulator->setup(192000);
        const DemodRun r = demodulate(*demodulator, input, 3);
        EXPECT_TRUE(std::isfinite(demodulator->pilotPower()));
        size_t nonFinite = 0;
        for (const DemodulatedFrame& f : r.out)
            nonFinite += !std::isfinite(f.left) || !std::isfinite(f.right) || !std::isfinite(f.pilot);
        EXPECT_EQ(nonFinite, 0u);
        // Locked and separating again well before the end.
        EXPECT_LE(worstPhaseError(c, r, 200000, r.out.size()), 2e-3);
        // Right carries no tone in this composite, so whatever appears there is leakage from left.
        double worst = 0.0;
        for (size_t i = 200000; i < r.out.size(); ++i)
            worst = std::max(worst, static_cast<double>(std::abs(r.out[i].right)));
        EXPECT_LE(worst, 4e-4); // -60 dB of the 0.4 tone
    }
}

} // namespace
