// The per-sample arithmetic of the predictive decoders: dequantisation and
// intervals, the bound of the prediction (NaN included), the version-3
// extrapolation fallback, and the block filter's gain and state guard.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "codec/guarded_block_filter.h"
#include "codec/predictive_decoder.h"

using codec::GuardedBlockFilter;

namespace {
// Comparing bit patterns tells 0.0 from -0.0 and lets equal NaNs match, which a float comparison
// does not.
uint32_t floatBits(float v)
{
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}
} // namespace

// The last loop includes the lowest int32 because it has no positive counterpart: taking its
// magnitude by plain negation would overflow.
TEST(MainSampleStep, WorkedExampleOfTheDoublePrecisionStep)
{
    // Level table 0 (knee 3, levels 0 1 2 3 4.26 6.0492 ...), step 0.5,
    // bounded prediction 0.1.
    auto quantizer = std::make_unique<codec::DoubleQuantizer>(nullptr);
    const auto& table = quantizer->tables[0];
    struct Case {
        int32_t code;
        double sample;
        double interval;
    };
    // Code 3 is still at the knee, so the interval is the step: 0.1 + 3 x 0.5 = 1.6. Code -4 takes
    // level 4.26: 0.1 - 4.26 x 0.5 = -2.03, with interval 1.26 x 0.5 = 0.63.
    for (const Case& c : {Case{3, 1.6, 0.5}, Case{-4, -2.03, 0.63}, Case{-5, -2.9246, 0.894599885559082}}) {
        const auto dq = codec::dequantise(table, c.code);
        const double interval = dq.aboveKnee ? dq.intervalScale * 0.5 : 0.5;
        EXPECT_NEAR(0.1 + dq.value * 0.5, c.sample, 1e-12) << c.code;
        EXPECT_NEAR(interval, c.interval, 1e-12) << c.code;
    }
    // Past the table's levels: value 0, in every table (never a full-scale level).
    for (const auto& t : quantizer->tables)
        for (int32_t code : {t.levelCount, 4096, -8190, std::numeric_limits<int32_t>::min()})
            EXPECT_EQ(codec::dequantise(t, code).value, 0.0) << code;
}

// Comparisons with NaN are false, so the order and sense of the tests inside boundPrediction
// decide whether a NaN gets through. Rewriting them in an equivalent-looking form can break this.
TEST(MainSampleStep, PredictionBoundTurnsNaNIntoTheLowerLimit)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(codec::boundPrediction(nan, 1.5f), -1.5f);
    EXPECT_EQ(codec::boundPrediction(std::numeric_limits<double>::quiet_NaN(), 1.5), -1.5);
    EXPECT_EQ(codec::boundPrediction(2.0, 1.5), 1.5);
    EXPECT_EQ(codec::boundPrediction(-7.0f, 1.5f), -1.5f);
    EXPECT_EQ(codec::boundPrediction(0.25, 1.5), 0.25);
}

TEST(MainSampleStep, Version3FallbackTable)
{
    struct Case {
        float p, last, previous, expected;
    };
    // Here e is 2 x last - previous, used once |p| exceeds 3. For last 1 and previous 0.5 it is
    // 1.5, too large, so last is returned; for previous 1.25 it is 0.75 and is used as it is.
    const Case cases[] = {
        {3.0f, 1.0f, 0.5f, 3.0f},  // exactly 3.0 stays
        {4.0f, 1.0f, 0.5f, 1.0f},  // e = 1.5 exceeds |last|
        {4.0f, 0.5f, 1.5f, 0.0f},  // last * e < 0
        {4.0f, 0.5f, 1.0f, 0.0f},  // e = 0
        {4.0f, 1.0f, 1.25f, 0.75f},
        {-4.0f, 1.0f, 0.5f, 1.0f}, // only |p| is tested
        {-4.0f, 1.0f, 1.25f, 0.75f},
    };
    for (const Case& c : cases)
        EXPECT_EQ(codec::extrapolationFallback(c.p, c.last, c.previous), c.expected) << c.p << " " << c.last;
    // A NaN does not count as exceeding 3, so it comes back as NaN. Unlike boundPrediction, this
    // function does not remove it.
    EXPECT_TRUE(std::isnan(codec::extrapolationFallback(std::numeric_limits<float>::quiet_NaN(), 1.0f, 0.5f)));
}

TEST(GuardedBlockFilter, ConstantsAndGains)
{
    EXPECT_EQ(floatBits(codec::kEnvelopeRatioScale), 0x3FE8BA2Eu);
    // This is slightly below 0.01: the literal 0.01f has the pattern 0x3C23D70A, so it cannot
    // stand in for the constant.
    EXPECT_EQ(floatBits(codec::kEnvelopeWeight), 0x3C23D700u);
    struct Case {
        float r, g;
    };
    // Ratios up to 1 leave the gain at 1. For gains between 0.5 and 1 the tolerance allows a
    // difference of only one float step, about 6e-8.
    for (const Case& c : {Case{0.5f, 1.0f}, Case{1.0f, 1.0f}, Case{2.0f, 0.9157128f}, Case{4.0f, 0.7404771f},
                          Case{9.0f, 0.5555556f}, Case{100.0f, 0.3545058f}, Case{1818.1816f, 0.3319161f}})
        EXPECT_NEAR(GuardedBlockFilter::gainForRatio(c.r), c.g, 1e-7f) << c.r;
}

TEST(GuardedBlockFilter, StateGuardRepairsBadValuesBeforeTheBlock)
{
    GuardedBlockFilter f;
    f.highEnvelope = std::numeric_limits<float>::quiet_NaN();
    f.bandEnvelope = std::numeric_limits<float>::infinity();
    // This value is limited to 3.9e27 with its sign kept, while the band values of size 4e27 below
    // are reset to 0 and 3.95e27 in highOutput is left alone.
    f.previousInput = -3.95e27f;
    f.bandOutput[2] = 4e27;
    f.bandInput[1] = -4e27;
    f.highOutput[0] = 3.95e27;
    // A block of length 0 has no samples to filter, so the changes checked below come from the
    // guard alone.
    f.filterBlockIir(nullptr, 0);
    EXPECT_EQ(f.highEnvelope, 0.0f);
    EXPECT_EQ(f.bandEnvelope, 0.0f);
    EXPECT_EQ(f.previousInput, -3.9e27f);
    EXPECT_EQ(f.bandOutput[2], 0.0);
    EXPECT_EQ(f.bandInput[1], 0.0);
    EXPECT_EQ(f.highOutput[0], 3.95e27);
}

TEST(GuardedBlockFilter, SplitBlocksGiveTheSameSamplesAndANaNStaysLocal)
{
    float whole[64], split[64];
    for (int i = 0; i < 64; ++i)
        whole[i] = split[i] = static_cast<float>(std::sin(i * 2.5) * 0.7);
    GuardedBlockFilter a, b;
    a.filterBlockIir(whole, 64);
    b.filterBlockIir(split, 20);
    b.filterBlockIir(split + 20, 44);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(floatBits(whole[i]), floatBits(split[i])) << i;
    // This compares the raw bytes of the two filters, so a new member that depends on the number
    // of calls would fail here even with equal samples.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);

    float block[8] = {0.1f, 0.2f, std::numeric_limits<float>::quiet_NaN(), 0.1f, 0.2f, 0.3f, 0.1f, 0.0f};
    GuardedBlockFilter c;
    c.filterBlockIir(block, 8);
    // The NaN reaches its own and the next position; the envelopes' limits end it.
    EXPECT_TRUE(std::isnan(block[2]));
    EXPECT_TRUE(std::isnan(block[3]));
    // All eight samples go through one call, so the recovery has to happen within the block and
    // cannot wait for the next one.
    for (int i = 4; i < 8; ++i)
        EXPECT_TRUE(std::isfinite(block[i])) << i;
}
