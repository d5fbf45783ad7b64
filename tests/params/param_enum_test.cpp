/*
 * Checks how PEnum chooses a row by value or by file text, and what it reports when no row fits.
 * The fixture's make() builds a parameter from a row table, and its keepMissing flag decides the
 * outcome for unknown text: without it the default row is chosen, with it the text is kept and
 * shown as not detected. In that state the selected position equals optionCount(), one past the
 * listed rows. The change marks are kept per session and taking one clears it, so tests drain them
 * before looking for new ones.
 */
#include <gtest/gtest.h>

#include <vector>

#include "params/param_enum.h"
#include "support/params/fake_param_owner.h"

namespace {

// Each row holds the value, the text written to the file and the label shown to the user. File
// text and label differ here, so a mix-up of the two would show. The micro sign is the single byte
// B5.
const std::vector<EnumOption> kDeEmphasis = {
    {0, "None", "None"}, {1, "50", "50 \xB5s"}, {2, "75", "75 \xB5s"}};
const std::vector<EnumOption> kBaud = {
    {2400, "2400", "2400"}, {4800, "4800", "4800"}, {9600, "9600", "9600"}, {19200, "19200", "19200"}};
const std::vector<EnumOption> kDevices = {{3, "Card A (ALSA)", "Card A (ALSA)"}, {5, "Card B (ALSA)", "Card B (ALSA)"}};
// The placeholder is a real row with value -1, so it can be selected like a device.
const std::vector<EnumOption> kNoCards = {{-1, "No sound cards found", "No sound cards found"}};
const std::vector<EnumOption> kInterfaces = {{0, "Automatic", "Automatic"}};

class EnumFixture : public ::testing::Test {
protected:
    FakeParamOwner owner;
    // defaultValue is a row value and not a position: 9600 in kBaud means the row at position 2. A
    // default that matches no row is allowed, and with keepMissing set it starts the parameter as
    // not detected.
    PEnum make(const std::vector<EnumOption>& rows, bool keepMissing, int defaultValue, const char* format = "Device ID|%s")
    {
        return PEnum(&owner, owner.textBuffers(), 9048, rows.data(), keepMissing, static_cast<int>(rows.size()),
                     defaultValue, ShortKeys::of("ScFmDevi"), NameRecord::of("FM output sound card"),
                     NameRecord::of("Device ID"), DisplayFormats::of(format));
    }
};

TEST_F(EnumFixture, FixedListSelectsByValueAndSavesTheFileText)
{
    PEnum p = make(kDeEmphasis, false, 1, "De-emphasis time|%s");
    EXPECT_EQ(p.value(), 1);
    EXPECT_EQ(p.selectedPosition(), 1);
    // The file text leaves out the unit, so saved settings do not depend on the label's wording or
    // code page.
    EXPECT_STREQ(p.valueText(0), "50");
    EXPECT_STREQ(p.text(0, 0), "De-emphasis time|50 \xB5s");
    EXPECT_STREQ(p.displayValue(), "50 \xB5s");
    EXPECT_TRUE(p.setValueText(0, "75"));
    EXPECT_EQ(p.value(), 2);
    EXPECT_TRUE(p.isOwnType());
}

TEST_F(EnumFixture, FixedListUnmatchedTextSelectsTheDefaultRow)
{
    PEnum p = make(kBaud, false, 9600, "Baudrate|%s");
    p.setValueText(0, "19200");
    EXPECT_EQ(p.value(), 19200);
    // No row has this text, so the choice goes back to the default 9600 instead of staying at
    // 19200.
    p.setValueText(0, "31337");
    EXPECT_EQ(p.value(), 9600);
    EXPECT_FALSE(p.notDetected());
    EXPECT_STREQ(p.valueText(0), "9600");
}

TEST_F(EnumFixture, TrailingBlanksAreIgnoredWhenMatching)
{
    PEnum p = make(kBaud, false, 9600);
    p.setValueText(0, "4800  \t");
    EXPECT_EQ(p.value(), 4800);
}

TEST_F(EnumFixture, RemovedDeviceStaysChosenAsNotDetected)
{
    PEnum saved = make(kDevices, true, 3);
    saved.setValue(5);
    const std::string fileText = saved.valueText(0);
    EXPECT_EQ(fileText, "Card B (ALSA)");

    // The new parameter knows only the placeholder row, so the saved name can come from nowhere
    // but the file text passed in next.
    PEnum reloaded = make(kNoCards, true, 0);   // the device is gone
    reloaded.setValueText(0, fileText.c_str());
    EXPECT_TRUE(reloaded.notDetected());
    EXPECT_EQ(reloaded.value(), kNoSelectableRow);
    EXPECT_STREQ(reloaded.text(0, 0), "Device ID|Card B (ALSA) (not detected)");
    EXPECT_STREQ(reloaded.valueText(0), "Card B (ALSA)");
    EXPECT_STREQ(reloaded.displayValue(), "---");
    // One row is listed, so position 1 is the extra entry behind it. optionValue(1) and
    // optionLabel(1) below must answer for that entry as well.
    EXPECT_EQ(reloaded.selectedPosition(), reloaded.optionCount());
    // the extra row the web interface lists
    EXPECT_EQ(reloaded.optionValue(1), kNoSelectableRow);
    EXPECT_STREQ(reloaded.optionLabel(1), "Card B (ALSA) (not detected)");
    EXPECT_STREQ(reloaded.optionLabel(0), "No sound cards found");
    // choosing a present row ends it
    EXPECT_TRUE(reloaded.setValue(-1));
    EXPECT_FALSE(reloaded.notDetected());
    EXPECT_STREQ(reloaded.valueText(0), "No sound cards found");
}

TEST_F(EnumFixture, DefaultMatchingNoRowNeverLeavesPositionMinusOne)
{
    // The multicast interface: default -1, only "Automatic" present.
    PEnum p = make(kInterfaces, true, -1, "Multicast NIC|%s");
    // No row has the value -1, so the position becomes optionCount(), here 1. A list control fed
    // with this position gets a valid index only if it also lists the extra row.
    EXPECT_TRUE(p.notDetected());
    EXPECT_EQ(p.selectedPosition(), p.optionCount());
    EXPECT_GE(p.selectedPosition(), 0);
    EXPECT_EQ(p.value(), kNoSelectableRow);
    EXPECT_STREQ(p.valueText(0), "");   // nothing saved yet: the empty text
    EXPECT_TRUE(p.isSaved());
    // the sound-card list without cards: default 0 matches no row
    PEnum device = make(kNoCards, true, 0);
    EXPECT_TRUE(device.notDetected());
    EXPECT_EQ(device.selectedPosition(), 1);
    EXPECT_STREQ(device.valueText(0), "");
}

TEST_F(EnumFixture, NotDetectedTransitionsMarkTheOptionLists)
{
    PEnum p = make(kDevices, true, 3);
    // Taking a mark clears it. Without this loop, marks left by construction could satisfy the
    // first check below.
    for (int s = 0; s < kSessionCount; ++s)
        p.takeOptionsChanged(s);
    EXPECT_TRUE(p.setValue(kNoSelectableRow));   // enters not detected
    EXPECT_TRUE(p.notDetected());
    EXPECT_TRUE(p.takeOptionsChanged(3));
    // The return value reports a real change, so repeating the state gives false and leaves the
    // option lists unmarked.
    EXPECT_FALSE(p.setValue(kNoSelectableRow));  // already there
    EXPECT_FALSE(p.takeOptionsChanged(3));
    // Leaving the state marks the lists again, because the extra row disappears from them.
    EXPECT_TRUE(p.setValue(3));
    EXPECT_TRUE(p.takeOptionsChanged(3));
}

TEST_F(EnumFixture, DuplicateValuesSelectTheLaterRow)
{
    const std::vector<EnumOption> rows = {{1, "a", "A"}, {1, "b", "B"}, {2, "c", "C"}};
    PEnum p = make(rows, false, 2);
    p.setValue(1);
    // Positions 0 and 1 both have the value 1, and the later one wins. A search that stopped at
    // the first match would give position 0 and save "a".
    EXPECT_EQ(p.selectedPosition(), 1);
    EXPECT_STREQ(p.valueText(0), "b");
}

TEST_F(EnumFixture, EmptyList)
{
    // A null table with a count of 0 must still give usable texts. Only the variant that keeps
    // missing texts stays saved, since it can hold a name without any rows.
    PEnum fixed(&owner, owner.textBuffers(), 1, nullptr, false, 0, 0, {}, {}, {}, DisplayFormats::of("X|%s"));
    EXPECT_STREQ(fixed.text(0, 0), "X|ENUM NOT INITIALIZED");
    EXPECT_EQ(fixed.value(), kNoSelectableRow);
    EXPECT_STREQ(fixed.displayValue(), "---");
    EXPECT_FALSE(fixed.isSaved());
    EXPECT_EQ(fixed.optionValue(0), kNoSelectableRow);
    PEnum kept(&owner, owner.textBuffers(), 1, nullptr, true, 0, 0, {}, {}, {}, DisplayFormats::of("X|%s"));
    EXPECT_TRUE(kept.isSaved());
}

TEST_F(EnumFixture, LongMissingTextsAreCut)
{
    PEnum p = make(kNoCards, true, 0);
    const std::string longText(200, 'x');
    p.setValueText(0, longText.c_str());
    EXPECT_EQ(std::strlen(p.valueText(0)), 127u);
    // The shown text is cut separately from the saved one: 113 characters of the name plus the 15
    // of the suffix make 128, while the saved text keeps 127 characters of the name.
    EXPECT_EQ(std::string(p.notDetectedText()), std::string(113, 'x') + " (not detected)");
}

TEST_F(EnumFixture, IsAtDefaultComparesTheReportedValue)
{
    PEnum p = make(kBaud, false, 9600);
    EXPECT_TRUE(p.isAtDefault());
    p.setValue(4800);
    EXPECT_FALSE(p.isAtDefault());
}

} // namespace

TEST_F(EnumFixture, ReapplyingAnUnchangedChoiceMarksNothing)
{
    // Row values (9600) and row positions (2) differ: the user's value must
    // stay a row value, so setting the same text again changes nothing.
    PEnum p = make(kBaud, false, 9600, "Baudrate|%s");
    p.setValueText(0, "19200");
    EXPECT_EQ(p.userValue(), 19200);
    // Clears the marks set by the first change, so the second loop sees only the effect of the
    // repeated text.
    for (int session = 0; session < kSessionCount; ++session)
        p.takeChanged(session);
    EXPECT_FALSE(p.setValueText(0, "19200"));
    for (int session = 0; session < kSessionCount; ++session)
        EXPECT_FALSE(p.takeChanged(session)) << session;
    EXPECT_EQ(p.userValue(), 19200);
    EXPECT_EQ(p.value(), 19200);
}
