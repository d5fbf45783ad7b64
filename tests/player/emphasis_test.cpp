/*
 * Checks a filter block that designs an emphasis frequency response and applies it to sample
 * frames through the FFT. A test sets the length, rate and time constant, asks for a design, then
 * reads the response as complex bins or runs a frame through it. The designs need a live transform
 * setup, which the fixture holds for the length of each test; the last test uses no fixture
 * because it needs that setup absent. Expected gains come from a closed formula, and one filtered
 * frame is compared with a product done by hand.
 */
#include "player/emphasis.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "player/real_fft.h"

namespace {

using player::Emphasis;

constexpr double kPi = 3.14159265358979323846;

void configure(Emphasis& block, int order, float rate)
{
    block.setFftOrder(order);
    block.sampleRate = rate;
    block.useTimeConstant = true;
    block.designFir = true;
}

// Real and imaginary parts alternate. A length of n gives bins 0 to n/2, hence n + 2 floats: 1026
// for order 10, 8194 for order 13.
std::complex<double> bin(const Emphasis& block, int k)
{
    return {block.response[2 * k], block.response[2 * k + 1]};
}

double decibels(std::complex<double> h) { return 20.0 * std::log10(std::abs(h)); }
double degrees(std::complex<double> h) { return std::arg(h) * 180.0 / kPi; }

// The boost the design approximates: 1 + j tan(π f / 8 fs) / tan(π fc / 8 fs).
std::complex<double> target(double f, double fc, double fs)
{
    // With fc = 31831 Hz at 192 kHz, f = 19 kHz gives 0.0389 / 0.0652 = 0.596, so the gain is |1 +
    // 0.596j| = 1.164, or 1.3 dB at 31 degrees.
    return {1.0, std::tan(kPi * f / (8 * fs)) / std::tan(kPi * fc / (8 * fs))};
}

class EmphasisTest : public ::testing::Test {
protected:
    player::RealFftSetup setup;
};

TEST_F(EmphasisTest, FiveMicrosecondsFollowsTheBoostForBothBlockSizes)
{
    for (int order : {10, 13}) {
        Emphasis block;
        configure(block, order, 192000.0f);
        block.timeConstantUs = 5.0f;
        block.updateResponse();
        const int n = 1 << order;
        const double binHz = 192000.0 / n;
        // The constant is 10^6 / 2π, which turns a time constant in microseconds into a corner in
        // Hz: 5 gives 31831.
        const double fc = 159154.94 / 5.0;

        EXPECT_NEAR(block.response[0], 1.0, 1e-5) << order;
        EXPECT_NEAR(block.response[1], 0.0, 1e-6) << order;
        // Starts at the first bin at or above 1 kHz: bins are 187.5 Hz wide at order 10, so k runs
        // from 6 (1125 Hz) to 480 (90 kHz).
        for (int k = static_cast<int>(std::ceil(1000.0 / binHz)); k * binHz <= 90000.0; ++k) {
            const auto h = bin(block, k);
            const auto t = target(k * binHz, fc, 192000.0);
            ASSERT_NEAR(decibels(h), decibels(t), 0.1) << "order " << order << " at " << k * binHz << " Hz";
            ASSERT_NEAR(degrees(h), degrees(t), 1.0) << "order " << order << " at " << k * binHz << " Hz";
        }
        // About +1.3 dB at 30 degrees at 19 kHz, +6.3 dB at 61 degrees at 57 kHz.
        const auto h19 = bin(block, static_cast<int>(std::lround(19000.0 / binHz)));
        const auto h57 = bin(block, static_cast<int>(std::lround(57000.0 / binHz)));
        EXPECT_NEAR(decibels(h19), 1.3, 0.1);
        EXPECT_NEAR(degrees(h19), 30.5, 1.0);
        EXPECT_NEAR(decibels(h57), 6.3, 0.1);
        EXPECT_NEAR(degrees(h57), 61.0, 1.0);
    }
}

TEST_F(EmphasisTest, DesignsOnlyWhenSomethingChangedAndBlocksAreIndependent)
{
    Emphasis small, large;
    configure(small, 10, 192000.0f);
    configure(large, 13, 192000.0f);
    small.timeConstantUs = 5.0f;
    large.timeConstantUs = 5.0f;
    small.updateResponse();
    large.updateResponse();

    // The other order first gives the same bits.
    Emphasis largeFirst, smallSecond;
    configure(largeFirst, 13, 192000.0f);
    configure(smallSecond, 10, 192000.0f);
    largeFirst.timeConstantUs = smallSecond.timeConstantUs = 5.0f;
    largeFirst.updateResponse();
    smallSecond.updateResponse();
    // Bit equality, not closeness: anything one design left behind for the next would show once
    // the order is swapped.
    EXPECT_EQ(std::memcmp(small.response.data(), smallSecond.response.data(), (1024 + 2) * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(large.response.data(), largeFirst.response.data(), (8192 + 2) * sizeof(float)), 0);

    // Same τ: no new design (a marker in the response survives).
    const float marker = 42.0f;
    // Float 4 is the real part of bin 2; a new design writes over it, so the marker tells a
    // skipped design from a repeated one.
    small.response[4] = marker;
    small.updateResponse();
    EXPECT_EQ(small.response[4], marker);
    // A new τ, rate or length designs again.
    small.timeConstantUs = 6.0f;
    small.updateResponse();
    EXPECT_NE(small.response[4], marker);
    small.response[4] = marker;
    small.sampleRate = 96000.0f;
    small.updateResponse();
    EXPECT_NE(small.response[4], marker);
}

TEST_F(EmphasisTest, TimeConstantsTooSmallForTheDesignGiveAUnitResponseNeverGarbage)
{
    // Below about 0.21 µs at 192 kHz the corner passes 4 x the rate and the
    // bilinear design breaks down (near 0.138 µs it divides by zero).
    for (float tau : {0.0f, -1.0f, 0.1f, 0.138f, 0.2f, 0.22f, std::nanf(""), INFINITY}) {
        // 0.22 µs is refused although its corner, 723 kHz, is still under 4 x 192 = 768 kHz; 0.25
        // µs at 637 kHz passes, so the limit lies between them.
        EXPECT_FALSE(Emphasis::timeConstantUsable(tau, 192000.0f)) << tau;
        Emphasis block;
        configure(block, 10, 192000.0f);
        block.timeConstantUs = tau;
        block.updateResponse();
        for (int k = 0; k <= 512; ++k) {
            ASSERT_EQ(block.response[2 * k], 1.0f) << "tau " << tau << " bin " << k;
            ASSERT_EQ(block.response[2 * k + 1], 0.0f) << "tau " << tau << " bin " << k;
        }
    }
    for (float tau : {0.25f, 1.0f, 5.0f, 50.0f}) {
        EXPECT_TRUE(Emphasis::timeConstantUsable(tau, 192000.0f)) << tau;
        Emphasis block;
        configure(block, 13, 192000.0f);
        block.timeConstantUs = tau;
        block.updateResponse();
        for (int i = 0; i < 8194; ++i)
            ASSERT_TRUE(std::isfinite(block.response[i])) << "tau " << tau << " float " << i;
        EXPECT_NEAR(block.response[0], 1.0, 1e-4) << tau;
    }
}

TEST_F(EmphasisTest, FilterFrameKeepsTheMeanAndBoostsTheTop)
{
    Emphasis block;
    configure(block, 10, 192000.0f);
    block.timeConstantUs = 5.0f;
    block.updateResponse();
    // A DC offset plus a 57 kHz tone that fits the frame (bin 304).
    std::vector<float> frame(1024 + 2);
    // 304 x 187.5 Hz = 57 kHz: a whole number of cycles, so the tone stays in one bin and the
    // frame's ends meet without a step.
    const int k = 304;
    for (int i = 0; i < 1024; ++i)
        frame[i] = 0.5f + 0.1f * static_cast<float>(std::sin(2.0 * kPi * k * i / 1024.0));
    block.filterFrame(frame.data());
    double mean = 0.0;
    for (int i = 0; i < 1024; ++i)
        mean += frame[i];
    EXPECT_NEAR(mean / 1024.0, 0.5, 1e-5);
    std::vector<float> spectrum(1026);
    player::forwardFft(10, frame.data(), spectrum.data());
    // The forward transform is unscaled: a sine of amplitude 0.1 gives 0.1 x 1024 / 2 = 51.2 in
    // its bin, and 2 / 1024 turns that back.
    const double amplitude = std::hypot(spectrum[2 * k], spectrum[2 * k + 1]) * 2.0 / 1024.0;
    EXPECT_NEAR(amplitude, 0.1 * std::abs(bin(block, k)), 1e-5);
    EXPECT_NEAR(20.0 * std::log10(amplitude / 0.1), 6.3, 0.15);
}

// The frame goes through the block's own spectrum buffer; the same product
// done in place, as the block once did it, agrees within -120 dBFS of full
// scale (only the transforms' rounding differs), for a loud wide-band frame
// of both sizes and a time constant with a strong boost.
TEST_F(EmphasisTest, FilterFrameMatchesTheInPlaceProductWithinTheBound)
{
    for (int order : {10, 13}) {
        Emphasis block;
        configure(block, order, 192000.0f);
        block.timeConstantUs = 2.0f;
        block.updateResponse();
        const int n = 1 << order;
        std::vector<float> frame(n + 2), reference(n + 2);
        uint32_t state = 12345u;
        for (int i = 0; i < n; ++i) {
            state = state * 1664525u + 1013904223u;
            // The top 24 bits fit a float exactly and give noise from -0.5 to just under 0.5, the
            // same on every run.
            const float noise = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
            frame[i] = 0.5f * static_cast<float>(std::sin(2.0 * kPi * 19000.0 * i / 192000.0)) + 0.4f * noise;
        }
        reference = frame;
        player::forwardFftInPlace(order, reference.data());
        for (int k = 0; k <= n / 2; ++k) {
            // Both parts are copied first, because the real part is overwritten before the
            // imaginary one is worked out.
            const float a = reference[2 * k], b = reference[2 * k + 1];
            const float u = block.response[2 * k], v = block.response[2 * k + 1];
            reference[2 * k] = a * u - b * v;
            reference[2 * k + 1] = a * v + b * u;
        }
        player::inverseFftInPlace(order, reference.data());

        block.filterFrame(frame.data());
        double largest = 0.0;
        for (int i = 0; i < n; ++i)
            largest = std::max(largest, std::abs(static_cast<double>(frame[i]) - reference[i]));
        EXPECT_LT(largest, 1e-6) << order;
    }
}

TEST_F(EmphasisTest, ResetRestoresTheModeFlagsButKeepsTheDesign)
{
    Emphasis block;
    configure(block, 10, 192000.0f);
    block.timeConstantUs = 5.0f;
    block.updateResponse();
    const float designed = block.response[200];
    // The block keeps its response and its record of the designed length; only the settings go
    // back, here from 5 µs to 25.
    block.reset();
    EXPECT_EQ(block.timeConstantUs, 25.0f);
    EXPECT_FALSE(block.useTimeConstant);
    EXPECT_FALSE(block.designFir);
    EXPECT_TRUE(block.preEmphasis);
    EXPECT_EQ(block.response[200], designed);
    EXPECT_EQ(block.designedLength, 1024);
}

TEST(EmphasisWithoutTransforms, DesignsAUnitResponseInsteadOfDividingByZero)
{
    ASSERT_FALSE(player::realFftReady(13)) << "this test needs no FFT setup alive";
    Emphasis block;
    configure(block, 10, 192000.0f);
    // 5 µs is a usable time constant, so the unit response can only come from the missing
    // transforms.
    block.timeConstantUs = 5.0f;
    block.updateResponse();
    for (int k = 0; k <= 512; ++k) {
        ASSERT_EQ(block.response[2 * k], 1.0f) << k;
        ASSERT_EQ(block.response[2 * k + 1], 0.0f) << k;
    }
}

} // namespace
