// The GPS status texts and flags made from a GpsSyncState.
#include <gtest/gtest.h>

#include <limits>

#include "params/param_bool.h"
#include "params/param_string.h"
#include "params/status_texts.h"
#include "support/params/model_fakes.h"

// Turns GpsSyncState snapshots into the status texts and lock flags shown to the user and checks
// the exact wording. Most tests hand gpsStatusValuesFrom a state with only the relevant fields
// set, so the rest keep the defaults whose texts are checked first. The last test takes the full
// path: a state stored in the fake host is read by updateStatusTexts, which passes the values on
// to the display parameters and must mark only those that change.
TEST(StatusTexts, FreshStateWithoutGpsOutput)
{
    const GpsStatusValues v = gpsStatusValuesFrom(GpsSyncState{});
    EXPECT_FALSE(v.gpsLock || v.nmeaLock || v.pulseLock || v.loopbackLock || v.streamTimeLock);
    EXPECT_STREQ(v.gpsLockText, "0 seconds remaining (estimated)");
    EXPECT_STREQ(v.nmeaText, "0:00:00");
    EXPECT_STREQ(v.streamTimeText, "0:00:00");
    EXPECT_STREQ(v.pulseText, "");
    EXPECT_STREQ(v.loopbackText, "No info");
    EXPECT_STREQ(v.resampleText, "Nothing to sync to, fallback to non-GPS behavior");
    EXPECT_STREQ(v.bufferFillingText, "No sync");
}

TEST(StatusTexts, LockedState)
{
    GpsSyncState s;
    s.lockState = 1;
    // The text is the deviation from 1 in percent with four decimals: (1.000012 - 1) * 100 =
    // 0.0012.
    s.speedRatio = 1.000012f; // 0.000012 above nominal
    s.syncDelay = 1.234f;
    const GpsStatusValues v = gpsStatusValuesFrom(s);
    EXPECT_TRUE(v.gpsLock);
    // Once locked there is no time left to estimate, so the text is empty rather than "0 seconds".
    EXPECT_STREQ(v.gpsLockText, "");
    EXPECT_STREQ(v.resampleText, "0.0012 %");
    EXPECT_STREQ(v.bufferFillingText, "1.23 seconds");
}

TEST(StatusTexts, SyncStateRemarks)
{
    struct SpeedCase {
        int state;
        float speed;
        const char* text;
    };
    for (const SpeedCase c : {SpeedCase{2, 1.005f, "0.5000 % (course adjustment)"},
                              SpeedCase{2, 0.995f, "-0.5000 % (course adjustment)"},
                              SpeedCase{3, 1.0f, "0.0000 % (course adjustment, nearly there)"},
                              SpeedCase{4, 1.0f, "0.0000 % (fine adjustment, nearly there)"},
                              SpeedCase{7, 1.0f, "0.0000 % (?\?\?)"}}) {
        GpsSyncState s;
        s.lockState = c.state;
        s.speedRatio = c.speed;
        s.secondsRemaining = 42;
        const GpsStatusValues v = gpsStatusValuesFrom(s);
        EXPECT_STREQ(v.resampleText, c.text);
        EXPECT_STREQ(v.gpsLockText, "42 seconds remaining (estimated)");
        EXPECT_STREQ(v.bufferFillingText, "0.00 seconds");
    }
}

TEST(StatusTexts, TimesMatchWithinFiveSecondsAcrossMidnight)
{
    // Both are seconds of the day. They match when nmea is 0 to 4 seconds after pulse, counted
    // across midnight, and the pulse time is shown: 1 is 2 seconds after 86399, giving 23:59:59.
    // Otherwise the NMEA time appears with a remark, as for 3605 against 3600, or when nmea is
    // behind.
    struct Case {
        unsigned nmea, pulse;
        const char* text;
    };
    for (const Case c : {Case{86399, 86398, "23:59:58"}, Case{1, 86399, "23:59:59"},
                         Case{86398, 86399, "23:59:58 (not matched to pulse)"},
                         Case{3605, 3600, "1:00:05 (not matched to pulse)"}, Case{3604, 3600, "1:00:00"}}) {
        GpsSyncState s;
        s.latestNmeaSecond = c.nmea;
        s.pulseNmeaSecond = c.pulse;
        EXPECT_STREQ(gpsStatusValuesFrom(s).nmeaText, c.text) << c.nmea << " " << c.pulse;
    }
    GpsSyncState s;
    s.streamGpsSecond = 100;
    s.latestStreamGpsSecond = 90;
    // The two stream seconds differ, so the latest one is shown with the remark: 90 seconds is
    // 0:01:30.
    EXPECT_STREQ(gpsStatusValuesFrom(s).streamTimeText, "0:01:30 (not yet matched to local GPS)");
}

TEST(StatusTexts, PulseRemarks)
{
    struct Case {
        float spacing;
        bool reliable;
        const char* text;
    };
    // A spacing 500 samples below the expected 192000 is still plausible, but 191499.9 is not. NaN
    // must also end up as bad input, although every ordered comparison with it is false.
    for (const Case c : {Case{192000.0f, true, "Every 192000.0 samples"},
                         Case{191500.0f, false, "Every 191500.0 samples (waiting to see if they are reliable)"},
                         Case{191499.9f, false, "Every 191499.9 samples (expected 192000.0, bad input?)"},
                         Case{std::numeric_limits<float>::quiet_NaN(), false,
                              "Every nan samples (expected 192000.0, bad input?)"}}) {
        GpsSyncState s;
        // Without this flag the pulse text stays empty, whatever the interval says.
        s.hasPulses = true;
        s.pulseInterval = c.spacing;
        s.pulsesReliable = c.reliable;
        EXPECT_STREQ(gpsStatusValuesFrom(s).pulseText, c.text);
    }
}

TEST(StatusTexts, LoopbackText)
{
    GpsSyncState s;
    s.secondsWithoutLoopbackPeak = 4.9f;
    s.loopbackDelayEstimate = 0.0123f;
    EXPECT_STREQ(gpsStatusValuesFrom(s).loopbackText, "Initial estimate 12.3 ms");
    // Exactly 5 seconds already counts as no peak, so the text changes from the estimate in
    // milliseconds to the delay in microseconds: 0.0000125 s is 12.50.
    s.secondsWithoutLoopbackPeak = 5.0f;
    s.loopbackDelay = 0.0000125f;
    EXPECT_STREQ(gpsStatusValuesFrom(s).loopbackText, "12.50 \xB5s");
    // A locked delay is shown even when a peak was just seen, so the lock takes precedence over
    // the time limit.
    s.loopbackDelayLocked = true;
    s.secondsWithoutLoopbackPeak = 0.0f;
    EXPECT_STREQ(gpsStatusValuesFrom(s).loopbackText, "12.50 \xB5s");
}

TEST(StatusTexts, DisplaysTakeTheValuesAndMarkOnlyChanges)
{
    ModelOnFakes t;
    GpsSyncState s;
    s.lockState = 1;
    s.speedRatio = 1.0f;
    s.hasNmea = true;
    t.host().instanceConfig().gpsSyncState.store(s);
    t.model().updateStatusTexts(t.top());
    EXPECT_TRUE(t.as<PBool>(11771).value());
    EXPECT_TRUE(t.as<PBool>(13024).value());
    EXPECT_STREQ(t.as<PString>(13032).value(), "0.0000 %");
    EXPECT_TRUE(t.model().statusValues().gpsLock);

    // The stored state is the same, so the second update must leave all the status parameters
    // unmarked.
    t.clearChangeMarks();
    t.model().updateStatusTexts(t.top());
    for (int id : {11771, 13034, 13030, 13031, 13024, 13025, 13026, 13027, 13028, 13029, 13032, 13033})
        EXPECT_FALSE(t.at(id).changedForSession(3)) << id;
}
