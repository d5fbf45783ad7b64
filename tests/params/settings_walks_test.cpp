// The copy of the parameters into DecoderSettings, the refresh walk back and
// the per-request refresh.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>

#include "params/param_bool.h"
#include "params/param_enum.h"
#include "params/param_float.h"
#include "params/param_int.h"
#include "params/param_string.h"
#include "support/params/model_fakes.h"

namespace {

// Drives a parameter model on fakes through its two walks. applyAllParameters copies parameter
// values into DecoderSettings and the web server settings and notifies the host, while
// refreshFromSettings goes the other way and settles values that depend on each other. Tests
// usually set a parameter by its id, run a walk, then read the settings, the fake host or the
// change marks. Marks build up until cleared, so clearChangeMarks comes before the step whose
// marks are being checked. The expectField overloads compare one settings field each, chosen by
// its type.
void expectField(const char* name, bool walked, bool fresh) { EXPECT_EQ(walked, fresh) << name; }
void expectField(const char* name, int32_t walked, int32_t fresh) { EXPECT_EQ(walked, fresh) << name; }
// Compares bit patterns, so 0.0 and -0.0 count as different and a NaN matches an identical NaN; ==
// would decide both cases the other way round.
void expectField(const char* name, float walked, float fresh)
{
    EXPECT_EQ(std::bit_cast<uint32_t>(walked), std::bit_cast<uint32_t>(fresh)) << name << ": " << walked;
}
// Takes the arrays by reference. Without this overload they would decay to pointers, convert to
// bool and always compare equal. Only the text up to the terminator is compared, not the bytes
// after it.
template <std::size_t N>
void expectField(const char* name, const char (&walked)[N], const char (&fresh)[N])
{
    EXPECT_STREQ(walked, fresh) << name;
}

// Adds a sound card row with value 0, so the default device choices have a row to select. Without
// it they report kNoSelectableRow, as the bare-machine test below shows.
ModelSetup withDeviceZero()
{
    ModelSetup setup;
    setup.soundcards = {{0, "Card (ALSA)", "Card (ALSA)"}};
    return setup;
}

// Asks on behalf of session 5 only; marks of other sessions are not looked at.
bool markedForAnySession(Param& p)
{
    return p.changedForSession(5);
}

} // namespace

TEST(CopyWalk, DefaultParametersGiveTheDefaultSettings)
{
    ModelOnFakes t(withDeviceZero());
    DecoderSettings fresh;
    fresh.qmuxDecoderSubscribeMulticastNIC = kNoSelectableRow; // no interface row holds the default -1

    t.model().applyAllParameters(t.top());

    const DecoderSettings& walked = t.settings();
// The field list expands this once per entry, so a field added to the list is compared without a
// change here. The name also becomes the failure message, and kind is not used.
#define QMX_CHECK_FIELD(name, kind) expectField(#name, walked.name, fresh.name);
    QUILLMUX_DECODER_SETTINGS_FIELDS(QMX_CHECK_FIELD)
#undef QMX_CHECK_FIELD
    EXPECT_TRUE(t.top().webServer().webserverEnable);
    // The web server settings live outside DecoderSettings, so the field list does not reach them
    // and they are checked by hand.
    EXPECT_EQ(t.top().webServer().webserverPort, 8080);
    EXPECT_STREQ(t.top().webServer().webServerWhitelist, "/0");
    EXPECT_EQ(t.host().applyCalls, 1);
    // A key still at its default must not be handed to the host as if it were new.
    EXPECT_TRUE(t.host().keys.empty());
}

TEST(CopyWalk, ChoicesWithoutASelectableRowReportNoRow)
{
    // A bare machine: the saved (default) sound card and interface are not
    // present, so the choices report -9999 rather than a device index.
    ModelOnFakes t;
    t.model().applyAllParameters(t.top());
    EXPECT_EQ(t.settings().dsoDevice, kNoSelectableRow);
    EXPECT_EQ(t.settings().demDevice, kNoSelectableRow);
    EXPECT_EQ(t.settings().qmuxDecoderSubscribeMulticastNIC, kNoSelectableRow);
    EXPECT_STREQ(t.settings().multicastInterfaceAddress, "");
}

TEST(CopyWalk, LeavesCursorAtTheEndAndSectionAtTheLastName)
{
    ModelOnFakes t;
    NameRecord section = NameRecord::of("FAKE DUMMY");
    // A start value that is clearly wrong shows that the walk sets the cursor itself: had it
    // counted on from -7, it would end at 97 instead of 104.
    int cursor = -7;
    t.model().parametersToSettings(t.top(), cursor, section);
    EXPECT_EQ(cursor, 104);
    EXPECT_STREQ(section.chosen(), "Karvex Quillmux Decoder");
}

TEST(CopyWalk, ValuesReachTheirFields)
{
    ModelOnFakes t;
    t.as<PDec>(4647).setFieldText("9000");
    // The text is in decibels and the field holds the amplitude ratio: 10^(-6/20) is about
    // 0.501187.
    t.as<PFloatDb>(153).setFieldText("-6");
    // "75" is the text of a row. The field receives the value stored with that row, which is 2,
    // not the number 75.
    t.as<PEnum>(6672).setValueText(0, "75");
    t.as<PEnum>(8213).setValue(115200);
    t.as<PBool>(6679).setValue(true);
    t.as<PFloat>(4648).setValue(2.5f);
    t.as<PDec>(525).setFieldText("8081");
    t.as<PString>(4121).setValue("10.0.0.0/8");

    t.model().applyAllParameters(t.top());

    const DecoderSettings& s = t.settings();
    EXPECT_EQ(s.qmuxDecoderPort, 9000);
    EXPECT_NEAR(s.dsoVolume, 0.501187, 1e-5);
    EXPECT_EQ(s.demDeeemphasisTime, 2);
    EXPECT_EQ(s.qmuxGpsNmeaDeviceBaudrate, 115200);
    EXPECT_TRUE(s.qmuxGpsStampingEnabled);
    EXPECT_EQ(s.qmuxDecoderDelay, 2.5f);
    EXPECT_EQ(t.top().webServer().webserverPort, 8081);
    EXPECT_STREQ(t.top().webServer().webServerWhitelist, "10.0.0.0/8");
}

// A text is copied by the first walk after its parameter changes. Later walks leave the field
// alone until the parameter is set to something else.
TEST(CopyWalk, EachTextChangeIsCopiedOnce)
{
    ModelOnFakes t;
    auto& file = t.as<PString>(4649);
    file.setValue("/srv/backup.wav");
    t.model().applyAllParameters(t.top());
    EXPECT_STREQ(t.settings().qmuxDecoderBackupFile, "/srv/backup.wav");

    // Changed by other code in between: the next walk leaves it alone.
    std::strcpy(t.settings().qmuxDecoderBackupFile, "elsewhere.wav");
    t.model().applyAllParameters(t.top());
    EXPECT_STREQ(t.settings().qmuxDecoderBackupFile, "elsewhere.wav");

    file.setValue("/srv/other.wav");
    t.model().applyAllParameters(t.top());
    EXPECT_STREQ(t.settings().qmuxDecoderBackupFile, "/srv/other.wav");
}

TEST(CopyWalk, ANewKeyGoesToTheHostOnce)
{
    ModelOnFakes t;
    const std::string key = "00112233445566778899aabbccddeeff";
    t.as<PString>(5350).setValue(key.c_str());
    t.model().applyAllParameters(t.top());
    // The second walk sees the same key and must not send it again, so the host still has one
    // entry afterwards.
    t.model().applyAllParameters(t.top());
    ASSERT_EQ(t.host().keys.size(), 1u);
    EXPECT_EQ(t.host().keys[0], key);
    EXPECT_EQ(std::strlen(t.settings().qmuxKey), 32u);

    t.as<PString>(5350).setValue("ffeeddccbbaa99887766554433221100");
    t.model().applyAllParameters(t.top());
    EXPECT_EQ(t.host().keys.size(), 2u);
}

TEST(CopyWalk, AWindowChangeRescalesTheThresholdsOnce)
{
    ModelOnFakes t;
    // The first walk settles the multipliers for the default window. After the marks are cleared,
    // any new ones on the thresholds come from the window change alone.
    t.model().applyAllParameters(t.top());
    t.clearChangeMarks();
    t.as<PFloat>(7967).setValue(120.0f);
    t.model().applyAllParameters(t.top());
    for (int id : {7968, 7969, 13185}) {
        EXPECT_FLOAT_EQ(t.as<PFloat>(id).multiplier(), 120.0f) << id;
        EXPECT_TRUE(markedForAnySession(t.at(id))) << id;
    }
    EXPECT_EQ(t.settings().qmuxDecoderBackupPlayerSilenceMeasureTime, 120.0f);

    // The window is now unchanged, so another walk must find the multipliers already right and
    // mark nothing.
    t.clearChangeMarks();
    t.model().applyAllParameters(t.top());
    for (int id : {7968, 7969, 13185})
        EXPECT_FALSE(markedForAnySession(t.at(id))) << id;
}

TEST(CopyWalk, MeasuredLossShowsTheDecodersValue)
{
    ModelOnFakes t;
    t.host().instanceConfig().qmuxFeedbackLossmeasurement.store(0.25f);
    t.model().applyAllParameters(t.top());
    EXPECT_EQ(t.as<PFloat>(13185).value(), 0.25f);
    // The multiplier is the measuring window, 180 seconds by default, and the text shows the
    // product: 0.25 * 180 = 45.0.
    EXPECT_STREQ(t.at(13185).text(0, 0), "Measured loss|45.0 seconds silence");
}

TEST(CopyWalk, ThresholdDefaultsAreInRangeAndKeepTheirSeconds)
{
    ModelOnFakes t;
    t.model().applyAllParameters(t.top());
    const DecoderSettings& s = t.settings();
    EXPECT_LE(s.qmuxDecoderBackupPlayerSilenceOnAbove, 0.5f);
    EXPECT_LE(s.qmuxDecoderBackupPlayerSilenceOffBelow, s.qmuxDecoderBackupPlayerSilenceOnAbove);
    // Thresholds are stored as fractions of the window, so multiplying by it gives seconds again.
    // With the default 180 seconds, 25 / 180 is about 0.139 and 20 / 180 about 0.111.
    EXPECT_NEAR(s.qmuxDecoderBackupPlayerSilenceOnAbove * s.qmuxDecoderBackupPlayerSilenceMeasureTime, 25.0f, 1e-4);
    EXPECT_NEAR(s.qmuxDecoderBackupPlayerSilenceOffBelow * s.qmuxDecoderBackupPlayerSilenceMeasureTime, 20.0f, 1e-4);
}

// ---------------------------------------------------------------------------

class InterfaceAddress : public ::testing::Test {
protected:
    static ModelSetup setup()
    {
        ModelSetup s;
        // Fills the 32 characters that are compared, so the two names built from it differ only
        // from character 33 on.
        const std::string twin(32, 'N');
        s.interfaces = {
            {"Ethernet 2", "192.168.10.5"},
            {twin + "-a", "10.0.0.1"},
            {twin + "-b", "10.0.0.2"},
            {"lo", "127.0.0.1"},
        };
        return s;
    }
    // Choosing a row does not update the address by itself. The walk does, so it has to run before
    // address() is read.
    void choose(const std::string& name)
    {
        t.as<PEnum>(7395).setValueText(0, name.c_str());
        t.model().applyAllParameters(t.top());
    }
    // Points into the live settings, so each call shows what the latest walk left there.
    const char* address() { return t.settings().multicastInterfaceAddress; }

    ModelOnFakes t{setup()};
};

TEST_F(InterfaceAddress, FollowsTheChosenInterface)
{
    choose("Ethernet 2");
    EXPECT_STREQ(address(), "192.168.10.5");
    choose("Automatic");
    EXPECT_STREQ(address(), "");
    choose("lo");
    EXPECT_STREQ(address(), "127.0.0.1");
    // The address of "lo" must be cleared rather than kept, although no row was found to replace
    // it.
    choose("unplugged0"); // saved earlier, not present now
    EXPECT_TRUE(t.as<PEnum>(7395).notDetected());
    EXPECT_STREQ(address(), "");
}

TEST_F(InterfaceAddress, NamesAreComparedInTheirFirst32Characters)
{
    choose(std::string(32, 'N') + "-a");
    EXPECT_STREQ(address(), "10.0.0.2"); // both match; the later one wins
}

TEST(InterfaceAddressText, LongAddressesAreCutTo64)
{
    // An address that does not parse gets the row value 0, like "Automatic";
    // as the later row with that value it is the one selected.
    ModelSetup setup;
    setup.interfaces = {{"odd", std::string(70, '7')}};
    ModelOnFakes t(setup);
    t.as<PEnum>(7395).setValueText(0, "odd");
    t.model().applyAllParameters(t.top());
    // The last 6 of the 70 characters are lost. The field must still end in a terminator, since
    // building the string reads up to it.
    EXPECT_EQ(std::string(t.settings().multicastInterfaceAddress), std::string(64, '7'));
}

TEST_F(InterfaceAddress, OnlyAChangeOfTheChoiceIsLookedUp)
{
    choose("lo");
    std::strcpy(t.settings().multicastInterfaceAddress, "set elsewhere");
    // None of these three calls sees a new choice, so none may look the address up again and
    // overwrite the text set by hand.
    t.model().applyAllParameters(t.top());
    t.model().refreshFromSettings(t.top());
    t.model().updateAllEnabledStates(t.top());
    EXPECT_STREQ(address(), "set elsewhere");
}

// ---------------------------------------------------------------------------

TEST(RefreshWalk, ClampsOffBelowOnlyAfterAWebChange)
{
    ModelOnFakes t;
    auto& on = t.as<PFloat>(7968);
    auto& off = t.as<PFloat>(7969);
    on.setValue(0.2f);
    off.setValue(0.3f);

    NameRecord section = NameRecord::of("FAKE DUMMY");
    int cursor = 0;
    // With false as the last argument the walk leaves off at 0.3, although on is only 0.2. The
    // refreshFromSettings call further down then lowers off to 0.2.
    t.model().settingsToParameters(t.top(), cursor, section, false);
    EXPECT_EQ(off.value(), 0.3f);
    EXPECT_EQ(cursor, 104);
    EXPECT_STREQ(section.chosen(), "Karvex Quillmux Decoder");

    t.model().refreshFromSettings(t.top());
    EXPECT_EQ(off.value(), 0.2f);

    // Equal thresholds: set to the same value, nothing marked.
    t.clearChangeMarks();
    // Set after the marks are cleared, so this also checks that assigning an equal value leaves no
    // mark.
    off.setValue(0.2f);
    t.model().refreshFromSettings(t.top());
    EXPECT_EQ(off.value(), 0.2f);
    EXPECT_FALSE(markedForAnySession(off));
}

TEST(RefreshWalk, SkipsItsWalkWhileASettingsFileLoads)
{
    ModelOnFakes t;
    t.as<PFloat>(7968).setValue(0.1f);
    t.as<PFloat>(7969).setValue(0.4f);
    t.model().setLoading(true);
    // While loading is set, off stays at 0.4 above on at 0.1, and the refreshing flag is down
    // again afterwards. The same call clamps off to 0.1 once loading is cleared.
    t.model().refreshFromSettings(t.top());
    EXPECT_EQ(t.as<PFloat>(7969).value(), 0.4f);
    EXPECT_FALSE(t.model().refreshing());
    t.model().setLoading(false);
    t.model().refreshFromSettings(t.top());
    EXPECT_EQ(t.as<PFloat>(7969).value(), 0.1f);
}

TEST(RefreshWalk, OnlyTheMeasuredLossTravelsBackFromTheDecoder)
{
    ModelOnFakes t;
    t.model().applyAllParameters(t.top());
    // Fields changed behind the parameters' back do not show in them: the
    // parameters hold the settings, the copy goes one way.
    t.settings().qmuxDecoderPort = 1234;
    t.settings().demOn = true;
    t.host().instanceConfig().qmuxFeedbackLossmeasurement.store(0.1f);
    t.clearChangeMarks();

    NameRecord section;
    int cursor = 0;
    t.model().settingsToParameters(t.top(), cursor, section, false);
    EXPECT_EQ(t.as<PDec>(4647).value(), 8854);
    EXPECT_FALSE(t.as<PBool>(6671).value());
    EXPECT_EQ(t.as<PFloat>(13185).value(), 0.1f);
    EXPECT_STREQ(t.at(13185).text(0, 0), "Measured loss|18.0 seconds silence");
    EXPECT_TRUE(markedForAnySession(t.at(13185)));

    // The loss has not changed since the last walk, so a second one must leave every parameter
    // unmarked, the measured loss included.
    t.clearChangeMarks();
    t.model().settingsToParameters(t.top(), cursor, section, false);
    for (Param* p : t.model().parameters())
        EXPECT_FALSE(markedForAnySession(*p)) << p->id();
}

TEST(RefreshWalk, KeepsTheKeyTextTerminated)
{
    ModelOnFakes t;
    // Leaves no terminator anywhere in the array, so the walk has to write one after 32
    // characters. Without it, strlen below would read past the end.
    std::memset(t.settings().qmuxKey, 'A', sizeof t.settings().qmuxKey);
    NameRecord section;
    int cursor = 0;
    t.model().settingsToParameters(t.top(), cursor, section, false);
    EXPECT_EQ(std::strlen(t.settings().qmuxKey), 32u);
}

// ---------------------------------------------------------------------------

TEST(RefreshParameters, RecordsTheSessionsHistoryPositions)
{
    ModelOnFakes t;
    auto& out = t.host().histories[0];
    auto& detilted = t.host().histories[1];
    out.write = 1234;
    detilted.write = 777;
    // A value that differs from both write positions, so an untouched slot can be told from a
    // recorded one.
    out.reads.fill(-5);
    // The offset is -1 until the first refresh, which sets it to 0.
    EXPECT_EQ(t.owner().scopeTimeOffset(), -1.0f);

    t.owner().refreshParameters(t.top(), 3);
    EXPECT_EQ(out.reads[3], 1234);
    EXPECT_EQ(out.reads[4], 1234);
    EXPECT_EQ(out.reads[5], -5); // the next session's pair is left alone
    EXPECT_EQ(detilted.reads[3], 777);
    EXPECT_EQ(out.resizeChecks, 1);
    EXPECT_EQ(t.owner().scopeTimeOffset(), 0.0f);

    // Remote control's index 29 has only 29 and 30 inside the 31 positions.
    out.write = 99;
    t.owner().refreshParameters(t.top(), 29);
    EXPECT_EQ(out.reads[29], 99);
    EXPECT_EQ(out.reads[30], 99);
}

TEST(RefreshParameters, SettlesStatusTextsAndEnabledStates)
{
    ModelOnFakes t;
    // Turning this one off must disable both parameters checked below within a single refresh,
    // with no separate call to update the enabled states.
    t.as<PBool>(4646).setValue(false);
    t.owner().refreshParameters(t.top(), 3);
    EXPECT_FALSE(t.at(4647).enabled());
    EXPECT_FALSE(t.at(11797).enabled());
    EXPECT_STREQ(t.as<PString>(13033).value(), "No sync");
}
