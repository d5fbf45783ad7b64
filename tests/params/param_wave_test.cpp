/*
 * Checks the scope displays, which decide for each session when a new picture is due and how many
 * samples to send. refreshDisplay compares the read position in the sample history with the one it
 * saw before and marks the session once a full time span has arrived or the value is new to it.
 * The fake histories let a test set positions, counts and lengths by hand. Times turn into samples
 * at 192000 per second, so the default 0.01 s is 1920 samples.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "params/param_wave.h"
#include "support/params/fake_old_samples.h"
#include "support/params/fake_param_owner.h"

namespace {

class WaveFixture : public ::testing::Test {
protected:
    FakeParamOwner owner;
    FakeOldSamples history;
    FakeOldSamples second;
    PWave wave{&owner, owner.textBuffers(), 10252, &history, &second, true, true, 0.01f, {}, NameRecord::of("FM output sound card"),
               NameRecord::of(""), DisplayFormats::of()};

    // Taking a mark clears it. Calling this between two refreshes makes sure that a mark found
    // later comes from the later refresh.
    void clearMarks(Param& p)
    {
        for (int s = 0; s < kSessionCount; ++s)
            p.takeChanged(s);
    }
};

struct ParseCase {
    const char* text;
    float expected;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << "\"" << c.text << "\" -> " << c.expected; }

class WaveParse : public WaveFixture, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(WaveParse, TimeSettingIsLimited)
{
    wave.setValueText(0, GetParam().text);
    EXPECT_EQ(wave.value(), GetParam().expected) << GetParam().text;
}

// Numbers are limited to 0.0025 to 10 s, so "0" and "-1" rise to the lower end and "100" drops to
// the upper. Texts that are no number leave the starting 0.01.
INSTANTIATE_TEST_SUITE_P(Table, WaveParse,
                         ::testing::Values(ParseCase{"0", 0.0025f}, ParseCase{"100", 10.0f},
                                           ParseCase{"0.5", 0.5f}, ParseCase{"-1", 0.0025f},
                                           ParseCase{"nan", 0.01f}, ParseCase{"x", 0.01f}));

TEST_F(WaveFixture, FileAndDisplayTexts)
{
    EXPECT_STREQ(wave.valueText(0), "0.010000");
    EXPECT_STREQ(wave.displayValue(), "0.01000");
    wave.setValue(10.0f);
    EXPECT_STREQ(wave.displayValue(), "10.0000");   // at most 7 characters
    wave.setSaved(false);
    // An unsaved scope gives an empty text instead of its number.
    EXPECT_STREQ(wave.valueText(0), "");
    EXPECT_TRUE(wave.isOwnType());
}

TEST_F(WaveFixture, RefreshWhenEnoughNewSamplesOrTheValueChanged)
{
    EXPECT_EQ(wave.refreshDisplay(3, 0), 1);          // first look: the value is new to the session
    EXPECT_TRUE(wave.changedForSession(3));
    EXPECT_FALSE(wave.changedForSession(5));
    clearMarks(wave);

    history.reads[3] = 1000;                          // 1000 samples since the last read
    wave.refreshDisplay(3, 0);                        // 0.01 s = 1920 samples: not yet
    EXPECT_FALSE(wave.changedForSession(3));
    // Even counted from the 1000 seen before, these are 2000 new samples, more than the 1920
    // needed.
    history.reads[3] = 3000;
    wave.refreshDisplay(3, 0);
    EXPECT_TRUE(wave.changedForSession(3));
    clearMarks(wave);
    wave.refreshDisplay(3, 0);                        // nothing new since
    EXPECT_FALSE(wave.changedForSession(3));
    // A position below the last one cannot be a count of new samples, so it is taken as a wrap and
    // the picture is refreshed.
    history.reads[3] = 10;                            // the ring wrapped
    wave.refreshDisplay(3, 0);
    EXPECT_TRUE(wave.changedForSession(3));
}

TEST_F(WaveFixture, LinkedWaveReusesItsDecisionThreeTimes)
{
    PWave offset(&owner, owner.textBuffers(), 10172, &history, nullptr, false, true, 0.01f, {}, {}, {},
                 DisplayFormats::of());
    offset.setHistorySlotOffset(1);
    PWave detilted(&owner, owner.textBuffers(), 10173, &second, nullptr, false, true, 0.01f, {}, {}, {},
                   DisplayFormats::of());
    // Session 3 of this wave now follows the decision of the other one. Its own history stays
    // empty, so the marks in the loop can only come from the link.
    detilted.setLinkedWave(&offset);

    history.reads[4] = 5000;                          // slot 3 + offset 1
    offset.refreshDisplay(3, 0);
    EXPECT_TRUE(offset.changedForSession(4));
    EXPECT_TRUE(offset.changedForSession(3));         // pairing rule: 3 and 4 go together

    for (int i = 0; i < 3; ++i) {
        detilted.refreshDisplay(3, 0);
        EXPECT_TRUE(detilted.changedForSession(3)) << i;
        clearMarks(detilted);
    }
    // the fourth call decides on its own: its history has no new samples
    detilted.refreshDisplay(3, 0);
    EXPECT_FALSE(detilted.changedForSession(3));
    EXPECT_EQ(detilted.value(), offset.value());
}

TEST_F(WaveFixture, SlotOffsetNeverReachesPastTheArrays)
{
    wave.setHistorySlotOffset(1);
    // Session 30 plus offset 1 would be slot 31, past the end. The calls answer 0 and -1 instead
    // of touching the arrays.
    EXPECT_EQ(wave.refreshDisplay(30, 0), 0);
    EXPECT_EQ(wave.takeSampleCount(30), -1);
    EXPECT_EQ(wave.displayBuffer(31, 0), nullptr);
    EXPECT_NE(wave.displayBuffer(30, 1), nullptr);
}

TEST_F(WaveFixture, TakeSampleCount)
{
    wave.refreshDisplay(5, 0);                // the session sees the value for the first time
    history.counts[5] = 960;
    EXPECT_EQ(wave.takeSampleCount(5), -1);   // first after a value change: resend
    history.counts[5] = 960;
    // The count is handed out once and set to 0 in the history, so the same samples are not sent
    // twice.
    EXPECT_EQ(wave.takeSampleCount(5), 960);
    EXPECT_EQ(history.counts[5], 0);
    EXPECT_EQ(wave.takeSampleCount(5), -1);   // nothing prepared
    history.counts[5] = -1;
    EXPECT_EQ(wave.takeSampleCount(5), -1);
}

TEST_F(WaveFixture, RequestWindowRaisesRequestedLengths)
{
    history.length = 200000;
    second.length = 100000;
    // 0.015625 s at 192000 samples per second is 3000 samples. The sum of 69536 fits both
    // histories.
    EXPECT_TRUE(wave.requestWindow(0, 0.015625f, 1000));   // 1000 + 3000 + 65536
    EXPECT_EQ(history.requested, 1000 + 3000 + 65536);
    EXPECT_EQ(second.requested, 1000 + 3000 + 65536);
    // 0.1 s is 19200 samples, so the extra 3000 are left out here. The 105536 needed fit the first
    // history of 200000 but not the second of 100000, and the length is still requested so that
    // the history can grow.
    EXPECT_FALSE(wave.requestWindow(0, 0.015625f, 40000)); // 40000 samples > 0.1 s: no extra; second too short
    EXPECT_EQ(second.requested, 40000 + 65536);
    // The sample count for this time is far beyond an int, so it must be limited before it is
    // converted.
    EXPECT_FALSE(wave.requestWindow(0, 1e30f, 1000));  // no overflow, just too long
}

TEST_F(WaveFixture, ShortWindow)
{
    EXPECT_TRUE(wave.isShortWindow());               // 0.01 s = 1920 samples
    wave.setValue(0.2f);
    EXPECT_FALSE(wave.isShortWindow());
    PMpx mpx(&owner, owner.textBuffers(), 10251, &history, nullptr, false, false, 0.01f, {}, {}, {},
             DisplayFormats::of(), true);
    EXPECT_TRUE(mpx.isShortWindow());
    EXPECT_EQ(mpx.takeSampleCount(3), 0);
    EXPECT_EQ(mpx.typeCode(), ::ParamType::Mpx);
    EXPECT_TRUE(mpx.isOwnType());
}

} // namespace
