/*
 * Checks how PBool converts between text, numbers and its two states, and what its display kind
 * allows. Each test builds its own FakeParamOwner and gives the owner's text buffers to the
 * parameter, so no state passes between tests. Values go in through setValueText, setNumericValue
 * or setValue and come back as the value, the file text (1 or 0) and the shown text (YES or NO).
 */
#include <gtest/gtest.h>

#include <ostream>

#include "params/param_bool.h"
#include "support/params/fake_param_owner.h"

namespace {

struct ParseCase {
    const char* text;
    bool expected;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << "\"" << c.text << "\" -> " << c.expected; }

class PBoolParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(PBoolParse, TextReadAsDecimal)
{
    FakeParamOwner owner;
    // Starts from the opposite of the expected state, so a setValueText that changed nothing would
    // fail on every row.
    PBool p(&owner, owner.textBuffers(), 524, !GetParam().expected, PBool::kSwitch, {}, {}, {},
            DisplayFormats::of("Enable web interface|%s"));
    p.setValueText(0, GetParam().text);
    EXPECT_EQ(p.value(), GetParam().expected);
}

// Words carry no leading number and count as 0, so even "YES" gives false. "0x1" stops at the x
// and is 0 too, while a number too long for an integer must still come out as true.
INSTANTIATE_TEST_SUITE_P(Table, PBoolParse,
                         ::testing::Values(ParseCase{"1", true}, ParseCase{"0", false}, ParseCase{"", false},
                                           ParseCase{"NO", false}, ParseCase{"YES", false},
                                           ParseCase{" 7", true}, ParseCase{"-1", true},
                                           ParseCase{"99999999999999999999999", true}, ParseCase{"0x1", false}));

TEST(PBool, FromNumberThreshold)
{
    FakeParamOwner owner;
    PBool p(&owner, owner.textBuffers(), 1, true, PBool::kCheckBox, {}, {}, {}, DisplayFormats::of("x|%s"));
    // The start value is true, so 0.49 has to switch it off; 0.5 itself already belongs to the
    // true side.
    p.setNumericValue(0, 0.49f);
    EXPECT_FALSE(p.value());
    p.setNumericValue(0, 0.5f);
    EXPECT_TRUE(p.value());
    EXPECT_EQ(p.numericValue(0), 1.0f);
}

TEST(PBool, IndicatorIsNeitherSavedNorEditable)
{
    FakeParamOwner owner;
    PBool p(&owner, owner.textBuffers(), 11771, false, PBool::kIndicator, {}, {}, {}, DisplayFormats::of("GPS lock|%s"));
    EXPECT_FALSE(p.isSaved());
    // Starting at -1 also covers the index below the first session.
    for (int s = -1; s < kSessionCount; ++s)
        EXPECT_FALSE(p.isEditable(s));
}

TEST(PBool, TextsAndFileText)
{
    FakeParamOwner owner;
    PBool p(&owner, owner.textBuffers(), 524, true, PBool::kSwitch, ShortKeys::of("WebEnab"),
            NameRecord::of("Web interface"), NameRecord::of("Enable web interface"),
            DisplayFormats::of("Enable web interface|%s"));
    EXPECT_STREQ(p.text(4, 0), "Enable web interface|YES");
    EXPECT_EQ(p.text(4, 1), nullptr);
    EXPECT_STREQ(p.valueText(0), "1");
    EXPECT_STREQ(p.displayValue(), "YES");
    p.setValue(false);
    EXPECT_STREQ(p.valueText(0), "0");
    EXPECT_STREQ(p.text(4, 0), "Enable web interface|NO");
    EXPECT_TRUE(p.isOwnType());
    EXPECT_EQ(p.typeCode(), ::ParamType::Bool);
}

TEST(PBool, MismatchedFormatIsShownAsPlainText)
{
    // A format whose conversion wants a number must not be handed a text.
    FakeParamOwner owner;
    PBool p(&owner, owner.textBuffers(), 1, true, PBool::kSwitch, {}, {}, {}, DisplayFormats::of("Bad|%d %s"));
    EXPECT_STREQ(p.text(0, 0), "Bad|%d %s");
}

} // namespace
