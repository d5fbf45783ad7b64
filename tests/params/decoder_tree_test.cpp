// The built parameter tree against the expected dump made from the design
// tables (tests/params/data/decoder_tree_golden.txt, written by
// tools/gen_param_tables.py), plus the model's lookups and option lists.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "params/decoder_tree_table.h"
#include "params/param_bool.h"
#include "params/param_button.h"
#include "params/param_enum.h"
#include "params/param_error_list.h"
#include "params/param_float.h"
#include "params/param_int.h"
#include "params/param_string.h"
#include "params/param_structure.h"
#include "params/param_wave.h"
#include "support/params/model_fakes.h"

namespace {

std::filesystem::path dataFile(const char* name)
{
    // The folder comes from the build: __FILE__ may be relative to a folder
    // other than the one the test runs in.
    return std::filesystem::path(QUILLMUX_PARAMS_TESTS) / "data" / name;
}

// Reads in binary mode, so bytes above 0x7F and line ends arrive unchanged. A file that cannot be
// opened gives an empty string, and the golden test then stops at position 0.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The class of a built parameter, found from the object itself.
const char* kindOf(Param* p)
{
    // The order matters: dynamic_cast also succeeds for a base class, so a class has to be tried
    // before any class it derives from. A new parameter class derived from one listed here belongs
    // above it.
    if (dynamic_cast<PMpx*>(p)) return "Mpx";
    if (dynamic_cast<PWave*>(p)) return "Wave";
    if (dynamic_cast<PFloatDb*>(p)) return "FloatDb";
    if (dynamic_cast<PTilt*>(p)) return "Tilt";
    if (dynamic_cast<PFloat*>(p)) return "Float";
    if (dynamic_cast<PDec*>(p)) return "Dec";
    if (dynamic_cast<PInt*>(p)) return "Int";
    if (dynamic_cast<PBool*>(p)) return "Bool";
    if (dynamic_cast<PEnum*>(p)) return "Enum";
    if (dynamic_cast<PString*>(p)) return "Text";
    if (dynamic_cast<PHr*>(p)) return "Header";
    if (dynamic_cast<PSubLevel*>(p)) return "SubLevel";
    if (dynamic_cast<PBr*>(p)) return "LineBreak";
    if (dynamic_cast<PButton*>(p)) return "Button";
    if (dynamic_cast<PQmuxReceiver*>(p)) return "ReceiverStatus";
    if (dynamic_cast<PKarvexKoekError*>(p)) return "ErrorList";
    // A class not listed shows up as a mismatch in the dump rather than ending the test.
    return "?";
}

std::string dumpLine(int position, Param* p)
{
    // A parameter without a value leaves its section, key, short key and value columns empty. The
    // separators stay, so a row keeps its 14 columns.
    const bool value = p->hasValue();
    std::ostringstream line;
    line << position << '|' << p->id() << '|' << kindOf(p) << '|' << p->typeCode() << '|'
         << (value ? p->sectionName() : "") << '|' << (value ? p->keyName(0) : "") << '|'
         << (value ? p->shortKey() : "") << '|' << p->isSaved() << '|' << p->isEditable(-1) << '|'
         << p->isComparable() << '|' << p->isPresetMember() << '|' << p->boxWidthPercent() << '|'
         << p->boxHeightPercent() << '|' << (value ? p->valueText(0) : "") << '\n';
    return line.str();
}

} // namespace

TEST(DecoderTree, BuiltTreeMatchesTheGoldenDump)
{
    ModelOnFakes t;
    std::istringstream golden(readFile(dataFile("decoder_tree_golden.txt")));
    std::string expected;
    std::getline(golden, expected); // column names
    // Checked before the loop, so a tree of the wrong size is reported as such and not as a long
    // run of shifted rows.
    ASSERT_EQ(t.model().parameterCount(), tree::kPositionCount);
    for (int pos = 0; pos < t.model().parameterCount(); ++pos) {
        ASSERT_TRUE(std::getline(golden, expected)) << "golden dump ends before position " << pos;
        // getline drops the line end that dumpLine writes, so it is put back for the comparison.
        EXPECT_EQ(dumpLine(pos, t.model().parameterAt(pos)), expected + "\n");
    }
    // The loop has read one row for each parameter; one more row means the dump lists something
    // the tree lacks.
    EXPECT_FALSE(std::getline(golden, expected)) << "golden dump has more rows than the tree";
}

TEST(DecoderTree, EveryRowDrivesTheParameterAtItsPosition)
{
    ModelOnFakes t;
    for (int pos = 0; pos < tree::kPositionCount; ++pos) {
        const tree::Row& row = tree::kRows[pos];
        Param* p = t.model().parameterAt(pos);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->id(), row.id) << "position " << pos;
        EXPECT_EQ(p->typeCode(), row.typeCode) << "position " << pos;
        // Rows with a negative id cannot be found by id, so the way back from id to position is
        // checked for the others.
        if (row.id >= 0) {
            EXPECT_EQ(t.model().positionOf(row.id), pos);
        }
        // A rule or a copy that names another parameter names one that exists.
        if (row.ruleRef >= 0) {
            EXPECT_NE(t.model().parameterById(row.ruleRef), nullptr) << "position " << pos;
        }
    }
}

TEST(DecoderTree, LineBreaksAreListedButNotIndexed)
{
    ModelOnFakes t;
    for (int pos : {16, 38, 64}) {
        EXPECT_EQ(t.model().parameterAt(pos)->id(), -1);
        EXPECT_EQ(t.model().parameterAt(pos)->typeCode(), ParamType::Br);
    }
    // Several parameters carry id -1, yet looking it up must find none of them. The next two cover
    // an id at the upper bound and one within the range that no parameter uses.
    EXPECT_EQ(t.model().parameterById(-1), nullptr);
    EXPECT_EQ(t.model().parameterById(kParamIdCount), nullptr);
    EXPECT_EQ(t.model().parameterById(1), nullptr);
    EXPECT_EQ(t.model().parameterAt(103)->id(), 11086);
    EXPECT_EQ(t.model().parameterAt(3)->id(), 11078);
}

TEST(DecoderTree, GroupsAndMenuLevels)
{
    ModelOnFakes t;
    int first = -1, last = -1;
    ASSERT_TRUE(t.model().groupRange(ParameterModel::kSaveWholeListId, first, last));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 104);
    ASSERT_TRUE(t.model().groupRange(10184, first, last)); // "Web interface"
    EXPECT_EQ(first, 6);
    EXPECT_EQ(last, 10);
    ASSERT_TRUE(t.model().groupRange(11792, first, last)); // "Security" runs to the end
    EXPECT_EQ(first, 90);
    EXPECT_EQ(last, 104);
    // Ends at 104 like "Security", because a group's range takes in the groups nested inside it.
    ASSERT_TRUE(t.model().groupRange(11030, first, last)); // "Qmux" holds GPS and Security
    EXPECT_EQ(first, 40);
    EXPECT_EQ(last, 104);
    EXPECT_FALSE(t.model().groupRange(524, first, last)); // not a group level

    // The walk keeps its place in `cursor`, starts from -1 and is handed the id of the level found
    // last; a null result ends it. A new walk has to set the cursor back to -1.
    int cursor = -1;
    std::vector<int> children;
    for (Param* level = t.model().nextChildLevel(10178, 10178, cursor); level;
         level = t.model().nextChildLevel(10178, level->id(), cursor))
        children.push_back(level->id());
    // Direct children only: 11796 lies under 11030 and is missing here, and the walk from 11030
    // below finds it.
    EXPECT_EQ(children, (std::vector<int>{10184, 10191, 11495, 11030}));
    cursor = -1;
    Param* gps = t.model().nextChildLevel(11030, 11030, cursor);
    ASSERT_NE(gps, nullptr);
    EXPECT_EQ(gps->id(), 11796);
}

TEST(DecoderTree, ChoicesStartOnTheirDefaultRows)
{
    ModelOnFakes t;
    EXPECT_STREQ(t.at(6759).displayValue(), "Custom input");
    EXPECT_STREQ(t.at(8213).displayValue(), "9600");
    // B5 is the micro sign in Latin-1. The escape ends before the "s", which is no hex digit.
    EXPECT_STREQ(t.at(6672).displayValue(), "50 \xB5s");
    EXPECT_STREQ(t.at(10175).displayValue(), "Sine");

    // No interface matches -1 and no sound card matches 0: all three stay
    // chosen as "not detected", on the extra row after the list, never at -1.
    for (int id : {7395, 9048, 6673}) {
        auto& choice = t.as<PEnum>(id);
        EXPECT_TRUE(choice.notDetected()) << id;
        // Rows count from 0, so optionCount() is one past the last real row. The sound card choice
        // has one row, at 0, and its selected position is 1.
        EXPECT_EQ(choice.selectedPosition(), choice.optionCount()) << id;
        EXPECT_EQ(choice.value(), kNoSelectableRow) << id;
    }
    auto& devices = t.as<PEnum>(9048);
    ASSERT_EQ(devices.optionCount(), 1);
    EXPECT_STREQ(devices.optionLabel(0), "No sound cards found");
    // The placeholder row has the value -1 while the choice starts on 0, so it does not count as a
    // match.
    EXPECT_EQ(devices.optionValue(0), -1);
    auto& nic = t.as<PEnum>(7395);
    ASSERT_EQ(nic.optionCount(), 1);
    EXPECT_STREQ(nic.optionLabel(0), "Automatic");
}

TEST(DecoderTree, DeviceAndInterfaceListsComeFromTheSystem)
{
    ModelSetup setup;
    setup.interfaces = {{"lo", "127.0.0.1"}, {"tun0", ""}, {"eth0", "192.168.10.5"}};
    // Handed over with Zeta (3) before Alpha (0) and expected back with Alpha first, which shows
    // that the model sorts the cards. The setup has to be filled before ModelOnFakes is built from
    // it.
    setup.soundcards = {{3, "Zeta (ALSA)", "Zeta (ALSA)"}, {0, "Alpha (ALSA)", "Alpha (ALSA)"}};
    ModelOnFakes t(setup);

    const auto& nics = t.model().networkInterfaces();
    ASSERT_EQ(nics.size(), 3u); // "Automatic", lo, eth0: tun0 has no IPv4 address
    EXPECT_EQ(nics[1].fileText, "lo");
    EXPECT_EQ(nics[2].label, "eth0");
    // The value is the address's four bytes in network order, read as an int. Copying them gives
    // the right number on any byte order: C0 A8 0A 05 becomes 0x050AA8C0 on a little-endian
    // machine.
    const unsigned char eth0[4] = {192, 168, 10, 5};
    int expected = 0;
    std::memcpy(&expected, eth0, 4);
    EXPECT_EQ(nics[2].value, expected);

    const auto& devices = t.model().outputDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].label, "Alpha (ALSA)");
    EXPECT_EQ(devices[0].value, 0);
    // Device 0 exists now, so both device choices start on it.
    EXPECT_FALSE(t.as<PEnum>(9048).notDetected());
    EXPECT_STREQ(t.at(9048).valueText(0), "Alpha (ALSA)");
    // Building the model, its choices and the lookups above took a single count of the system's
    // interfaces.
    EXPECT_EQ(t.interfaces().countCalls, 1);
}

TEST(DecoderTree, DisplaysShowTheirEndTextsAndMultipliers)
{
    ModelOnFakes t;
    auto& reset = t.as<PFloat>(6675);
    // A text holds the name and the shown value with a bar between them. At the ends of this range
    // a word replaces the number: "always" at the starting value, "never" at 24.
    EXPECT_STREQ(reset.text(0, 0), "Backup rewind to start after|always");
    reset.setValue(24.0f);
    EXPECT_STREQ(reset.text(0, 0), "Backup rewind to start after|never");

    // The thresholds hold fractions of the 180 s window and show seconds.
    EXPECT_FLOAT_EQ(t.as<PFloat>(7968).multiplier(), 180.0f);
    // 25 seconds shown means a stored value of 25 / 180, about 0.139; the 20 seconds below stand
    // for about 0.111.
    EXPECT_STREQ(t.at(7968).text(0, 0), "Force backup player on above|25.0 seconds silence");
    EXPECT_STREQ(t.at(7969).text(0, 0), "Allow turning backup player off below|20.0 seconds silence");
    EXPECT_FLOAT_EQ(t.as<PFloat>(13185).multiplier(), 180.0f);
    EXPECT_FLOAT_EQ(t.as<PFloat>(6885).multiplier(), 1000000.0f);

    EXPECT_EQ(t.as<PWave>(10172).historySlotOffset(), 1);
    // Compares addresses: the link must lead to the very object in the tree, not to an equal one.
    EXPECT_EQ(t.as<PWave>(10173).linkedWave(), &t.as<PWave>(10172));
    EXPECT_EQ(t.as<PDec>(525).maximum(), 65535);
    EXPECT_EQ(t.as<PDec>(4647).minimum(), 1);
}

TEST(DecoderTree, StreamSecretsArePasswordFields)
{
    ModelOnFakes t;
    for (int id : {5350, 11284, 11286})
        EXPECT_TRUE(t.as<PString>(id).isSecret()) << id;
    // An ordinary text field as the counterpart, so the test would notice if all texts were marked
    // secret.
    EXPECT_FALSE(t.as<PString>(4649).isSecret());
}

TEST(DecoderTree, TextsUseSingleByteCharacters)
{
    // UTF-8 in a source literal would put 0xC2 before the micro sign.
    ModelOnFakes t;
    // The micro sign is the single byte B5 in Latin-1 but C2 B5 in UTF-8, so finding the lead byte
    // C2 gives away a wrongly encoded text.
    for (Param* p : t.model().parameters()) {
        const DisplayFormats& formats = p->displayFormats();
        for (int line = 0; line < formats.count; ++line)
            EXPECT_EQ(std::string(formats.lines[line]).find('\xC2'), std::string::npos) << p->id();
    }
    // Option labels are kept apart from the display formats, so the loop above does not reach
    // them.
    for (const EnumOption& row : t.model().fixedOptions(tree::OptionList::DeEmphasis))
        EXPECT_EQ(row.label.find('\xC2'), std::string::npos);
}

TEST(DecoderTree, ButtonsRunTheStreamKeyActions)
{
    // Records the calls as numbers that tell action and session apart: 103 is the password action
    // for session 3, 205 the key action for session 5. It is declared before the model, so it
    // outlives the owner that is given its pointer.
    struct Actions : StreamKeyActions {
        void setStreamPasswordAction(int session) override { calls.push_back(100 + session); }
        void setStreamKeyAction(int session) override { calls.push_back(200 + session); }
        std::vector<int> calls;
    } actions;
    ModelOnFakes t;
    // Must return without harm while no actions are set. The press is not kept for later either:
    // the final list holds just the two calls made afterwards.
    t.as<PButton>(11285).run(3); // the owner has no actions yet: nothing
    t.owner().setStreamKeyActions(&actions);
    t.as<PButton>(11285).run(3);
    t.as<PButton>(11287).run(5);
    EXPECT_EQ(actions.calls, (std::vector<int>{103, 205}));
}
