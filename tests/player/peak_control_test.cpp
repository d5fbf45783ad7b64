/*
 * Checks the peak limiter on single composite frames of 1024 and 8192 samples at 192 kHz. A test
 * builds a tapered frame, passes it to controlPeaks() with its pilot-and-RDS part and a level, and
 * gets the frame back corrected in place. reduction() then tells how far each sample was turned
 * down, from 0 for untouched to 1 for nothing left but the pilot part, and correction() gives the
 * oversampled signal behind the change. A PeakControl is reused between calls, so some tests also
 * check that nothing carries over from one frame to the next.
 */
#include "player/peak_control.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "player/cpu_features.h"
#include "player/real_fft.h"
#include "support/player/composite_analysis.h"

namespace {

using player::PeakControl;
using playertest::kPi;

template <class T>
class PeakControlTest : public ::testing::Test {
protected:
    static constexpr uint32_t N = T::kFrame;
    // Declared ahead of peak so that it is constructed first; the release test below keeps the
    // same order.
    player::RealFftSetup fft;
    PeakControl peak{N, 192000};

    // A tone frame with the modulator's taper (the frame step's windows have
    // the same sin^2 ramps over 512 samples as the limit).
    std::vector<float> tone(double amplitude, double hz, double phase = 0.0) const
    {
        std::vector<float> x(N);
        // The window has four entries per sample, and sample i takes entry 4 * i + 2: sample 0
        // reads entry 2, and sample 1023 reads entry 4094.
        const float* shape = peak.tables().window.data();
        for (uint32_t i = 0; i < N; ++i)
            x[i] = static_cast<float>(amplitude * std::sin(2 * kPi * hz * i / 192000.0 + phase)) * shape[4 * i + 2];
        return x;
    }
};

// Typed tests are parameterised by types, so the frame size is wrapped in one.
template <uint32_t F>
struct Frame {
    static constexpr uint32_t kFrame = F;
};
using Frames = ::testing::Types<Frame<1024>, Frame<8192>>;
TYPED_TEST_SUITE(PeakControlTest, Frames);

TYPED_TEST(PeakControlTest, BelowTheCeilingTheFramePassesUnchanged)
{
    const uint32_t N = TestFixture::N;
    std::vector<float> x = this->tone(0.3, 1000.0);
    const std::vector<float> pilot = this->tone(0.09, 19000.0);
    // The composite must already contain the pilot part; controlPeaks() gets it a second time on
    // its own to know what it has to leave alone.
    for (uint32_t i = 0; i < N; ++i)
        x[i] += pilot[i];
    const std::vector<float> before = x;
    for (bool extended : {false, true}) {
        std::vector<float> y = before;
        // The two tones add up to 0.39 at most, below the level of 0.5, so the reduction must be
        // exactly zero and not merely small.
        this->peak.controlPeaks(y.data(), pilot.data(), 0.5f, extended, false);
        for (uint32_t i = 0; i < N; ++i)
            ASSERT_NEAR(y[i], before[i], 2e-6) << i;
        EXPECT_TRUE(std::all_of(this->peak.reduction(), this->peak.reduction() + N, [](float r) { return r == 0.0f; }));
    }
}

// The pilot-and-RDS part is taken into the oversampled frame only in
// frames with something to correct: a frame after another must use its own,
// with the bits a fresh control gives it.
TYPED_TEST(PeakControlTest, EachFrameCorrectsWithItsOwnPilotAndRdsPart)
{
    const uint32_t N = TestFixture::N;
    const std::vector<float> firstPilot = this->tone(0.09, 19000.0);
    // Differs from the first pilot in amplitude and phase, so a part left over from the first
    // frame would change the output bits.
    const std::vector<float> secondPilot = this->tone(0.05, 19000.0, 1.0);
    const auto loudFrame = [&](const std::vector<float>& pilot) {
        std::vector<float> x = this->tone(0.9, 3000.0);
        for (uint32_t i = 0; i < N; ++i)
            x[i] += pilot[i];
        return x;
    };
    for (bool extended : {false, true}) {
        SCOPED_TRACE(extended);
        std::vector<float> first = loudFrame(firstPilot);
        this->peak.controlPeaks(first.data(), firstPilot.data(), 0.5f, extended, false);
        std::vector<float> second = loudFrame(secondPilot);
        this->peak.controlPeaks(second.data(), secondPilot.data(), 0.5f, extended, false);

        PeakControl fresh(N, 192000);
        std::vector<float> expected = loudFrame(secondPilot);
        fresh.controlPeaks(expected.data(), secondPilot.data(), 0.5f, extended, false);
        // Without a reduction the correcting path would not be exercised, and equal results would
        // prove nothing.
        ASSERT_GT(*std::max_element(fresh.reduction(), fresh.reduction() + N), 0.0f);
        for (uint32_t i = 0; i < N; ++i) {
            // Compared as bits because a float comparison would take 0.0 and -0.0 as equal.
            ASSERT_EQ(std::bit_cast<uint32_t>(second[i]), std::bit_cast<uint32_t>(expected[i])) << i;
            ASSERT_EQ(std::bit_cast<uint32_t>(this->peak.reduction()[i]), std::bit_cast<uint32_t>(fresh.reduction()[i]))
                << i;
        }
    }
}

TYPED_TEST(PeakControlTest, LevelZeroLeavesPilotAndRdsAlone)
{
    const uint32_t N = TestFixture::N;
    std::vector<float> silence(N, 0.0f);
    std::vector<float> x = this->tone(0.4, 1000.0);
    this->peak.controlPeaks(x.data(), silence.data(), 0.0f, false, false);
    for (uint32_t i = 0; i < N; ++i)
        ASSERT_NEAR(x[i], 0.0f, 1e-5) << i;

    // With pilot present, a full reduction returns exactly the pilot part.
    const std::vector<float> pilot = this->tone(0.09, 19000.0);
    std::vector<float> y = this->tone(0.4, 1000.0);
    for (uint32_t i = 0; i < N; ++i)
        y[i] += pilot[i];
    // Level 0 leaves no room for the programme, so the 0.4 tone has to go while the pilot stays.
    this->peak.controlPeaks(y.data(), pilot.data(), 0.0f, false, false);
    uint32_t full = 0;
    for (uint32_t i = 1; i + 1 < N; ++i) {
        // Exact equality is asked for just where the reduction is exactly 1; other samples may
        // still hold some of the tone.
        if (this->peak.reduction()[i] == 1.0f) {
            ASSERT_EQ(y[i], pilot[i]) << i;
            ++full;
        }
    }
    // Keeps the loop from passing because hardly any sample reached full reduction.
    EXPECT_GT(full, N / 2);
}

TYPED_TEST(PeakControlTest, FindsPeaksBetweenSamplesAndHoldsTheCeiling)
{
    const uint32_t N = TestFixture::N;
    // 48 kHz at 45 degrees: every sample is +-0.707 A, the peaks lie between.
    std::vector<float> silence(N, 0.0f);
    // The samples reach about 0.354, under the level of 0.4, while the true peak is 0.5. A limiter
    // that looked at the samples alone would report no reduction here.
    std::vector<float> x = this->tone(0.5, 48000.0, kPi / 4);
    this->peak.controlPeaks(x.data(), silence.data(), 0.4f, false, false);
    const float* r = this->peak.reduction();
    EXPECT_GT(*std::max_element(r, r + N), 0.0f);

    // A loud mid-band tone comes out within the level, between samples too.
    std::vector<float> loud = this->tone(0.9, 3000.0);
    this->peak.controlPeaks(loud.data(), silence.data(), 0.5f, false, false);
    std::vector<double> d(loud.begin(), loud.end());
    const float* shape = this->peak.tables().window.data();
    // The bound follows the taper, with 1 percent and 0.001 to spare: where the window is 1, a
    // sample may reach 0.506.
    for (uint32_t i = 0; i < N; ++i)
        ASSERT_LE(std::fabs(loud[i]), 0.5f * shape[4 * i + 2] * 1.01f + 1e-3f) << i;
}

TYPED_TEST(PeakControlTest, CorrectionStaysOutOfThePilotAndRdsBands)
{
    const uint32_t N = TestFixture::N;
    // The correction is held at four times the sample rate, so it is analysed at 768000 Hz below.
    const uint32_t M = 4 * N;
    std::vector<float> silence(N, 0.0f);
    for (bool halfRate : {false, true}) {
        SCOPED_TRACE(halfRate);
        std::vector<float> x = this->tone(0.9, 5000.0);
        const std::vector<float> high = this->tone(0.5, 40000.0);
        // Together the tones can reach 1.4 against a level of 0.3, which forces a strong
        // correction.
        for (uint32_t i = 0; i < N; ++i)
            x[i] += high[i];
        this->peak.controlPeaks(x.data(), silence.data(), 0.3f, false, halfRate);
        // correction() holds M times the correction.
        std::vector<double> c(this->peak.correction(), this->peak.correction() + M);
        // Takes out the factor M, so that the absolute bound on inBand does not depend on the
        // frame size.
        for (double& v : c)
            v /= M;
        const double inBand = std::abs(playertest::tonePhasor(c, 5000.0, 768000.0));
        // The limits below are relative to this value, so it has to be clearly above zero for them
        // to mean anything.
        ASSERT_GT(inBand, 0.01);
        const double pilotBand = playertest::largestTone(c, 18800.0, 19200.0, 50.0, 768000.0);
        const double rdsBand = playertest::largestTone(c, 55500.0, 58500.0, 250.0, 768000.0);
        // A ratio of 1e-4 in amplitude is 80 dB below the correction at 5 kHz.
        EXPECT_LT(pilotBand, 1e-4 * inBand);
        EXPECT_LT(rdsBand, 1e-4 * inBand);
        // At half rate the correction must also stay out of 22 to 54 kHz, even though the frame
        // has a strong tone at 40 kHz.
        if (halfRate) {
            EXPECT_LT(playertest::largestTone(c, 22000.0, 54000.0, 1000.0, 768000.0), 1e-4 * inBand);
        }
    }
}

// The AVX2 spreading of the excess gives the portable loop's bits: loud
// stereo-like frames over the level both ways, with and without the
// correction passes, compared value by value (correction and composite).
TYPED_TEST(PeakControlTest, VectorSpreadingGivesThePortableBits)
{
    // Forcing the flag on a processor without AVX2 would run instructions it does not have.
    if (!player::detectCpuFeatures().cpuHasAvx2)
        GTEST_SKIP() << "no AVX2 on this processor";
    constexpr uint32_t N = TestFixture::N;
    // The features are set for the whole process, so they have to be put back for the tests that
    // run later.
    const player::CpuFeatures saved = player::cpuFeatures();
    // A fixed seed gives the same frame on each run, so a mismatch can be reproduced.
    std::mt19937 random(29);
    std::uniform_real_distribution<float> noise(-0.4f, 0.4f);
    std::vector<float> frame = this->tone(0.6, 1000.0);
    const std::vector<float> other = this->tone(0.5, 3100.0, 1.0);
    const float* shape = this->peak.tables().window.data();
    for (uint32_t i = 0; i < N; ++i)
        frame[i] += other[i] + noise(random) * shape[4 * i + 2];
    const std::vector<float> pilot = this->tone(0.08, 19000.0);
    for (const bool extended : {false, true}) {
        std::vector<uint32_t> results[2];
        for (const bool avx2 : {false, true}) {
            // Switches AVX2 alone and keeps the SSE2 setting, so the two runs differ in that one
            // flag.
            player::setCpuFeatures(player::CpuFeatures{avx2, saved.cpuHasSse2});
            std::vector<float> y = frame;
            this->peak.controlPeaks(y.data(), pilot.data(), 0.5f, extended, false);
            // The flag picks the result list: 0 for portable, 1 for AVX2. Each list takes 4 * N
            // correction values and then N composite values, 5120 for the smaller frame.
            for (uint32_t s = 0; s < 4 * N; ++s)
                results[avx2].push_back(std::bit_cast<uint32_t>(this->peak.correction()[s]));
            for (uint32_t i = 0; i < N; ++i)
                results[avx2].push_back(std::bit_cast<uint32_t>(y[i]));
        }
        // Restored before the check, so a mismatch cannot leave the forced setting behind.
        player::setCpuFeatures(saved);
        EXPECT_EQ(results[0], results[1]) << (extended ? "extended" : "ordinary");
    }
}

TEST(PeakControlRelease, ReductionFallsBy1Over6400PerSampleAcrossTheFlatPart)
{
    player::RealFftSetup fft;
    PeakControl peak(8192, 192000);
    // One short burst over the level in the middle of the frame: the
    // reduction peaks there and falls linearly at 1/6400 per sample.
    std::vector<float> silence(8192, 0.0f);
    std::vector<float> x(8192, 0.0f);
    // Half a cosine arch of five samples, 0.278, 0.728, 0.9, 0.728 and 0.278, so there is a single
    // peak, at sample 4096.
    for (int i = -2; i <= 2; ++i)
        x[4096 + i] = 0.9f * static_cast<float>(std::cos(i * kPi / 5));
    peak.controlPeaks(x.data(), silence.data(), 0.5f, false, false);
    const float* r = peak.reduction();
    // The search skips the 512-sample ramps at both ends, where the limit itself is tapered.
    // Subtracting r keeps the index relative to the whole frame.
    const uint32_t top = static_cast<uint32_t>(std::max_element(r + 512, r + 7680) - r);
    EXPECT_NEAR(top, 4096u, 8u);
    ASSERT_GT(r[top], 0.1f);
    for (uint32_t i = 512; i < 7680; ++i) {
        // Converted to float before subtracting, as the unsigned difference would wrap for samples
        // ahead of the peak.
        const float distance = std::fabs(static_cast<float>(i) - static_cast<float>(top));
        // The 16 samples on either side of the top are left out, so the straight line is tested
        // clear of the peak's own shape.
        if (distance > 16.0f) {
            // The slope is the same before and after the peak: 640 samples away the reduction is
            // 0.1 lower. It stops at zero, so a top of 0.4 would be used up after 2560 samples.
            ASSERT_NEAR(r[i], std::max(0.0f, r[top] - distance / 6400.0f), 2e-4f) << i;
        }
    }
}

} // namespace
