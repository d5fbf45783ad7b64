// Enabled states of the decoder's tree: the start-up vector and how switches
// propagate through the pass.
#include <gtest/gtest.h>

#include <set>

#include "params/param_bool.h"
#include "params/param_enum.h"
#include "params/param_float.h"
#include "params/param_string.h"
#include "support/params/model_fakes.h"

namespace {

// Both ends are included, so range(51, 61) yields eleven positions.
std::set<int> range(int first, int last)
{
    std::set<int> out;
    for (int p = first; p <= last; ++p)
        out.insert(p);
    return out;
}

// Collects positions in the tree, not ids, because an id does not identify every parameter: a line
// break has id -1.
std::set<int> disabledPositions(ModelOnFakes& t)
{
    std::set<int> out;
    for (int p = 0; p < t.model().parameterCount(); ++p)
        if (!t.model().parameterAt(p)->enabled())
            out.insert(p);
    return out;
}

// As at start-up: copy, apply, three passes.
void startUp(ModelOnFakes& t)
{
    t.model().applyAllParameters(t.top());
    t.model().updateAllEnabledStates(t.top());
}

// Runs a single pass, where updateAllEnabledStates would repeat it until dependants that read
// later parameters have settled. Tests use it to see the state in between.
void onePass(ModelOnFakes& t)
{
    NameRecord section = NameRecord::of("FAKE DUMMY");
    int cursor = 0;
    t.model().updateEnabledStates(t.top(), cursor, section);
    // The cursor is advanced by the walk itself, so a pass that stops early or counts a position
    // twice ends on another number.
    EXPECT_EQ(cursor, 104);
}

} // namespace

TEST(EnabledStates, DefaultTree)
{
    ModelOnFakes t;
    startUp(t);
    // Nine single positions plus ranges of 11, 19 and 4 make 43 disabled parameters. Comparing
    // whole sets also catches a parameter that is disabled without being listed.
    std::set<int> expected{19, 20, 23, 25, 35, 36, 37, 95, 97};
    for (const auto& r : {range(51, 61), range(70, 88), range(90, 93)})
        expected.insert(r.begin(), r.end());
    EXPECT_EQ(disabledPositions(t), expected);
}

TEST(EnabledStates, DecoderOffDisablesItsDependantsAndGpsInOnePass)
{
    ModelOnFakes t;
    t.settings().streamKeyAvailable = true; // so the security headers start enabled
    t.as<PBool>(6679).setValue(true);       // and the GPS page
    startUp(t);
    // Set again because startUp copies the parameters into the settings, which may have replaced
    // the flag.
    t.settings().streamKeyAvailable = true;
    t.model().updateAllEnabledStates(t.top());
    // These must hold first; otherwise the checks for "disabled" below could pass on parameters
    // that were never enabled.
    ASSERT_TRUE(t.at(5349).enabled());
    ASSERT_TRUE(t.at(11791).enabled());
    ASSERT_TRUE(t.at(6759).enabled());

    t.as<PBool>(4646).setValue(false);
    onePass(t);
    for (int id : {4647, 5889, 7395, 4648, 8097, 11159, 6679, 6676, 11714})
        EXPECT_FALSE(t.at(id).enabled()) << id;
    EXPECT_FALSE(t.at(6759).enabled());  // G follows its switch in the same pass
    EXPECT_FALSE(t.at(5349).enabled());  // D and a key
    EXPECT_FALSE(t.at(5350).enabled());  // on(5349), later in the same pass
    EXPECT_TRUE(t.at(11791).enabled());  // reads 5349, which comes after it
    EXPECT_TRUE(t.at(11160).enabled());  // reads the decoder switch's state, not its value
    // The second pass sees the state that 5349 got in the first one, so the headers placed before
    // it now follow.
    onePass(t);
    EXPECT_FALSE(t.at(11791).enabled());
    EXPECT_FALSE(t.at(11283).enabled());
}

TEST(EnabledStates, BackupPlayerNeedsAFileForItsSettings)
{
    ModelOnFakes t;
    // The switch alone opens only the file field; everything that acts on a file waits for a name.
    t.as<PBool>(8097).setValue(true);
    startUp(t);
    EXPECT_TRUE(t.at(4649).enabled());
    for (int id : {4650, 6675, 7966, 8098, 7967})
        EXPECT_FALSE(t.at(id).enabled()) << id;

    t.as<PString>(4649).setValue("/srv/backup.wav");
    t.model().updateAllEnabledStates(t.top());
    for (int id : {4650, 6675, 7966, 8098})
        EXPECT_TRUE(t.at(id).enabled()) << id;
    EXPECT_FALSE(t.at(7967).enabled()); // short drops still off

    t.as<PBool>(8098).setValue(true);
    t.model().updateAllEnabledStates(t.top());
    for (int id : {7967, 7970, 7968, 7969, 8099})
        EXPECT_TRUE(t.at(id).enabled()) << id;
}

TEST(EnabledStates, MeasuredLossNeedsBothThresholds)
{
    ModelOnFakes t;
    startUp(t);
    EXPECT_TRUE(t.at(13185).enabled());
    // Only one threshold is zeroed and 7968 keeps its default, so this shows that a single zero is
    // enough to disable the display.
    t.as<PFloat>(7969).setValue(0.0f);
    t.model().updateAllEnabledStates(t.top());
    EXPECT_FALSE(t.at(13185).enabled());
}

TEST(EnabledStates, NmeaNameOnlyForTheCustomDevice)
{
    ModelOnFakes t;
    t.as<PBool>(6679).setValue(true);
    startUp(t);
    EXPECT_TRUE(t.at(6760).enabled());
    EXPECT_TRUE(t.at(13034).enabled()); // no GPS lock yet
    EXPECT_FALSE(t.at(13031).enabled());
    t.as<PEnum>(6759).setValue(3); // COM3
    t.model().updateAllEnabledStates(t.top());
    EXPECT_FALSE(t.at(6760).enabled());
    EXPECT_TRUE(t.at(6759).enabled());
}

TEST(EnabledStates, ApplyButtonsFollowTheCopiedTexts)
{
    ModelOnFakes t;
    startUp(t);
    // Changes the parameter only. The enabled rule of the button reads the settings, which get the
    // text from applyAllParameters.
    t.as<PString>(11284).setValue("correct horse");
    t.model().updateAllEnabledStates(t.top());
    EXPECT_FALSE(t.at(11285).enabled()); // the settings do not hold it yet
    t.model().applyAllParameters(t.top());
    t.model().updateAllEnabledStates(t.top());
    EXPECT_TRUE(t.at(11285).enabled());
    // A password to hash does not by itself make the other button, 11287, available.
    EXPECT_FALSE(t.at(11287).enabled());
}

TEST(EnabledStates, ASettledPassMarksNothing)
{
    ModelOnFakes t;
    startUp(t);
    // Start-up leaves marks behind. Taking them and clearing the owner's flag gives a clean start,
    // so any mark found later comes from the passes in between.
    for (Param* p : t.model().parameters())
        p->takeEnabledChanged(7);
    t.owner().clearParametersChanged();
    t.model().updateAllEnabledStates(t.top());
    for (Param* p : t.model().parameters())
        EXPECT_FALSE(p->takeEnabledChanged(7)) << p->id();
    EXPECT_FALSE(t.owner().parametersChanged());
}
