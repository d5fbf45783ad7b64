#include "player/generated_tone_buffer.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "player/real_fft.h"
#include "support/player/ring_log.h"

namespace {

using player::Calibrate;
using player::CalibrateSettings;
using player::GeneratedToneBuffer;

class ToneBufferTest : public ::testing::TestWithParam<uint32_t> {
protected:
    ToneBufferTest()
    {
        settings.fmoutputtiltToneOn = true;
        settings.fmoutputtiltToneSquare = 0;
        settings.fmoutputtiltToneFreq = 400.0f;
    }

    std::unique_ptr<GeneratedToneBuffer> make(uint32_t frameLength)
    {
        return std::make_unique<GeneratedToneBuffer>(settings, log.logger(), frameLength, 192000);
    }

    // The same synthesis sample by sample, as one continuous signal.
    std::vector<float> reference(int32_t mode, float frequency, size_t n)
    {
        CalibrateSettings s{mode, true, frequency};
        Calibrate c(&s);
        std::vector<float> out(n);
        for (auto& v : out)
            v = c.synthesize(192000.0f) * GeneratedToneBuffer::kToneScale;
        return out;
    }

    player::RealFftSetup fft;
    RunningSettings settings;
    playertest::LogCapture log;
};

TEST_P(ToneBufferTest, DeliversOneContinuousSignalAcrossRefills)
{
    const uint32_t n = GetParam();
    for (int32_t mode : {0, 11}) {
        settings.fmoutputtiltToneSquare = mode;
        auto buffer = make(n);
        // Odd read sizes, so reads end anywhere inside frames and joins.
        std::vector<float> out(60000);
        size_t done = 0;
        for (uint32_t step = 1; done < out.size(); step = step * 7 % 4093 + 1) {
            const uint32_t count = std::min<uint32_t>(step, static_cast<uint32_t>(out.size() - done));
            buffer->read(out.data() + done, count);
            done += count;
            ASSERT_GE(buffer->buffered(), 1u);
            ASSERT_LE(buffer->buffered(), buffer->hop());
        }
        const auto expected = reference(mode, 400.0f, out.size());
        // The first 512 samples fade in; after that every sample is the
        // continuous synthesis, joins included.
        for (size_t i = 0; i < 512; ++i)
            ASSERT_LE(std::fabs(out[i]), std::fabs(expected[i]) + 1e-6f) << "mode " << mode << " sample " << i;
        for (size_t i = 512; i < out.size(); ++i)
            ASSERT_NEAR(out[i], expected[i], 1e-6f) << "mode " << mode << " sample " << i;
    }
    EXPECT_TRUE(log.texts().empty()) << "the tone buffer drove its ring into a shortfall";
}

INSTANTIATE_TEST_SUITE_P(FrameLengths, ToneBufferTest, ::testing::Values(1024u, 8192u));

TEST_F(ToneBufferTest, ReadsRefillOnlyWhenTheRingRunsEmpty)
{
    auto large = make(8192);
    large->read(nullptr, 0); // count 0: one refill, nothing written
    EXPECT_EQ(large->buffered(), 7680u);

    auto fresh = make(8192);
    std::vector<float> out(20000);
    fresh->read(out.data(), 20000);
    EXPECT_EQ(fresh->buffered(), 3040u) << "three refills of 7,680 for 20,000 samples";
}

TEST_F(ToneBufferTest, SwitchingTheToneOffFadesOutAndChangesCrossfade)
{
    auto buffer = make(1024);
    std::vector<float> out(4096);
    buffer->read(out.data(), 4096);
    settings.fmoutputtiltToneOn = false;
    std::vector<float> after(2048);
    buffer->read(after.data(), 2048);
    // The read ended on a refill, so one hop of tone is buffered; it plays,
    // then the silent frame's head fades the last tone frame's tail out over
    // 512 samples, and from there on everything is 0.
    EXPECT_NE(after[511], 0.0f);
    EXPECT_NE(after[600], 0.0f);
    for (size_t i = 1024; i < after.size(); ++i)
        ASSERT_EQ(after[i], 0.0f) << i;

    // A new frequency takes effect at the next refill, crossfaded.
    settings.fmoutputtiltToneOn = true;
    settings.fmoutputtiltToneFreq = 1000.0f;
    std::vector<float> tone(8192);
    buffer->read(tone.data(), 8192);
    float peak = 0.0f;
    for (size_t i = 2048; i < tone.size(); ++i)
        peak = std::max(peak, std::fabs(tone[i]));
    EXPECT_NEAR(peak, 32767.0f / 32768.0f, 1e-3);
}

TEST_F(ToneBufferTest, HighTiltCorrectionBoostsOnlyWithAUsableTimeConstant)
{
    settings.fmoutputtiltToneFreq = 56250.0f; // a whole number of periods per 1024-sample frame
    auto measurePeak = [&](bool on, float rc) {
        settings.fmCalibrateHightiltOn = on;
        settings.fmCalibrateHightiltRc = rc;
        auto buffer = make(1024);
        std::vector<float> out(8192);
        buffer->read(out.data(), out.size());
        float peak = 0.0f;
        for (size_t i = 1024; i < out.size(); ++i)
            peak = std::max(peak, std::fabs(out[i]));
        return std::pair{peak, out};
    };
    const auto [plainPeak, plain] = measurePeak(false, 5.0f);
    const auto [zeroPeak, zero] = measurePeak(true, 0.0f);
    EXPECT_EQ(std::memcmp(plain.data(), zero.data(), plain.size() * sizeof(float)), 0)
        << "a time constant of 0 must leave the frames untransformed";
    const auto [tinyPeak, tiny] = measurePeak(true, 0.15f);
    EXPECT_EQ(std::memcmp(plain.data(), tiny.data(), plain.size() * sizeof(float)), 0)
        << "a time constant too small for the design counts as off";
    const auto [boostPeak, boosted] = measurePeak(true, 5.0f);
    // 1 + j 56,250 / 31,831 at this frame length: about +6.1 dB.
    EXPECT_NEAR(20.0 * std::log10(boostPeak / plainPeak), 6.1, 0.3);
    for (float v : boosted)
        ASSERT_TRUE(std::isfinite(v));
}

} // namespace
