/*
 * Checks the behaviour shared by value parameters on a PFloat, then buttons and the text field and
 * slider interfaces. A value parameter keeps the value in use apart from the user's own copy, and
 * a state number records which one is shown: 0 after a reset, 1 for the default, 2 for the user's
 * value, 4 for the reference and 5 after a change by the program. Changes leave one mark per
 * session, and takeChanged and takeEditChanged clear a mark as they read it. The tests therefore
 * clear old marks before they look for new ones.
 */
#include <gtest/gtest.h>

#include "params/param_bool.h"
#include "params/param_button.h"
#include "params/param_float.h"
#include "support/params/fake_param_owner.h"

namespace {

// Looks at the marks without clearing them, so a test can call it and still take the marks
// afterwards.
bool anyChanged(const Param& p)
{
    for (int s = 0; s < kSessionCount; ++s)
        if (p.changedForSession(s))
            return true;
    return false;
}

// Not the opposite of anyChanged: when just some sessions are marked, anyChanged is true and this
// is false.
bool allChanged(const Param& p)
{
    for (int s = 0; s < kSessionCount; ++s)
        if (!p.changedForSession(s))
            return false;
    return true;
}

class ValueParamTest : public ::testing::Test {
protected:
    FakeParamOwner owner;
    // Starts with both the value and the user copy at the default 1.0 and with state 0. The tests
    // below count on this starting point.
    PFloat p{&owner, owner.textBuffers(), 4648, ShortKeys::of("FmBuff"), NameRecord::of("Karvex Quillmux Decoder"),
             NameRecord::of("Delay"), DisplayFormats::of("Delay|%.3f sec"), 0.022f, 10.0f, 1.0f, 3, 1.0f, 1.0f};
};

TEST_F(ValueParamTest, SetValueWithTheCurrentValueChangesNothing)
{
    EXPECT_FALSE(p.setValue(1.0f));
    EXPECT_EQ(p.state(), 0);
    EXPECT_FALSE(anyChanged(p));
    EXPECT_FALSE(owner.parametersChanged.load());
}

TEST_F(ValueParamTest, SetValueWithANewValueMarksEverySession)
{
    EXPECT_TRUE(p.setValue(2.0f));
    EXPECT_TRUE(allChanged(p));
    EXPECT_EQ(p.state(), 5);
}

TEST_F(ValueParamTest, SetValueTextWithCurrentValueUpdatesTheUserCopy)
{
    p.setValue(3.0f);      // user copy stays 1.0
    // Clears the marks left by setValue, so that the marks found below can come from setValueText
    // alone.
    for (int s = 0; s < kSessionCount; ++s)
        p.takeChanged(s);
    // False because the value in use is already 3. The call still matters: it moves the user copy
    // from 1 to 3, marks the sessions and changes the state from 5 to 2.
    EXPECT_FALSE(p.setValueText(0, "3"));
    EXPECT_EQ(p.userValue(), 3.0f);
    EXPECT_TRUE(allChanged(p));
    EXPECT_EQ(p.state(), 2);
}

TEST_F(ValueParamTest, SelectValueStates)
{
    p.setValueText(0, "4");                 // user 4
    p.selectValue(1);                       // show the default
    EXPECT_EQ(p.value(), 1.0f);
    EXPECT_EQ(p.userValue(), 4.0f);
    EXPECT_EQ(p.state(), 1);
    p.selectValue(2);                       // back to the user's value
    EXPECT_EQ(p.value(), 4.0f);
    p.toggleSelection();                    // from 2: select 1
    EXPECT_EQ(p.state(), 1);
    p.toggleSelection();                    // from 1: select 2
    EXPECT_EQ(p.state(), 2);
    EXPECT_EQ(p.value(), 4.0f);
    p.markChanged(-1);                      // state 5
    p.toggleSelection();
    EXPECT_EQ(p.state(), 2);
    // Unlike selectValue(1), which only shows the default and keeps the user's 4, this overwrites
    // the user copy, so the 4 cannot be brought back.
    p.selectValue(0);                       // reset the user's value to the default
    EXPECT_EQ(p.userValue(), 1.0f);
    EXPECT_EQ(p.value(), 1.0f);
    EXPECT_EQ(p.state(), 0);
}

TEST_F(ValueParamTest, SelectValueFourWithReferenceEqualDefaultOnlySetsState)
{
    p.setValue(5.0f);
    p.selectValue(4);
    EXPECT_EQ(p.value(), 5.0f);
    EXPECT_EQ(p.state(), 4);
}

TEST_F(ValueParamTest, SelectValueDoesNothingWhenNotComparable)
{
    // Without comparison there is nothing to switch between, so selectValue(1) changes neither the
    // value nor the state 5 that setValue left.
    p.setComparable(false);
    p.setValue(5.0f);
    p.selectValue(1);
    EXPECT_EQ(p.value(), 5.0f);
    EXPECT_EQ(p.state(), 5);
}

TEST_F(ValueParamTest, IsAtDefaultNeedsTheUserCopyToo)
{
    EXPECT_TRUE(p.isAtDefault());
    // Puts 4 in the user copy before the default is shown. The value then equals the default while
    // the user's 4 is still stored, and such a parameter must not count as untouched.
    p.setValueText(0, "4");
    p.selectValue(1);
    EXPECT_EQ(p.value(), 1.0f);
    EXPECT_FALSE(p.isAtDefault());
}

TEST_F(ValueParamTest, SelectDefaultIfDisabled)
{
    EXPECT_FALSE(p.selectDefaultIfDisabled());   // enabled
    p.setEnabled(false);
    EXPECT_FALSE(p.selectDefaultIfDisabled());   // revert not asked for
    p.setRevertWhenDisabled(true);
    // Both conditions are needed, disabled and revert asked for. The state becomes 1, as after
    // selectValue(1).
    EXPECT_TRUE(p.selectDefaultIfDisabled());
    EXPECT_EQ(p.state(), 1);
}

TEST_F(ValueParamTest, NamesAndFlags)
{
    EXPECT_STREQ(p.sectionName(), "Karvex Quillmux Decoder");
    EXPECT_STREQ(p.keyName(0), "Delay");
    EXPECT_STREQ(p.shortKey(), "FmBuff");
    EXPECT_STREQ(p.alternateShortKey(), "");
    EXPECT_EQ(p.valueCount(), 1);
    EXPECT_TRUE(p.hasValue());
    EXPECT_TRUE(p.isSaved());
    EXPECT_TRUE(p.isPresetMember());
    p.setSaved(false);
    EXPECT_FALSE(p.isPresetMember());   // presets hold saved values only
    EXPECT_TRUE(p.isAllowed(false));
    // Closes the plain and the extended case together. setAllowedExtended(true) then reopens the
    // extended case alone, which is the one asked about with true.
    p.setAllowed(false);
    EXPECT_FALSE(p.isAllowed(true));
    p.setAllowedExtended(true);
    EXPECT_TRUE(p.isAllowed(true));
    EXPECT_FALSE(p.isAllowed(false));
}

TEST_F(ValueParamTest, FlagSettersChain)
{
    Param* same = p.setEditable(false)->setSaved(false)->setComparable(false)->setPresetMember(false);
    EXPECT_EQ(same, &p);
    EXPECT_FALSE(p.isSaved());
    EXPECT_FALSE(p.isComparable());
}

TEST(NameRecordTest, SecondNameWinsWhenPresent)
{
    EXPECT_STREQ(NameRecord::of("First").chosen(), "First");
    EXPECT_STREQ(NameRecord::of("First", "Second").chosen(), "Second");
    // An empty second name does not replace the first, although an empty first name still counts
    // as a name in the next check.
    EXPECT_STREQ(NameRecord::of("First", "").chosen(), "First");
    EXPECT_EQ(NameRecord::of("").count, 1);
    EXPECT_EQ(NameRecord::of(nullptr).count, 0);
    ShortKeys keys = ShortKeys::of("ABCDEFGHIJ");
    // Keys hold at most eight characters: the ten letters lose "IJ".
    EXPECT_STREQ(keys.key, "ABCDEFGH");
    EXPECT_STREQ(keys.alternateKey, "");
}

TEST_F(ValueParamTest, SetEditableMarksOnlyTheProgramIndex)
{
    p.setEditable(false);
    // The editable flag is not a right of one session, so sessions 0 to 29 get no mark and index
    // 30 carries the news.
    for (int s = 0; s < 30; ++s)
        EXPECT_FALSE(p.takeEditChanged(s)) << s;
    EXPECT_TRUE(p.takeEditChanged(30));
    EXPECT_TRUE(owner.parametersChanged.load());
    EXPECT_FALSE(p.isEditable(-1));
}

TEST_F(ValueParamTest, EditRightsPerSession)
{
    std::array<int, kSessionCount> view;
    view.fill(1);
    std::array<int, kSessionCount> edit;
    edit.fill(1);
    edit[5] = 0;
    p.applyAccess(0, 0, 1, view, edit);
    EXPECT_FALSE(p.isEditable(5));
    EXPECT_TRUE(p.isEditable(6));
    EXPECT_TRUE(p.isEditable(-1));   // ignores the per-session flags
    EXPECT_TRUE(p.takeEditChanged(5));
    // Session 6 kept its right but is marked too, because an odd session and the next one form a
    // pair: 5 with 6, as 3 with 4 in the wave tests. Session 7 belongs to the next pair.
    EXPECT_TRUE(p.takeEditChanged(6));
    EXPECT_FALSE(p.takeEditChanged(7));
}

TEST(ParamLink, UserChangeRevealsTheLinkedParameter)
{
    FakeParamOwner owner;
    PBool hidden(&owner, owner.textBuffers(), 2, false, PBool::kCheckBox, {}, {}, {}, DisplayFormats::of("x|%s"));
    hidden.setVisible(false);
    hidden.setActive(false);
    // The link is stored as an id, so the owner must be able to find the hidden parameter under 2
    // before the text is entered.
    owner.byId[2] = &hidden;
    PFloat p(&owner, owner.textBuffers(), 1, {}, {}, {}, DisplayFormats::of("Delay|%.3f sec"), 0.0f, 10.0f, 1.0f,
             3, 1.0f, 1.0f);
    p.setLinkedParameterId(2);
    p.setFieldText("2.5");
    EXPECT_TRUE(hidden.visible());
    EXPECT_TRUE(hidden.active());
}

// ---------------------------------------------------------------------------

class ButtonTest : public ::testing::Test {
protected:
    FakeParamOwner owner;
    std::vector<int> presses;
    // The lambda holds a pointer to the fixture and adds each session to presses, so the vector
    // shows both how often and for whom the action ran.
    PButton button{&owner, owner.textBuffers(), 11285, [this](int s) { presses.push_back(s); },
                   DisplayFormats::of("Password to hash|")};
};

TEST_F(ButtonTest, PressRunsTheActionWithTheSession)
{
    button.run(7);
    EXPECT_EQ(presses, std::vector<int>{7});
    EXPECT_EQ(button.typeCode(), ParamType::Button);
    EXPECT_FALSE(button.takeChanged(7));   // a press marks nothing
}

TEST_F(ButtonTest, DisabledOrNotEditableButtonDoesNothing)
{
    button.setEnabled(false);
    button.run(7);
    button.setEnabled(true);
    std::array<int, kSessionCount> view;
    view.fill(1);
    std::array<int, kSessionCount> edit;
    edit.fill(1);
    edit[7] = 0;
    button.applyAccess(0, 0, 1, view, edit);
    button.run(7);
    EXPECT_TRUE(presses.empty());
    // Session 8 forms a pair with 7 for the marks, but not for the right itself: it may still
    // press.
    button.run(8);
    EXPECT_EQ(presses, std::vector<int>{8});
}

TEST_F(ButtonTest, SetEditableFalseBlocksEveryPressAndMarksIndex30)
{
    button.setEditable(false);
    for (int s = 0; s < 30; ++s)
        EXPECT_FALSE(button.takeEditChanged(s));
    EXPECT_TRUE(button.takeEditChanged(30));
    // The general flag outranks the rights of single sessions, so no index gets through, including
    // the one just marked.
    for (int s = 0; s < kSessionCount; ++s)
        button.run(s);
    EXPECT_TRUE(presses.empty());
}

TEST(ButtonAction, EmptyMethodDoesNothing)
{
    FakeParamOwner owner;
    PButton button(&owner, owner.textBuffers(), 11287, nullptr, DisplayFormats::of("Activate hash|"));
    EXPECT_FALSE(button.hasMethod());
    button.run(3);   // must not crash
}

} // namespace

namespace {
TEST(ParamInterfaces, TextFieldAndSliderReachTheirParameter)
{
    FakeParamOwner owner;
    PFloat p(&owner, owner.textBuffers(), 1, {}, {}, {}, DisplayFormats::of("Delay|%.3f sec"), 0.0f, 10.0f, 1.0f, 3,
             1.0f, 1.0f);
    // The interface pointer leads back to the same parameter through param(). A PBool offers
    // neither interface and gives null, so callers must test the result.
    ParamTextfield* field = asTextfield(&p);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->param(), &p);
    EXPECT_NE(asSlider(&p), nullptr);
    PBool b(&owner, owner.textBuffers(), 2, false, PBool::kCheckBox, {}, {}, {}, DisplayFormats::of("x|%s"));
    EXPECT_EQ(asSlider(&b), nullptr);
    EXPECT_EQ(asTextfield(&b), nullptr);
}
} // namespace
