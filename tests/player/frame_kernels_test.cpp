/*
 * Checks per-frame sample loops that come in a portable form and an AVX2 form, which must agree
 * bit for bit. Small cases worked out by hand pin what the portable form computes; long signals
 * with zeros, NaN, infinities and subnormals then compare it with the vector form, which is
 * skipped on processors without AVX2. The carrier table is different: its fill takes no kernel
 * argument, so its test switches the process-wide processor setting and puts it back at the end.
 */
#include "player/frame_kernels.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "player/carrier_table.h"
#include "player/cpu_features.h"

namespace {

using player::FrameKernel;

bool sameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    // Compares bytes because == would call two equal NaNs different and -0 the same as +0.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Mostly small values, with runs of zeros and the awkward ones mixed in.
std::vector<float> testSignal(uint32_t n, uint32_t seed, float spread = 1.0f)
{
    // A fixed seed repeats the same signal from call to call. Up to 37 samples it holds nothing
    // but zeros and the special values, since the first run of zeros is 37 long.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-spread, spread);
    std::vector<float> x(n);
    for (uint32_t i = 0; i < n; ++i)
        x[i] = (i / 37) % 3 == 0 ? 0.0f : value(random);
    const float special[] = {-0.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), 1e-40f, -1e-40f};
    // Steps of 97 wrapped to the length keep the six apart even at n = 7, where they fall on 6, 5,
    // 4, 3, 2 and 1.
    for (uint32_t k = 0; k < std::size(special); ++k)
        x[(97 * (k + 1)) % n] = special[k];
    return x;
}

// The spreading written as a scatter, source by source in ascending order.
std::vector<float> scatterReference(const std::vector<float>& x)
{
    std::vector<float> y = x;
    const uint32_t m = static_cast<uint32_t>(x.size());
    // The outer three positions at each end are targets but not sources, as their spread would run
    // past the array; with m = 7 only j = 3 spreads.
    for (uint32_t j = 3; j + 3 < m; ++j) {
        // Read from x, not y, so a spread value is not spread again. NaN fails both comparisons
        // and reaches no neighbour.
        const float v = x[j];
        for (int k = -3; k <= 3; ++k) {
            const float w = player::kExcessSpread[k + 3] * v;
            if (v > 0.0f)
                y[j + k] = std::max(y[j + k], w);
            else if (v < 0.0f)
                y[j + k] = std::min(y[j + k], w);
        }
    }
    return y;
}

// Asks the processor itself rather than the setting, which a test may have forced.
bool haveAvx2() { return player::detectCpuFeatures().cpuHasAvx2; }

TEST(FrameKernels, SpreadingFollowsTheScatterInBothForms)
{
    // Pinned by hand: +1 at 10 and -1 at 12; position 11 first rises to
    // 0.8535534, then falls to -0.8535534; position 10 keeps 1 until 12's
    // -0.5 arrives.
    std::vector<float> x(32, 0.0f);
    x[10] = 1.0f;
    x[12] = -1.0f;
    // The output starts as a copy of the excess, as in the scatter above; the spread only raises
    // or lowers it from there.
    std::vector<float> y = x;
    player::spreadExcessWith(FrameKernel::portable, x.data(), y.data(), 32);
    EXPECT_EQ(y[7], 0.14644662f);
    EXPECT_EQ(y[8], 0.5f);
    EXPECT_EQ(y[10], -0.5f);
    EXPECT_EQ(y[11], -0.8535534f);
    EXPECT_EQ(y[15], -0.14644662f);
    EXPECT_EQ(y[16], 0.0f);

    for (uint32_t m : {7u, 20u, 31u, 4096u, 4101u}) {
        const std::vector<float> excess = testSignal(m, m, 2.0f);
        const std::vector<float> expected = scatterReference(excess);
        std::vector<float> portable = excess;
        player::spreadExcessWith(FrameKernel::portable, excess.data(), portable.data(), m);
        EXPECT_TRUE(sameBits(portable, expected)) << m;
        if (haveAvx2()) {
            std::vector<float> vector = excess;
            player::spreadExcessWith(FrameKernel::avx2, excess.data(), vector.data(), m);
            EXPECT_TRUE(sameBits(vector, expected)) << m;
        }
    }
}

TEST(FrameKernels, SampleLoopsGiveTheValuesAsWorkedOut)
{
    const std::vector<float> u = {1.5f, -2.0f, 0.2f, -0.375f};
    const std::vector<float> shape = {1.0f, 0.5f, 1.0f, 0.25f};
    std::vector<float> excess(4), copy(4);
    // The limit is 1 x shape, sample by sample: -2 against 0.5 leaves -1.5, 0.2 against 1 leaves
    // 0. The second output receives the same values.
    player::excessBeyondWith(FrameKernel::portable, u.data(), shape.data(), 1.0f, excess.data(), copy.data(), 4);
    EXPECT_EQ(excess, (std::vector<float>{0.5f, -1.5f, 0.0f, -0.125f}));
    EXPECT_EQ(copy, excess);

    // Bin (3, 4) has power 25; allowed x power 6.25 halves it; bin (0.6, 0.8)
    // is below its allowance and stays.
    std::vector<float> spectrum = {3.0f, 4.0f, 0.6f, 0.8f};
    const std::vector<float> power = {6.25f, 4.0f};
    player::limitBinPowerWith(FrameKernel::portable, spectrum.data(), power.data(), 1.0f, 2);
    EXPECT_EQ(spectrum, (std::vector<float>{1.5f, 2.0f, 0.6f, 0.8f}));

    // Composite 1.2 against a limit of 1 with no pilot: a sixth of it must go.
    // The correction arrives 4096 times too large with its scale 1/4096.
    std::vector<float> up = {1.3f}, correction = {0.1f * 4096.0f}, share(1);
    const std::vector<float> pilot = {0.0f}, one = {1.0f};
    player::correctAndMeasureWith(FrameKernel::portable, up.data(), correction.data(), 1.0f / 4096.0f, pilot.data(),
                                  one.data(), 1.0f, 1.0f / 65535.0f, share.data(), 1);
    // 1.3 - 0.1 = 1.2 stays in the buffer; the share is (1.2 - 1) / 1.2 = 1/6.
    EXPECT_NEAR(up[0], 1.2f, 1e-6f);
    EXPECT_NEAR(share[0], 1.0f / 6.0f, 1e-6f);
}

TEST(FrameKernels, SilenceIsPositiveZeroEverywhereAndWithinTheLimitTheExcessIsSilent)
{
    // Any one float that is not +0, wherever it lies (first group, group
    // boundary, the tail after the last whole group), is signal; -0 too.
    for (uint32_t n : {0u, 1u, 63u, 64u, 65u, 200u}) {
        std::vector<float> x(n, 0.0f);
        EXPECT_TRUE(player::isSilent(x.data(), n)) << n;
        // For n = 0 the last entry wraps to 4294967295, and the test against n skips it like other
        // positions past the end.
        for (uint32_t at : {0u, 63u, 64u, n - 1}) {
            if (at >= n)
                continue;
            for (float v : {-0.0f, 1e-45f, 1.0f}) {
                x[at] = v;
                EXPECT_FALSE(player::isSilent(x.data(), n)) << n << " " << at << " " << v;
                x[at] = 0.0f;
            }
        }
    }
    // The peak control skips its correction when the excess is silent:
    // samples within the limit, -0 among them, give +0 in both forms.
    const uint32_t m = 37;
    // The output starts at 1, so silence has to be written by the kernel. Samples stay within
    // 0.45, below the limit of 0.5 x 1.
    std::vector<float> u(m), shape(m, 0.5f), excess(m, 1.0f);
    for (uint32_t i = 0; i < m; ++i)
        u[i] = i % 3 == 0 ? -0.0f : 0.45f * std::sin(static_cast<float>(i));
    for (FrameKernel kernel : {FrameKernel::portable, FrameKernel::avx2}) {
        if (kernel == FrameKernel::avx2 && !haveAvx2())
            continue;
        player::excessBeyondWith(kernel, u.data(), shape.data(), 1.0f, excess.data(), nullptr, m);
        EXPECT_TRUE(player::isSilent(excess.data(), m));
        u[20] = 0.51f;
        player::excessBeyondWith(kernel, u.data(), shape.data(), 1.0f, excess.data(), nullptr, m);
        EXPECT_FALSE(player::isSilent(excess.data(), m));
        u[20] = 0.0f;
    }
}

TEST(FrameKernels, VectorFormsGiveThePortableBits)
{
    if (!haveAvx2())
        GTEST_SKIP() << "no AVX2 on this processor";
    const uint32_t n = 4096 + 13; // whole groups and a tail
    const std::vector<float> a = testSignal(n, 1, 1.5f);
    const std::vector<float> b = testSignal(n, 2, 0.3f);
    const std::vector<float> c = testSignal(n, 3, 1.0f);
    std::vector<float> shape = testSignal(n, 4, 1.0f);
    for (float& s : shape)
        s = std::fabs(s);

    struct Outputs {
        std::vector<float> x, y, z, w;
    };
    auto run = [&](FrameKernel kernel, int which, bool flag) {
        // Both forms start from the same four buffers, which are compared whole, so a stray write
        // beyond a kernel's count shows too.
        Outputs o{a, b, c, std::vector<float>(n, 0.25f)};
        switch (which) {
        case 0:
            player::scaleSamplesWith(kernel, o.x.data(), n, 0.2f);
            break;
        case 5:
            if (flag)
                player::multiplySamplesIntoWith(kernel, a.data(), b.data(), o.w.data(), n);
            else
                player::multiplySamplesWith(kernel, o.x.data(), b.data(), n);
            break;
        case 6:
            player::largestOfFoursWith(kernel, flag ? a.data() : c.data(), o.w.data(), n / 4);
            break;
        case 1:
            player::excessBeyondWith(kernel, a.data(), shape.data(), 0.7f, o.w.data(), flag ? o.z.data() : nullptr, n);
            break;
        case 2:
            // A bin is two floats, so 2054 bins use 4108 of the 4109 and the last must stay as it
            // was.
            player::limitBinPowerWith(kernel, o.x.data(), b.data(), 2.0f, n / 2);
            break;
        case 3:
            player::subtractCorrectionWith(kernel, o.x.data(), o.y.data(), o.w.data(), c.data(), 1.4142135f, flag, n);
            break;
        case 4:
            player::correctAndMeasureWith(kernel, o.x.data(), c.data(), flag ? 0.125f : 1.0f, b.data(), shape.data(),
                                          0.7f, 1.0f / 65535.0f, o.w.data(), n);
            break;
        default:
            break;
        }
        return o;
    };
    // The bound has to grow with each new case: a number without one runs no kernel and compares
    // equal.
    for (int which = 0; which < 7; ++which) {
        for (bool flag : {false, true}) {
            const Outputs portable = run(FrameKernel::portable, which, flag);
            const Outputs vector = run(FrameKernel::avx2, which, flag);
            EXPECT_TRUE(sameBits(vector.x, portable.x) && sameBits(vector.y, portable.y)
                        && sameBits(vector.z, portable.z) && sameBits(vector.w, portable.w))
                << "kernel " << which << " flag " << flag;
        }
    }
}

TEST(FrameKernels, CarrierFillMatchesTheSampleBySampleReadInBothForms)
{
    // Phases are made non-negative but NaN is kept; the edge list then adds values outside 0 to 1,
    // such as -0.25 and 2.5.
    std::vector<float> phases = testSignal(1000 + 5, 9, 1.0f);
    for (float& p : phases)
        p = std::isnan(p) ? p : std::fabs(p);
    const float edges[] = {0.0f, -0.0f, -0.25f, 1.0f, 0.99999994f, 2.5f, 0.5f};
    for (uint32_t k = 0; k < std::size(edges); ++k)
        phases[3 + 11 * k] = edges[k];
    const uint32_t n = static_cast<uint32_t>(phases.size());
    const player::CarrierTable table;
    const player::CpuFeatures saved = player::cpuFeatures();
    for (bool avx2 : {false, true}) {
        if (avx2 && !haveAvx2())
            continue;
        player::setCpuFeatures({.cpuHasAvx2 = avx2, .cpuHasSse2 = true});
        for (bool quadrature : {false, true}) {
            std::vector<float> s1(n), s2(n), c57(n), c2(n);
            table.fillCarriers(phases.data(), n, quadrature, s1.data(), s2.data(), c57.data(), c2.data());
            std::vector<float> e1(n), e2(n), e57(n), ec2(n);
            for (uint32_t i = 0; i < n; ++i) {
                // The single read is the reference for each output, and the quadrature flag swaps
                // only the third one from s3 to c3.
                const player::CarrierValues v = table.at(phases[i]);
                e1[i] = v.s1;
                e2[i] = v.s2;
                e57[i] = quadrature ? v.c3 : v.s3;
                ec2[i] = v.c2;
            }
            EXPECT_TRUE(sameBits(s1, e1) && sameBits(s2, e2) && sameBits(c57, e57) && sameBits(c2, ec2))
                << "avx2 " << avx2 << " quadrature " << quadrature;
        }
    }
    // Reached even after a failed check, because EXPECT does not leave the test; an ASSERT above
    // would leave the forced setting behind.
    player::setCpuFeatures(saved);
}

} // namespace
