// Carrier table, frame windows, spectral masks and the peak-control tables
// against the values the design quotes. Values that come from libm sines,
// cosines and powers are compared within a few float steps (libm may round a
// last bit differently); index bounds and exact 1.0s are compared exactly.
#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "player/carrier_table.h"
#include "player/frame_window_set.h"
#include "player/peak_control_stage.h"
#include "player/spectral_mask.h"

namespace {

using player::CarrierTable;
using player::FrameWindowSet;
using player::PeakControlStage;
using player::RdsShapingMask;
using player::SpectralMask;

// Relative closeness for values quoted with a limited number of digits.
::testing::AssertionResult closeTo(double actual, double expected, double relative)
{
    // The tolerance scales with the expected value, so an expected 0 would demand equality; zeros
    // are therefore checked with EXPECT_NEAR. A NaN fails the comparison and is reported as not
    // close.
    if (std::fabs(actual - expected) <= relative * std::fabs(expected))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual << " is not within " << relative << " of " << expected;
}

constexpr double kFloatSteps = 5e-7; // a few units in the last place of a float

// One period is 4096 rows, so row 1024 is a quarter period. Sines and the second cosine share a
// row, while the third cosine lives in an array of its own with the same indexing.
TEST(CarrierTable, RowsHoldThePilotHarmonicsAndInterpolate)
{
    const CarrierTable table;
    const auto* rows = table.rows();
    EXPECT_EQ(rows[0].s1, 0.0f);
    EXPECT_EQ(rows[0].s2, 0.0f);
    EXPECT_EQ(rows[0].s3, 0.0f);
    EXPECT_EQ(rows[0].c2, 1.0f);
    EXPECT_EQ(table.cos3()[0], 1.0f);
    // x = 0.25: {1, 0, -1, -1}, cos 6πx = 0 (up to the rounding of values near 0).
    EXPECT_EQ(rows[1024].s1, 1.0f);
    // The sine of a rounded pi is not quite zero, hence a tiny tolerance here and equality for the
    // values of size 1.
    EXPECT_NEAR(rows[1024].s2, 0.0f, 1e-15);
    EXPECT_EQ(rows[1024].s3, -1.0f);
    EXPECT_EQ(rows[1024].c2, -1.0f);
    EXPECT_NEAR(table.cos3()[1024], 0.0f, 1e-15);
    // Guard rows repeat rows 0 and 1 one period later.
    EXPECT_NEAR(rows[4096].s1, rows[0].s1, 1e-15);
    // The rows past the period let interpolation near the end read its upper neighbour without
    // wrapping the index.
    EXPECT_NEAR(rows[4097].s3, rows[1].s3, 1e-7);
    EXPECT_NEAR(table.cos3()[4097], table.cos3()[1], 1e-7);

    // Half a step in: the mean of rows 0 and 1.
    const auto mid = table.at(0.5f / 4096.0f);
    EXPECT_FLOAT_EQ(mid.s1, 0.5f * (rows[0].s1 + rows[1].s1));
    EXPECT_FLOAT_EQ(mid.c2, 0.5f * (rows[0].c2 + rows[1].c2));

    // Anywhere in the period the interpolation is within 3e-6 of the truth.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> phase(0.0f, 1.0f);
    // Linear interpolation errs by at most h²/8 times the largest second derivative. For the third
    // harmonic that is (1/4096)²/8 × (6π)², about 2.65e-6, which leaves little room under 3e-6;
    // the first harmonic stays near 3e-7.
    for (int i = 0; i < 2000; ++i) {
        const float p = phase(rng);
        // The reference is computed in double from the same float phase, so only the table's own
        // error is measured.
        const double t = 2.0 * M_PI * p;
        const auto v = table.at(p);
        ASSERT_NEAR(v.s1, std::sin(t), 3e-6) << p;
        ASSERT_NEAR(v.s2, std::sin(2 * t), 3e-6) << p;
        ASSERT_NEAR(v.s3, std::sin(3 * t), 3e-6) << p;
        ASSERT_NEAR(v.c2, std::cos(2 * t), 3e-6) << p;
        ASSERT_NEAR(v.c3, std::cos(3 * t), 3e-6) << p;
    }

    // A phase at the end of the period reads the guard rows (phase 0);
    // out-of-range phases are held to the table instead of reading outside it.
    EXPECT_NEAR(table.at(1.0f).c2, 1.0f, 1e-7);
    EXPECT_NEAR(table.at(1.0f).s1, 0.0f, 1e-7);
    // A negative phase and NaN must both end up at phase 0, where the cosine is exactly 1. A phase
    // of 7 is held at the end of the period, where the sine is only close to 0.
    EXPECT_EQ(table.at(-0.3f).c2, 1.0f);
    EXPECT_EQ(table.at(std::nanf("")).c2, 1.0f);
    EXPECT_NEAR(table.at(7.0f).s1, 0.0f, 1e-7);
}

TEST(FrameWindowSet, QuotedValuesOfThe1024Set)
{
    const FrameWindowSet w(1024, 1024);
    EXPECT_EQ(w.hop(), 512u);
    EXPECT_TRUE(closeTo(w.analysis[0], 2.3532e-6, 1e-4));
    EXPECT_EQ(w.analysis[1023], w.analysis[0]);
    EXPECT_NEAR(w.analysis[511], 1.0, 1e-5);
    EXPECT_EQ(w.analysis[512], w.analysis[511]);
    // Samples 255 and 256 straddle the middle of the crossfade; the two quoted products add up to
    // 1.
    EXPECT_TRUE(closeTo(w.analysis[255] * w.synthesis[255], 0.49738, 1e-5));
    EXPECT_TRUE(closeTo(w.analysis[256] * w.synthesis[256], 0.50262, 1e-5));
    // Quoted to three digits, hence the wide tolerance. Multiplied by the first analysis value it
    // gives roughly 3.9e-10, and the reciprocal of that would be far above 100000.
    EXPECT_TRUE(closeTo(w.synthesis[0], 0.000165, 5e-3));
    // The first product lies below 0.00001, so the start gain is its cap.
    EXPECT_TRUE(closeTo(w.startGain[0], 100000.0, kFloatSteps));
}

// The ramp counts both ends together, so each end fades over ramp / 2 samples and frames advance
// by frame - ramp / 2. A frame of 8192 with ramp 1024 has a hop of 7680.
struct WindowShape {
    uint32_t frame, ramp;
};

class FrameWindowShapes : public ::testing::TestWithParam<WindowShape> {};

TEST_P(FrameWindowShapes, OverlappingCrossfadesAddUpToOneAndTheMiddleIsExactlyOne)
{
    const auto [n, p] = GetParam();
    const FrameWindowSet w(n, p);
    const uint32_t hop = n - p / 2;
    ASSERT_EQ(w.hop(), hop);
    // Sample i + hop of one frame coincides with sample i of the next. Their analysis-synthesis
    // products must add up to 1, or overlap-add would ripple at each frame boundary.
    for (uint32_t i = 0; i < p / 2; ++i) {
        const double sum = static_cast<double>(w.analysis[i] * w.synthesis[i])
            + static_cast<double>(w.analysis[i + hop] * w.synthesis[i + hop]);
        ASSERT_NEAR(sum, 1.0, 2e-7) << "n " << i;
        ASSERT_EQ(w.analysis[i], w.analysis[n - 1 - i]) << "ramps are mirror images";
    }
    // Empty when the ramp is as long as the frame, as in 1024/1024, where the fades meet in the
    // middle.
    for (uint32_t i = p / 2; i < n - p / 2; ++i) {
        ASSERT_EQ(w.analysis[i], 1.0f) << i;
        ASSERT_EQ(w.synthesis[i], 1.0f) << i;
        ASSERT_EQ(w.startGain[i], 1.0f) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(ProgramSets, FrameWindowShapes,
                         ::testing::Values(WindowShape{1024, 1024}, WindowShape{8192, 1024}, WindowShape{4096, 4096},
                                           WindowShape{32768, 4096}, WindowShape{4096, 2048}),
                         [](const auto& info) {
                             return std::to_string(info.param.frame) + "_" + std::to_string(info.param.ramp);
                         });

// Bins are complex values and take two floats; the index fields count floats. In these rows the
// indices are multiples of eight: a pass band of bins 917 to 2326 starts at float 1834, rounded up
// to 1840, and ends before float 4654, rounded down to 4648.
struct MaskRow {
    const char* name;
    int order;
    uint32_t rate;
    int32_t lowHz, highHz, rolloffHz;
    // The band edges divided by rate / length, rounded outwards. At 187.5 Hz per bin, 21500 Hz is
    // 114.67 and gives 114, and 54500 Hz is 290.67 and gives 291.
    int32_t lowBin, highBin;
    // Gain of the first bin above the pass band. Zero means the row leaves it unchecked, as -1
    // does for the last non-zero bin.
    double ratio;
    int32_t lowIndex, highIndex, zeroIndex;
    int32_t lastNonZeroBin;
    int32_t firstNonZeroBin; // lowest bin with a gain (0 when the band starts at DC)
};

const MaskRow kMaskRows[] = {
    {"N1024_Audio", 10, 192000, 0, 16500, 500, 0, 88, 0.30881616, 0, 176, 200, 100, 0},
    {"N8192_Audio", 13, 192000, 0, 16500, 500, 0, 704, 0.88690001, 0, 1408, 1632, 814, 0},
    {"N4096_PeakAudio", 12, 768000, 0, 16500, 150, 0, 88, 0.25, 0, 176, 200, 98, 0},
    {"N4096_StereoBand", 12, 768000, 21500, 54500, 150, 114, 291, 0.25, 232, 584, 608, 301, 104},
    {"N32768_PeakAudio", 15, 768000, 0, 16500, 150, 0, 704, 0.65393484, 0, 1408, 1472, 736, 0},
    {"N32768_StereoBand", 15, 768000, 21500, 54500, 150, 917, 2326, 0.65393484, 1840, 4648, 4720, 2358, 885},
    {"N4096_DemodulatorAudio", 12, 192000, 0, 16500, 500, 0, 352, 0.0, 0, 704, 816, -1, 0},
    {"N4096_DemodulatorPilot", 12, 192000, 18675, 19325, 150, 398, 413, 0.0, 800, 824, 856, -1, -1},
    {"N4096_DemodulatorRds", 12, 192000, 0, 2375, 150, 0, 51, 0.0, 0, 104, 136, -1, 0},
};

class SpectralMaskRows : public ::testing::TestWithParam<MaskRow> {};

TEST_P(SpectralMaskRows, BoundsRatioAndGainsMatchTheTable)
{
    const MaskRow& row = GetParam();
    SpectralMask mask(row.order, row.lowHz, row.highHz, row.rolloffHz);
    mask.build(row.rate);
    EXPECT_EQ(mask.sampleRate, row.rate);
    EXPECT_EQ(mask.lowIndex, row.lowIndex);
    EXPECT_EQ(mask.highIndex, row.highIndex);
    EXPECT_EQ(mask.zeroIndex, row.zeroIndex);

    for (int32_t b = row.lowBin; b <= row.highBin; ++b) {
        ASSERT_EQ(mask.gains[2 * b], 1.0f) << "pass band bin " << b;
        ASSERT_EQ(mask.gains[2 * b + 1], 1.0f) << "pass band bin " << b;
    }
    if (row.ratio > 0.0) {
        EXPECT_TRUE(closeTo(mask.gains[2 * (row.highBin + 1)], row.ratio, kFloatSteps));
    }
    if (row.lastNonZeroBin >= 0) {
        EXPECT_GT(mask.gains[2 * row.lastNonZeroBin], 0.0f);
        // The limit fits a roll-off that multiplies by the ratio at each bin. With 0.25 the ninth
        // bin out has about 3.8e-6, still above it, and the tenth, bin 98 for a pass band ending
        // at 88, about 9.5e-7; after that the gains are 0.
        EXPECT_LT(mask.gains[2 * row.lastNonZeroBin], 1.9073486e-06f);
        const int32_t half = static_cast<int32_t>(mask.length() / 2);
        for (int32_t b = row.lastNonZeroBin + 1; b <= half; ++b)
            ASSERT_EQ(mask.gains[2 * b], 0.0f) << "stop band bin " << b;
    }
    // Skips rows whose band starts at DC (0) and rows that leave the value unchecked (-1).
    if (row.firstNonZeroBin > 0) {
        EXPECT_GT(mask.gains[2 * row.firstNonZeroBin], 0.0f);
        for (int32_t b = 0; b < row.firstNonZeroBin; ++b)
            ASSERT_EQ(mask.gains[2 * b], 0.0f) << "low stop band bin " << b;
    }
    // The floats from highIndex on the roll-off side and up to lowIndex are
    // the only ones the filtering multiplies; between them the gain is 1.
    for (int32_t i = row.lowIndex + 1; i < row.highIndex; ++i)
        ASSERT_EQ(mask.gains[i], 1.0f) << "float " << i;
}

INSTANTIATE_TEST_SUITE_P(Rows, SpectralMaskRows, ::testing::ValuesIn(kMaskRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SpectralMask, ApplyMultipliesTheEdgesClearsTheStopBandAndRebuildsOnlyOnANewRate)
{
    SpectralMask mask(10, 0, 16500, 500);
    for (float g : mask.gains)
        ASSERT_EQ(g, 0.0f) << "unbuilt mask passes something";
    mask.build(192000);
    const std::vector<float> built(mask.gains.begin(), mask.gains.end());
    // A deliberately wrong gain serves as a marker: it survives a build for the same rate and is
    // overwritten by a build for another one.
    mask.gains[0] = 0.5f; // a second build for the same rate changes nothing
    mask.build(192000);
    EXPECT_EQ(mask.gains[0], 0.5f);
    mask.build(96000);
    EXPECT_EQ(mask.gains[0], 1.0f);
    mask.build(192000);
    EXPECT_EQ(std::vector<float>(mask.gains.begin(), mask.gains.end()), built);

    std::vector<float> spectrum(1026, 3.0f);
    mask.apply(spectrum.data());
    // The cut at zeroIndex outranks the table. Float 200 still has a tiny gain, being bin 100, but
    // apply clears it because zeroIndex is 200.
    for (int32_t i = 0; i < 1025; ++i)
        ASSERT_EQ(spectrum[i], i >= mask.zeroIndex ? 0.0f : 3.0f * mask.gains[i]) << "float " << i;
    EXPECT_EQ(spectrum[1025], 3.0f) << "float N + 1 is the inverse's to ignore";
}

TEST(RdsShapingMask, QuotedGainsAndBounds)
{
    // Order 11 means 2048 points and 93.75 Hz per bin. Float 50 is bin 25 at 2343.75 Hz and still
    // passes; bin 26 at 2437.5 Hz does not. The bound of 56 lies a little past the first zero.
    const RdsShapingMask small(11, 192000);
    EXPECT_EQ(small.bound, 56);
    EXPECT_TRUE(closeTo(small.gains[0], 0.70710677, kFloatSteps));
    EXPECT_TRUE(closeTo(small.gains[2], 0.70574790, kFloatSteps));
    EXPECT_EQ(small.gains[2], small.gains[3]);
    EXPECT_TRUE(closeTo(small.gains[50], 0.014613686, 3e-6));
    EXPECT_EQ(small.gains[52], 0.0f);

    // With bins of about 11.72 Hz the same cut-off is located more finely: bin 202 near 2367 Hz
    // passes, bin 203 near 2379 Hz is 0.
    const RdsShapingMask large(14, 192000);
    EXPECT_EQ(large.bound, 408);
    EXPECT_TRUE(closeTo(large.gains[404], 0.0036536632, 3e-5));
    EXPECT_EQ(large.gains[406], 0.0f);

    const RdsShapingMask unbuilt(11, 0); // no rate: nothing to shape, nothing passes
    EXPECT_EQ(unbuilt.bound, 0);

    std::vector<float> spectrum(2050, 2.0f);
    small.apply(spectrum.data());
    EXPECT_FLOAT_EQ(spectrum[2], 2.0f * small.gains[2]);
    // Clearing runs through the last float of the spectrum, whereas SpectralMask leaves float N +
    // 1 alone.
    for (size_t i = 56; i < spectrum.size(); ++i)
        ASSERT_EQ(spectrum[i], 0.0f) << i;
}

// Oversampling by four turns 1024 into 4096 points at 768000 Hz, so the composite mask joins the
// N4096_PeakAudio and N4096_StereoBand rows: highIndex comes from the audio band and zeroIndex
// from the stereo band.
TEST(PeakControlStage, TablesOfBothModulatorSizes)
{
    const PeakControlStage small(1024, 192000);
    ASSERT_EQ(small.oversampledLength(), 4096u);
    const auto& c = small.compositeMask;
    EXPECT_EQ(c.lowIndex, 0);
    EXPECT_EQ(c.highIndex, 176);
    EXPECT_EQ(c.zeroIndex, 608);
    for (int b : {0, 88, 114, 291})
        EXPECT_EQ(c.gains[2 * b], 1.0f) << b;
    EXPECT_EQ(c.gains[2 * 89], 0.25f);
    EXPECT_EQ(c.gains[2 * 113], 0.25f);
    EXPECT_EQ(c.gains[2 * 292], 0.25f);
    // The audio roll-off has its last gain at bin 98 and the stereo band its first at bin 104,
    // which leaves these five bins empty.
    for (int b = 99; b <= 103; ++b)
        EXPECT_EQ(c.gains[2 * b], 0.0f) << "pilot region bin " << b;
    for (int b = 302; b <= 2048; ++b)
        ASSERT_EQ(c.gains[2 * b], 0.0f) << "RDS region and above, bin " << b;
    EXPECT_EQ(small.audioMask.lowIndex, 0);
    EXPECT_EQ(small.audioMask.highIndex, 176);
    EXPECT_EQ(small.audioMask.zeroIndex, 200);

    // The window almost vanishes at both ends, so its inverse square becomes huge there. First and
    // last value differ by a factor of about 7.7, so the table must not be treated as symmetric.
    EXPECT_TRUE(closeTo(small.inverseWindowSquared[0], 7.397e10, 1e-3));
    EXPECT_TRUE(closeTo(small.inverseWindowSquared[512], 1.0000074, 1e-7));
    EXPECT_TRUE(closeTo(small.inverseWindowSquared[1023], 5.708e11, 1e-3));
    // The window carries 32 further entries of 1 behind the oversampled frame.
    for (uint32_t i = 4096; i < 4096 + 32; ++i)
        ASSERT_EQ(small.window[i], 1.0f);

    const PeakControlStage large(8192, 192000);
    EXPECT_EQ(large.oversampledOrder(), 15);
    EXPECT_EQ(large.compositeMask.lowIndex, 0);
    EXPECT_EQ(large.compositeMask.highIndex, 1408);
    EXPECT_EQ(large.compositeMask.zeroIndex, 4720);
    EXPECT_EQ(large.audioMask.highIndex, 1408);
    EXPECT_EQ(large.audioMask.zeroIndex, 1472);
    EXPECT_EQ(large.inverseWindowSquared[4096], 1.0f);
    // The oversampled frame of 32768 fades over 2048 samples at each end, so 2048 is the first
    // flat sample and 30719 the last.
    EXPECT_EQ(large.window[2048], 1.0f);
    EXPECT_LT(large.window[2047], 1.0f);
    EXPECT_EQ(large.window[32768 - 2049], 1.0f);
}

} // namespace
