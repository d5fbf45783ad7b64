/*
 * Checks the rules of a single parameter without building the tree: which sessions a change is
 * marked for, how texts are cut and where they are written, and when a parameter is shown. The
 * parameters are built on a FakeParamOwner, whose buffers receive the display lines and whose
 * parametersChanged and layoutMarks record what a parameter reports upward. Setters leave marks
 * per session, and the take calls read a mark and clear it in one step. One table of sessions
 * drives three tests, so change marks, edit marks and the bare mask are held to the same rule.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <set>

#include "params/param.h"
#include "params/param_bool.h"
#include "params/param_structure.h"
#include "support/params/fake_param_owner.h"

namespace {

// Reads the marks without clearing them, unlike takeChanged, so it can be called at any point of a
// test.
std::set<int> flagsSet(const Param& p)
{
    std::set<int> set;
    for (int s = 0; s < kSessionCount; ++s)
        if (p.changedForSession(s))
            set.insert(s);
    return set;
}

// Every session index, 0 to 30; the expected result of marking session -1.
std::set<int> all31()
{
    std::set<int> set;
    for (int s = 0; s < kSessionCount; ++s)
        set.insert(s);
    return set;
}

// A session passed to a marking call and the full set of indices that must be marked afterwards.
struct PairingCase {
    int session;
    std::set<int> expected;
};
// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PairingCase. Without it, failures would print the raw bytes of the struct.
void PrintTo(const PairingCase& c, std::ostream* os) { *os << "session " << c.session; }

class PairingRule : public ::testing::TestWithParam<PairingCase> {};

// The state and the owner's flag are expected for every row, also for sessions 31 and 1000, where
// no index gets a mark at all.
TEST_P(PairingRule, MarkChangedSetsThePairAndTheProgramIndex)
{
    FakeParamOwner owner;
    Param p(&owner, owner.textBuffers(), 1, ::ParamType::SubLevel, DisplayFormats::of("x"));
    p.markChanged(GetParam().session);
    EXPECT_EQ(flagsSet(p), GetParam().expected);
    EXPECT_EQ(p.state(), 5);
    EXPECT_TRUE(owner.parametersChanged.load());
}

// Edit marks are read by taking them. That clears each one, which does no harm here because every
// index is asked once.
TEST_P(PairingRule, EditMarksFollowTheSameRule)
{
    FakeParamOwner owner;
    PBool p(&owner, owner.textBuffers(), 1, false, PBool::kCheckBox, {}, {}, {}, DisplayFormats::of("x|%s"));
    p.markEditChanged(GetParam().session);
    std::set<int> set;
    for (int s = 0; s < kSessionCount; ++s)
        if (p.takeEditChanged(s))
            set.insert(s);
    EXPECT_EQ(set, GetParam().expected);
}

// Bit s of the mask stands for session s: for session 3 the bits 3, 4 and 30 are set, which is
// 0x40000018.
TEST_P(PairingRule, MaskMatchesTable)
{
    const std::uint32_t mask = sessionMarkMask(GetParam().session);
    std::set<int> set;
    for (int s = 0; s < kSessionCount; ++s)
        if (mask & (1u << s))
            set.insert(s);
    EXPECT_EQ(set, GetParam().expected);
}

// From 3 on, an odd session is paired with the even one after it, so 7 and 8 give the same set,
// and index 30 is added to each. Sessions 0 to 2 form one group, which -5 also falls into, while
// -1 means everyone. At the upper end 29 has 30 itself as partner, 30 stands alone, and larger
// numbers mark nothing.
INSTANTIATE_TEST_SUITE_P(Table, PairingRule,
                         ::testing::Values(PairingCase{-1, all31()}, PairingCase{0, {0, 1, 2, 30}},
                                           PairingCase{1, {0, 1, 2, 30}}, PairingCase{2, {0, 1, 2, 30}},
                                           PairingCase{-5, {0, 1, 2, 30}}, PairingCase{3, {3, 4, 30}},
                                           PairingCase{4, {3, 4, 30}}, PairingCase{7, {7, 8, 30}},
                                           PairingCase{8, {7, 8, 30}}, PairingCase{28, {27, 28, 30}},
                                           PairingCase{29, {29, 30}}, PairingCase{30, {30}},
                                           PairingCase{31, {}}, PairingCase{1000, {}}));

// A new parameter is visible, enabled and open to every session, and building it must not count as
// a change.
TEST(ParamBase, FreshParameterDefaults)
{
    FakeParamOwner owner;
    Param p(&owner, owner.textBuffers(), 42, ::ParamType::QmuxReceiver, DisplayFormats::of("Label|x"));
    EXPECT_TRUE(p.visible());
    EXPECT_TRUE(p.enabled());
    EXPECT_TRUE(p.active());
    EXPECT_EQ(p.boxWidthPercent(), 100);
    EXPECT_EQ(p.boxHeightPercent(), 50);
    EXPECT_EQ(p.state(), 0);
    for (int s = 0; s < kSessionCount; ++s) {
        EXPECT_TRUE(p.shownForSession(s));
        EXPECT_TRUE(p.accessibleForSession(s));
        EXPECT_FALSE(p.changedForSession(s));
    }
    EXPECT_FALSE(owner.parametersChanged.load());
}

TEST(ParamBase, TakeChangedReturnsTrueOnce)
{
    FakeParamOwner owner;
    Param p(&owner, owner.textBuffers(), 1, ::ParamType::SubLevel, DisplayFormats::of("x"));
    // Marks 5, 6 and 30. Taking the mark of 5 must leave that of 30 in place, as each index is
    // consumed separately.
    p.markChanged(5);
    EXPECT_TRUE(p.takeChanged(5));
    EXPECT_FALSE(p.takeChanged(5));
    EXPECT_TRUE(p.takeChanged(30));
    EXPECT_FALSE(p.takeChanged(30));
    EXPECT_FALSE(p.takeChanged(31));   // outside the indices: no access past the array
}

TEST(ParamBase, TextCopiesTheLineIntoTheSessionArea)
{
    FakeParamOwner owner;
    Param p(&owner, owner.textBuffers(), 1, ::ParamType::SubLevel, DisplayFormats::of("Main", "M"));
    const char* t = p.text(7, 1);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "M");
    // Each session has its own area of kSessionTextSize bytes, so session 7 starts at seven times
    // that size.
    EXPECT_EQ(t, owner.textBuffers() + 7 * kSessionTextSize);
    // Null is the answer both for a line past the last format and, below, for a session outside 0
    // to 30.
    EXPECT_EQ(p.text(7, 2), nullptr);
    EXPECT_EQ(p.text(31, 0), nullptr);
    EXPECT_EQ(p.text(-1, 0), nullptr);
}

// Two limits apply in turn: the 150 characters are cut to 100 when the format is stored and to 99
// when the line is written out.
TEST(ParamBase, DisplayLinesAreCutTo99Characters)
{
    FakeParamOwner owner;
    const std::string longLine(150, 'a');
    DisplayFormats formats = DisplayFormats::of(longLine.c_str());
    EXPECT_EQ(std::strlen(formats.lines[0]), 100u);
    Param p(&owner, owner.textBuffers(), 1, ::ParamType::SubLevel, formats);
    EXPECT_EQ(std::strlen(p.text(0, 0)), 99u);
}

// A null between two given lines becomes an empty line and still counts, so "c" keeps its index 2
// and the count is 3.
TEST(ParamBase, DisplayFormatsSetCountsToTheLastGivenLine)
{
    DisplayFormats f = DisplayFormats::of("a", nullptr, "c");
    EXPECT_EQ(f.count, 3);
    EXPECT_STREQ(f.lines[1], "");
    EXPECT_EQ(DisplayFormats::of().count, 0);
}

TEST(ParamBase, SetVisibleMarksLayoutOnlyOnChangeAndWhenReady)
{
    FakeParamOwner owner;
    Param p(&owner, owner.textBuffers(), 1, ::ParamType::SubLevel, DisplayFormats::of("x"));
    p.setVisible(true);
    EXPECT_TRUE(owner.layoutMarks.empty());
    // While the model is not ready the flag still changes, but no layout mark is left.
    owner.modelReady = false;
    p.setVisible(false);
    EXPECT_FALSE(p.visible());
    EXPECT_TRUE(owner.layoutMarks.empty());
    owner.modelReady = true;
    p.setVisible(true);
    // Exactly one entry: of the three calls only the last was both a real change and made on a
    // ready model. The -1 addresses all sessions.
    EXPECT_EQ(owner.layoutMarks, std::vector<int>{-1});
}

// setShown(true) would be expected to touch both flags, but once active follows enabled it must
// leave active alone.
TEST(ParamBase, SetShownWithActiveFollowingEnabledChangesVisibleOnly)
{
    FakeParamOwner owner;
    Param p(&owner, owner.textBuffers(), 1, ::ParamType::SubLevel, DisplayFormats::of("x"));
    p.setActiveFollowsEnabled(true);
    p.setVisible(false);
    p.setActive(false);
    p.setShown(true);
    EXPECT_TRUE(p.visible());
    EXPECT_FALSE(p.active());
}

TEST(ParamBase, SetActiveMarksAllSessions)
{
    FakeParamOwner owner;
    Param p(&owner, owner.textBuffers(), 1, ::ParamType::SubLevel, DisplayFormats::of("x"));
    // The parameter is already active, so this call must not leave a mark.
    p.setActive(true);
    EXPECT_FALSE(p.takeActiveChanged(3));
    p.setActive(false);
    for (int s = 0; s < kSessionCount; ++s)
        EXPECT_TRUE(p.takeActiveChanged(s));
}

TEST(ParamBase, SetEnabledMarksOnlyOnChange)
{
    FakeParamOwner owner;
    Param p(&owner, owner.textBuffers(), 1, ::ParamType::SubLevel, DisplayFormats::of("x"));
    p.setEnabled(true);
    EXPECT_FALSE(p.takeEnabledChanged(0));
    EXPECT_FALSE(owner.parametersChanged.load());
    p.setEnabled(false);
    EXPECT_FALSE(p.enabled());
    EXPECT_TRUE(p.takeEnabledChanged(0));
    EXPECT_TRUE(p.takeEnabledChanged(30));
    EXPECT_TRUE(owner.parametersChanged.load());
    EXPECT_TRUE(p.active());   // no follow flags: only greyed out
    EXPECT_TRUE(p.visible());
}

// The single session overrides the group tables, which are filled alike for all sessions. Index 30
// is shut out too, although change marks for session 5 would include it.
TEST(ParamBase, ApplyAccessWithSingleSessionLeavesOnlyThatIndex)
{
    FakeParamOwner owner;
    Param p(&owner, owner.textBuffers(), 1, ::ParamType::SubLevel, DisplayFormats::of("x"));
    p.setSingleSession(5);
    std::array<int, kSessionCount> groups;
    groups.fill(1);
    p.applyAccess(0, 0, 1, groups, groups);
    for (int s = 0; s < kSessionCount; ++s) {
        EXPECT_EQ(p.accessibleForSession(s), s == 5) << s;
        EXPECT_EQ(p.shownForSession(s), s == 5) << s;
    }
    EXPECT_FALSE(owner.layoutMarks.empty());
}

// The steps build on each other, each one overruling the last: a changed value reveals the
// parameter, disabling hides it again, show-always brings it back, and visible = false wins over
// all of these.
TEST(ParamBase, IsShownForHonoursHideAtDefault)
{
    FakeParamOwner owner;
    PBool p(&owner, owner.textBuffers(), 1, false, PBool::kCheckBox, {}, {}, {}, DisplayFormats::of("x|%s"));
    EXPECT_TRUE(p.isShownFor(-1));
    p.setHideAtDefault(true);
    EXPECT_FALSE(p.isShownFor(3));   // at its default
    p.setValue(true);
    EXPECT_TRUE(p.isShownFor(3));
    p.setEnabled(false);
    EXPECT_FALSE(p.isShownFor(3));
    p.setShowAlways(true);
    EXPECT_TRUE(p.isShownFor(3));
    p.setVisible(false);
    EXPECT_FALSE(p.isShownFor(-1));
}

// A header appends the separator to its label, so "Web" reads "Web|". A line break has one line
// that is empty but not null, which keeps it distinct from a missing line.
TEST(ParamStructure, HeaderAndLineBreakTexts)
{
    FakeParamOwner owner;
    PHr hr(&owner, owner.textBuffers(), 10051, "Web", true, 1);
    EXPECT_STREQ(hr.text(3, 0), "Web|");
    EXPECT_EQ(hr.text(3, 1), nullptr);
    EXPECT_EQ(hr.typeCode(), ::ParamType::Hr);

    PBr br(&owner, owner.textBuffers(), false, true, 1);
    EXPECT_EQ(br.id(), -1);
    EXPECT_EQ(br.typeCode(), ::ParamType::Br);
    ASSERT_NE(br.text(3, 0), nullptr);
    EXPECT_STREQ(br.text(3, 0), "");
    EXPECT_EQ(br.text(3, 1), nullptr);

    PSubLevel level(&owner, owner.textBuffers(), 10191, 1, DisplayFormats::of("FM Output", "FM Out"));
    EXPECT_EQ(level.level(), 1);
    EXPECT_STREQ(level.text(0, 1), "FM Out");

    // A header label is printed as text, never used as a format.
    PHr percent(&owner, owner.textBuffers(), 1, "100% %s %n", true, 1);
    EXPECT_STREQ(percent.text(0, 0), "100% %s %n|");
}

} // namespace
