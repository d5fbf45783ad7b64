// GPS pulse detection, pulse registration and the I/O loopback delay meter
// on synthetic sound-card input.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "audio_out/gps_nmea_time_reader.h"
#include "audio_out/gps_pulse_detector.h"
#include "audio_out/gps_pulse_registration.h"
#include "audio_out/loopback_delay_meter.h"
#include "player/real_fft.h"
#include "support/audio_out/audio_out_fixture.h"
#include "support/audio_out/gps_signals.h"

using namespace audio_out;
using testing_support::LoggedConfig;
using testing_support::pulseSample;

namespace {

constexpr uint32_t kRate = 192000;

struct PulseFixture : ::testing::Test {
    // Plays `frames` frames of two channels through the detector in
    // callbacks of `block` frames; channel 0 from `signal`.
    template <class Signal>
    void play(uint64_t frames, unsigned long block, Signal signal)
    {
        std::vector<float> input(block * 2);
        for (uint64_t done = 0; done < frames; done += block) {
            for (unsigned long i = 0; i < block; ++i) {
                input[2 * i] = signal(done + i);
                input[2 * i + 1] = 0.0f;
            }
            detector.process(input.data(), block, 2, 0, played, registration, state, logged.config.logger());
            played += block;
        }
    }
    std::vector<PulseRecord> registered()
    {
        std::vector<PulseRecord> out;
        while (registration.ring[registration.readIndex].valid) {
            out.push_back(registration.ring[registration.readIndex]);
            registration.ring[registration.readIndex] = PulseRecord{};
            registration.readIndex = (registration.readIndex + 1) & 15;
        }
        return out;
    }

    player::RealFftSetup fft;
    LoggedConfig logged;
    GpsNmeaTimeReader reader{&logged.config};
    GpsSyncState state;
    PulseRegistration registration{kRate, logged.config.logger(), reader, state};
    PulseDetector detector{kRate};
    uint64_t played = 0;
};

TEST_F(PulseFixture, FractionalEdgesWithNoiseWithinATenthOfASample)
{
    std::mt19937 random(27);
    std::normal_distribution<float> noise(0.0f, 0.0001f);
    const double fractions[] = {0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 0.33, 0.66};
    std::vector<double> edges;
    double edge = 150000.0; // beyond the half-second hold-off after start
    for (double f : fractions) {
        edges.push_back(std::floor(edge) + f);
        edge += kRate;
    }
    play(static_cast<uint64_t>(edge), 1024, [&](uint64_t t) {
        float s = noise(random);
        for (double e : edges)
            if (std::fabs(static_cast<double>(t) - e) < 30000.0)
                s += pulseSample(static_cast<double>(t), e, 0.5f);
        return s;
    });
    const auto pulses = registered();
    ASSERT_EQ(pulses.size(), edges.size());
    // The first pulse after silence triggers on the pre-ringing of its
    // band-limited edge (the peak it is measured against is still the
    // noise); pulse registration's interval check keeps it from counting.
    // Every later edge is registered one frame before its half-height
    // crossing (positions count from one frame before the oldest held
    // sample), within 0.1 sample.
    for (size_t i = 1; i < pulses.size(); ++i) {
        const double found = static_cast<double>(pulses[i].position) + pulses[i].fraction;
        EXPECT_GE(pulses[i].fraction, 0.0);
        EXPECT_LT(pulses[i].fraction, 1.0);
        EXPECT_NEAR(found - (edges[i] - 1.0), 0.0, 0.1) << "edge " << edges[i];
    }
    EXPECT_TRUE(state.pulseLevelOk);
    EXPECT_TRUE(state.hasPulses);
}

TEST_F(PulseFixture, HoldOffNegativePulsesSilenceAndCallbackBoundaries)
{
    // A second edge 50,000 frames after the first is ignored; a negative
    // pulse never triggers; an edge straddling two callbacks is found like
    // any other.
    const double edges[] = {110000.5, 160000.5, 110000.5 + kRate};
    play(3 * kRate, 777, [&](uint64_t t) {
        const double x = static_cast<double>(t);
        return pulseSample(x, edges[0], 0.5f) + pulseSample(x, edges[1], 0.5f) + pulseSample(x, edges[2], 0.5f) -
               pulseSample(x, 110000.0 + 1.5 * kRate, 0.9f);
    });
    const auto pulses = registered();
    ASSERT_EQ(pulses.size(), 2u);
    EXPECT_NEAR(static_cast<double>(pulses[1].position) + pulses[1].fraction - (edges[2] - 1.0), 0.0, 0.1);

    // Silence: the level is lost and the intervals count as made up.
    const float peak = detector.peak();
    play(static_cast<uint64_t>(kRate * std::log(peak / 0.0009f)) + 2048, 1024, [](uint64_t) { return 0.0f; });
    EXPECT_FALSE(state.pulseLevelOk);
    EXPECT_FALSE(state.hasPulses);
    EXPECT_EQ(registration.intervalAverage.warmup, 1);
    for (const PulseInterval& i : registration.intervals)
        EXPECT_TRUE(i.madeUp && i.samples == 0.0);
}

TEST_F(PulseFixture, EdgeLocationPinnedOnAStep)
{
    // A plain step between held samples 16 and 17: the windowed, upsampled
    // block crosses half its maximum between them.
    float held[32] = {};
    for (int k = 17; k < 32; ++k)
        held[k] = 1.0f;
    const double p = detector.locateEdge(held);
    EXPECT_GT(p, 16.0);
    EXPECT_LT(p, 17.0);
    float flat[32] = {};
    EXPECT_EQ(detector.locateEdge(flat), 0.0);
}

struct Registration : ::testing::Test {
    // GCC 12 warns, wrongly, that the copy inside `"text" + std::string`
    // may overlap itself (-Wrestrict, GCC bugs 105329 and 105651); off for this function alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    void nmea(uint32_t second)
    {
        const std::string hhmmss = fmt::format("{:02d}{:02d}{:02d}.00", second / 3600, second / 60 % 60, second % 60);
        // Each sentence ends with the next one's "$", which has it parsed.
        const std::string text = (started ? "" : "$") + std::string("GPGGA,") + hhmmss + "*00\r\n$";
        started = true;
        t += 1'000'000'000;
        reader.feed(reinterpret_cast<const uint8_t*>(text.data()), text.size(), t);
    }
#pragma GCC diagnostic pop
    LoggedConfig logged;
    GpsNmeaTimeReader reader{&logged.config};
    GpsSyncState state;
    PulseRegistration registration{kRate, logged.config.logger(), reader, state};
    int64_t t = 0;
    bool started = false;
};

TEST_F(Registration, SecondsFromTheNmeaTime)
{
    struct Case {
        uint32_t nmea, lastNmea, expected;
        uint32_t second;
        const char* warning;
    };
    const Case cases[] = {
        {100, 99, 101, 101, nullptr},       // usual: the newest time names the previous pulse
        {100, 100, 57, 57, nullptr},        // no new time: the count runs on
        {86399, 86398, 0, 0, nullptr},      // midnight
        {86399, 3, 5, 0, "Synced-to NMEA stamp is outdated - moving from 5 to 0"},
    };
    for (const Case& c : cases) {
        nmea(c.nmea);
        registration.lastNmeaSecond = c.lastNmea;
        registration.expectedSecond = c.expected;
        registration.registerPulse(1000, 0.0, false);
        const PulseRecord& r = registration.ring[(registration.writeIndex + 15) & 15];
        EXPECT_EQ(r.nmeaSecond, c.second) << c.nmea;
        EXPECT_EQ(registration.expectedSecond, (c.second + 1) % 86400);
        if (c.warning) {
            EXPECT_TRUE(logged.waitForLog(c.warning));
        }
    }
}

TEST_F(Registration, ReliabilityAverageAndMadeUpPulses)
{
    const double high = kRate * (1.0 + 1.0 / 950.0);
    int64_t position = 0;
    auto pulse = [&](double interval, bool madeUp = false) {
        position += static_cast<int64_t>(interval);
        registration.registerPulse(position, 0.0, madeUp);
    };
    for (int i = 0; i < 8; ++i)
        pulse(std::floor(high));
    EXPECT_TRUE(state.pulsesReliable);
    pulse(std::floor(high) + 2.0);
    EXPECT_FALSE(state.pulsesReliable);
    for (int i = 0; i < 7; ++i)
        pulse(kRate);
    EXPECT_FALSE(state.pulsesReliable);
    pulse(kRate);
    EXPECT_TRUE(state.pulsesReliable);

    // A made-up pulse clears the flags; a real one within half a second
    // replaces its position and nothing else.
    registration.samplesSinceLastPulse = 0;
    pulse(kRate, true);
    EXPECT_FALSE(state.pulsesReliable);
    EXPECT_FALSE(state.hasPulses);
    const uint32_t write = registration.writeIndex;
    registration.samplesSinceLastPulse = 1000;
    registration.registerPulse(position + 1000, 0.5, false);
    EXPECT_EQ(registration.writeIndex, write);
    const PulseRecord& newest = registration.ring[(write + 15) & 15];
    EXPECT_EQ(newest.position, position + 1000);
    EXPECT_EQ(newest.fraction, 0.5);
    EXPECT_TRUE(newest.madeUp);
    EXPECT_FALSE(registration.lastPulseMadeUp);
}

TEST_F(Registration, AverageStartsAfterFiveReliablePulses)
{
    registration.start();
    int64_t position = 0;
    for (int i = 0; i < 8; ++i) {
        position += kRate + 10;
        registration.registerPulse(position, 0.0, false);
    }
    ASSERT_TRUE(state.pulsesReliable);
    // The 8th pulse was the first reliable one; warm-up 5 takes four more.
    for (int i = 0; i < 4; ++i) {
        position += kRate + 10;
        registration.registerPulse(position, 0.0, false);
        EXPECT_EQ(registration.samplesPerGpsSecond(), 0.0);
    }
    position += kRate + 10;
    registration.registerPulse(position, 0.0, false);
    EXPECT_DOUBLE_EQ(registration.samplesPerGpsSecond(), kRate + 10.0);
}

// ---- I/O loopback delay meter ----

struct LoopbackFixture : ::testing::Test {
    // The reference as it comes back `delay` samples later, with noise: the
    // sines analytically, the burst of each period at its delayed place.
    void run(double delay, double seconds)
    {
        std::mt19937 random(3);
        std::normal_distribution<float> noise(0.0f, 0.0005f);
        std::vector<float> sines(4096);
        for (int n = 0; n < 4096; ++n) {
            double sum = 0.0;
            for (int k = 1; k <= 128; k *= 2)
                sum += std::sin(2.0 * M_PI * k * (n - delay) / 4096.0);
            sines[static_cast<size_t>(n)] = static_cast<float>(sum / 32.0);
        }
        const unsigned long block = 1024;
        std::vector<float> input(block * 2);
        const auto total = static_cast<uint64_t>(seconds * kRate);
        for (uint64_t done = 0; done < total; done += block) {
            for (unsigned long i = 0; i < block; ++i) {
                const uint64_t n = done + i;
                const double x = std::fmod(static_cast<double>(n) - delay + 262144.0, 262144.0);
                float s = sines[n & 4095] + noise(random);
                if (x < 128.0)
                    s += static_cast<float>(std::sin(M_PI * x / 4.0) / 16.0);
                input[2 * i] = 0.0f;
                input[2 * i + 1] = s;
            }
            meter.process(input.data(), block, 2, 1, state);
        }
    }
    player::RealFftSetup fft;
    GpsSyncState state;
    LoopbackDelayMeter meter{kRate};
};

TEST_F(LoopbackFixture, ReferenceSignalPinned)
{
    // Sample 64: the burst is sin(16 pi) = 0; the sines at 64/4096 of their periods.
    double sum = 0.0;
    for (int k = 1; k <= 128; k *= 2)
        sum += std::sin(2.0 * M_PI * k * 64.0 / 4096.0);
    EXPECT_NEAR(LoopbackDelayMeter::referenceSample(64), sum / 32.0, 1e-6);
    EXPECT_NEAR(LoopbackDelayMeter::referenceSample(2) - LoopbackDelayMeter::referenceSample(2 + 262144 - 4096 * 63),
                1.0 / 16.0, 1e-6); // sin(pi/2)/16 on top of the same sines
}

struct DelayCase {
    double delay;
    int32_t coarse;
};

class LoopbackLock : public LoopbackFixture, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(LoopbackLock, LocksOnTheSimulatedDelay)
{
    meter.start(state);
    const DelayCase c = GetParam();
    run(c.delay, 55.0);
    EXPECT_EQ(meter.coarseDelay(), c.coarse);
    EXPECT_TRUE(state.loopbackDelayLocked);
    EXPECT_NEAR(meter.measuredDelay(), c.delay, 0.05);
    EXPECT_NEAR(state.loopbackDelay, c.delay / kRate, 0.05 / kRate);
    EXPECT_LT(state.secondsWithoutLoopbackPeak, 1.5f);
}

INSTANTIATE_TEST_SUITE_P(Delays, LoopbackLock, ::testing::Values(DelayCase{1000.3, 1024}, DelayCase{5000.5, 4992}));

TEST_F(LoopbackFixture, OffOrOneChannelMeasuresNothing)
{
    meter.start(state);
    run(1000.3, 25.0);
    ASSERT_GT(meter.smoothedDelay(), 0.0);
    std::vector<float> input(2048, 0.1f);
    meter.process(input.data(), 1024, 2, -1, state);
    EXPECT_EQ(meter.lockCount(), 0);
    EXPECT_EQ(meter.smoothedDelay(), 0.0);
    EXPECT_EQ(meter.measuredDelay(), 0.0);
    EXPECT_EQ(meter.coarseDelay(), 1024) << "the coarse state stays";
}

} // namespace
