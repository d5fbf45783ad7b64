// The RDS shaping of the modulator's frames: RDS frames, sparse, as a sum of
// shaped pulses; busier frames through the transforms; both against the
// filter done the long way (forward transform, mask, inverse).
#include "player/rds_shaper.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "player/cpu_features.h"
#include "player/rds_generator.h"
#include "player/real_fft.h"
#include "support/player/ring_log.h"

namespace {

using player::RdsShaper;

// The frame's first F samples through the 2F-point shaping filter.
std::vector<float> shapedTheLongWay(const RdsShaper& shaper, const std::vector<float>& impulses, uint32_t f)
{
    const int order = std::countr_zero(2 * f);
    std::vector<float> padded(2 * f, 0.0f), spectrum(2 * f + 2), out(2 * f);
    std::copy(impulses.begin(), impulses.begin() + f, padded.begin());
    player::forwardFft(order, padded.data(), spectrum.data());
    shaper.mask().apply(spectrum.data());
    player::inverseFft(order, spectrum.data(), out.data());
    out.resize(f);
    return out;
}

// F samples of the RDS generator's waveform, some blocks in.
std::vector<float> rdsFrame(uint32_t f)
{
    playertest::LogCapture log;
    player::RdsGenerator generator(log.lines());
    codec::RdsBlockData bits;
    bits.bitCount = 24;
    std::vector<float> frame, chunk(player::RdsGenerator::kChunkLength);
    for (uint64_t ts = 0; frame.size() < 2 * f; ts += 3840) {
        for (uint32_t i = 0; i < 24; ++i)
            bits.setBit(i, (ts / 3840 + i) % 3 == 0);
        bits.bitPhase = 0.37f;
        generator.generate(bits, 0.045f, ts, 3840);
        uint64_t at = 0;
        const uint32_t n = generator.read(chunk.data(), &at);
        frame.insert(frame.end(), chunk.begin(), chunk.begin() + n);
    }
    frame.erase(frame.begin(), frame.begin() + f / 2); // start inside the waveform
    frame.resize(2 * f);
    return frame;
}

double largestDifference(const float* a, const std::vector<float>& b)
{
    double d = 0.0;
    for (size_t i = 0; i < b.size(); ++i)
        d = std::max(d, std::abs(static_cast<double>(a[i]) - b[i]));
    return d;
}

double peak(const std::vector<float>& x)
{
    double p = 0.0;
    for (float v : x)
        p = std::max(p, std::abs(static_cast<double>(v)));
    return p;
}

class RdsShaperTest : public ::testing::Test {
protected:
    player::RealFftSetup setup;
};

TEST_F(RdsShaperTest, RdsFramesAreSummedPulsesWithinTheBoundOfTheFilter)
{
    for (uint32_t f : {1024u, 8192u}) {
        RdsShaper shaper(f, 192000);
        if (shaper.maxPulses() > 0) {
            // The shaped pulse's area is the filter's gain at DC: cos 0 / sqrt 2.
            double area = 0.0;
            for (uint32_t i = 0; i < 2 * f; ++i)
                area += shaper.centredResponse()[i];
            EXPECT_NEAR(area, 0.70710678, 1e-6) << f;
        }

        // An RDS frame (two samples per half bit) and one with a quarter of
        // its pulses, as after a gap primed with zeros.
        std::vector<float> full = rdsFrame(f);
        std::vector<float> sparse = full;
        std::fill(sparse.begin() + f / 4, sparse.end(), 0.0f);
        for (const std::vector<float>* impulses : {&full, &sparse}) {
            const uint32_t pulses = static_cast<uint32_t>(
                std::count_if(impulses->begin(), impulses->begin() + f, [](float v) { return v != 0.0f; }));
            ASSERT_GT(pulses, 4u);
            const std::vector<float> reference = shapedTheLongWay(shaper, *impulses, f);
            std::vector<float> frame = *impulses;
            shaper.shape(frame.data());
            EXPECT_EQ(shaper.lastSummedPulses(), pulses <= shaper.maxPulses()) << f << " " << pulses;
            // -120 dB of the shaped waveform's own peak.
            EXPECT_LT(largestDifference(frame.data(), reference), 1e-6 * peak(reference)) << f << " " << pulses;
        }
    }
    // Frames of ordinary streams hold some 26 non-zero samples: summed;
    // frames of F = 8192 go through the transforms.
    RdsShaper ordinary(1024, 192000);
    std::vector<float> frame = rdsFrame(1024);
    ordinary.shape(frame.data());
    EXPECT_TRUE(ordinary.lastSummedPulses());
    RdsShaper extended(8192, 192000);
    frame = rdsFrame(8192);
    std::fill(frame.begin() + 2048, frame.end(), 0.0f);
    extended.shape(frame.data());
    EXPECT_FALSE(extended.lastSummedPulses());
}

// The AVX2 sum and the baseline one add each output's terms in the same
// order: the same bits.
TEST_F(RdsShaperTest, Avx2SumGivesTheBaselineBits)
{
    if (!player::detectCpuFeatures().cpuHasAvx2)
        GTEST_SKIP() << "no AVX2 on this processor";
    const player::CpuFeatures saved = player::cpuFeatures();
    for (uint32_t quarters : {4u, 1u}) {
        const uint32_t f = 1024;
        RdsShaper shaper(f, 192000);
        std::vector<float> impulses = rdsFrame(f);
        std::fill(impulses.begin() + quarters * f / 4, impulses.end(), 0.0f);
        std::vector<float> shaped[2];
        for (bool avx2 : {false, true}) {
            player::setCpuFeatures({.cpuHasAvx2 = avx2, .cpuHasSse2 = true});
            shaped[avx2] = impulses;
            shaper.shape(shaped[avx2].data());
            ASSERT_TRUE(shaper.lastSummedPulses()) << f;
        }
        for (uint32_t i = 0; i < f; ++i)
            ASSERT_EQ(std::bit_cast<uint32_t>(shaped[0][i]), std::bit_cast<uint32_t>(shaped[1][i])) << f << " " << i;
    }
    player::setCpuFeatures(saved);
}

TEST_F(RdsShaperTest, BusyFramesGoThroughTheTransformsAndSilenceStaysSilent)
{
    const uint32_t f = 1024;
    RdsShaper shaper(f, 192000);
    std::vector<float> busy(2 * f);
    uint32_t state = 99u;
    for (uint32_t i = 0; i < f; ++i) {
        state = state * 1664525u + 1013904223u;
        busy[i] = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    }
    std::vector<float> frame = busy;
    shaper.shape(frame.data());
    EXPECT_FALSE(shaper.lastSummedPulses());
    const std::vector<float> reference = shapedTheLongWay(shaper, busy, f);
    EXPECT_LT(largestDifference(frame.data(), reference), 1e-6 * peak(reference));

    std::vector<float> silent(2 * f, 0.0f);
    silent[f + 3] = 1.0f; // scratch half: never read
    shaper.shape(silent.data());
    EXPECT_TRUE(shaper.lastSummedPulses());
    for (uint32_t i = 0; i < f; ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(silent[i]), 0u) << i;
}

} // namespace
