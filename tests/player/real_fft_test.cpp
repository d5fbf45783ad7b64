/*
 * Checks the real FFT against a direct transform, against its own round trips and bit for bit
 * where two paths must agree. The order-by-order tests run a forward transform on seeded random
 * samples, then one of the inverses: out of place, in place, unscaled, or using the spectrum as
 * scratch. Spectra are packed as real and imaginary pairs, so N samples need N + 2 floats. Plans
 * exist only while some setup object lives and are shared between setups, which is why tests hold
 * one throughout and the wisdom tests end one setup's scope before starting the next.
 */
#include "player/real_fft.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "player/aligned_buffer.h"
#include "player/frame_kernels.h"
#include "support/platform/temp_dir.h"

using player::AlignedBuffer;
using player::fftLength;
using player::spectrumFloats;

namespace {

std::vector<float> randomSamples(uint32_t n, uint32_t seed)
{
    // The same seed and length give the same samples again, so separate runs can be compared bit
    // for bit.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (auto& v : x)
        v = dist(rng);
    return x;
}

// Direct DFT in double precision, bins 0..N/2 in the packed layout.
std::vector<double> referenceSpectrum(const std::vector<float>& x)
{
    // Bin k takes floats 2k and 2k + 1, and the N/2 + 1 bins fill N + 2 floats. The work grows
    // with the square of N, so callers keep to short lengths.
    const size_t n = x.size();
    std::vector<double> out(n + 2, 0.0);
    for (size_t k = 0; k <= n / 2; ++k) {
        double re = 0.0, im = 0.0;
        for (size_t t = 0; t < n; ++t) {
            // The product is reduced modulo N first, which leaves the angle within one turn and
            // its rounding small. For N = 8, k = 3, t = 5 the product 15 becomes 7, the same point
            // on the circle.
            const double angle = -2.0 * M_PI * static_cast<double>((k * t) % n) / static_cast<double>(n);
            re += x[t] * std::cos(angle);
            im += x[t] * std::sin(angle);
        }
        out[2 * k] = re;
        out[2 * k + 1] = im;
    }
    return out;
}

// Comparing bytes tells +0 from -0, which a comparison of floats would take as equal.
bool sameBits(const float* a, const float* b, size_t n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }

class RealFftOrder : public ::testing::TestWithParam<int> {
protected:
    // Held as a member so that the plans live for the whole of each test.
    player::RealFftSetup setup;
};

TEST_P(RealFftOrder, ForwardMatchesDirectTransformInPackedLayout)
{
    const int order = GetParam();
    const uint32_t n = fftLength(order);
    ASSERT_EQ(setup.result(), player::FftSetupResult::ok);
    const auto x = randomSamples(n, 100 + order);
    AlignedBuffer<float> in(n);
    std::copy(x.begin(), x.end(), in.begin());
    // Prefilled with 99 so that a float the transform fails to write shows up in the comparisons.
    AlignedBuffer<float> spectrum(spectrumFloats(order), 99.0f);
    player::forwardFft(order, in.data(), spectrum.data());

    EXPECT_TRUE(sameBits(in.data(), x.data(), n)) << "input of an out-of-place forward changed";
    // The imaginary parts of DC and Nyquist are written as exact zeros.
    EXPECT_EQ(std::bit_cast<uint32_t>(spectrum[1]), 0u);
    // The last pair is the Nyquist bin, at floats N and N + 1. Comparing the bits also rules out
    // -0.
    EXPECT_EQ(std::bit_cast<uint32_t>(spectrum[n + 1]), 0u);

    // Order 11 already costs about 2 million sine and cosine pairs in the direct transform; order
    // 16 would cost about 2 billion. Longer transforms are therefore checked with a signal whose
    // spectrum is known.
    if (order <= 11) {
        const auto ref = referenceSpectrum(x);
        const double tolerance = 2e-6 * n;
        for (uint32_t i = 0; i < n + 2; ++i)
            ASSERT_NEAR(spectrum[i], ref[i], tolerance) << "float " << i;
    } else {
        // A cosine on bin k plus a DC offset: N/2 on bin k, N x offset on bin 0.
        const uint32_t k = n / 8 + 3;
        // The cosine makes exactly k cycles in N samples, so nothing leaks into the neighbouring
        // bins. At order 12, k is 515: the sum puts 2048 into float 1030 and 1024 into float 0,
        // the other half of the cosine lying on the mirrored bin that the packed layout leaves
        // out.
        for (uint32_t t = 0; t < n; ++t)
            in[t] = 0.25f + static_cast<float>(std::cos(2.0 * M_PI * static_cast<double>((uint64_t{k} * t) % n) / n));
        player::forwardFft(order, in.data(), spectrum.data());
        EXPECT_NEAR(spectrum[0], 0.25 * n, 1e-6 * n);
        EXPECT_NEAR(spectrum[2 * k], n / 2.0, 1e-5 * n);
        EXPECT_NEAR(spectrum[2 * k + 1], 0.0, 1e-5 * n);
        EXPECT_NEAR(spectrum[2 * k + 2], 0.0, 1e-5 * n);
    }
}

TEST_P(RealFftOrder, InverseDividesByLengthAndPreservesItsSpectrum)
{
    const int order = GetParam();
    const uint32_t n = fftLength(order);
    const auto x = randomSamples(n, 7 + order);
    AlignedBuffer<float> spectrum(spectrumFloats(order));
    player::forwardFft(order, x.data(), spectrum.data());
    // Serves twice: to show that the inverse left its input alone, and as the reference for the
    // in-place forward below.
    const std::vector<float> before(spectrum.begin(), spectrum.end());

    AlignedBuffer<float> back(n);
    player::inverseFft(order, spectrum.data(), back.data());
    EXPECT_TRUE(sameBits(spectrum.data(), before.data(), spectrum.size())) << "out-of-place inverse wrote its input";
    // The samples come back without any scaling by the caller. The tolerance grows with the order,
    // since rounding builds up with the number of stages: 2e-5 at order 10.
    for (uint32_t i = 0; i < n; ++i)
        ASSERT_NEAR(back[i], x[i], 2e-6 * order) << "sample " << i;

    // In place both ways gives the same round trip.
    AlignedBuffer<float> data(spectrumFloats(order));
    // The buffer has two floats more than there are samples, because the in-place forward needs
    // room for the Nyquist bin.
    std::copy(x.begin(), x.end(), data.begin());
    player::forwardFftInPlace(order, data.data());
    for (uint32_t i = 0; i < n + 2; ++i)
        ASSERT_NEAR(data[i], before[i], 1e-6 * n) << "in-place forward, float " << i;
    player::inverseFftInPlace(order, data.data());
    for (uint32_t i = 0; i < n; ++i)
        ASSERT_NEAR(data[i], x[i], 2e-6 * order) << "in-place round trip, sample " << i;
}

TEST_P(RealFftOrder, InverseUsingItsSpectrumAsScratchGivesTheSameRoundTrip)
{
    // Aligned and one float off the boundary (the plans for unaligned data).
    const int order = GetParam();
    const uint32_t n = fftLength(order);
    const auto x = randomSamples(n, 21 + order);
    for (uint32_t offset : {0u, 1u}) {
        // One float longer than needed, so the arrays still fit when shifted by the offset.
        AlignedBuffer<float> spectrum(spectrumFloats(order) + 1), back(n + 1);
        // Computed anew for each offset, as the inverse that follows may overwrite the spectrum.
        player::forwardFft(order, x.data(), spectrum.data() + offset);
        player::inverseFftUsingSpectrum(order, spectrum.data() + offset, back.data() + offset);
        for (uint32_t i = 0; i < n; ++i)
            ASSERT_NEAR(back[i + offset], x[i], 2e-6 * order) << "offset " << offset << ", sample " << i;
    }
}

TEST_P(RealFftOrder, UnscaledInversesAreNTimesTheScaledOnesBitForBit)
{
    const int order = GetParam();
    const uint32_t n = fftLength(order);
    AlignedBuffer<float> spectrum(spectrumFloats(order)), scratch(spectrumFloats(order));
    player::forwardFft(order, randomSamples(n, 31 + order).data(), spectrum.data());
    const std::vector<float> before(spectrum.begin(), spectrum.end());
    AlignedBuffer<float> scaled(n), kept(n), used(n);
    player::inverseFft(order, spectrum.data(), scaled.data());
    player::inverseFftUnscaled(order, spectrum.data(), kept.data());
    EXPECT_TRUE(sameBits(spectrum.data(), before.data(), spectrum.size())) << "the unscaled inverse wrote its input";
    // This inverse may destroy its input, so it works on a copy of the spectrum saved before the
    // first two inverses.
    std::copy(before.begin(), before.end(), scratch.begin());
    player::inverseFftUsingSpectrumUnscaled(order, scratch.data(), used.data());
    // N is a power of two, so 1/N is exact and multiplying by it changes only the exponent. That
    // is what allows the comparison of bits below.
    const float oneOverN = 1.0f / static_cast<float>(n);
    for (uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(kept[i] * oneOverN), std::bit_cast<uint32_t>(scaled[i])) << "sample " << i;
        // Using the spectrum as scratch may add up in another order, so here only closeness is
        // asked for.
        ASSERT_NEAR(used[i] * oneOverN, scaled[i], 2e-6 * order) << "sample " << i;
    }
}

TEST_P(RealFftOrder, InverseIgnoresImaginaryPartsOfDcAndNyquist)
{
    const int order = GetParam();
    const uint32_t n = fftLength(order);
    AlignedBuffer<float> spectrum(spectrumFloats(order));
    player::forwardFft(order, randomSamples(n, 3).data(), spectrum.data());
    AlignedBuffer<float> clean(n), dirty(n);
    player::inverseFft(order, spectrum.data(), clean.data());
    // A real signal has no imaginary part at DC or Nyquist. Large values there would change the
    // samples visibly if the inverse used them.
    spectrum[1] = 123.0f;
    spectrum[n + 1] = -77.0f;
    player::inverseFft(order, spectrum.data(), dirty.data());
    EXPECT_TRUE(sameBits(clean.data(), dirty.data(), n));
}

TEST_P(RealFftOrder, SilenceComesBackAsPositiveZerosThroughGainsPaddingAndDecimation)
{
    // The frame steps skip the transforms of a block of +0 and keep the +0:
    // that must be what the transforms give. The forward alone may give -0
    // in some bins; the inverse after per-bin gains (zero gains and cleared
    // bins included), after zero padding to four times the length and of
    // the leading quarter of the spectrum must all be +0 throughout.
    const int order = GetParam();
    const uint32_t n = fftLength(order);
    AlignedBuffer<float> silence(n, 0.0f);
    AlignedBuffer<float> spectrum(spectrumFloats(order));
    player::forwardFft(order, silence.data(), spectrum.data());
    // This comparison accepts -0 as well as +0, as the forward transform may give either.
    for (uint32_t i = 0; i < n + 2; ++i)
        ASSERT_EQ(spectrum[i], 0.0f) << i;

    AlignedBuffer<float> gained(spectrumFloats(order));
    // For N = 1024, floats 0 to 511 keep their value, 512 to 767 are halved and the rest are
    // multiplied by zero. A -0 stays -0 under all three gains, so the inverse does get to see
    // negative zeros.
    for (uint32_t i = 0; i < n + 2; ++i)
        gained[i] = spectrum[i] * (i < n / 2 ? 1.0f : i < 3 * n / 4 ? 0.5f : 0.0f);
    // Clearing writes +0 where a zero gain may leave -0, so both kinds of empty bin occur.
    std::fill(gained.begin() + static_cast<std::ptrdiff_t>(7 * n / 8), gained.end(), 0.0f);
    AlignedBuffer<float> out(4 * n, 1.0f);
    player::inverseFft(order, gained.data(), out.data());
    EXPECT_TRUE(player::isSilent(out.data(), n)) << "inverse after gains";

    if (order + 2 <= player::kMaxFftOrder) {
        AlignedBuffer<float> padded(spectrumFloats(order + 2), 0.0f);
        std::copy(spectrum.begin(), spectrum.end(), padded.begin());
        // Refilled with ones, or the zeros of the previous inverse could pass for the result of
        // this one.
        std::fill(out.begin(), out.end(), 1.0f);
        player::inverseFft(order + 2, padded.data(), out.data());
        EXPECT_TRUE(player::isSilent(out.data(), 4 * n)) << "inverse of the zero-padded spectrum";
    }
    // The shorter inverse reads only the first N/4 + 2 floats; the two smallest orders have no
    // such partner and skip this step.
    if (order - 2 >= player::kMinFftOrder) {
        std::fill(out.begin(), out.end(), 1.0f);
        player::inverseFft(order - 2, spectrum.data(), out.data());
        EXPECT_TRUE(player::isSilent(out.data(), n / 4)) << "inverse of the leading quarter";
    }
    std::copy(spectrum.begin(), spectrum.end(), gained.begin());
    player::inverseFftInPlace(order, gained.data());
    EXPECT_TRUE(player::isSilent(gained.data(), n)) << "in-place inverse";
}

// Range leaves out its end, hence the + 1 to include the largest order.
INSTANTIATE_TEST_SUITE_P(Orders, RealFftOrder, ::testing::Range(player::kMinFftOrder, player::kMaxFftOrder + 1));

TEST(RealFft, LeadingPartOfALongerSpectrumInvertsAsAShorterOne)
{
    // The refinement and the peak stage read the first M + 2 floats of an
    // N-point spectrum as an M-point spectrum; float M + 1 then holds an
    // ordinary bin's imaginary part and must be ignored.
    player::RealFftSetup setup;
    // N is 8192 and M is 2048, so float M + 1 is float 2049: the imaginary part of bin 1024, an
    // ordinary bin of the long spectrum but the Nyquist bin of the short one.
    const int longOrder = 13, shortOrder = 11;
    const uint32_t m = fftLength(shortOrder);
    AlignedBuffer<float> spectrum(spectrumFloats(longOrder));
    player::forwardFft(longOrder, randomSamples(fftLength(longOrder), 5).data(), spectrum.data());
    // Were this float zero already, clearing it below would change nothing and the test would
    // prove nothing.
    ASSERT_NE(spectrum[m + 1], 0.0f);
    AlignedBuffer<float> direct(m), cleared(m);
    player::inverseFft(shortOrder, spectrum.data(), direct.data());
    spectrum[m + 1] = 0.0f;
    player::inverseFft(shortOrder, spectrum.data(), cleared.data());
    EXPECT_TRUE(sameBits(direct.data(), cleared.data(), m));
}

TEST(RealFft, SameInputGivesSameBitsAlignedOrNot)
{
    player::RealFftSetup setup;
    const int order = 12;
    const uint32_t n = fftLength(order);
    const auto x = randomSamples(n, 11);
    AlignedBuffer<float> a(spectrumFloats(order)), b(spectrumFloats(order));
    player::forwardFft(order, x.data(), a.data());
    player::forwardFft(order, x.data(), b.data());
    EXPECT_TRUE(sameBits(a.data(), b.data(), a.size()));

    // Arrays one float off a 16-byte boundary take the unaligned plans.
    AlignedBuffer<float> shiftedIn(n + 1), shiftedOut(spectrumFloats(order) + 1);
    std::copy(x.begin(), x.end(), shiftedIn.begin() + 1);
    player::forwardFft(order, shiftedIn.data() + 1, shiftedOut.data() + 1);
    // Other plans may round differently, so aligned and unaligned results are only required to be
    // close, not equal in their bits.
    for (uint32_t i = 0; i < n + 2; ++i)
        ASSERT_NEAR(shiftedOut[i + 1], a[i], 1e-6 * n);
    AlignedBuffer<float> back(n + 1);
    player::inverseFft(order, shiftedOut.data() + 1, back.data() + 1);
    for (uint32_t i = 0; i < n; ++i)
        ASSERT_NEAR(back[i + 1], x[i], 2e-5);
}

TEST(RealFft, WithoutPlansTransformsGiveSilenceAndOrdersOutsideTheTableAreRefused)
{
    // No setup alive in this test: nothing crashes, the output is silence.
    ASSERT_FALSE(player::realFftReady(10));
    // Filled with ones, so the zeros afterwards must have been written by the call, over all N + 2
    // floats.
    AlignedBuffer<float> data(spectrumFloats(10), 1.0f);
    player::forwardFftInPlace(10, data.data());
    for (float v : data)
        ASSERT_EQ(v, 0.0f);

    player::RealFftSetup setup;
    EXPECT_TRUE(player::realFftReady(1));
    EXPECT_TRUE(player::realFftReady(16));
    EXPECT_FALSE(player::realFftReady(0));
    EXPECT_FALSE(player::realFftReady(17));
    {
        player::RealFftSetup second; // a second user shares the plans
        EXPECT_EQ(second.result(), player::FftSetupResult::ok);
    }
    // The second setup ended with the inner scope, but the plans must last until the last setup is
    // gone.
    EXPECT_TRUE(player::realFftReady(16)) << "plans freed while a setup still exists";
}

// Forward and inverse outputs of every kind of transform for one order,
// one after the other, from the plans alive now.
std::vector<float> transformOutputs(int order)
{
    // Two calls for one order start from the same samples, so any difference between their results
    // comes from the plans. The parts keep a fixed order, which lets callers compare the vectors
    // float by float.
    const uint32_t n = fftLength(order);
    const auto x = randomSamples(n, 300 + order);
    AlignedBuffer<float> spectrum(spectrumFloats(order)), inPlace(spectrumFloats(order)), samples(n);
    std::vector<float> out;
    player::forwardFft(order, x.data(), spectrum.data());
    out.insert(out.end(), spectrum.begin(), spectrum.end());
    std::copy(x.begin(), x.end(), inPlace.begin());
    player::forwardFftInPlace(order, inPlace.data());
    out.insert(out.end(), inPlace.begin(), inPlace.end());
    player::inverseFft(order, spectrum.data(), samples.data());
    out.insert(out.end(), samples.begin(), samples.end());
    player::inverseFftInPlace(order, inPlace.data());
    // Only the first N floats are samples; the last two are the spectrum's spare room and are left
    // out.
    out.insert(out.end(), inPlace.begin(), inPlace.begin() + n);
    // Comes last because it may destroy the spectrum, which the plain inverse above still needs.
    player::inverseFftUsingSpectrum(order, spectrum.data(), samples.data());
    out.insert(out.end(), samples.begin(), samples.end());
    return out;
}

// The largest difference relative to the largest magnitude, in dB.
double differenceDb(const std::vector<float>& a, const std::vector<float>& b)
{
    // The peak is taken from the first argument alone, and the second must be at least as long. A
    // worst difference of 1e-6 against a peak of 1 gives -120 dB.
    double peak = 0.0, worst = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        peak = std::max(peak, std::fabs(double{a[i]}));
        worst = std::max(worst, std::fabs(double{a[i]} - double{b[i]}));
    }
    // Equal inputs would ask for the logarithm of zero, so they get a fixed, very low figure
    // instead.
    return worst == 0.0 ? -400.0 : 20.0 * std::log10(worst / peak);
}

// Orders 1 to 9 are measured in well under a second; the program's file
// covers all 16 (tests/e2e/shell_test.py).
constexpr int kWisdomOrders = 9;
// Orders 4 and 9 lie within the wisdom made here, 9 being its last; order 12 lies beyond it and
// shows the fallback.
const int kCheckedOrders[] = {4, 9, 12};

TEST(RealFftWisdom, SetupTakesMeasuredPlansWhereWisdomHasThemRepeatablyAndLeavesLaterEstimatesAlone)
{
    testing_support::TempDir dir;
    const std::string path = dir.file("wisdom");
    ASSERT_TRUE(player::makeFftWisdom(path, player::FftPlanRigour::measure, kWisdomOrders));
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path + ".NEW"));

    std::vector<std::vector<float>> estimated;
    {
        // Scoped so that this setup and its plans are gone before the next one starts; setups
        // alive together share their plans, and the wisdom would then not decide them.
        player::RealFftSetup setup;
        EXPECT_FALSE(setup.wisdomLoaded());
        for (int order : kCheckedOrders)
            estimated.push_back(transformOutputs(order));
    }
    std::vector<std::vector<float>> measured;
    {
        player::RealFftSetup setup(path);
        ASSERT_EQ(setup.result(), player::FftSetupResult::ok);
        EXPECT_TRUE(setup.wisdomLoaded());
        EXPECT_EQ(setup.measuredOrders(), kWisdomOrders);
        EXPECT_TRUE(player::realFftReady(player::kMaxFftOrder)) << "orders beyond the wisdom fall back";
        for (int order : kCheckedOrders)
            measured.push_back(transformOutputs(order));
    }
    // Order 12 must match bit for bit, as its plans are estimated both times. Orders 4 and 9 may
    // use differently built plans, so their rounding may differ, but by less than a millionth of
    // the peak.
    for (size_t i = 0; i < std::size(kCheckedOrders); ++i) {
        const int order = kCheckedOrders[i];
        if (order > kWisdomOrders)
            EXPECT_TRUE(sameBits(measured[i].data(), estimated[i].data(), measured[i].size()))
                << "order " << order << " has no wisdom: its plans are the estimated ones";
        else
            EXPECT_LT(differenceDb(measured[i], estimated[i]), -120.0) << "order " << order;
    }
    {
        // Reads the same file in a fresh setup, after the previous one has ended, so the plans are
        // built again and not merely reused.
        player::RealFftSetup again(path);
        EXPECT_EQ(again.measuredOrders(), kWisdomOrders);
        for (size_t i = 0; i < std::size(kCheckedOrders); ++i)
            EXPECT_TRUE(sameBits(transformOutputs(kCheckedOrders[i]).data(), measured[i].data(), measured[i].size()))
                << "one wisdom, the same bits from run to run (order " << kCheckedOrders[i] << ")";
    }
    {
        // The wisdom read by the setups above must not reach a later setup
        // without it: that one's bits are the estimated plans' again.
        player::RealFftSetup setup;
        EXPECT_EQ(setup.measuredOrders(), 0);
        for (size_t i = 0; i < std::size(kCheckedOrders); ++i)
            EXPECT_TRUE(sameBits(transformOutputs(kCheckedOrders[i]).data(), estimated[i].data(), estimated[i].size()))
                << "order " << kCheckedOrders[i];
    }
}

TEST(RealFftWisdom, MissingOrUnreadableWisdomGivesEstimatedPlansAndAFailedWriteLeavesNothing)
{
    testing_support::TempDir dir;
    // Begins much like a wisdom file but breaks off into plain text, so the reader has to reject
    // it by its content.
    const std::string garbage = dir.write("garbage", "(fftw-3.3.10 fftwf_wisdom #x0 (not wisdom at all");
    std::vector<float> estimated;
    {
        player::RealFftSetup setup;
        estimated = transformOutputs(10);
    }
    // None of these paths may make the setup fail: it reports success with no wisdom loaded, and
    // its output has the same bits as that of a setup given no path.
    for (const std::string& path : {dir.file("missing"), garbage, std::string{}}) {
        player::RealFftSetup setup(path);
        EXPECT_EQ(setup.result(), player::FftSetupResult::ok) << path;
        EXPECT_FALSE(setup.wisdomLoaded()) << path;
        EXPECT_EQ(setup.measuredOrders(), 0) << path;
        EXPECT_TRUE(sameBits(transformOutputs(10).data(), estimated.data(), estimated.size())) << path;
    }

    // The parent folder does not exist, so the file cannot be created; three orders keep the
    // measuring short.
    const std::string unwritable = dir.file("no-such-folder/wisdom");
    EXPECT_FALSE(player::makeFftWisdom(unwritable, player::FftPlanRigour::measure, 3));
    EXPECT_FALSE(std::filesystem::exists(unwritable + ".NEW"));
}

} // namespace
