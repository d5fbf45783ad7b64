// Sound-card speed counter, drift resampler and speed monitor: the numbers
// of their edge cases, and a simulated sound card 100 ppm off being measured.
#include <gtest/gtest.h>

#include <cmath>

#include "audio_out/drift_resampler.h"
#include "audio_out/soundcard_speed_counter.h"
#include "audio_out/speed_monitor.h"
#include "platform/clock.h"
#include "support/audio_out/audio_out_fixture.h"
#include "support/platform/scoped_wall_clock.h"

using namespace audio_out;

namespace {

// Feeds `count` callbacks of `frames` at `rate`, each `interval` seconds
// apart; returns the last reading.
double feed(SoundcardSpeedCounter& counter, int count, double frames, double rate, double interval, int64_t& now)
{
    double last = 0.0;
    for (int i = 0; i < count; ++i) {
        // The clock moves by whole nanoseconds, so each step is slightly rounded: 1024 / 192000 s
        // becomes 5,333,333 ns, about 6e-8 off in relative terms. `now` is the caller's variable
        // and keeps rising across calls, also over a counter reset.
        now += static_cast<int64_t>(std::llround(interval * 1e9));
        counter.update(frames / rate, now);
        // Read after every update, not only at the end: the warm-up counted in the tests includes
        // one ratio reading per callback.
        last = counter.currentSpeed();
    }
    return last;
}

} // namespace

TEST(SoundcardSpeedCounter, WarmsUpThenMeasuresTheCardsRealSpeed)
{
    SoundcardSpeedCounter counter; // full 32,768-entry windows
    int64_t now = 0;
    const double frames = 1024.0;
    const double rate = 192000.0;
    // 128 skipped + 32,768 window + 32,766 ratio readings: still no speed.
    EXPECT_EQ(feed(counter, 128 + 32768 + 32766, frames, rate, frames / rate, now), -1.0);
    // The 65,663rd callback gives the first reading.
    EXPECT_NEAR(feed(counter, 1, frames, rate, frames / rate, now), 1.0, 1e-6);

    // A card 100 ppm fast plays its samples in 1/1.0001 of their time.
    counter.reset();
    // 65,664 callbacks are two more than the 65,662 that still give no speed, so the value
    // returned is a real measurement.
    const double reading = feed(counter, 128 + 2 * 32768, frames, rate, frames / rate / 1.0001, now);
    // The interval of 5,332,800.05 ns rounds to 5,332,800, an error near 1e-8, which leaves room
    // for this tighter tolerance.
    EXPECT_NEAR(reading, 1.0001, 1e-7);
}

TEST(SoundcardSpeedCounter, ReadsOncePerUpdateAndStaleEntriesNeverCount)
{
    // With 16-entry windows the same warm-up ends within 128 + 32 callbacks.
    SoundcardSpeedCounter counter(16);
    int64_t now = 0;
    feed(counter, 128 + 32, 100.0, 1000.0, 0.2, now); // wall twice the audio time
    EXPECT_NEAR(counter.currentSpeed(), 0.5, 1e-12);
    // Repeated reads without an update add no ratio.
    EXPECT_EQ(counter.currentSpeed(), counter.currentSpeed());
    counter.reset();
    // A counter without updates reads 0.0, unlike the -1.0 it gives while warming up.
    EXPECT_EQ(counter.currentSpeed(), 0.0);
    // Now wall and audio time agree at 0.1 s. A leftover 0.5 ratio in either window would pull
    // this reading below 1.
    const double after = feed(counter, 128 + 32, 100.0, 1000.0, 0.1, now);
    EXPECT_NEAR(after, 1.0, 1e-12);
}

TEST(ResampleDesign, WindowSincAndIdentityAtWholePositions)
{
    ResampleTables tables;
    Resample resample(tables);
    resample.design(6);
    // These are sin²(π(j + 1) / 14), a Hann window without its zero ends: j = 0 gives sin²(π/14) =
    // 0.049516, and j = 6, the centre of 13 taps, gives 1.
    const float expected[] = {0.049516f, 0.188255f, 0.388740f, 0.611260f, 0.811745f, 0.950484f, 1.0f};
    for (int j = 0; j <= 6; ++j) {
        EXPECT_NEAR(tables.window[static_cast<size_t>(j)], expected[j], 1e-6);
        EXPECT_EQ(tables.window[static_cast<size_t>(12 - j)], tables.window[static_cast<size_t>(j)]);
    }
    EXPECT_EQ(tables.sinc[ResampleTables::kSincCentre], 1.0f);
    // The table holds 256 steps per sample, and sinc is zero at every whole offset but 0. At a
    // whole read position only the sample there contributes, which the ramp below relies on.
    for (int m : {1, 2, 100, -1, -1000})
        EXPECT_NEAR(tables.sinc[static_cast<size_t>(ResampleTables::kSincCentre + 256 * m)], 0.0f, 1e-6);

    // Half lengths are capped at 511.
    resample.design(600);
    EXPECT_EQ(resample.halfLength(), 511);

    resample.design(6);
    float ramp[40];
    for (int i = 0; i < 40; ++i)
        ramp[i] = static_cast<float>(i);
    resample.write(ramp, 40, 1);
    // Taps 4 to 16 all lie inside the written ramp, where each sample's value is its own index.
    resample.setReadPos(10.0);
    float out = 0.0f;
    resample.interpolate(&out, 1);
    EXPECT_NEAR(out, 10.0f, 1e-4);
    EXPECT_EQ(resample.readPos(), 11.0);

    // One step of 1.0 passes the end of the 32,768-frame ring: 32767.9 + 1 - 32768 = 0.9.
    resample.setReadPos(32767.9);
    resample.interpolate(&out, 1);
    EXPECT_NEAR(resample.readPos(), 0.9, 1e-9);
}

TEST(ResampleRead, StopsWhenTheRingHoldsTooLittleAndWritesWrap)
{
    ResampleTables tables;
    Resample resample(tables);
    resample.design(6);
    float zeros[64] = {};
    resample.write(zeros, 6, 1);
    float out[16];
    EXPECT_EQ(resample.read(out, 16, 1), 0); // exactly N frames ahead: nothing
    resample.write(zeros, 10, 1);
    // 16 frames are written and the last 6 must stay ahead of the read position, so 10 of the 16
    // requested come out.
    EXPECT_EQ(resample.read(out, 16, 1), 10);

    // A new design also restarts the write position: 32,760 + 20 - 32,768 = 12, where keeping the
    // earlier 16 frames would give 28.
    resample.design(2);
    std::vector<float> block(32760, 0.0f);
    resample.write(block.data(), 32760, 1);
    resample.write(zeros, 20, 1);
    EXPECT_EQ(resample.writePos(), 12);
}

TEST(DriftResampler, ControllerSetsStepFromRatioAndFill)
{
    testing_support::ScopedWallClock wall(1'000'000'000'000'000);
    struct Case {
        const char* name;
        float ratio;
        float fill;
        float expectedStep;
    };
    // a + b is 7/9500, about 0.000737, so a stream 0.002 off is corrected by much less than its
    // full deviation.
    const float a = 1.0f / 1900.0f;
    const float b = 2.0f / 9500.0f;
    const Case cases[] = {
        {"balanced", 1.0f, 0.5f, 1.0f},
        {"too low ratio acts as 1", 0.3f, 0.5f, 1.0f},
        {"too high ratio acts as 1", 2.5f, 0.5f, 1.0f},
        {"infinite ratio acts as 1", INFINITY, 0.5f, 1.0f},
        {"fast stream", 1.002f, 0.5f, 1.0f + a + b},
        {"slow stream", 0.998f, 0.5f, 1.0f / (1.0f + a + b)},
    };
    for (const Case& c : cases) {
        // A new resampler per case keeps one case's statistics out of the next.
        DriftResampler drift;
        drift.correctionGain = drift.fastCorrectionGain = 0.001f;
        drift.correctionLimit = a;
        drift.process(192000.0f, c.fill, c.ratio);
        // The tolerance is tight enough to tell the reciprocal 1 / (1 + a + b) from 1 - (a + b),
        // which differ by about 5e-7.
        EXPECT_NEAR(drift.resample().step(), c.expectedStep, 2e-7) << c.name;
        EXPECT_EQ(drift.resample().halfLength(), 6) << c.name;
    }
}

TEST(DriftResampler, FullBufferLeansOnTheLimitAndClockJumpsRestart)
{
    testing_support::ScopedWallClock wall(1'000'000'000'000'000);
    DriftResampler drift;
    drift.correctionGain = drift.fastCorrectionGain = 0.001f;
    drift.correctionLimit = 1.0f / 1900.0f;
    // The ratio stays at exactly 1, so only the full buffer can move the correction.
    for (int i = 0; i < 2100; ++i)
        drift.process(192000.0f, 1.0f, 1.0f);
    EXPECT_NEAR(drift.lastCorrection(), 1.0f + 1.0f / 1900.0f, 1e-6);

    // +10 s keeps the statistics; +11 s restarts them (mean back to 1).
    wall.clock().advance(10LL * 10'000'000);
    drift.process(192000.0f, 0.5f, 1.0f);
    // The fill is balanced again, yet the correction stays above 1 because the earlier full-buffer
    // calls still weigh in.
    EXPECT_GT(drift.lastCorrection(), 1.0f);
    wall.clock().advance(11LL * 10'000'000);
    drift.process(192000.0f, 0.5f, 1.0f);
    EXPECT_NEAR(drift.lastCorrection(), 1.0f, 1e-6);
}

TEST(SpeedMonitor, ReportsEachChangeOnceAndAsksForTheRightCount)
{
    testing_support::LoggedConfig logged;
    CallbackReportQueue reports;
    SpeedMonitor monitor(192000, &logged.config, &reports);
    // First call after the design: frames + N + 1.
    EXPECT_EQ(monitor.process(0, 192000, 4096, -1.0, -1.0, false), 4103);

    struct Case {
        double incoming;
        bool out;
    };
    // The upper limit lies between 1.0005 and 1.0006, the lower between 0.9994 and 0.99948. A
    // speed of 0 is out of range, while -1, the counter's "no speed yet", is not.
    for (const Case& c : {Case{1.0005, false}, Case{0.99948, false}, Case{1.0006, true}, Case{0.9994, true},
                          Case{0.0, true}, Case{-1.0, false}}) {
        SpeedMonitor fresh(192000, &logged.config, &reports);
        fresh.process(0, 192000, 16, c.incoming, -1.0, false);
        EXPECT_EQ(fresh.incomingOutOfRange(), c.out) << c.incoming;
    }
    // The fresh monitors shared this queue, so it must be empty before the reports below are
    // counted.
    while (!reports.empty())
        reports.drainInto(logged.config);

    for (int i = 0; i < 5; ++i)
        monitor.process(0, 192000, 16, 1.01, 1.01, true);
    // Five equal bad readings followed by one good one make two changes for each of the two
    // speeds.
    monitor.process(0, 192000, 16, 1.0, 1.0, true);
    int replaceCount = 0;
    int addCount = 0;
    reports.drain([&](const CallbackReport& r) {
        if (r.kind == CallbackReport::ReplaceStatus)
            ++replaceCount;
        if (r.kind == CallbackReport::AddStatus)
            ++addCount;
    });
    EXPECT_EQ(replaceCount, 2); // too fast, then OK again (keys 7 and 8)
    EXPECT_EQ(addCount, 2);     // the sound card's pair, unkeyed
    EXPECT_TRUE(logged.waitForLog("Incoming stream is too fast or too slow: 1.01x"));
    EXPECT_TRUE(logged.waitForLog("Soundcard playback rate is now OK: 1x the requested speed"));
}
