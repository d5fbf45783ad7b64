// The modulator's composite measured as a receiver would: synthetic decoded
// blocks in, and the test's own double-precision analysis of what comes out
// (pilot level and phase, the suppressed 38 kHz carrier, stereo separation,
// guard bands), for both frame sizes.
#include <cmath>
#include <complex>

#include <gtest/gtest.h>

#include "support/player/composite_analysis.h"
#include "support/player/modulator_harness.h"

namespace {

using playertest::decibels;
using playertest::kPi;
using playertest::tonePhasor;

constexpr double kRate = 192000.0;
constexpr size_t kAnalysisLength = 1 << 16;

template <uint32_t F>
struct StereoCase {
    playertest::ModulatorHarness<F> h;
    std::vector<double> x;
    uint64_t start = 0;
    std::vector<double> sin1, sin2, cos2; // carriers at the encoder's pilot phase

    explicit StereoCase(bool extended, double pilotOffset)
    {
        h.config->extendedStreamType = extended;
        h.pilotOffset = pilotOffset;
        h.signals.left = [](double t) { return 0.4 * std::sin(2 * kPi * 1000.0 * t); };
        h.signals.right = [](double t) { return 0.3 * std::sin(2 * kPi * 3000.0 * t); };
        h.signals.step = 1e-4;
        // Start close to the 32-bit wrap so the stream crosses it.
        h.feedStream(4294967296ull - 3 * 192000, 2 * 192000);
        x = h.tail(kAnalysisLength, &start);
        for (size_t i = 0; i < x.size(); ++i) {
            const double cycles = 19000.0 * static_cast<double>(static_cast<uint32_t>(start + i)) / kRate + pilotOffset;
            const double theta = 2 * kPi * (cycles - std::floor(cycles));
            sin1.push_back(std::sin(theta));
            sin2.push_back(2.0 * std::sin(2 * theta));
            cos2.push_back(2.0 * std::cos(2 * theta));
        }
    }

    // The pilot's phase against the encoder's, in degrees.
    double pilotPhaseErrorDegrees() const
    {
        const double cycles = 19000.0 * static_cast<double>(start) / kRate + h.pilotOffset;
        const std::complex<double> measured = tonePhasor(x, 19000.0, kRate);
        const double expected = 2 * kPi * (cycles - std::floor(cycles));
        return std::remainder(std::arg(measured) - expected, 2 * kPi) * 180.0 / kPi;
    }
};

template <class T>
class CompositeTest : public ::testing::Test {};

template <uint32_t F, bool Extended>
struct Size {
    static constexpr uint32_t kFrame = F;
    static constexpr bool kExtended = Extended;
};
using Sizes = ::testing::Types<Size<1024, false>, Size<8192, true>>;
TYPED_TEST_SUITE(CompositeTest, Sizes);

TYPED_TEST(CompositeTest, PilotLockedStereoWithSuppressedCarrierAndClearGuardBands)
{
    StereoCase<TypeParam::kFrame> c(TypeParam::kExtended, 0.3);
    ASSERT_TRUE(c.h.outputContiguous);
    ASSERT_GE(c.h.output.size(), kAnalysisLength);

    // Pilot: the stream's level within 0.1 dB, its phase within 0.5 degrees.
    const double pilot = std::abs(tonePhasor(c.x, 19000.0, kRate));
    EXPECT_NEAR(decibels(pilot / 0.09), 0.0, 0.1);
    EXPECT_LT(std::fabs(c.pilotPhaseErrorDegrees()), 0.5);

    // Mono 0.2 at 1 kHz and 0.15 at 3 kHz; the 38 kHz carrier itself absent.
    EXPECT_NEAR(std::abs(tonePhasor(c.x, 1000.0, kRate)), 0.2, 0.002);
    EXPECT_NEAR(std::abs(tonePhasor(c.x, 39000.0, kRate)), 0.1, 0.001);
    EXPECT_LT(decibels(std::abs(tonePhasor(c.x, 38000.0, kRate)) / pilot), -60.0);

    // Demodulate with the carriers at the stream's pilot phase: separation.
    const std::complex<double> mono1 = tonePhasor(c.x, 1000.0, kRate);
    const std::complex<double> diff1 = tonePhasor(c.x, 1000.0, kRate, &c.sin2);
    const std::complex<double> mono3 = tonePhasor(c.x, 3000.0, kRate);
    const std::complex<double> diff3 = tonePhasor(c.x, 3000.0, kRate, &c.sin2);
    EXPECT_NEAR(std::abs(mono1 + diff1), 0.4, 0.004);
    EXPECT_NEAR(std::abs(mono3 - diff3), 0.3, 0.003);
    EXPECT_LT(decibels(std::abs(mono1 - diff1) / std::abs(mono1 + diff1)), -40.0);
    EXPECT_LT(decibels(std::abs(mono3 + diff3) / std::abs(mono3 - diff3)), -40.0);
    // Nothing in the quadrature channel.
    EXPECT_LT(std::abs(tonePhasor(c.x, 1000.0, kRate, &c.cos2)), 0.004);

    // Guard bands beside the pilot, and nothing above the RDS band.
    EXPECT_LT(decibels(playertest::largestTone(c.x, 17500.0, 18500.0, 50.0, kRate) / pilot), -50.0);
    EXPECT_LT(decibels(playertest::largestTone(c.x, 19500.0, 20500.0, 50.0, kRate) / pilot), -50.0);
    EXPECT_LT(decibels(playertest::largestTone(c.x, 60000.0, 95000.0, 500.0, kRate) / pilot), -60.0);
}

TYPED_TEST(CompositeTest, QuadraturePlaneRidesOnCosineOnly)
{
    playertest::ModulatorHarness<TypeParam::kFrame> h;
    h.signals.quadrature = [](double t) { return 0.2 * std::sin(2 * kPi * 2000.0 * t); };
    h.feedStream(1000, 192000);
    uint64_t start = 0;
    const std::vector<double> x = h.tail(kAnalysisLength, &start);
    std::vector<double> sin2, cos2;
    for (size_t i = 0; i < x.size(); ++i) {
        const double cycles = 19000.0 * static_cast<double>(start + i) / kRate;
        const double theta = 2 * kPi * (cycles - std::floor(cycles));
        sin2.push_back(2.0 * std::sin(2 * theta));
        cos2.push_back(2.0 * std::cos(2 * theta));
    }
    EXPECT_NEAR(std::abs(tonePhasor(x, 2000.0, kRate, &cos2)), 0.2, 0.002);
    EXPECT_LT(std::abs(tonePhasor(x, 2000.0, kRate, &sin2)), 0.002);
    EXPECT_LT(std::abs(tonePhasor(x, 2000.0, kRate)), 0.002);
}

TYPED_TEST(CompositeTest, HighTiltCorrectionBoostsThePilotAsDesigned)
{
    // 5 us: +1.3 dB and about 30 degrees at 19 kHz; an unusable time
    // constant (0) leaves the composite alone.
    for (float rc : {5.0f, 0.0f}) {
        SCOPED_TRACE(rc);
        playertest::ModulatorHarness<TypeParam::kFrame> h;
        h.config->fmCalibrateHightiltOn = true;
        h.config->fmCalibrateHightiltRc = rc;
        h.feedStream(0, 192000);
        uint64_t start = 0;
        const std::vector<double> x = h.tail(kAnalysisLength, &start);
        const std::complex<double> pilot = tonePhasor(x, 19000.0, kRate);
        const double cycles = 19000.0 * static_cast<double>(start) / kRate;
        const double degrees =
            std::remainder(std::arg(pilot) - 2 * kPi * (cycles - std::floor(cycles)), 2 * kPi) * 180.0 / kPi;
        EXPECT_NEAR(decibels(std::abs(pilot) / 0.09), rc > 0 ? 1.3 : 0.0, 0.1);
        EXPECT_NEAR(degrees, rc > 0 ? 30.5 : 0.0, 1.0);
    }
}

TYPED_TEST(CompositeTest, PeakCeilingHeldBetweenSamplesToo)
{
    playertest::ModulatorHarness<TypeParam::kFrame> h;
    h.config->extendedStreamType = TypeParam::kExtended;
    h.peakLevel = 0.5f;
    h.signals.left = [](double t) { return 0.7 * std::sin(2 * kPi * 1000.0 * t) + 0.3 * std::sin(2 * kPi * 7100.0 * t); };
    h.signals.right = [](double t) { return -0.6 * std::sin(2 * kPi * 1300.0 * t); };
    h.feedStream(0, 192000);
    const std::vector<double> x = h.tail(32768);
    // Half-sample points by a long windowed-sinc interpolation.
    double largest = 0.0;
    for (size_t i = 64; i + 64 < x.size(); ++i) {
        largest = std::max(largest, std::fabs(x[i]));
        double mid = 0.0;
        for (int k = -63; k <= 64; ++k) {
            const double u = k - 0.5;
            const double w = 0.5 + 0.5 * std::cos(kPi * u / 64.5);
            mid += x[i + static_cast<size_t>(k + 64) - 64] * std::sin(kPi * u) / (kPi * u) * w;
        }
        largest = std::max(largest, std::fabs(mid));
    }
    EXPECT_LT(largest, 0.5 * 1.005);
    EXPECT_GT(largest, 0.45); // the audio is held at the level, not silenced
    // The pilot rides through at its level.
    EXPECT_NEAR(decibels(std::abs(tonePhasor(x, 19000.0, kRate)) / 0.09), 0.0, 0.2);
}

} // namespace
