/*
 * Checks text parameters: change marks, the cut to a maximum length, the check against a regular
 * expression and the hiding of secret texts. A new text passes through the same checks whether it
 * comes from setValue, the settings file or the edit field, and a refused one leaves the old text
 * in place and reports a line to the owner. The tests build their parameters through make, so each
 * can choose its own length, default and pattern.
 */
#include <gtest/gtest.h>

#include <string>

#include "params/param_string.h"
#include "support/params/fake_param_owner.h"

namespace {

class StringFixture : public ::testing::Test {
protected:
    FakeParamOwner owner;
    // The returned PString is built directly in the caller's variable. It refers to the fixture's
    // owner, which outlives it. An empty pattern switches the check off.
    PString make(int maxLength, const char* text, const std::string& pattern = std::string(), int id = 5889)
    {
        return PString(&owner, owner.textBuffers(), id, maxLength, text, ShortKeys::of("QMUXMIP"),
                       NameRecord::of("Karvex Quillmux Decoder"), NameRecord::of("Subscribe to multicast IP"),
                       DisplayFormats::of("Subscribe to multicast IP|%s"), pattern);
    }
};

TEST_F(StringFixture, SameTextChangesNothing)
{
    PString p = make(64, "239.1.2.3");
    EXPECT_FALSE(p.setValue("239.1.2.3"));
    EXPECT_FALSE(p.textChanged());
    EXPECT_TRUE(p.setValue("239.1.2.4"));
    // Reading this flag clears it, hence the false on the next line. The session marks are
    // separate: session 9 is still marked after the flag has been taken.
    EXPECT_TRUE(p.takeTextChanged());
    EXPECT_FALSE(p.takeTextChanged());
    EXPECT_TRUE(p.changedForSession(9));
}

TEST_F(StringFixture, TextsAreCutToTheMaximumLength)
{
    PString p = make(16, "");
    EXPECT_TRUE(p.setValue(std::string(16, 'a').c_str()));
    EXPECT_EQ(std::string(p.value()), std::string(16, 'a'));
    // The 17 letters are cut to 16 and still differ from the stored "aaa...", so the call reports
    // a change.
    EXPECT_TRUE(p.setValue(std::string(17, 'b').c_str()));
    EXPECT_EQ(std::string(p.value()), std::string(16, 'b'));
    EXPECT_EQ(p.fieldWidth(), 16);
    PString def = make(4, "4.1.2.3");   // the default is cut too
    EXPECT_STREQ(def.value(), "4.1.");
}

TEST_F(StringFixture, EmptyPatternAcceptsEverythingIncludingEmpty)
{
    PString p = make(64, "x");
    EXPECT_TRUE(p.acceptsText(""));
    EXPECT_TRUE(p.setValue(""));
    EXPECT_STREQ(p.value(), "");
}

TEST_F(StringFixture, PatternMustMatchTheWholeText)
{
    // The default "" does not match this pattern, yet it is neither replaced nor reported: the two
    // lines counted below come from the two refused calls. Both refused texts contain a matching
    // part, so a search instead of a full match would let them in.
    PString p = make(64, "", "[0-9]+(\\.[0-9]+){3}");
    EXPECT_TRUE(p.setValue("239.1.2.3"));
    EXPECT_FALSE(p.setValue("239.1.2.3x"));
    EXPECT_FALSE(p.setValue("x239.1.2.3"));
    EXPECT_STREQ(p.value(), "239.1.2.3");
    ASSERT_EQ(owner.rejected.size(), 2u);
    EXPECT_EQ(owner.rejected[0], "PARAM_QMUX_Decoder_SubscribeMulticastIP: Rejected string \"239.1.2.3x\" because of "
                                 "mismatch with regular expression \"[0-9]+(\\.[0-9]+){3}\"");
}

TEST_F(StringFixture, FileAndFieldPathsAreChecked)
{
    PString p = make(64, "1.2.3.4", "[0-9.]+");
    // The letters, the line feed and the brackets are all outside [0-9.], so a file text cannot
    // smuggle in a second line here.
    p.setValueText(0, "evil\n[Web interface]");
    EXPECT_STREQ(p.value(), "1.2.3.4");
    p.setFieldText("5.6.7.8");
    EXPECT_STREQ(p.value(), "5.6.7.8");
}

TEST_F(StringFixture, BrokenPatternRefusesNewTexts)
{
    PString p = make(64, "keep", "([unclosed");
    // The pattern is found to be broken during construction, before a text is set. The default
    // survives, but nothing can replace it afterwards.
    EXPECT_FALSE(owner.rejected.empty());
    EXPECT_FALSE(p.setValue("other"));
    EXPECT_STREQ(p.value(), "keep");
}

TEST_F(StringFixture, DisplayAndFileTexts)
{
    PString p = make(64, "239.1.2.3");
    EXPECT_STREQ(p.text(5, 0), "Subscribe to multicast IP|239.1.2.3");
    EXPECT_STREQ(p.valueText(0), "239.1.2.3");
    EXPECT_STREQ(p.displayValue(), "239.1.2.3");
    EXPECT_STREQ(p.fieldText(5), "239.1.2.3");
    EXPECT_FALSE(p.isPassword());
    EXPECT_EQ(p.typeCode(), ParamType::String);
    // A text holding a conversion is shown as it is, not interpreted.
    p.setValue("%s%n%d");
    EXPECT_STREQ(p.text(5, 0), "Subscribe to multicast IP|%s%n%d");
    EXPECT_FALSE(p.setNumericValue(0, 3.0f));
    EXPECT_STREQ(p.value(), "%s%n%d");
}

TEST_F(StringFixture, SecretTextsNeverShowInClear)
{
    PString key(&owner, owner.textBuffers(), 11284, 128, "", ShortKeys::of("QMUXPW"),
                NameRecord::of("Karvex Quillmux Decoder"), NameRecord::of("Password (unsaved)"),
                DisplayFormats::of("New password|%s"), "[a-z]+");
    key.setSecret(true);
    EXPECT_TRUE(key.isPassword());
    EXPECT_STREQ(key.text(3, 0), "New password|");
    EXPECT_TRUE(key.setValue("hunter"));
    // Six letters are shown as eight stars, so the mask does not give away the length. An empty
    // secret shows no stars, which tells the user that none is set.
    EXPECT_STREQ(key.text(3, 0), "New password|********");
    EXPECT_STREQ(key.fieldText(3), "********");
    EXPECT_STREQ(key.displayValue(), "********");
    EXPECT_STREQ(key.valueText(0), "hunter");   // the walks and the settings file need it
    EXPECT_STREQ(key.value(), "hunter");
    EXPECT_FALSE(key.setValue("Hunter2"));      // refused by the pattern
    ASSERT_EQ(owner.rejected.size(), 1u);
    // The refusal line may end up where others can read it, so it carries a placeholder instead of
    // the refused text.
    EXPECT_EQ(owner.rejected[0].find("Hunter2"), std::string::npos);
    EXPECT_NE(owner.rejected[0].find("<hidden>"), std::string::npos);
}

} // namespace
