/*
 * Feeds a synthetic stereo composite through the monitoring output in chunks of 4,096 samples and
 * checks the audio handed to the card's callback. One thread plays both sides: each feed is
 * followed by a callback of the same length, unless the card is switched off to let the feed run
 * alone. The sample position belongs to the caller, so the tones stay continuous from one feeding
 * call to the next. The tests cover delay and channel separation, recovery from a stalled card,
 * the volume range and a stream reset.
 */
#include "audio_out/monitoring_soundcard_output.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "player/real_fft.h"
#include "status/instance_config.h"
#include "support/player/composite_analysis.h"

namespace {

using audio_out::AudioCallbackProvider;
using audio_out::MonitoringSoundcardOutput;
using playertest::kPi;

// A stereo composite with a tone on one side only, pilot at 0.09.
float stereoSample(size_t n, double leftHz, double leftAmplitude)
{
    const double t = static_cast<double>(n) / 192000.0;
    const double theta = 2.0 * kPi * 19000.0 * t + 0.3;
    const double a = leftAmplitude * std::sin(2.0 * kPi * leftHz * t);
    // With the right side silent, the sum and difference signals are both half of the left tone;
    // the difference rides on 38 kHz, twice the pilot's phase, so the two cancel on the right.
    return static_cast<float>(0.5 * a + 0.5 * a * std::sin(2.0 * theta) + 0.09 * std::sin(theta));
}

struct Monitor {
    Monitor(float delaySeconds)
    {
        config.qmuxDecoderDelay = delaySeconds;
        config.demDeeemphasisTime = 0;
        output = std::make_unique<MonitoringSoundcardOutput>(stream, nullptr, config, nullptr, 400000);
    }
    void feedSeconds(double seconds, size_t& at)
    {
        std::vector<float> chunk(4096);
        // The end is rounded up to whole chunks: one second from 0 asks for 192,000 samples and
        // feeds 47 chunks, 192,512.
        const size_t end = at + static_cast<size_t>(seconds * 192000.0);
        for (; at < end; at += 4096) {
            for (size_t i = 0; i < 4096; ++i)
                chunk[i] = stereoSample(at + i, 1000.0, 0.4);
            output->feed(chunk.data(), 4096, false);
            if (consume) {
                std::vector<float> out(2 * 4096);
                output->process(nullptr, out.data(), 4096);
                played.insert(played.end(), out.begin(), out.end());
            }
        }
    }

    player::RealFftSetup fft;
    QuillmuxInstanceConfig config;
    AudioCallbackProvider stream{2, 192000};
    // Declared after the stream and config it is built from, so it is destroyed before them.
    std::unique_ptr<MonitoringSoundcardOutput> output;
    bool consume = true;
    std::vector<float> played; // interleaved left, right
};

// Positions and counts are in frames, not floats; the caller must keep from + count within the
// frames played.
std::vector<double> channel(const std::vector<float>& interleaved, int c, size_t from, size_t count)
{
    std::vector<double> x(count);
    for (size_t i = 0; i < count; ++i)
        x[i] = interleaved[2 * (from + i) + c];
    return x;
}

TEST(MonitoringSoundcardOutput, PlaysTheDemodulatedStereoOneDecoderDelayLater)
{
    Monitor m(0.05f); // ring of 19,200 frames, 9,600 frames (50 ms) of delay
    size_t at = 0;
    m.feedSeconds(1.0, at);
    const size_t frames = m.played.size() / 2;
    ASSERT_GT(frames, 150000u);
    // Silence until the delay has passed (the first frames were never written).
    for (size_t i = 0; i < 9000; ++i)
        ASSERT_EQ(m.played[2 * i], 0.0f) << i;
    // Starts well past the 9,600-frame delay and spans 500 whole cycles of the 1 kHz tone.
    const size_t from = 40000, count = 96000;
    const double left = std::abs(playertest::tonePhasor(channel(m.played, 0, from, count), 1000.0, 192000.0));
    const double right = std::abs(playertest::tonePhasor(channel(m.played, 1, from, count), 1000.0, 192000.0));
    EXPECT_NEAR(left, 0.4, 0.004);
    EXPECT_LE(playertest::decibels(right / left), -50.0);
    // Only the first write re-centres: the ring starts a second ahead, more than this delay.
    EXPECT_EQ(m.output->player().overrunRecentres(), 1u);
}

TEST(MonitoringSoundcardOutput, AStalledCardNeverLeavesTheRingOverrun)
{
    Monitor m(0.05f);
    m.consume = false; // no device: the feed runs on alone
    size_t at = 0;
    m.feedSeconds(1.0, at);
    EXPECT_GT(m.output->player().overrunRecentres(), 0u);
    EXPECT_LE(m.output->player().fill(), m.output->player().delayLength());
    // The card comes back: it plays the tone again with the delay restored.
    m.consume = true;
    // Nothing was collected during the stall, so frame 0 of the recording is the first one after
    // the card's return.
    m.feedSeconds(0.5, at);
    const double left = std::abs(playertest::tonePhasor(channel(m.played, 0, 20000, 48000), 1000.0, 192000.0));
    EXPECT_NEAR(left, 0.4, 0.01);
}

TEST(MonitoringSoundcardOutput, VolumeIsHeldBetweenZeroAndOne)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float setting, applied;
    } rows[] = {{1.5f, 1.0f}, {0.5f, 0.5f}, {-0.5f, 0.0f}, {-0.0f, 0.0f}, {nan, 0.0f}};
    for (const auto& r : rows) {
        EXPECT_EQ(audio_out::monitoringVolume(r.setting), r.applied) << r.setting;
        // Negative zero compares equal to zero, so the sign needs its own check.
        EXPECT_FALSE(std::signbit(audio_out::monitoringVolume(r.setting)));
    }
}

TEST(MonitoringSoundcardOutput, AStreamResetRecentresTheDelay)
{
    Monitor m(0.05f);
    m.consume = false;
    std::vector<float> chunk(4096, 0.0f);
    m.output->feed(chunk.data(), 4096, true);
    const auto& ring = m.output->player().ring();
    EXPECT_EQ(ring.writeCount() - ring.readCount(), 9600 + 3072);
}

} // namespace
