// The resampler's vector kernels against the portable loops, bit for bit
// (the output must not depend on the processor), weights taken from the
// cache against weights read afresh, and the mono path against channel 0 of
// the two-channel path.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <iostream>
#include <memory>
#include <random>
#include <vector>

#include "audio_out/resample.h"

using namespace audio_out;

namespace {

bool cpuHasAvx2()
{
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool cpuHasAvx512()
{
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx512f");
#else
    return false;
#endif
}

std::vector<uint32_t> bitsOf(const float* v, size_t n)
{
    std::vector<uint32_t> bits(n);
    for (size_t i = 0; i < n; ++i)
        bits[i] = std::bit_cast<uint32_t>(v[i]);
    return bits;
}

} // namespace

TEST(ResampleKernels, Avx2WeightsAndSumsAreThePortableBits)
{
    if (!cpuHasAvx2())
        GTEST_SKIP() << "no AVX2 on this processor";
    auto tables = std::make_unique<ResampleTables>();
    Resample resample(*tables);
    std::mt19937 random(29);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> frames(2 * 1024);
    for (float& f : frames)
        f = unit(random) * 2.0f - 1.0f;
    for (int32_t n : {2, 6, 7, 100, 511}) {
        resample.design(n); // fills the window of 2n + 1 taps
        const int32_t padded = (2 * n + 1 + 7) & ~7;
        resample_detail::TapCache portableCache;
        resample_detail::TapCache avx2Cache;
        // Fractions that jump (every table entry fetched afresh) and that
        // creep by a drifting step (most entries taken from the caches).
        std::vector<float> fractions = {0.0f, 0.5f, 0.999999f, unit(random), unit(random)};
        for (float f = 0.3f; f < 0.32f; f += 0.00037f)
            fractions.push_back(f);
        for (float cutoff : {1.0f, 0.99f, 0.5f, 0.001f + unit(random)}) {
            for (float frac : fractions) {
                alignas(64) float portable[ResampleTables::kWindowSize + 8];
                alignas(64) float avx2[ResampleTables::kWindowSize + 8];
                alignas(64) float fresh[ResampleTables::kWindowSize + 8];
                resample_detail::portableTapWeights(portable, portableCache, tables->sinc.data(), tables->window.data(),
                                                    n, padded, frac, cutoff);
                resample_detail::avx2TapWeights(avx2, avx2Cache, tables->sinc.data(), tables->window.data(), n, padded,
                                                frac, cutoff);
                resample_detail::TapCache empty;
                resample_detail::portableTapWeights(fresh, empty, tables->sinc.data(), tables->window.data(), n, padded,
                                                    frac, cutoff);
                ASSERT_EQ(bitsOf(portable, static_cast<size_t>(padded)), bitsOf(avx2, static_cast<size_t>(padded)))
                    << "n " << n << " frac " << frac << " cutoff " << cutoff;
                ASSERT_EQ(bitsOf(fresh, static_cast<size_t>(padded)), bitsOf(avx2, static_cast<size_t>(padded)))
                    << "n " << n << " frac " << frac << " cutoff " << cutoff;
                for (int32_t j = 2 * n + 1; j < padded; ++j)
                    EXPECT_EQ(avx2[j], 0.0f);
                const auto a = resample_detail::portableMonoSums(portable, frames.data(), padded);
                const auto b = resample_detail::avx2MonoSums(avx2, frames.data(), padded);
                EXPECT_EQ(std::bit_cast<uint32_t>(a.weights), std::bit_cast<uint32_t>(b.weights));
                EXPECT_EQ(std::bit_cast<uint32_t>(a.values), std::bit_cast<uint32_t>(b.values));
            }
        }
    }
}

// The mono reader's sums, across the ring's wrap too, are channel 0 of the
// stereo reader's; a change of step (new weights) and a constant step
// (weights kept from frame to frame) give the same as a fresh resampler.
TEST(ResampleKernels, MonoReadIsChannelZeroOfStereoAcrossTheWrap)
{
    auto tables = std::make_unique<ResampleTables>();
    Resample stereo(*tables);
    Resample mono(*tables);
    stereo.design(6);
    mono.design(6);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<float> frames(2 * 4096);
    for (float& f : frames)
        f = unit(random);
    int32_t produced = 0;
    for (int round = 0; round < 12; ++round) {
        stereo.write(frames.data(), 4096, 2);
        mono.write(frames.data(), 4096, 2);
        const float step = round % 3 == 0 ? 1.0f : 1.0f + 0.0001f * static_cast<float>(round - 6);
        stereo.setRates(192000.0f, 192000.0f / step);
        mono.setRates(192000.0f, 192000.0f / step);
        std::vector<float> two(2 * 4000);
        std::vector<float> one(4000);
        const int32_t a = stereo.read(two.data(), 4000, 2);
        const int32_t b = mono.read(one.data(), 4000, 1);
        ASSERT_EQ(a, b);
        for (int32_t i = 0; i < a; ++i)
            ASSERT_EQ(std::bit_cast<uint32_t>(one[static_cast<size_t>(i)]),
                      std::bit_cast<uint32_t>(two[2 * static_cast<size_t>(i)]))
                << "round " << round << " frame " << i;
        produced += a;
    }
    EXPECT_GT(produced, 32768); // the read position went round the ring
}

// A mono read at a step other than 1 does eight (AVX2) or sixteen (AVX-512)
// frames at a time: each vector form gives the portable form's bits, and
// those are one frame at a time's, at steps that drift, that skip or repeat
// whole frames, with a cutoff below 1, for short and long designs, across
// the ring's wrap and with reads that end between whole groups of lanes.
TEST(ResampleKernels, MonoReadAtAnyStepIsFrameByFrameInterpolationInEveryKernel)
{
    struct RestoreWidest {
        ~RestoreWidest() { chooseResampleKernel(ResampleKernel::avx512); }
    } restore;
    auto tables = std::make_unique<ResampleTables>();
    std::mt19937 random(23);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<float> frames(Resample::kRingFrames);
    for (float& f : frames)
        f = unit(random);
    // Every output of one kernel's reads, in order, and where each read ended.
    auto readAll = [&](ResampleKernel kernel, bool checkFrameByFrame) {
        chooseResampleKernel(kernel);
        Resample batch(*tables);
        Resample single(*tables);
        std::vector<float> all;
        std::vector<double> ends;
        for (int32_t n : {2, 6, 100}) {
            batch.design(n);
            single.design(n);
            for (float step : {1.00003f, 0.99997f, 1.3f, 0.6f, 1.0001f}) {
                for (double start : {0.0, 1234.567, 32000.25}) {
                    const int32_t target = (static_cast<int32_t>(start) + 3000 + n) & Resample::kRingMask;
                    const int32_t fresh = (target - batch.writePos()) & Resample::kRingMask;
                    batch.write(frames.data(), fresh, 1);
                    single.write(frames.data(), fresh, 1);
                    batch.setReadPos(start);
                    single.setReadPos(start);
                    batch.setRates(192000.0f, 192000.0f / step);
                    single.setRates(192000.0f, 192000.0f / step);
                    std::vector<float> out(2000);
                    // 1,000 then the rest: the first read ends mid-group.
                    int32_t produced = batch.read(out.data(), 1003, 1);
                    produced += batch.read(out.data() + produced, 2000 - produced, 1);
                    EXPECT_GT(produced, 1500);
                    for (int32_t i = 0; checkFrameByFrame && i < produced; ++i) {
                        float expected = 0.0f;
                        single.interpolate(&expected, 1);
                        EXPECT_EQ(std::bit_cast<uint32_t>(expected), std::bit_cast<uint32_t>(out[static_cast<size_t>(i)]))
                            << "n " << n << " step " << step << " start " << start << " frame " << i;
                    }
                    all.insert(all.end(), out.begin(), out.begin() + produced);
                    ends.push_back(batch.readPos());
                }
            }
        }
        return std::make_pair(bitsOf(all.data(), all.size()), ends);
    };
    const auto portable = readAll(ResampleKernel::portable, true);
    for (ResampleKernel kernel : {ResampleKernel::avx2, ResampleKernel::avx512}) {
        chooseResampleKernel(kernel);
        if (resampleKernelInUse() != kernel) {
            std::cout << "this processor lacks kernel " << static_cast<int>(kernel) << "\n";
            continue;
        }
        const auto vector = readAll(kernel, false);
        EXPECT_EQ(vector.first, portable.first) << "kernel " << static_cast<int>(kernel);
        EXPECT_EQ(vector.second, portable.second) << "kernel " << static_cast<int>(kernel);
    }
}

// At a step of exactly 1 a mono read shares one set of weights among its
// frames and does them in one pass: the same bits as one frame at a time,
// from fractions whose position rounds when it crosses a power of two (the
// fraction moves by an ulp), across the ring's wrap, for short and long
// designs; and the AVX2 and AVX-512 passes give the portable one's bits.
TEST(ResampleKernels, StepOfOneReadIsFrameByFrameInterpolation)
{
    auto tables = std::make_unique<ResampleTables>();
    Resample batch(*tables);
    Resample single(*tables);
    std::mt19937 random(19);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<float> frames(Resample::kRingFrames);
    for (float& f : frames)
        f = unit(random);
    for (int32_t n : {2, 6, 100, 511}) {
        batch.design(n);
        single.design(n);
        for (double start : {0.0, 0.375, 0.999999999, 2047.1, 4095.0 + 1.0 / 3.0, 8191.999999999, 32000.7}) {
            // Fresh input up to 2,500 frames (plus the taps) ahead of the
            // read, so the last start's read wraps round the ring.
            const int32_t target = (static_cast<int32_t>(start) + 2500 + n) & Resample::kRingMask;
            const int32_t fresh = (target - batch.writePos()) & Resample::kRingMask;
            batch.write(frames.data(), fresh, 1);
            single.write(frames.data(), fresh, 1);
            batch.setReadPos(start);
            single.setReadPos(start);
            batch.setRates(192000.0f, 192000.0f);
            single.setRates(192000.0f, 192000.0f);
            std::vector<float> one(3000);
            const int32_t produced = batch.read(one.data(), 3000, 1);
            ASSERT_GE(produced, 2490);
            for (int32_t i = 0; i < produced; ++i) {
                float expected = 0.0f;
                single.interpolate(&expected, 1);
                ASSERT_EQ(std::bit_cast<uint32_t>(expected), std::bit_cast<uint32_t>(one[static_cast<size_t>(i)]))
                    << "n " << n << " start " << start << " frame " << i;
            }
            EXPECT_EQ(batch.readPos(), single.readPos());
        }
    }

    if (!cpuHasAvx2())
        GTEST_SKIP() << "no AVX2 on this processor";
    std::vector<float> x(2000);
    for (float& v : x)
        v = unit(random) * 100.0f;
    alignas(64) float weights[ResampleTables::kWindowSize + 8] = {};
    for (int32_t padded : {8, 16, 1024}) {
        for (int32_t j = 0; j < padded; ++j)
            weights[j] = unit(random);
        for (int32_t count : {1, 7, 8, 17, 61, 900}) {
            std::vector<float> portable(static_cast<size_t>(count));
            std::vector<float> avx2(static_cast<size_t>(count));
            resample_detail::portableFixedWeightsMono(portable.data(), x.data(), weights, padded, count, 0.7f);
            resample_detail::avx2FixedWeightsMono(avx2.data(), x.data(), weights, padded, count, 0.7f);
            ASSERT_EQ(bitsOf(portable.data(), portable.size()), bitsOf(avx2.data(), avx2.size()))
                << "padded " << padded << " count " << count;
            if (!cpuHasAvx512())
                continue;
            std::vector<float> avx512(static_cast<size_t>(count));
            resample_detail::avx512FixedWeightsMono(avx512.data(), x.data(), weights, padded, count, 0.7f);
            ASSERT_EQ(bitsOf(portable.data(), portable.size()), bitsOf(avx512.data(), avx512.size()))
                << "AVX-512, padded " << padded << " count " << count;
        }
    }
}
