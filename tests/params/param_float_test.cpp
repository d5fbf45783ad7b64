/*
 * Checks the float parameters PFloat, PFloatDb and PTilt through their ways in and out: file text,
 * entry field, slider position and shown text. File text outside the range is clamped, an entry in
 * the field outside it is ignored, and non-finite input is refused on both ways. Slider steps are
 * derived from the range, which is the displayed span times ten to the power of the digits.
 * PFloatDb stores a linear factor and works in decibels on the slider and in the field, while
 * PTilt stores seconds and shows microseconds.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <cstring>

#include "params/param_float.h"
#include "support/params/fake_param_owner.h"

namespace {

class FloatFixture : public ::testing::Test {
protected:
    FakeParamOwner owner;
    char* tb() { return owner.textBuffers(); }

    // With the default curve and display scale of 1 the slider is linear and the shown number
    // equals the stored value, so a test names only what it wants to differ.
    PFloat makeFloat(const char* format, float minimum, float maximum, float value, int digits, float curve = 1.0f,
                     float displayScale = 1.0f)
    {
        return PFloat(&owner, tb(), 1, {}, {}, {}, DisplayFormats::of(format), minimum, maximum, value, digits, curve,
                      displayScale);
    }
};

struct ValueTextCase {
    float value;
    const char* expected;
};
void PrintTo(const ValueTextCase& c, std::ostream* os) { *os << c.value << " -> \"" << c.expected << "\""; }

// FloatFixture already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class PFloatValueText : public FloatFixture, public ::testing::WithParamInterface<ValueTextCase> {};

TEST_P(PFloatValueText, TrimmedFileText)
{
    // The 3 digits concern the display only: 0.138888896 must come back with nine decimals. The
    // wide range keeps the table values from being clamped.
    PFloat p(&owner, tb(), 1, {}, {}, {}, DisplayFormats::of("x|%.3f"), -1000.0f, 1000.0f, GetParam().value, 3, 1.0f,
             1.0f);
    EXPECT_STREQ(p.valueText(0), GetParam().expected);
}

// Trimming stops at the decimal point, so 100 keeps its zeros. 1e-10 has no digit left in the
// written decimals and becomes "0".
INSTANTIATE_TEST_SUITE_P(Table, PFloatValueText,
                         ::testing::Values(ValueTextCase{0.5f, "0.5"}, ValueTextCase{3.0f, "3"},
                                           ValueTextCase{100.0f, "100"}, ValueTextCase{0.0f, "0"},
                                           ValueTextCase{-0.25f, "-0.25"}, ValueTextCase{1e-10f, "0"},
                                           // Only zeros and the point are trimmed: a value just
                                           // below zero is written "-0" (it reads back as zero).
                                           ValueTextCase{-1e-10f, "-0"}, ValueTextCase{-0.0f, "-0"},
                                           ValueTextCase{180.0f, "180"}, ValueTextCase{2.5f, "2.5"},
                                           ValueTextCase{1.5f, "1.5"}, ValueTextCase{60.0f, "60"},
                                           ValueTextCase{0.0001f, "0.0001"},
                                           ValueTextCase{0.138888896f, "0.138888896"},
                                           ValueTextCase{-999.5f, "-999.5"}));

TEST_F(FloatFixture, DisplayTextUsesScaleAndMultiplier)
{
    PFloat p(&owner, tb(), 7968, {}, {}, {}, DisplayFormats::of("Force backup player on above|%.1f seconds silence"),
             0.0f, 0.5f, 0.25f, 4, 1.0f, 1.0f);
    // The multiplier applies to shown and entered numbers, not to the stored value: 0.25 * 180
    // gives 45.0, and the entry 18 is divided back to 0.1.
    p.setMultiplier(180.0f);
    EXPECT_STREQ(p.text(3, 0), "Force backup player on above|45.0 seconds silence");
    EXPECT_STREQ(p.fieldText(3), "45.0");
    p.setFieldText("18");
    EXPECT_NEAR(p.value(), 0.1f, 1e-6f);
    EXPECT_STREQ(p.displayValue(), "18.0000");
}

TEST_F(FloatFixture, SetMultiplierMarksOnlyOnChange)
{
    PFloat p = makeFloat("x|%.1f", 0.0f, 1.0f, 0.5f, 1);
    // The multiplier is already 1, so this call must not cause a needless update in the sessions.
    p.setMultiplier(1.0f);
    EXPECT_FALSE(p.takeChanged(0));
    p.setMultiplier(2.0f);
    EXPECT_TRUE(p.takeChanged(0));
}

TEST_F(FloatFixture, LowTextSnapsAndShows)
{
    PFloat p(&owner, tb(), 7969, {}, {}, {}, DisplayFormats::of("Allow turning off below|%.1f seconds silence"), 0.0f,
             0.5f, 0.2f, 4, 1.0f, 1.0f);
    // From here on, a value at or below 0.0 is replaced by 0.0 and shown as "off" in place of the
    // whole formatted number and unit.
    p.setLowText(0.0f, "off");
    p.setValue(0.0f);
    EXPECT_STREQ(p.text(0, 0), "Allow turning off below|off");
    EXPECT_EQ(p.positionToValue(0.0f), 0.0f);
    EXPECT_TRUE(p.setValue(0.3f));
    // Returns true because the value does change, from 0.3 to the low value, although -1 itself is
    // outside the range.
    EXPECT_TRUE(p.setValue(-1.0f));
    EXPECT_EQ(p.value(), 0.0f);   // at or below the threshold: the low value
}

TEST_F(FloatFixture, BackupResetEndTexts)
{
    PFloat p(&owner, tb(), 6675, {}, {}, {}, DisplayFormats::of("Backup rewind to start after|%.2f hours"), 0.0f,
             24.0f, 0.0f, 2, 1.0f, 1.0f);
    p.setLowText(0.0f, "always");
    p.setHighText(24.0f, "never");
    EXPECT_STREQ(p.text(0, 0), "Backup rewind to start after|always");
    // The upper end has a small margin: 23.99998 is close enough to become 24 and show "never".
    // 23.9999 is not, so it keeps its value and is merely rounded to 24.00 by the format.
    p.setValue(23.99998f);
    EXPECT_EQ(p.value(), 24.0f);
    EXPECT_STREQ(p.text(0, 0), "Backup rewind to start after|never");
    p.setValue(23.9999f);
    EXPECT_STREQ(p.text(0, 0), "Backup rewind to start after|24.00 hours");
    // 24 hours with 2 digits make 24 * 100 = 2400 slider units, which selects the steps 10, 10 and
    // 100 below.
    EXPECT_EQ(p.range(), 2400.0f);
    int normal = 0, drag = 0, fast = 0;
    p.steps(normal, drag, fast);
    EXPECT_EQ(normal, 10);
    EXPECT_EQ(drag, 10);
    EXPECT_EQ(fast, 100);
    EXPECT_GE(p.fieldWidth(), 5);
}

struct StepsCase {
    int range;
    int normal, drag, fast;
};
void PrintTo(const StepsCase& c, std::ostream* os) { *os << "range " << c.range; }

class PFloatSteps : public FloatFixture, public ::testing::WithParamInterface<StepsCase> {};

TEST_P(PFloatSteps, TableByRange)
{
    // digits 0, scale 1: the range is maximum - minimum
    PFloat p = makeFloat("x|%.0f", 0.0f, static_cast<float>(GetParam().range), 0.0f, 0);
    // Makes sure that the row really tests the range it names before the steps are compared.
    ASSERT_EQ(static_cast<int>(p.range()), GetParam().range);
    int normal = 0, drag = 0, fast = 0;
    p.steps(normal, drag, fast);
    EXPECT_EQ(normal, GetParam().normal);
    EXPECT_EQ(drag, GetParam().drag);
    EXPECT_EQ(fast, GetParam().fast);
}

// The rows stand in pairs on both sides of each limit, such as 63 and 64 or 50000 and 50001, so a
// comparison that is off by one fails. From 5000 up the drag step is larger than the normal one.
INSTANTIATE_TEST_SUITE_P(Table, PFloatSteps,
                         ::testing::Values(StepsCase{63, 1, 1, 1}, StepsCase{64, 2, 1, 5}, StepsCase{99, 2, 1, 5},
                                           StepsCase{100, 5, 1, 10}, StepsCase{499, 5, 1, 10},
                                           StepsCase{500, 5, 5, 10}, StepsCase{999, 5, 5, 10},
                                           StepsCase{1000, 10, 10, 100}, StepsCase{4999, 10, 10, 100},
                                           StepsCase{5000, 10, 50, 100}, StepsCase{14999, 10, 50, 100},
                                           StepsCase{15000, 50, 100, 500}, StepsCase{50000, 50, 100, 500},
                                           StepsCase{50001, 50, 500, 500}));

TEST_F(FloatFixture, CurvedSliderRoundTrip)
{
    // Curve 4 gives low frequencies more travel: 400 of 80000 is 0.005 of the range, and its
    // fourth root puts the slider at about 0.27.
    PFloat p = makeFloat("Frequency|%6.1f Hz", 0.0f, 80000.0f, 400.0f, 1, 4.0f);
    // The width of 6 in the format pads "400.0" with a blank, which must survive in the shown
    // text.
    EXPECT_STREQ(p.text(0, 0), "Frequency| 400.0 Hz");
    const float position = p.position();
    EXPECT_NEAR(position, std::pow(400.0f / 80000.0f, 0.25f), 1e-6f);
    p.setPosition(position);
    EXPECT_NEAR(p.value(), 400.0f, 0.05f);
    p.setPosition(2.0f);   // beyond the end: clamped
    EXPECT_EQ(p.value(), 80000.0f);
    // NaN is ignored and not clamped, so the value from the line before stays.
    p.setPosition(std::nanf(""));
    EXPECT_EQ(p.value(), 80000.0f);
}

struct ParseCase {
    const char* text;
    float expected;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << "\"" << c.text << "\" -> " << c.expected; }

class PFloatParse : public FloatFixture, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(PFloatParse, NonFiniteRefusedOthersClamped)
{
    // The start value 1.0 lies inside the range and differs from both ends, so in the table 1.0
    // means refused, while 0.022 and 10 mean clamped.
    PFloat p = makeFloat("Delay|%.3f sec", 0.022f, 10.0f, 1.0f, 3);
    p.setValueText(0, GetParam().text);
    EXPECT_EQ(p.value(), GetParam().expected) << GetParam().text;
    EXPECT_TRUE(std::isfinite(p.value()));
}

// "1e999" overflows to infinity and is refused, but "1e30" is still a finite float and is clamped
// to 10. A leading number is enough, so "7 seconds" gives 7.
INSTANTIATE_TEST_SUITE_P(Table, PFloatParse,
                         ::testing::Values(ParseCase{"2.5", 2.5f}, ParseCase{"nan", 1.0f}, ParseCase{"NaN", 1.0f},
                                           ParseCase{"inf", 1.0f}, ParseCase{"-inf", 1.0f},
                                           ParseCase{"1e999", 1.0f}, ParseCase{"abc", 1.0f}, ParseCase{"", 1.0f},
                                           ParseCase{"-5", 0.022f}, ParseCase{"1e30", 10.0f},
                                           ParseCase{"0.001", 0.022f}, ParseCase{"7 seconds", 7.0f}));

TEST_F(FloatFixture, RefusedTextIsReported)
{
    PFloat p = makeFloat("Delay|%.3f sec", 0.022f, 10.0f, 1.0f, 3);
    p.setValueText(0, "nan");
    // The refusal is reported to the owner with the offending text in the message.
    ASSERT_EQ(owner.rejected.size(), 1u);
    EXPECT_NE(owner.rejected[0].find("nan"), std::string::npos);
}

TEST_F(FloatFixture, FieldEntryOutsideTheRangeIsIgnored)
{
    PFloat p = makeFloat("Delay|%.3f sec", 0.022f, 10.0f, 1.0f, 3);
    EXPECT_STREQ(p.fieldText(0), "1.000");
    // File text of this size would be clamped to 10; in the entry field it is dropped and the old
    // value stays.
    p.setFieldText("11");
    p.setFieldText("nan");
    p.setFieldText("");
    EXPECT_EQ(p.value(), 1.0f);
    p.setFieldText("0.5");
    EXPECT_EQ(p.value(), 0.5f);
    EXPECT_FALSE(p.setValue(std::nanf("")));
    EXPECT_EQ(p.value(), 0.5f);
}

TEST_F(FloatFixture, SignBlanking)
{
    // The format asks for a sign, but a zero gets a blank in its place. -0.01 prints as -0.0 with
    // one digit and is treated the same way, while -0.5 keeps its minus.
    PFloat p = makeFloat("GPS|%+.1f us", -1.0f, 1.0f, 0.0f, 1);
    EXPECT_STREQ(p.text(0, 0), "GPS| 0.0 us");
    p.setValue(-0.01f);
    EXPECT_STREQ(p.text(0, 0), "GPS| 0.0 us");
    p.setValue(-0.5f);
    EXPECT_STREQ(p.text(0, 0), "GPS|-0.5 us");
    PFloat dash = makeFloat("Range - limit|%.1f", 0.0f, 1.0f, 0.0f, 1);
    EXPECT_STREQ(dash.text(0, 0), "Range - limit|0.0");   // a dash in the label stays
}

// ---------------------------------------------------------------------------

TEST_F(FloatFixture, DbTextsAndField)
{
    // 0.5 is the start value as a linear factor: 20 * log10(0.5) is -6.02 dB, and the second
    // number is the same factor in percent.
    PFloatDb p(&owner, tb(), 153, {}, {}, {}, DisplayFormats::of("Volume|%+.2f dB (%.1f%%)"), 0.5f, 3);
    EXPECT_EQ(p.typeCode(), ::ParamType::FloatDb);
    EXPECT_STREQ(p.text(0, 0), "Volume|-6.02 dB (50.0%)");
    p.setValue(1.0f);
    EXPECT_STREQ(p.text(0, 0), "Volume| 0.00 dB (100.0%)");
    // The entry field keeps the plus sign that the shown text replaces by a blank.
    EXPECT_STREQ(p.fieldText(0), "+0.00");
    p.setValue(0.0f);
    EXPECT_STREQ(p.text(0, 0), "Volume|-100.00 dB (0.0%)");
    EXPECT_STREQ(p.fieldText(0), "-99.00");
    EXPECT_EQ(p.position(), 0.0f);
    // The slider covers 100 dB, and 3 digits give 100 * 1000 units.
    EXPECT_EQ(p.range(), 100000.0f);
}

TEST_F(FloatFixture, DbSliderBottomIsSilence)
{
    PFloatDb p(&owner, tb(), 6674, {}, {}, {}, DisplayFormats::of("Volume|%+.2f dB (%.1f%%)"), 1.0f, 2);
    EXPECT_EQ(p.range(), 10000.0f);
    // This is less than half of one of the 10000 slider units above the bottom, so it counts as
    // the bottom and gives true silence, not a factor near -100 dB.
    p.setPosition(0.4f / 10000.0f);
    EXPECT_EQ(p.value(), 0.0f);
    p.setPosition(1.0f);
    EXPECT_NEAR(p.value(), 1.0f, 1e-5f);
    // The slider is linear in decibels: half of the 100 dB span is -50 dB, a factor of about
    // 0.00316.
    p.setPosition(0.5f);
    EXPECT_NEAR(20.0 * std::log10(p.value()), -50.0, 0.01);
    EXPECT_NEAR(p.position(), 0.5f, 1e-5f);
    // The entry is in decibels: 10 to the power of -6/20 is 0.501187.
    p.setFieldText("-6");
    EXPECT_NEAR(p.value(), 0.501187f, 1e-5f);
    p.setFieldText("6");   // above 0 dB: outside the range
    EXPECT_NEAR(p.value(), 0.501187f, 1e-5f);
    p.setValueText(0, "0");   // silence from the file survives
    EXPECT_EQ(p.value(), 0.0f);
    int normal = 0, drag = 0, fast = 0;
    p.steps(normal, drag, fast);
    EXPECT_EQ(normal, 10);
    EXPECT_EQ(drag, 50);
    EXPECT_EQ(fast, 100);
}

// ---------------------------------------------------------------------------

TEST_F(FloatFixture, TiltEndsAndMiddle)
{
    // The stored 5.0 means disabled. It is also what the middle of the slider gives, with negative
    // times to the left of it and positive ones to the right.
    PTilt p(&owner, tb(), 462, {}, {}, {}, DisplayFormats::of("RC|%s"), 5.0f);
    EXPECT_EQ(p.typeCode(), ::ParamType::Tilt);
    EXPECT_STREQ(p.text(0, 0), "RC|DISABLED");
    p.setPosition(0.0f);
    // The left end is -5 ms, stored as -0.005 seconds.
    EXPECT_NEAR(p.value(), -0.005f, 1e-7f);
    EXPECT_STREQ(p.text(0, 0), "RC|-5,000 \xB5s");
    p.setPosition(0.5f);
    EXPECT_EQ(p.value(), 5.0f);
    p.setValue(4.5f);
    EXPECT_STREQ(p.text(0, 0), "RC|+4,500,000 \xB5s");
    p.setValue(0.0004f);
    EXPECT_STREQ(p.text(0, 0), "RC|+400 \xB5s");
    // The entry field has no text for a tilt, even while a time is set.
    EXPECT_STREQ(p.fieldText(0), "");
    EXPECT_EQ(p.range(), 10000.0f);
}

TEST_F(FloatFixture, TiltSliderRoundTrip)
{
    PTilt p(&owner, tb(), 462, {}, {}, {}, DisplayFormats::of("RC|%s"), 5.0f);
    // Step 50 is the middle, so the round trip also covers the disabled value, which must map back
    // to 0.5.
    for (int i = 0; i <= 100; ++i) {
        const float x = i / 100.0f;
        p.setPosition(x);
        // The very ends sit on the 5 ms floor of the curve, a hair inside.
        const float tolerance = (i == 0 || i == 100) ? 3e-4f : 1e-4f;
        EXPECT_NEAR(p.valueToPosition(p.value()), x, tolerance) << x;
    }
}

struct TiltTextCase {
    float value;
    const char* text;
};

// The sign counts as a character. "+999" has 4 and stays as it is, "+1000" has 5 and becomes
// "+1,000". "-100,000" has 8 with its comma and gets no second one, while "+1000,000" has 9 and
// becomes "+1,000,000". The limit of 4.5 seconds is inclusive on both signs; the next float above
// it already reads DISABLED.
TEST(TiltText, CommasGroupTheMicroseconds)
{
    // A comma before the last three characters once the number is longer
    // than 4, another before the last seven once it is longer than 8.
    const TiltTextCase cases[] = {
        {0.0f, "+0 \xB5s"},
        {-0.0001f, "-100 \xB5s"},
        {0.000999f, "+999 \xB5s"},
        {0.001f, "+1,000 \xB5s"},
        {-0.005f, "-5,000 \xB5s"},
        {0.01f, "+10,000 \xB5s"},
        {-0.1f, "-100,000 \xB5s"},
        {1.0f, "+1,000,000 \xB5s"},
        {-4.5f, "-4,500,000 \xB5s"},
        {4.5000005f, "DISABLED"},
        {-5.0f, "DISABLED"},
    };
    for (const TiltTextCase& c : cases) {
        char out[32];
        PTilt::formatTilt(c.value, out, sizeof out);
        EXPECT_STREQ(out, c.text) << c.value;
    }
}

// The maximum is a linear factor, so 0.001 means -60 dB and leaves 40 of the 100 dB span: with 2
// digits the range is 40 * 100 = 4000.
struct DbStepsCase {
    int digits;
    float maximum;
    int range;
    int normal, drag, fast;
};

// The steps do not come from the range table of a plain PFloat alone: a range of 1000 gives 5, 5,
// 10 here, but 10, 10, 100 there.
TEST(DbSlider, StepsFollowTheDigits)
{
    FakeParamOwner owner;
    const DbStepsCase cases[] = {
        {3, 1.0f, 100000, 10, 50, 100}, {2, 1.0f, 10000, 10, 50, 100}, {2, 0.001f, 4000, 10, 10, 100},
        {1, 1.0f, 1000, 5, 5, 10},      {1, 0.001f, 400, 5, 1, 10},    {0, 1.0f, 100, 1, 1, 5},
    };
    for (const DbStepsCase& c : cases) {
        PFloatDb p(&owner, owner.textBuffers(), 153, {}, {}, {}, DisplayFormats::of("Volume|%+.2f dB (%.1f%%)"),
                   c.maximum, c.digits);
        // The constructor argument is the start value, not the limit, so the maximum has to be set
        // separately.
        p.setMaximum(c.maximum);
        EXPECT_EQ(p.range(), static_cast<float>(c.range)) << c.digits << " " << c.maximum;
        int normal = 0, drag = 0, fast = 0;
        p.steps(normal, drag, fast);
        EXPECT_EQ(normal, c.normal) << c.digits << " " << c.maximum;
        EXPECT_EQ(drag, c.drag) << c.digits << " " << c.maximum;
        EXPECT_EQ(fast, c.fast) << c.digits << " " << c.maximum;
    }
}

TEST(CodePage, TiltTextsUseTheSingleByteMicroSign)
{
    // Display texts are code-page bytes: no UTF-8 lead bytes may appear.
    for (float v : {-4.5f, -0.005f, -0.0001f, 0.0f, 0.00123f, 0.5f, 4.4f, 5.0f}) {
        char out[32];
        PTilt::formatTilt(v, out, sizeof out);
        // The longest text, such as -4,500,000 with its unit, has 13 characters because the micro
        // sign takes one byte.
        EXPECT_LE(std::strlen(out), 14u);
        for (const char* c = out; *c; ++c) {
            // UTF-8 would write the micro sign as C2 B5, so a C2 in front of it would show that
            // the text was converted.
            EXPECT_NE(static_cast<unsigned char>(*c), 0xC2) << out;
            EXPECT_NE(static_cast<unsigned char>(*c), 0xC3) << out;
        }
    }
}

} // namespace
