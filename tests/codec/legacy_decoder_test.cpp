// Version 0: the window constants, the least-error-order prediction, the
// step divisor by bitrate and the bit budget's worked values.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>

#include <gtest/gtest.h>

#include "codec/legacy_decoder.h"

using codec::LegacyPredictor;

// Pins the version 0 arithmetic to worked numbers, from the window weights through the prediction
// and the step size to the bit reservoir that adjusts the step factor. The prediction tests fill a
// history ring, set its write position and call the predictor, while the step and budget tests set
// fields of a decoding context and read back the step or the changed factors. No state passes from
// one test to another. Where a history ring serves several cases, its samples and write position
// are set again before the next prediction.
TEST(LegacyWindow, WeightsUseTheSinglePrecisionCosine)
{
    const codec::HammingWindowFilter<6> six;
    // On paper the window is symmetric, but the single-precision cosine breaks the mirror pairs
    // from about the seventh digit: weight 1 is 0.402405295 and weight 4 is 0.402405227. Filling
    // half the table and mirroring it would therefore fail here.
    const double expected6[] = {0.08695652173913043, 0.40240529503511346, 0.9128121370854585,
                                0.9128120826638263,  0.40240522700807324, 0.08695652173913043};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(six.weights[i], expected6[i]) << i;
    const codec::HammingWindowFilter<16> sixteen;
    // Weights 7 and 8 are the middle mirror pair of the longer window and differ in the same way,
    // so both are pinned.
    EXPECT_EQ(sixteen.weights[7], 0.9900239161823106);
    EXPECT_EQ(sixteen.weights[8], 0.9900238889714945);
    EXPECT_EQ(sixteen.weights[13], 0.23800553057504736);
    EXPECT_EQ(sixteen.scale, 0.0625);
    EXPECT_EQ(six.scale, 1.0 / 6.0);
}

// The strided scaling matches the plain one on the elements it touches:
// length 16 scales the even elements of eight by every fourth weight, length
// 6 narrows the double-precision product of each widened float.
TEST(LegacyWindow, StridedScalingMatchesThePlainForm)
{
    const codec::HammingWindowFilter<16> sixteen;
    double ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    sixteen.applyStrided(ones);
    // Element 2i takes weight 4i, so indices 0, 2, 4 and 6 show weights 0, 4, 8 and 12. Index 4
    // equals the value pinned above for weight 8, and the odd elements stay at 1.
    const double expectedOnes[8] = {0.08695652173913043, 1, 0.5911977976236654,  1,
                                    0.9900238889714945,  1, 0.40240522700807324, 1};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(ones[i], expectedOnes[i]) << i;

    double values[8] = {0.3, -1.7, 2.5, 1e-3, -0.125, 7.0, 1e5, -0.0};
    double plain[16] = {};
    // Spreads the even elements to slots 0, 4, 8 and 12, where the plain form applies the same
    // weights that the strided form picks.
    for (int i = 0; i < 4; ++i)
        plain[4 * i] = values[2 * i];
    sixteen.apply(plain);
    const double before[8] = {0.3, -1.7, 2.5, 1e-3, -0.125, 7.0, 1e5, -0.0};
    sixteen.applyStrided(values);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(values[2 * i], plain[4 * i]) << i;
        EXPECT_EQ(values[2 * i + 1], before[2 * i + 1]) << i;
    }

    const codec::HammingWindowFilter<6> six;
    // The last value lies near the top of the float range. Its weight of about 0.087 brings it
    // down to roughly 2.6e37, so narrowing the product cannot overflow.
    float narrow[6] = {0.3f, -1.7f, 2.5f, 1e-3f, -0.125f, 3.0e38f};
    double wide[6];
    for (int i = 0; i < 6; ++i)
        wide[i] = narrow[i];
    six.apply(wide);
    six.applyStrided(narrow);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(narrow[i], static_cast<float>(wide[i])) << i;
}

TEST(LegacyPrediction, WorkedHistories)
{
    auto predictor6 = std::make_unique<LegacyPredictor<6>>();
    auto history = std::make_unique<ChannelHistory<double>>();
    struct Case {
        double values[6];
        double expected;
        int order;
    };
    const Case cases[] = {
        {{0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, 0.543716, 5},
        {{0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, 0.427014, 5},
        {{0, 0, 0, 0, 0, 0}, 0.0, 0},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < 6; ++i)
            history->ring[static_cast<size_t>(i)] = c.values[i];
        history->writePos = 0;
        // No valid order is negative, so a predictor that leaves the output unwritten fails the
        // check below.
        int order = -1;
        // The expected values carry six decimals, so the tolerance is half a unit of the last one.
        EXPECT_NEAR(predictor6->predict(*history, &order), c.expected, 5e-7);
        EXPECT_EQ(order, c.order);
    }
    auto predictor16 = std::make_unique<LegacyPredictor<16>>();
    // Overwrites the six samples left by the shorter predictor as well, since this one works on
    // sixteen.
    for (int i = 0; i < 16; ++i)
        history->ring[static_cast<size_t>(i)] = 0.5;
    history->writePos = 0;
    int order = -1;
    EXPECT_DOUBLE_EQ(predictor16->predict(*history, &order), 0.4885773248207451);
    EXPECT_EQ(order, 15);
    for (int i = 0; i < 16; ++i)
        history->ring[static_cast<size_t>(i)] = i % 2 ? -0.3 : 0.3;
    // The samples alternate from 0.3 at index 0, so the next in the pattern would be 0.3 again;
    // the prediction has that sign and falls slightly short of it.
    EXPECT_NEAR(predictor16->predict(*history), 0.29314639489244654, 1e-15);
    // A NaN in the history makes every error energy NaN: no order beats
    // order 0, so the prediction is 0 rather than NaN.
    history->ring[3] = std::nan("");
    // NaN compares unequal to everything, so this equality also rejects a NaN result.
    EXPECT_EQ(predictor16->predict(*history), 0.0);
}

// Channels A and B predicted together carry the bits of each predicted
// alone, whatever the histories: ordinary audio, silence beside sound, tiny
// and huge values, a history that is not finite, and ring positions that wrap.
TEST(LegacyPrediction, TwoChannelsTogetherHaveTheBitsOfEachAlone)
{
    // One predictor serves both channels in turn, so the reference values hold only if a call does
    // not depend on what the previous one left behind.
    auto alone = std::make_unique<LegacyPredictor<16>>();
    auto togetherA = std::make_unique<LegacyPredictor<16>>();
    auto togetherB = std::make_unique<LegacyPredictor<16>>();
    auto historyA = std::make_unique<ChannelHistory<double>>();
    auto historyB = std::make_unique<ChannelHistory<double>>();
    // The fixed seed repeats the same histories on each run, so a reported round can be
    // reproduced.
    std::mt19937 rng(37);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    struct Fill {
        const char* name;
        // A plain function pointer takes only lambdas without captures, which is why the generator
        // and distribution are passed in.
        double (*value)(std::mt19937&, std::uniform_real_distribution<double>&, int);
    };
    const Fill fills[] = {
        {"audio", [](std::mt19937& g, std::uniform_real_distribution<double>& u, int i) { return 0.5 * std::sin(0.3 * i) + 0.01 * u(g); }},
        {"noise", [](std::mt19937& g, std::uniform_real_distribution<double>& u, int) { return u(g); }},
        {"silence", [](std::mt19937&, std::uniform_real_distribution<double>&, int) { return 0.0; }},
        {"tiny", [](std::mt19937& g, std::uniform_real_distribution<double>& u, int) { return 1e-160 * u(g); }},
        {"huge", [](std::mt19937& g, std::uniform_real_distribution<double>& u, int) { return 1e150 * u(g); }},
        {"not finite", [](std::mt19937& g, std::uniform_real_distribution<double>& u, int i) {
             return i == 5 ? std::numeric_limits<double>::infinity() : u(g); }},
    };
    for (const Fill& a : fills) {
        for (const Fill& b : fills) {
            for (uint32_t round = 0; round < 40; ++round) {
                for (int i = 0; i < 16; ++i) {
                    historyA->ring[static_cast<size_t>(i)] = a.value(rng, unit, i);
                    historyB->ring[static_cast<size_t>(i)] = b.value(rng, unit, i);
                }
                // Seven shares no factor with 16, so both positions visit all sixteen slots within
                // the 40 rounds, usually at different places: round 3 gives 3 and 5.
                historyA->writePos = round % 16;
                historyB->writePos = (round * 7) % 16;
                const double expectedA = alone->predict(*historyA);
                const double expectedB = alone->predict(*historyB);
                // Silence predicts 0, so starting from -1 exposes an output that was never
                // written.
                double predictionA = -1.0;
                double predictionB = -1.0;
                LegacyPredictor<16>::predictTogether(*togetherA, *historyA, *togetherB, *historyB, predictionA,
                                                     predictionB);
                // Comparing bits tells 0.0 from -0.0 and lets identical NaNs match, neither of
                // which a floating-point comparison does.
                ASSERT_EQ(std::bit_cast<uint64_t>(predictionA), std::bit_cast<uint64_t>(expectedA))
                    << a.name << " beside " << b.name << ", round " << round;
                ASSERT_EQ(std::bit_cast<uint64_t>(predictionB), std::bit_cast<uint64_t>(expectedB))
                    << b.name << " beside " << a.name << ", round " << round;
            }
        }
    }
    // A worked value, independent of either form: sixteen samples of 0.5
    // predict 0.48857732482074509 at order 15 (as predict() gives it above).
    for (int i = 0; i < 16; ++i) {
        historyA->ring[static_cast<size_t>(i)] = 0.5;
        historyB->ring[static_cast<size_t>(i)] = i % 2 ? -0.3 : 0.3;
    }
    historyA->writePos = 0;
    historyB->writePos = 0;
    double predictionA = 0.0;
    double predictionB = 0.0;
    // The two histories have different answers, so swapped outputs would fail.
    LegacyPredictor<16>::predictTogether(*togetherA, *historyA, *togetherB, *historyB, predictionA, predictionB);
    EXPECT_EQ(predictionA, 0.4885773248207451);
    EXPECT_NEAR(predictionB, 0.29314639489244654, 1e-15);
}

TEST(LegacyStep, DivisorFollowsTheBitrateAndTheFloorHolds)
{
    auto state = std::make_unique<codec::LegacyCodecState>();
    auto context = std::make_unique<DecodingContext>();
    auto& s = context->doubleStepStates[0];
    s.energy = 1.0;
    s.stepFactor = 1.0;
    // The channel is taken once, yet the energy is changed through s further down and must still
    // show in the step, so the channel has to refer to the context's state and not to a copy.
    auto channel = state->channel(0, *context);
    struct Case {
        uint32_t bitrate;
        double step;
    };
    // With energy and factor at 1 the step is the reciprocal of the divisor. The pairs 95 and 96,
    // and 543 and 544, sit on either side of a change, and 576 shows that the divisor stays at
    // 256.
    for (const Case& c : {Case{40, 1.0}, Case{95, 1.0}, Case{96, 0.5}, Case{543, 1.0 / 128}, Case{544, 1.0 / 256},
                          Case{576, 1.0 / 256}})
        EXPECT_EQ(codec::prepareLegacySample(channel, c.bitrate).step, c.step) << c.bitrate;
    s.energy = 0.0;
    // The floor applies to the finished step. Flooring first and then dividing for the bitrate
    // would give less than 1/32768 here.
    EXPECT_EQ(codec::prepareLegacySample(channel, 320).step, 1.0 / 32768.0);
}

TEST(LegacyBitBudget, WorkedValues)
{
    struct Case {
        uint32_t packetBytes;
        float sumOfSquares;
        int32_t reservoirBefore;
        int32_t reservoirAfter;
        double factorAfter; // from 1.0
    };
    // 320 kbit/s, 2,400 samples at 192 kHz: 12,500 us, 4,000 bits expected.
    const Case cases[] = {
        {400, 2.0f, 0, -800, 0.8},          // r = 0.6: 0.5x + 0.5(x - 0.4)
        {400, 1e-12f, 0, -800, 1.0},        // level below 0.0001: unchanged
        {600, 2.0f, 0, 800, 1.4},           // r = 1.4: 0.5x + 0.5(x + 0.8)
        // The reservoir stops at -10 x bitrate; the effective bits are raised
        // to 3/4 of the received 3,000: r = 2,250 / 4,000.
        {375, 2.0f, -3'000, -3'200, 0.78125},
    };
    // For 400 bytes, 3,200 bits against 4,000 move the reservoir by -800, and (3,200 - 800) /
    // 4,000 gives r = 0.6. For 375 bytes, -3,000 - 1,000 is held at -3,200; 3,000 - 3,200 is
    // negative, so the 2,250 minimum applies, r is 0.5625 and the factor is 0.5 + 0.5 x 0.5625 =
    // 0.78125.
    for (const Case& c : cases) {
        auto context = std::make_unique<DecodingContext>();
        context->bitrate = 320;
        context->bitReservoir = c.reservoirBefore;
        context->doubleStepStates[0].stepFactor = 1.0;
        context->doubleStepStates[1].stepFactor = 1.0;
        codec::BlockBudget block;
        block.blockMicroseconds = 12'500;
        block.packetBytes = c.packetBytes;
        // Over two samples this is a mean square of 1.0, or 5e-13 in the quiet case, where the
        // reservoir still moves although the factor does not.
        block.sumOfSquares = c.sumOfSquares;
        block.summedSamples = 2;
        codec::trackLegacyBitBudget(block, *context);
        EXPECT_EQ(context->bitReservoir, c.reservoirAfter) << c.packetBytes;
        EXPECT_NEAR(context->doubleStepStates[0].stepFactor, c.factorAfter, 1e-12) << c.packetBytes;
        // Both states start at 1.0 and must receive the same update, hence the exact comparison.
        EXPECT_EQ(context->doubleStepStates[1].stepFactor, context->doubleStepStates[0].stepFactor);
    }
}
