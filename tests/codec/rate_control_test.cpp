// Rate control of versions 1 to 3: the bitrate set-up of a reset packet and
// the per-block bit budget, against the worked values of the stream format,
// plus the guards for blocks without codes, huge overshoots and a reservoir
// that keeps falling.
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codec/rate_control.h"

using namespace codec;

namespace {

std::string digits8(double value)
{
    return fmt::format("{:.8g}", value);
}

struct FloatQuantizers {
    std::unique_ptr<FloatQuantizer> a = std::make_unique<FloatQuantizer>(nullptr);
    std::unique_ptr<FloatQuantizer> b = std::make_unique<FloatQuantizer>(nullptr);
};
struct DoubleQuantizers {
    std::unique_ptr<DoubleQuantizer> a = std::make_unique<DoubleQuantizer>(nullptr);
    std::unique_ptr<DoubleQuantizer> b = std::make_unique<DoubleQuantizer>(nullptr);
};

} // namespace

TEST(Exp2Interpolated, TableAndExactPoints)
{
    const auto& f = exp2FractionTableFloat();
    const auto& d = exp2FractionTableDouble();
    EXPECT_EQ(f[0], 1.0f);
    EXPECT_EQ(f[64], 2.0f);
    EXPECT_EQ(d[64], 2.0);
    EXPECT_EQ(std::bit_cast<uint64_t>(d[32]), std::bit_cast<uint64_t>(std::sqrt(2.0)));
    EXPECT_EQ(std::bit_cast<uint32_t>(f[32]), std::bit_cast<uint32_t>(static_cast<float>(std::sqrt(2.0))));
    // Entries rounded from 2^(k/64) evaluated to 200 bits, outside this code.
    const std::vector<std::tuple<int, uint32_t, uint64_t>> pinned = {
        {1, 0x3F8164D2u, 0x3FF02C9A3E778061u},  {32, 0x3FB504F3u, 0x3FF6A09E667F3BCDu},
        {55, 0x3FE8396Au, 0x3FFD072D4A07897Cu}, {63, 0x3FFD3E0Cu, 0x3FFFA7C1819E90D8u},
        {65, 0x400164D2u, 0x40002C9A3E778061u}};
    for (const auto& [k, floatBits, doubleBits] : pinned) {
        EXPECT_EQ(std::bit_cast<uint32_t>(f[static_cast<size_t>(k)]), floatBits) << "entry " << k;
        EXPECT_EQ(std::bit_cast<uint64_t>(d[static_cast<size_t>(k)]), doubleBits) << "entry " << k;
    }
    // 0.859375 = 55/64: exactly the table entry.
    EXPECT_EQ(std::bit_cast<uint32_t>(exp2Interpolated(0.859375f)), std::bit_cast<uint32_t>(f[55]));
    EXPECT_EQ(std::bit_cast<uint64_t>(exp2Interpolated(0.859375)), std::bit_cast<uint64_t>(d[55]));
    EXPECT_EQ(exp2Interpolated(3.0f), 8.0f);
    EXPECT_EQ(exp2Interpolated(-1.0f), 0.5f);
    EXPECT_EQ(exp2Interpolated(-2.5), 0.125 * d[32]); // 2^-3 * 2^0.5
}

TEST(Exp2Interpolated, WholeExactShiftRangeThenSaturation)
{
    // Integer parts up to 31 shift exactly and are computed as such; values
    // from independent single-precision evaluation of the interpolation.
    EXPECT_EQ(std::bit_cast<uint32_t>(exp2Interpolated(30.0f)), 0x4E800000u); // 2^30
    EXPECT_EQ(std::bit_cast<uint32_t>(exp2Interpolated(30.5f)), 0x4EB504F3u); // 2^30 x table[32]
    EXPECT_EQ(std::bit_cast<uint32_t>(exp2Interpolated(31.0f)), 0x4F000000u); // 2^31
    EXPECT_EQ(std::bit_cast<uint32_t>(exp2Interpolated(31.5f)), 0x4F3504F3u);
    EXPECT_EQ(exp2Interpolated(31.0), 2147483648.0);
    EXPECT_EQ(exp2Interpolated(-31.0), std::ldexp(1.0, -31));

    // From 32 on (an overshoot of thousands of bits per code) the exponent
    // saturates just below 32 instead of shifting by thousands.
    const float topF = exp2Interpolated(std::nextafter(32.0f, 0.0f));
    const double topD = exp2Interpolated(std::nextafter(32.0, 0.0));
    EXPECT_EQ(std::bit_cast<uint32_t>(topF), 0x4F7FFFEAu);
    EXPECT_EQ(exp2Interpolated(32.0f), topF);
    EXPECT_EQ(exp2Interpolated(16000.0f), topF);
    EXPECT_EQ(exp2Interpolated(1e30), topD);
    EXPECT_TRUE(std::isfinite(topD));
    EXPECT_GT(topD, 4.2e9);
    EXPECT_EQ(exp2Interpolated(-1e9f), exp2Interpolated(std::nextafter(-32.0f, 0.0f)));
    EXPECT_GT(exp2Interpolated(-1e9f), 0.0f);
    EXPECT_TRUE(std::isfinite(exp2Interpolated(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_TRUE(std::isfinite(exp2Interpolated(std::numeric_limits<double>::infinity())));
}

TEST(LevelTableClass, Boundaries)
{
    const std::vector<std::pair<uint32_t, int32_t>> cases = {{0, 0},   {199, 0}, {200, 1}, {263, 1}, {264, 2}, {327, 2},
                                                              {328, 3}, {423, 3}, {424, 4}, {527, 4}, {528, 5}, {615, 5},
                                                              {616, 6}, {711, 6}, {712, 7}, {5000, 7}};
    for (const auto& [h, index] : cases)
        EXPECT_EQ(levelTableClass(h), index) << "h " << h;
}

TEST(SetBitrate, SinglePrecisionWorkedTable)
{
    struct Row {
        uint32_t bitrate;
        bool extended, rateExtension, halfRate;
        int32_t floorFactor;
        uint32_t r;
        int32_t table;
        uint32_t returns;
        float step;      // the listed value: its nearest float is the exact result
        float stepFloor; // 0: the default floor 2^-15
    };
    const std::vector<Row> rows = {
        {1000, false, false, false, 1, 1000, 7, 12, 0.0015901445f, 0.0f},
        {1200, false, false, false, 1, 1000, 7, 12, 0.0015901445f, 0.0f},
        {576, false, false, false, 1, 576, 5, 10, 0.031167805f, 0.0f},
        {320, false, false, false, 1, 320, 2, 7, 0.28387284f, 0.0f},
        {319, false, false, false, 1, 320, 2, 7, 0.28387284f, 0.0f},
        {500, false, false, true, 1, 500, 7, 12, 0.0015901445f, 0.0f},
        {100, true, false, false, 1, 160, 0, 5, 1.3355486f, 0.0f},
        {100, true, true, false, 1000, 160, 0, 5, 1.3663083f, 0.030517578f},
        {80, true, false, true, 1, 80, 0, 5, 1.3355486f, 0.0f},
        {263, true, false, false, 1, 263, 1, 6, 0.48567951f, 0.0f},
        {264, true, false, false, 1, 264, 2, 7, 0.48124725f, 0.0f},
    };
    for (const auto& row : rows) {
        FloatQuantizers q;
        DecodingContext stream;
        stream.floatStepStates[2].tableIndex = 0;
        stream.floatStepStates[2].stepFactor = 0.123f;
        BitrateSettings settings;
        settings.bitrate = row.bitrate;
        settings.extendedStream = row.extended;
        settings.rateExtension = row.rateExtension;
        settings.halfRate = row.halfRate;
        settings.floorFactor = row.floorFactor;
        const uint32_t width = setBitrate(settings, stream, *q.a, *q.b);
        const std::string name = fmt::format("bitrate {}", row.bitrate);
        EXPECT_EQ(width, row.returns) << name;
        EXPECT_EQ(stream.bitrate, row.r) << name;
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(stream.floatStepStates[ch].tableIndex, row.table) << name;
            // With a reset value of 0 the step factor becomes the step.
            EXPECT_EQ(std::bit_cast<uint32_t>(stream.floatStepStates[ch].stepFactor), std::bit_cast<uint32_t>(q.a->step));
        }
        EXPECT_EQ(std::bit_cast<uint32_t>(q.a->step), std::bit_cast<uint32_t>(row.step)) << name;
        EXPECT_EQ(digits8(q.a->step), digits8(row.step)) << name; // shows the value on failure
        EXPECT_EQ(std::bit_cast<uint32_t>(q.a->step), std::bit_cast<uint32_t>(q.b->step)) << name;
        const float floor = row.stepFloor != 0.0f ? row.stepFloor : 0x1p-15f;
        EXPECT_EQ(std::bit_cast<uint32_t>(q.a->stepFloor), std::bit_cast<uint32_t>(floor)) << name;
        EXPECT_EQ(std::bit_cast<uint32_t>(q.b->stepFloor), std::bit_cast<uint32_t>(floor)) << name;
        // Channel C is not touched.
        EXPECT_EQ(stream.floatStepStates[2].stepFactor, 0.123f);
        EXPECT_EQ(stream.floatStepStates[2].tableIndex, 0);
    }
}

TEST(SetBitrate, SinglePrecisionKeepsALargerStepFactorAndClampsTheBudgetRate)
{
    FloatQuantizers q;
    DecodingContext stream;
    stream.floatStepStates[0].stepFactor = 5.0f;
    stream.floatStepStates[1].stepFactor = std::numeric_limits<float>::quiet_NaN();
    BitrateSettings settings;
    settings.bitrate = 320;
    settings.budgetBitrate = 0;
    setBitrate(settings, stream, *q.a, *q.b);
    EXPECT_EQ(stream.floatStepStates[0].stepFactor, 5.0f);
    EXPECT_EQ(stream.floatStepStates[1].stepFactor, q.b->step); // a factor that is not a number gives way
    EXPECT_EQ(stream.budgetBitrate, 320u);
    settings.budgetBitrate = 1500;
    setBitrate(settings, stream, *q.a, *q.b);
    EXPECT_EQ(stream.budgetBitrate, 1000u);
}

TEST(SetBitrate, DoublePrecision)
{
    DoubleQuantizers q;
    DecodingContext stream;
    BitrateSettings settings;
    settings.bitrate = 600;
    EXPECT_EQ(setBitrate(settings, stream, *q.a, *q.b), 10u);
    EXPECT_EQ(stream.bitrate, 576u);
    EXPECT_EQ(stream.doubleStepStates[0].tableIndex, 5);
    EXPECT_EQ(stream.doubleStepStates[1].tableIndex, 5);
    EXPECT_EQ(stream.budgetBitrate, 320u);
    EXPECT_EQ(q.a->step, DoubleQuantizer::kInitialStep); // no nominal step in double precision
    EXPECT_EQ(q.b->stepFloor, 0x1p-15);

    settings.bitrate = 100;
    settings.halfRate = true;
    settings.rateExtension = true; // ignored below version 3
    EXPECT_EQ(setBitrate(settings, stream, *q.a, *q.b), 7u);
    EXPECT_EQ(stream.bitrate, 160u);
    EXPECT_EQ(stream.doubleStepStates[0].tableIndex, 2);
    EXPECT_EQ(stream.budgetBitrate, 160u);
    EXPECT_FALSE(stream.rateExtension);
    EXPECT_TRUE(stream.halfRate);
}

TEST(BitBudget, WorkedTable)
{
    struct Row {
        int32_t version;
        uint32_t packetBytes;
        int32_t reservoirBefore, reservoirAfter, effective;
        float x; // single precision, as the table lists it: the nearest float is the exact value
        float g;
    };
    const std::vector<Row> rows = {
        {3, 400, 0, 0, 3200, 0.0f, 1.0f},
        {3, 500, 0, -800, 4025, 0.859375f, 1.8142521f},
        {1, 500, 0, -800, 4800, 1.6666666f, 3.1748435f},
        {3, 300, 0, 800, 2400, -0.83333331f, 0.75f},
        {1, 300, 0, 800, 1800, -1.4583334f, 0.75f},
        {3, 400, -10000, -10000, 4000, 0.83333331f, 1.7818207f},
        {3, 500, 5000, 3200, 3900, 0.72916669f, 1.6577029f},
    };
    for (const auto& row : rows) {
        const std::string name = fmt::format("v{} {} bytes from {}", row.version, row.packetBytes, row.reservoirBefore);
        BlockBudget block;
        block.blockMicroseconds = 10'000;
        block.packetBytes = row.packetBytes;
        block.codeCount = 960;
        for (int precision = 0; precision < 2; ++precision) {
            DecodingContext stream;
            stream.bitrate = 320;
            stream.streamVersion = row.version;
            stream.bitReservoir = row.reservoirBefore;
            int32_t effective = 0;
            if (precision == 0) {
                float x = 0.0f;
                const float g = budgetGainFloat(block, stream, &effective, &x);
                EXPECT_EQ(std::bit_cast<uint32_t>(x), std::bit_cast<uint32_t>(row.x)) << name << " x " << digits8(x);
                EXPECT_EQ(std::bit_cast<uint32_t>(g), std::bit_cast<uint32_t>(row.g)) << name << " g " << digits8(g);
            } else {
                double x = 0.0;
                // The listed values are single precision; the double results
                // must round to them.
                const double g = budgetGainDouble(block, stream, &effective, &x);
                EXPECT_EQ(std::bit_cast<uint32_t>(static_cast<float>(x)), std::bit_cast<uint32_t>(row.x)) << name << " (double)";
                EXPECT_EQ(std::bit_cast<uint32_t>(static_cast<float>(g)), std::bit_cast<uint32_t>(row.g)) << name << " (double)";
            }
            EXPECT_EQ(stream.bitReservoir, row.reservoirAfter) << name;
            EXPECT_EQ(effective, row.effective) << name;
        }
    }
}

TEST(BitBudget, LargeOvershootDoublesTheFactorAboveSix)
{
    // x = 3: g = 8, raised to 10. 960 codes, 3 bits per code over 3,200: 6,080 bits.
    BlockBudget block{10'000, 760, 960, 0.0f, 0};
    DecodingContext stream;
    stream.bitrate = 320;
    stream.streamVersion = 3;
    stream.bitReservoir = 2880; // brings the reservoir to 0
    float x = 0.0f;
    EXPECT_EQ(budgetGainFloat(block, stream, nullptr, &x), 10.0f);
    EXPECT_EQ(x, 3.0f);
}

TEST(BitBudget, RateExtensionDropsSavedBitsAndUsesTheBudgetRate)
{
    BlockBudget block{10'000, 300, 960, 0.0f, 0};
    DecodingContext stream;
    stream.bitrate = 640;       // not used with the extension
    stream.budgetBitrate = 320; // expected 3,200
    stream.rateExtension = true;
    stream.streamVersion = 3;
    int32_t effective = 0;
    EXPECT_EQ(budgetGainFloat(block, stream, &effective), 0.75f);
    EXPECT_EQ(stream.bitReservoir, 0);
    EXPECT_EQ(effective, 2400);
}

TEST(BitBudget, StepFactorUpdateConditions)
{
    FloatQuantizers q;
    q.a->step = q.b->step = 0.5f;
    q.a->stepFloor = q.b->stepFloor = 0x1p-15f;
    BlockBudget onBudget{10'000, 400, 960, 0.0f, 0}; // g = 1
    auto stateWith = [](float factorA, float energyA) {
        DecodingContext s;
        s.bitrate = 320;
        s.streamVersion = 3;
        s.floatStepStates[0] = {energyA, factorA, 0};
        s.floatStepStates[1] = {energyA, factorA, 0};
        return s;
    };

    // g = 1 with audio: the factor is raised to the step only when below it.
    BlockBudget loud = onBudget;
    loud.sumOfSquares = 1.0f;
    loud.summedSamples = 100;
    DecodingContext s = stateWith(0.25f, 0.0f);
    trackBitBudget(loud, s, *q.a, *q.b);
    EXPECT_EQ(s.floatStepStates[0].stepFactor, 0.5f);
    s = stateWith(2.0f, 0.0f);
    trackBitBudget(loud, s, *q.a, *q.b);
    EXPECT_EQ(s.floatStepStates[1].stepFactor, 2.0f);

    // Silence with the step at its floor (energy 0): no decay.
    BlockBudget quietUnder{10'000, 300, 960, 0.0f, 0}; // g = 0.75
    s = stateWith(3.0f, 0.0f);
    trackBitBudget(quietUnder, s, *q.a, *q.b);
    EXPECT_EQ(s.floatStepStates[0].stepFactor, 3.0f);
    // Silence with the step above its floor: lowered by g, not below the step.
    s = stateWith(3.0f, 1.0f);
    trackBitBudget(quietUnder, s, *q.a, *q.b);
    EXPECT_EQ(s.floatStepStates[0].stepFactor, 2.25f);
    s = stateWith(0.6f, 1.0f);
    trackBitBudget(quietUnder, s, *q.a, *q.b);
    EXPECT_EQ(s.floatStepStates[0].stepFactor, 0.5f);

    // Double precision: the bound is the floor, not the step.
    DoubleQuantizers dq;
    DecodingContext d;
    d.bitrate = 320;
    d.streamVersion = 2;
    d.doubleStepStates[0] = {1.0, 3.5e-5, 0}; // just above the floor: x 0.75 would fall below it
    d.doubleStepStates[1] = {1.0, 1.0, 0};
    trackBitBudget(quietUnder, d, *dq.a, *dq.b);
    EXPECT_EQ(d.doubleStepStates[0].stepFactor, 0x1p-15);
    EXPECT_EQ(d.doubleStepStates[1].stepFactor, 0.75);
}

TEST(BitBudget, BlockWithoutCodesHasNoOvershoot)
{
    // duration below 5: no codes. g is 0.75, and nothing divides by zero.
    BlockBudget block{20, 4096, 0, 0.0f, 0};
    DecodingContext stream;
    stream.bitrate = 320;
    stream.streamVersion = 3;
    EXPECT_EQ(budgetGainFloat(block, stream), 0.75f);
    stream.bitReservoir = 0;
    EXPECT_EQ(budgetGainDouble(block, stream), 0.75);
    FloatQuantizers q;
    stream.floatStepStates[0] = {1.0f, 2.0f, 0};
    trackBitBudget(block, stream, *q.a, *q.b);
    EXPECT_TRUE(std::isfinite(stream.floatStepStates[0].stepFactor));
}

TEST(BitBudget, OneCodeInAHugePacketSaturates)
{
    // k = 1 (duration 5) in a 4 KB packet: some 32,000 bits per code over.
    BlockBudget block{26, 4096, 2, 0.0f, 0};
    DecodingContext stream;
    stream.bitrate = 1000;
    stream.streamVersion = 3;
    const float g = budgetGainFloat(block, stream);
    EXPECT_TRUE(std::isfinite(g));
    const float top = exp2Interpolated(std::nextafter(32.0f, 0.0f));
    EXPECT_EQ(g, top + (top - 6.0f));
    stream.bitReservoir = 0;
    stream.streamVersion = 1;
    EXPECT_TRUE(std::isfinite(budgetGainDouble(block, stream)));
}

TEST(BitBudget, OvershootOf31BitsPerCodeIsNotSaturated)
{
    // 200 codes, 9,400 bits used against 3,200 expected, reservoir brought to
    // 0: x = 6,200 / 200 = 31, g = 2^31, doubled above 6: 2^32 - 6. A short
    // block in an ordinary packet lands here; saturating the exponent at 30
    // would halve the factor.
    const BlockBudget block{10'000, 1'175, 200, 0.0f, 0};
    DecodingContext stream;
    stream.bitrate = 320;
    stream.streamVersion = 3;
    stream.bitReservoir = 6'200;
    float x = 0.0f;
    EXPECT_EQ(std::bit_cast<uint32_t>(budgetGainFloat(block, stream, nullptr, &x)), 0x4F800000u); // 2^32 in float
    EXPECT_EQ(x, 31.0f);
    EXPECT_EQ(stream.bitReservoir, 0);
    stream.bitReservoir = 6'200;
    EXPECT_EQ(budgetGainDouble(block, stream), 4294967290.0);
}

TEST(BitBudget, ReservoirSaturatesInsteadOfOverflowing)
{
    // Hours of maximal packets at the lowest rate: the deficit stops at the floor.
    BlockBudget block{53'333, 4'200, 4'096, 1.0f, 4'096};
    FloatQuantizers q;
    DoubleQuantizers dq;
    for (int32_t version : {1, 3}) {
        DecodingContext stream;
        stream.bitrate = 160;
        stream.streamVersion = version;
        stream.bitReservoir = kBitReservoirFloor + 1000;
        for (int i = 0; i < 1000; ++i) {
            if (version == 1)
                trackBitBudget(block, stream, *dq.a, *dq.b);
            else
                trackBitBudget(block, stream, *q.a, *q.b);
            ASSERT_GE(stream.bitReservoir, kBitReservoirFloor);
        }
        EXPECT_EQ(stream.bitReservoir, kBitReservoirFloor);
    }
    // A reservoir already at the bottom of int32 (never produced here) is also safe.
    DecodingContext stream;
    stream.bitrate = 160;
    stream.streamVersion = 1;
    stream.bitReservoir = INT32_MIN;
    trackBitBudget(block, stream, *dq.a, *dq.b);
    EXPECT_EQ(stream.bitReservoir, kBitReservoirFloor);
}
