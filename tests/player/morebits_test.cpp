#include "player/morebits_filter.h"
#include "player/morebits_kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "player/aligned_buffer.h"
#include "player/cpu_features.h"
#include "player/real_fft.h"
#include "support/player/ring_log.h"

namespace {

using player::AlignedBuffer;
using player::MorebitsKernel;

class ScopedCpuFeatures {
public:
    explicit ScopedCpuFeatures(player::CpuFeatures forced) : saved_(player::cpuFeatures())
    {
        player::setCpuFeatures(forced);
    }
    ~ScopedCpuFeatures() { player::setCpuFeatures(saved_); }

private:
    player::CpuFeatures saved_;
};

TEST(MorebitsKernels, PortableFormZeroesSmallBinsShrinksMiddleOnesKeepsLargeOnes)
{
    // Threshold T = 1, slope g = 1.38, offset U = T (2 - 1/g): the first pass
    // takes bins up to T to 0, bins up to 2T down by T, large bins unchanged.
    const float g = 1.38f;
    const float u = 2.0f - 1.0f / g;
    struct Row {
        float m, passed;
    };
    const Row rows[] = {{0.5f, 0.0f}, {1.0f, 0.0f}, {1.5f, 0.5f}, {2.0f, 1.0f}, {10.0f, 10.0f}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.m);
        AlignedBuffer<float> pass(16, 0.0f), low(16, 0.0f);
        low[2] = row.m * 0.6f; // bin 1, magnitude m
        low[3] = row.m * 0.8f;
        player::morebitsGainWith(MorebitsKernel::portable, 1.0f, u, g, pass.data(), 4, 0, low.data());
        EXPECT_NEAR(std::hypot(pass[2], pass[3]), row.passed, 1e-5f);
        if (row.passed > 0.0f) {
            EXPECT_NEAR(pass[2] / pass[3], 0.75f, 1e-5f); // direction kept
        }
        EXPECT_EQ(low[2], low[3]); // the floor, in both floats
    }
}

TEST(MorebitsKernels, PortableFormKeepsBinsExactlyWithoutReductionAndBinZeroAfterPassZero)
{
    // Reduction 0: the floor never exceeds m and the gain is m / m, so every
    // bin keeps its value bit for bit in every pass. With a reduction, pass
    // 0 shrinks bin 0 like any other bin, passes 1 to 4 leave it alone; a
    // silent bin stays 0 throughout.
    const int32_t points = 8;
    const float values[points + 2] = {3.0f, 0.0f, 0.7f, -2.9f, 0.0f, 0.0f, -1e-3f, 4e-4f, 12.5f, 0.0f};
    for (const float reduction : {0.0f, 1.0f}) {
        SCOPED_TRACE(reduction);
        AlignedBuffer<float> low(points + 8, 0.0f), pass(points + 8, 0.0f);
        std::copy(std::begin(values), std::end(values), low.begin());
        player::morebitsGainWith(MorebitsKernel::portable, reduction, 0.5f, 1.38f, pass.data(), points, 0, low.data());
        const float binZeroAfterPassZero = pass[0];
        EXPECT_EQ(pass[4], 0.0f);
        EXPECT_EQ(pass[5], 0.0f);
        for (int32_t p = 1; p < 5; ++p) {
            player::morebitsGainWith(MorebitsKernel::portable, reduction * std::ldexp(1.0f, -p), 0.5f, 1.38f,
                                     pass.data(), points, p, low.data());
            EXPECT_EQ(pass[0], binZeroAfterPassZero) << "pass " << p;
            EXPECT_EQ(pass[1], 0.0f);
            EXPECT_EQ(pass[4], 0.0f);
            EXPECT_EQ(pass[5], 0.0f);
        }
        if (reduction == 0.0f) {
            for (int32_t i = 0; i < points + 2; ++i)
                EXPECT_EQ(pass[i], values[i]) << i;
        } else {
            // Bins 0 and 4 (m = 3 and 12.5) lie so far above the offset 0.5
            // that their floor 1.38 (m - 0.5) is capped at m: they stay.
            // Bin 3 (m = 1.08e-3, below the offset) has floor 0 and goes to
            // max(0, m - 1) = 0.
            EXPECT_EQ(pass[6], 0.0f);
            EXPECT_EQ(pass[7], 0.0f);
            EXPECT_FLOAT_EQ(pass[0], 3.0f);
            EXPECT_FLOAT_EQ(pass[8], 12.5f);
        }
    }

    // Bin 0 above its floor: pass 0 shrinks it by the reduction, pass 1
    // keeps it where the lane forms shrink it once more.
    AlignedBuffer<float> low(16, 0.0f), pass(16, 0.0f);
    low[0] = 10.0f;
    player::morebitsGainWith(MorebitsKernel::portable, 2.0f, 9.0f, 1.0f, pass.data(), 4, 0, low.data());
    EXPECT_FLOAT_EQ(pass[0], 8.0f); // floor 1 x (10 - 9) = 1, max(1, 10 - 2) = 8
    player::morebitsGainWith(MorebitsKernel::portable, 1.0f, 9.0f, 1.0f, pass.data(), 4, 1, low.data());
    EXPECT_EQ(pass[0], 8.0f);
    AlignedBuffer<float> laneLow(16, 0.0f), lanePass(16, 0.0f);
    laneLow[0] = 10.0f;
    player::morebitsGainWith(MorebitsKernel::sse2, 2.0f, 9.0f, 1.0f, lanePass.data(), 4, 0, laneLow.data());
    player::morebitsGainWith(MorebitsKernel::sse2, 1.0f, 9.0f, 1.0f, lanePass.data(), 4, 1, laneLow.data());
    EXPECT_NEAR(lanePass[0], 7.0f, 1e-4f);
}

// The portable form, forced on this processor, against the lane forms over
// all five passes: every bin agrees but bin 0, which the portable form
// leaves as pass 0 made it.
TEST(MorebitsKernels, PortableFormAgreesWithTheLaneFormsButForBinZeroAfterPassZero)
{
    std::vector<MorebitsKernel> kernels{MorebitsKernel::sse2};
    if (player::detectCpuFeatures().cpuHasAvx2)
        kernels.push_back(MorebitsKernel::avx2);
    std::mt19937 random(3);
    std::normal_distribution<float> normal(0.0f, 2.0f);
    for (int32_t points : {256, 2048}) {
        AlignedBuffer<float> low0(points + 16), pass0(points + 16);
        for (auto& v : low0)
            v = normal(random);
        // Bin 0: m = 4, floor 1.38 x (4 - 3.2) = 1.104; pass 0 takes it to
        // 4 - 2.5 = 1.5 and pass 1 would take it to its floor.
        low0[0] = 4.0f;
        low0[1] = 0.0f;
        low0[6] = low0[7] = 0.0f; // a silent bin
        for (MorebitsKernel kernel : kernels) {
            SCOPED_TRACE(static_cast<int>(kernel));
            AlignedBuffer<float> lowA(points + 16), passA(points + 16), lowB(points + 16), passB(points + 16);
            std::copy(low0.begin(), low0.end(), lowA.begin());
            std::copy(low0.begin(), low0.end(), lowB.begin());
            std::copy(low0.begin(), low0.end(), passA.begin());
            std::copy(low0.begin(), low0.end(), passB.begin());
            for (int32_t p = 0; p < 5; ++p) {
                const float threshold = 2.5f * std::ldexp(1.0f, -p);
                const float binZeroBefore = passA[0];
                player::morebitsGainWith(MorebitsKernel::portable, threshold, 3.2f, 1.38f, passA.data(), points, p,
                                         lowA.data());
                player::morebitsGainWith(kernel, threshold, 3.2f, 1.38f, passB.data(), points, p, lowB.data());
                if (p == 0)
                    ASSERT_NEAR(passB[0], 1.5f, 1e-5f);
                else
                    ASSERT_EQ(passA[0], binZeroBefore) << p;
                if (p == 1) {
                    ASSERT_NEAR(passB[0], 1.104f, 1e-5f);
                    ASSERT_EQ(passA[0], 1.5f);
                }
                ASSERT_EQ(passA[6], 0.0f);
                ASSERT_EQ(passB[6], 0.0f);
                for (int32_t i = 1; i < points + 2; ++i) {
                    ASSERT_NEAR(passB[i], passA[i], 1e-5f * (1.0f + std::fabs(passA[i]))) << p << " " << i;
                    ASSERT_NEAR(lowB[i], lowA[i], 1e-5f * (1.0f + std::fabs(lowA[i]))) << p << " " << i;
                }
            }
        }
    }
}

class MorebitsFilterTest : public ::testing::TestWithParam<uint32_t> {
protected:
    player::RealFftSetup fft;
    playertest::LogCapture log;
    StatusMessageRing messages;
};

TEST_P(MorebitsFilterTest, RefinementStaysWithinItsIntervalsAndZeroStepsReduceToTheBandLimit)
{
    const uint32_t n = GetParam();
    const uint32_t m = n / 4;
    player::MorebitsFilter filter(n, 192000, log.logger(), messages);
    std::mt19937 random(11);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    AlignedBuffer<float> plane(n), steps(n), plain(n);
    for (uint32_t i = 0; i < n; ++i) {
        // Zero-stuffed by 5: a tone plus quantisation-like noise.
        const bool coded = i % 5 == 0;
        plane[i] = coded ? static_cast<float>(0.3 * std::sin(0.01 * i)) + 0.01f * noise(random) : 0.0f;
        steps[i] = coded ? 0.02f : 0.0f;
    }
    std::copy(plane.begin(), plane.end(), plain.begin());
    filter.process(plane.data(), steps.data(), 0.9f, 0.78f, 0.38f);
    const float h = 0.4f * 0.78f;
    for (uint32_t j = 0; j < m; ++j) {
        ASSERT_GE(steps[j], 0.0f);
        ASSERT_LE(std::fabs(filter.estimate()[j] - filter.centre()[j]), h * steps[j] + 1e-6f) << j;
    }
    EXPECT_EQ(steps[m], 0.02f * ((m % 5) == 0)); // floats from M on are untouched

    // Zero steps: the estimate is the centre itself.
    AlignedBuffer<float> zeroSteps(n, 0.0f), again(n);
    std::copy(plain.begin(), plain.end(), again.begin());
    filter.process(again.data(), zeroSteps.data(), 0.9f, 0.78f, 0.38f);
    for (uint32_t j = 0; j < m; ++j)
        ASSERT_NEAR(filter.estimate()[j], filter.centre()[j], 1e-7f);
}

// A filter that leaves the inverse's 1/N to its caller gives N times the
// plane bit for bit, refined or not, for a silent plane too.
TEST_P(MorebitsFilterTest, PlaneLeftTimesTheLengthIsTheSameBitsScaled)
{
    const uint32_t n = GetParam();
    player::MorebitsFilter unit(n, 192000, log.logger(), messages);
    player::MorebitsFilter timesLength(n, 192000, log.logger(), messages, player::PlaneScale::timesLength);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (int variant = 0; variant < 3; ++variant) {
        AlignedBuffer<float> a(n, 0.0f), b(n), stepsA(n), stepsB(n);
        for (uint32_t i = 0; i < n && variant < 2; i += 5)
            a[i] = static_cast<float>(0.4 * std::sin(0.003 * i)) + 0.02f * noise(random);
        for (uint32_t i = 0; i < n; ++i)
            stepsA[i] = i % 5 == 0 ? 0.01f : 0.0f;
        std::copy(a.begin(), a.end(), b.begin());
        std::copy(stepsA.begin(), stepsA.end(), stepsB.begin());
        const bool refined = variant == 1;
        unit.process(a.data(), refined ? stepsA.data() : nullptr, 0.9f, 0.78f, 0.38f);
        timesLength.process(b.data(), refined ? stepsB.data() : nullptr, 0.9f, 0.78f, 0.38f);
        for (uint32_t i = 0; i < n; ++i)
            ASSERT_EQ(std::bit_cast<uint32_t>(b[i] * (1.0f / static_cast<float>(n))), std::bit_cast<uint32_t>(a[i]))
                << "variant " << variant << ", sample " << i;
    }
}

// Two zero-stuffed planes through one complex transform come out as each
// through its own real ones, within -120 dB of their peak, in both scales;
// with a silent partner (and at N = 8192) each takes its own transforms.
TEST_P(MorebitsFilterTest, PairOfPlanesMatchesEachAloneWithinTheBound)
{
    const uint32_t n = GetParam();
    std::mt19937 random(11);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (player::PlaneScale scale : {player::PlaneScale::unit, player::PlaneScale::timesLength}) {
        player::MorebitsFilter filter(n, 192000, log.logger(), messages, scale);
        for (bool silentPartner : {false, true}) {
            AlignedBuffer<float> first(n, 0.0f), second(n, 0.0f);
            for (uint32_t i = 2; i < n; i += 5) {
                first[i] = static_cast<float>(0.5 * std::sin(0.033 * i)) + 0.3f * noise(random);
                second[i] = silentPartner ? 0.0f : static_cast<float>(0.4 * std::cos(0.21 * i)) + 0.3f * noise(random);
            }
            AlignedBuffer<float> firstAlone(n), secondAlone(n);
            std::copy(first.begin(), first.end(), firstAlone.begin());
            std::copy(second.begin(), second.end(), secondAlone.begin());
            filter.process(firstAlone.data(), nullptr, 0.0f, 0.0f, 0.0f);
            filter.process(secondAlone.data(), nullptr, 0.0f, 0.0f, 0.0f);
            filter.processPair(first.data(), second.data());
            double peak = 0.0, largest = 0.0;
            for (uint32_t i = 0; i < n; ++i) {
                peak = std::max({peak, std::abs(static_cast<double>(firstAlone[i])),
                                 std::abs(static_cast<double>(secondAlone[i]))});
                largest = std::max({largest, std::abs(static_cast<double>(first[i]) - firstAlone[i]),
                                    std::abs(static_cast<double>(second[i]) - secondAlone[i])});
                if (silentPartner) {
                    ASSERT_EQ(std::bit_cast<uint32_t>(first[i]), std::bit_cast<uint32_t>(firstAlone[i])) << i;
                    ASSERT_EQ(std::bit_cast<uint32_t>(second[i]), 0u) << i;
                }
            }
            EXPECT_GT(peak, 0.1 * (scale == player::PlaneScale::unit ? 1.0 : n));
            EXPECT_LT(largest, 1e-6 * peak) << n << " silent partner " << silentPartner;
        }
    }
}

TEST(MorebitsAnnouncement, PortableKernelIsAnnouncedOncePerKernelSet)
{
    // No other test runs a filter in the portable form (x86-64 always has
    // SSE2). Each frame length is its own kernel set and announces itself
    // once, however many filters of that length run; rebuilding a filter
    // does not announce again.
    player::RealFftSetup fft;
    playertest::LogCapture log;
    StatusMessageRing messages;
    const ScopedCpuFeatures portable({false, false});
    for (int round = 0; round < 2; ++round) {
        for (uint32_t n : {1024u, 8192u}) {
            player::MorebitsFilter filter(n, 192000, log.logger(), messages);
            AlignedBuffer<float> plane(n, 0.1f), steps(n, 0.01f);
            filter.process(plane.data(), steps.data(), 0.9f, 0.78f, 0.38f);
            filter.process(plane.data(), steps.data(), 0.9f, 0.78f, 0.38f);
        }
    }
    size_t announced = 0;
    for (int i = 0; i < StatusMessageRing::kSlotCount; ++i) {
        const StatusMessage message = messages.slot(i);
        announced += message.type == kStatusCritical
                     && std::string(message.text).find(player::kMorebitsPortableText) != std::string::npos;
    }
    size_t logged = 0;
    for (const auto& entry : log.entries())
        logged += entry.level == QuillLogger::kCritical;
    EXPECT_EQ(announced, 2u);
    EXPECT_EQ(logged, 2u);
}

INSTANTIATE_TEST_SUITE_P(BothSizes, MorebitsFilterTest, ::testing::Values(1024u, 8192u));

} // namespace
