/*
 * Checks a test-tone generator sample by sample at 192 kHz: sines, squares, sweeps and sawtooths.
 * A small harness owns the settings and the generator that reads them, so a test can change a
 * setting or place the phase between samples and see the effect in the next one. The sine, square
 * and sawtooth tests rely on the phase being advanced before the waveform is read, so they work
 * out expected values from the phase after the call. The sweep test follows the frequency instead
 * and times one full run down.
 */
#include "player/calibrate.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace {

using player::Calibrate;
using player::CalibrateSettings;

constexpr float kRate = 192000.0f;

struct Generator {
    CalibrateSettings settings;
    // The generator is handed a pointer, not a copy: the constructor body fills the settings
    // afterwards, and later edits still reach it.
    Calibrate calibrate{&settings};

    Generator(int32_t mode, float frequency)
    {
        settings.toneMode = mode;
        settings.toneFrequency = frequency;
        settings.toneOn = true;
    }
    // Carries on from the present phase, so two runs in a row form one unbroken signal.
    std::vector<float> run(size_t n)
    {
        std::vector<float> out(n);
        for (auto& v : out)
            v = calibrate.synthesize(kRate);
        return out;
    }
};

struct SineMode {
    const char* name;
    int32_t mode;
    float setFrequency;
    float expectFrequency;
};

// Every sine mode of the option list: its frequency (phase step), level and shape.
class CalibrateSine : public ::testing::TestWithParam<SineMode> {};

TEST_P(CalibrateSine, StepsByItsFrequencyAtFullScale)
{
    const SineMode& m = GetParam();
    Generator g(m.mode, m.setFrequency);
    // The step comes before the read: at 400 Hz the first sample is taken at phase 400 / 192000 =
    // 0.00208, not at 0.
    const float first = g.calibrate.synthesize(kRate);
    EXPECT_EQ(g.calibrate.phase, m.expectFrequency / kRate);
    EXPECT_EQ(first, std::sin(6.2831855f * g.calibrate.phase) * 32767.0f);
    const auto samples = g.run(192000);
    const float peak = *std::max_element(samples.begin(), samples.end());
    EXPECT_NEAR(peak, 32767.0f, 32767.0f * 2e-3);
    EXPECT_GE(*std::min_element(samples.begin(), samples.end()), -32767.0f);
    // One second holds the frequency's number of periods (rising zero crossings).
    int crossings = 0;
    // A sample of exactly zero counts as already risen, so a crossing that lands on it is counted
    // once. The end of the second can cut a period, hence the tolerance of one.
    for (size_t i = 1; i < samples.size(); ++i)
        crossings += samples[i - 1] < 0.0f && samples[i] >= 0.0f;
    EXPECT_NEAR(crossings, m.expectFrequency, 1.0);
}

// Where the two frequencies differ, the mode brings its own and the set one must have no effect;
// where they agree, the setting is used.
INSTANTIATE_TEST_SUITE_P(Modes, CalibrateSine,
                         ::testing::Values(SineMode{"Sine", 0, 1234.5f, 1234.5f},
                                           SineMode{"Sine400Ignores", 3, 1234.5f, 400.0f},
                                           SineMode{"Bessel5023", 4, 30.0f, 5023.11f},
                                           SineMode{"Bessel6361", 5, 30.0f, 6360.78f},
                                           SineMode{"Bessel8666", 6, 30.0f, 8665.62f},
                                           SineMode{"Bessel13587", 7, 30.0f, 13587.0f},
                                           SineMode{"Bessel31189", 8, 30.0f, 31189.4f},
                                           SineMode{"UnknownModeIsASine", 42, 700.0f, 700.0f},
                                           SineMode{"SquareAbove4800HzIsASine", 1, 5000.0f, 5000.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Calibrate, ZeroFrequencyHoldsThePhaseAndPhaseOneIsNotWrapped)
{
    Generator still(0, 0.0f);
    still.calibrate.phase = 0.125f;
    for (float v : still.run(10))
        EXPECT_EQ(v, std::sin(6.2831855f * 0.125f) * 32767.0f);

    Generator quarter(0, 48000.0f); // a step of exactly 0.25
    // Phase 0.75 + 0.25 gives exactly 1 and stays there; the next step reaches 1.25 and only then
    // is 1 taken off, leaving 0.25.
    quarter.calibrate.phase = 0.75f;
    quarter.calibrate.synthesize(kRate);
    EXPECT_EQ(quarter.calibrate.phase, 1.0f);
    quarter.calibrate.synthesize(kRate);
    EXPECT_EQ(quarter.calibrate.phase, 0.25f);
}

TEST(Calibrate, LowSquareHasPlateausAndHalfSineEdgesOf96Samples)
{
    Generator g(1, 100.0f); // 1920 samples per period
    const auto s = g.run(1920 * 3);
    // The second of three periods, clear of the start. Its 1920 samples split into two edges of 96
    // and two plateaus of (1920 - 192) / 2 = 864.
    const auto period = std::vector<float>(s.begin() + 1920, s.begin() + 3840);
    int high = 0, low = 0, edge = 0;
    for (float v : period) {
        high += v == 32767.0f;
        low += v == -32768.0f;
        edge += v != 32767.0f && v != -32768.0f;
    }
    EXPECT_NEAR(edge, 2 * 96, 2);
    EXPECT_NEAR(high, low, 2);
    // Edges run through zero at the period start and at half period.
    g.calibrate.phase = 0.0f;
    g.settings.toneFrequency = 0.0f; // hold the phase to read one point
    EXPECT_NEAR(g.calibrate.synthesize(kRate), 0.0f, 1e-3);
    g.calibrate.phase = 0.5f;
    EXPECT_NEAR(g.calibrate.synthesize(kRate), 0.0f, 1e-3);
}

TEST(Calibrate, SquareAt1kHzIsAFourierSumNearCrossingsAndFlatElsewhere)
{
    Generator g(1, 1000.0f); // N = 96 harmonics, window 2 (1 - log2(96) / 10) = 0.683
    const double window = 2.0 * (1.0 - std::log2(96.0) / 10.0);
    int flat = 0;
    int summed = 0;
    for (int i = 0; i < 192 * 10; ++i) {
        const float v = g.calibrate.synthesize(kRate);
        const double theta = 6.2831855f * g.calibrate.phase;
        const double s = std::sin(theta);
        ASSERT_LE(std::fabs(v), 32767.0f);
        // Beyond the window the wave is flat; the small margin leaves samples at the very limit,
        // where float and double may disagree, to the sum below.
        if (std::fabs(s) > window + 1e-6) {
            ASSERT_EQ(v, s > 0 ? 32767.0f : -32767.0f) << i;
            ++flat;
            continue;
        }
        // Odd harmonics from the third, linear taper to zero at N, each by direct sine.
        double y = s;
        // Runs j = 0 to 46, so k = 3 to 95: the third harmonic weighs (1 - 2/96) / 3 = 0.326 and
        // the 95th (1 - 94/96) / 95 = 0.0002.
        for (int j = 0; j < (96 - 2) / 2; ++j) {
            const int k = 2 * j + 3;
            y += std::sin(k * theta) * (1.0 - 2.0 * (j + 1) / 96.0) / k;
        }
        // The factor is 4/π, the fundamental of a unit square wave; the clamp cuts the ripple that
        // rises above full scale.
        const double expected = std::clamp(y * 1.2732395, -1.0, 1.0) * 32767.0;
        ASSERT_NEAR(v, expected, 0.05) << i;
        summed += std::fabs(expected) < 32766.0;
    }
    EXPECT_GT(flat, 192 * 10 / 3);
    EXPECT_GT(summed, 0) << "no sample took the Fourier sum";
}

TEST(Calibrate, VeryLowPlainSquareIsTheSignOfTheSine)
{
    // At 5 Hz a period is 38400 samples, so 40000 cover both half-waves, and the exact comparison
    // allows no zero at a crossing.
    Generator g(2, 5.0f);
    for (float v : g.run(40000))
        ASSERT_EQ(std::fabs(v), 32767.0f);
}

TEST(Calibrate, SweepStartsAt400HzRisesAndTurnsAtItsLimits)
{
    struct SweepCase {
        int32_t mode;
        float low, high;
        double runSamples; // low to high
    };
    for (const SweepCase c : {SweepCase{11, 30.0f, 60000.0f, 1810689}, SweepCase{12, 10.0f, 80000.0f, 2682826}}) {
        Generator g(c.mode, 1000.0f);
        g.calibrate.reset();
        g.calibrate.synthesize(kRate);
        // The first sample after a reset leaves the frequency at 400 Hz but already sets a factor
        // above 1, so the rise begins with the second.
        EXPECT_EQ(g.calibrate.sweepFrequency, 400.0f);
        EXPECT_GT(g.calibrate.sweepFactor, 1.0f);

        float previous = g.calibrate.sweepFrequency;
        int64_t turnDown = -1, turnUp = -1, lastUp = 0;
        for (int64_t i = 1; i < 12'000'000 && turnUp < 0; ++i) {
            const float factorBefore = g.calibrate.sweepFactor;
            g.calibrate.synthesize(kRate);
            const float f = g.calibrate.sweepFrequency;
            // A proper step near 80 kHz is only about 80064 x 0.0000026 = 0.2 Hz, so a change of
            // 60 Hz can only be a jump.
            ASSERT_LT(std::fabs(f - previous), 60.0f) << "frequency jump at " << i;
            previous = f;
            // A turn shows as the factor crossing 1. The frequency must already have passed the
            // limit, since the direction changes only after the overshoot.
            if (factorBefore > 1.0f && g.calibrate.sweepFactor < 1.0f) {
                EXPECT_GT(f, c.high);
                turnDown = i;
            }
            if (factorBefore < 1.0f && g.calibrate.sweepFactor > 1.0f) {
                EXPECT_LT(f, c.low);
                turnUp = i;
                lastUp = i;
            }
        }
        ASSERT_GT(turnDown, 0);
        ASSERT_GT(turnUp, turnDown);
        // The way down lasts ln((high + offset) / (low + offset)) samples
        // over the log of the per-sample factor, a float: 1 / (1 + 0.5 / 192000)
        // rounds to a step 0.7 % off the exact one, so a run is that much
        // shorter than the exact 1,810,689 (mode 11) or 2,682,826 (mode 12);
        // the float frequency itself rounds on every step too.
        const double offset = c.mode == 11 ? 512.0 : 64.0;
        const float down = 1.0f / (0.5f / kRate + 1.0f);
        const double expectedRun =
            std::log((c.high + offset) / (c.low + offset)) / -std::log(static_cast<double>(down));
        EXPECT_NEAR(static_cast<double>(lastUp - turnDown), expectedRun, expectedRun * 0.003) << c.mode;
        EXPECT_NEAR(expectedRun, c.runSamples, c.runSamples * 0.01);
        EXPECT_EQ(g.calibrate.phase, g.calibrate.phase); // never NaN
    }
}

TEST(Calibrate, SawtoothModesAgreeWithDefaultAmplitudesPauseAndClip)
{
    Generator a(9, 100.0f), b(10, 100.0f);
    const auto sa = a.run(1920 * 2);
    const auto sb = b.run(1920 * 2);
    EXPECT_EQ(sa, sb);
    for (size_t i = 0; i < sa.size(); ++i) {
        // Sample i is read after i + 1 steps: i = 4 has phase 5 / 1920 = 0.0026 and must be
        // silent. The bounds leave out the samples next to either end of the pause.
        const float phase = static_cast<float>((i + 1) % 1920) / 1920.0f;
        if (phase > 0.002f && phase < 0.098f) {
            ASSERT_EQ(sa[i], 0.0f) << "pause at " << i;
        }
        ASSERT_LE(std::fabs(sa[i]), 32767.0f);
    }
    // Ramps between about -32767 and +32767, smoothed into the jump.
    EXPECT_GT(*std::max_element(sa.begin(), sa.end()), 0.98f * 32767.0f);
    EXPECT_LT(*std::min_element(sa.begin(), sa.end()), -0.98f * 32767.0f);

    // Unequal amplitudes: mode 9 splits at B/(A+B), mode 10 stays symmetric
    // about the larger one; both clip at their own amplitudes.
    a.calibrate.positiveAmplitude = 0.5f;
    b.calibrate.positiveAmplitude = 0.5f;
    const auto ua = a.run(1920);
    const auto ub = b.run(1920);
    for (const auto* u : {&ua, &ub}) {
        EXPECT_LE(*std::max_element(u->begin(), u->end()), 0.5f * 32767.0f);
        EXPECT_GE(*std::min_element(u->begin(), u->end()), -32767.0f);
    }
    EXPECT_GT(*std::max_element(ua.begin(), ua.end()), 0.45f * 32767.0f);
    EXPECT_NE(ua, ub);
}

TEST(Calibrate, ResetReturnsTheSweepButKeepsThePhase)
{
    Generator g(11, 0.0f);
    // Long enough for the sweep to leave 400 Hz and a factor of 1, so the reset has something to
    // undo.
    g.run(1000);
    const float phase = g.calibrate.phase;
    g.calibrate.reset();
    EXPECT_EQ(g.calibrate.phase, phase);
    EXPECT_EQ(g.calibrate.sweepFrequency, 400.0f);
    EXPECT_EQ(g.calibrate.sweepFactor, 1.0f);
}

} // namespace
