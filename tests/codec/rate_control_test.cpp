// Rate control of versions 1 to 3: the bitrate set-up of a reset packet and
// the per-block bit budget, against the worked values of the stream format,
// plus the guards for blocks without codes, huge overshoots and a reservoir
// that keeps falling.
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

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
    // 0.859375 = 55/64: exactly the table entry.
    EXPECT_EQ(std::bit_cast<uint32_t>(exp2Interpolated(0.859375f)), std::bit_cast<uint32_t>(f[55]));
    EXPECT_EQ(std::bit_cast<uint64_t>(exp2Interpolated(0.859375)), std::bit_cast<uint64_t>(d[55]));
    EXPECT_EQ(exp2Interpolated(3.0f), 8.0f);
    EXPECT_EQ(exp2Interpolated(-1.0f), 0.5f);
    EXPECT_EQ(exp2Interpolated(-2.5), 0.125 * d[32]); // 2^-3 * 2^0.5
}

TEST(Exp2Interpolated, ExponentIsClampedToTheExactShiftRange)
{
    // An overshoot of thousands of bits per code must not become a shift by
    // thousands: the exponent saturates at 30 (and -31 below).
    EXPECT_EQ(exp2Interpolated(16000.0f), exp2Interpolated(30.0f));
    EXPECT_EQ(exp2Interpolated(1e30), exp2Interpolated(30.0));
    EXPECT_EQ(exp2Interpolated(30.0f), 1073741824.0f);
    EXPECT_EQ(exp2Interpolated(-1e9f), exp2Interpolated(-31.0f));
    EXPECT_EQ(exp2Interpolated(-31.0), std::ldexp(1.0, -31));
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
        const char* step;
        const char* stepFloor;
    };
    const std::vector<Row> rows = {
        {1000, false, false, false, 1, 1000, 7, 12, "0.0015901445", nullptr},
        {1200, false, false, false, 1, 1000, 7, 12, "0.0015901445", nullptr},
        {576, false, false, false, 1, 576, 5, 10, "0.031167805", nullptr},
        {320, false, false, false, 1, 320, 2, 7, "0.28387284", nullptr},
        {319, false, false, false, 1, 320, 2, 7, "0.28387284", nullptr},
        {500, false, false, true, 1, 500, 7, 12, "0.0015901445", nullptr},
        {100, true, false, false, 1, 160, 0, 5, "1.3355486", nullptr},
        {100, true, true, false, 1000, 160, 0, 5, "1.3663083", "0.030517578"},
        {80, true, false, true, 1, 80, 0, 5, "1.3355486", nullptr},
        {263, true, false, false, 1, 263, 1, 6, "0.48567951", nullptr},
        {264, true, false, false, 1, 264, 2, 7, "0.48124725", nullptr},
    };
    for (const auto& row : rows) {
        FloatQuantizers q;
        CodecStreamState stream;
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
        EXPECT_EQ(digits8(q.a->step), row.step) << name;
        EXPECT_EQ(std::bit_cast<uint32_t>(q.a->step), std::bit_cast<uint32_t>(q.b->step)) << name;
        EXPECT_EQ(digits8(q.a->stepFloor), row.stepFloor ? row.stepFloor : digits8(0x1p-15f)) << name;
        // Channel C is not touched.
        EXPECT_EQ(stream.floatStepStates[2].stepFactor, 0.123f);
        EXPECT_EQ(stream.floatStepStates[2].tableIndex, 0);
    }
}

TEST(SetBitrate, SinglePrecisionKeepsALargerStepFactorAndClampsTheBudgetRate)
{
    FloatQuantizers q;
    CodecStreamState stream;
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
    CodecStreamState stream;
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
        const char* x; // single precision, as the table lists it
        const char* g;
    };
    const std::vector<Row> rows = {
        {3, 400, 0, 0, 3200, "0", "1"},
        {3, 500, 0, -800, 4025, "0.859375", "1.8142521"},
        {1, 500, 0, -800, 4800, "1.6666666", "3.1748435"},
        {3, 300, 0, 800, 2400, "-0.83333331", "0.75"},
        {1, 300, 0, 800, 1800, "-1.4583334", "0.75"},
        {3, 400, -10000, -10000, 4000, "0.83333331", "1.7818207"},
        {3, 500, 5000, 3200, 3900, "0.72916669", "1.6577029"},
    };
    for (const auto& row : rows) {
        const std::string name = fmt::format("v{} {} bytes from {}", row.version, row.packetBytes, row.reservoirBefore);
        BlockBudget block;
        block.blockMicroseconds = 10'000;
        block.packetBytes = row.packetBytes;
        block.codeCount = 960;
        for (int precision = 0; precision < 2; ++precision) {
            CodecStreamState stream;
            stream.bitrate = 320;
            stream.streamVersion = row.version;
            stream.bitReservoir = row.reservoirBefore;
            int32_t effective = 0;
            if (precision == 0) {
                float x = 0.0f;
                const float g = budgetGainFloat(block, stream, &effective, &x);
                EXPECT_EQ(digits8(x), row.x) << name;
                EXPECT_EQ(digits8(g), row.g) << name;
            } else {
                double x = 0.0;
                const double g = budgetGainDouble(block, stream, &effective, &x);
                EXPECT_EQ(digits8(static_cast<float>(x)), row.x) << name << " (double)";
                EXPECT_EQ(digits8(static_cast<float>(g)), row.g) << name << " (double)";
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
    CodecStreamState stream;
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
    CodecStreamState stream;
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
        CodecStreamState s;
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
    CodecStreamState s = stateWith(0.25f, 0.0f);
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
    CodecStreamState d;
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
    CodecStreamState stream;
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
    CodecStreamState stream;
    stream.bitrate = 1000;
    stream.streamVersion = 3;
    const float g = budgetGainFloat(block, stream);
    EXPECT_TRUE(std::isfinite(g));
    EXPECT_EQ(g, 2 * 1073741824.0f - 6.0f);
    stream.bitReservoir = 0;
    stream.streamVersion = 1;
    EXPECT_TRUE(std::isfinite(budgetGainDouble(block, stream)));
}

TEST(BitBudget, ReservoirSaturatesInsteadOfOverflowing)
{
    // Hours of maximal packets at the lowest rate: the deficit stops at the floor.
    BlockBudget block{53'333, 4'200, 4'096, 1.0f, 4'096};
    FloatQuantizers q;
    DoubleQuantizers dq;
    for (int32_t version : {1, 3}) {
        CodecStreamState stream;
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
    CodecStreamState stream;
    stream.bitrate = 160;
    stream.streamVersion = 1;
    stream.bitReservoir = INT32_MIN;
    trackBitBudget(block, stream, *dq.a, *dq.b);
    EXPECT_EQ(stream.bitReservoir, kBitReservoirFloor);
}
