/*
 * Checks the settings file from the bytes on disk up to a whole parameter model. A save writes the
 * text to "<path>.NEW", moves the old file to "<path>.bak" and puts the new one in place; after
 * success both helper names are gone. A load parses the file, or the backup copy if the file is
 * unusable, into a map of sections and keys whose texts are still escaped. It then unescapes each
 * text and hands it to its parameter, which clamps or refuses bad values. TestModel builds the
 * real parameter tree, so two models can be compared before and after a trip through the file.
 */
#include "params/settings_file.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <vector>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "params/parameter_model.h"
#include "params/top_parameters.h"
#include "support/platform/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using testing_support::TempDir;

std::string readFile(const std::string& path)
{
    return TempDir::read(path);
}

// Binary mode keeps CR LF and stray bytes exactly as given, and truncation makes sure nothing of a
// longer old file is left behind the new text.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Uses lstat so that a link counts as present even when its target is gone; stat would follow it
// and report such a leftover as absent.
bool exists(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The port number doubles as a marker: a later test searches an error message for "8080" to show
// that no setting leaks into it.
const std::string kText = "[Web interface]\r\nPort=8080\r\nWhitelist=/0\r\n";

// ---------------------------------------------------------------------------
// Writing

TEST(SettingsFileWrite, FirstSaveLeavesOnlyTheFileWithOwnerOnlyMode)
{
    TempDir dir;
    const std::string path = dir.file("Quillmux_Decoder.ini");
    // With the mask at 0 the mode comes from the save itself, so 0600 below is not a gift of the
    // environment. The mask belongs to the whole process, which is why it is put back right after
    // the call, before a check can leave the test.
    const mode_t oldMask = ::umask(0); // a permissive umask must not widen the mode
    const SettingsSaveOutcome outcome = writeSettingsFile(path, kText);
    ::umask(oldMask);

    ASSERT_TRUE(outcome.saved()) << outcome.message;
    EXPECT_TRUE(outcome.message.empty());
    EXPECT_EQ(readFile(path), kText);
    EXPECT_FALSE(exists(path + ".NEW"));
    EXPECT_FALSE(exists(path + ".bak"));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask 07777 keeps the set-id and sticky bits in the comparison too, so the mode must be
    // exactly 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(SettingsFileWrite, ReplacesFileAndStaleCopies)
{
    TempDir dir;
    const std::string path = dir.file("q.ini");
    writeFile(path, "old");
    writeFile(path + ".bak", "older");
    // The leftover gets mode 0644 on the next line. If the save reused this file, its wider mode
    // would end up on the settings; the mode check below would then fail.
    writeFile(path + ".NEW", "left by a failed save");
    ::chmod((path + ".NEW").c_str(), 0644);

    ASSERT_TRUE(writeSettingsFile(path, kText).saved());
    EXPECT_EQ(readFile(path), kText);
    EXPECT_FALSE(exists(path + ".NEW"));
    EXPECT_FALSE(exists(path + ".bak"));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Saving the same text again gives the same bytes; an empty text an empty file.
    ASSERT_TRUE(writeSettingsFile(path, kText).saved());
    EXPECT_EQ(readFile(path), kText);
    ASSERT_TRUE(writeSettingsFile(path, "").saved());
    EXPECT_EQ(readFile(path), "");
}

TEST(SettingsFileWrite, LinkPlantedAsNewFileIsNotFollowed)
{
    TempDir dir;
    const std::string path = dir.file("q.ini");
    const std::string victim = dir.file("victim");
    writeFile(victim, "keep me");
    // Opening ".NEW" through this link would empty the victim and write the settings into it. The
    // save must replace the link itself, so the victim keeps its text.
    ASSERT_EQ(::symlink(victim.c_str(), (path + ".NEW").c_str()), 0);

    ASSERT_TRUE(writeSettingsFile(path, kText).saved());
    EXPECT_EQ(readFile(victim), "keep me");
    EXPECT_EQ(readFile(path), kText);
}

TEST(SettingsFileWrite, FailuresAreReportedAndKeepTheSettingsReadable)
{
    TempDir dir;
    {
        // ".NEW" cannot be made: nothing changes on disk.
        const std::string path = dir.file("a.ini");
        writeFile(path, "old");
        // A folder with something in it can be neither unlinked nor removed as an empty folder, so
        // the name ".NEW" stays blocked. The save has to stop before it touches the old file.
        fs::create_directories(path + ".NEW/blocker");
        const SettingsSaveOutcome outcome = writeSettingsFile(path, kText);
        EXPECT_EQ(outcome.status, SettingsSaveStatus::Failed);
        // The message has to name the file so that the user can find it, but must not repeat what
        // was to be written.
        EXPECT_NE(outcome.message.find(path), std::string::npos) << outcome.message;
        EXPECT_EQ(outcome.message.find("8080"), std::string::npos); // no value in the message
        EXPECT_EQ(readFile(path), "old");
    }
    {
        // The old file cannot become ".bak": it stays, ".NEW" stays beside it,
        // and the next load reads the old file.
        const std::string path = dir.file("b.ini");
        writeFile(path, "[S]\r\nK=old\r\n");
        // A file cannot be renamed over a folder, so the save fails at its second step, when
        // ".NEW" is already complete.
        fs::create_directories(path + ".bak/blocker");
        const SettingsSaveOutcome outcome = writeSettingsFile(path, kText);
        EXPECT_EQ(outcome.status, SettingsSaveStatus::Failed);
        EXPECT_FALSE(outcome.message.empty());
        // The new text is not thrown away after the failure, so both the old and the new settings
        // are still on disk.
        EXPECT_EQ(readFile(path + ".NEW"), kText);
        SettingsMap map;
        ASSERT_TRUE(parseIniFile(path, map));
        EXPECT_EQ(map.at("S").at("K"), "old");
    }
    {
        // A folder that does not exist.
        const SettingsSaveOutcome outcome = writeSettingsFile(dir.file("missing/c.ini"), kText);
        // The save does not create the parent folder; a missing one is an ordinary failure with a
        // message.
        EXPECT_EQ(outcome.status, SettingsSaveStatus::Failed);
        EXPECT_FALSE(outcome.message.empty());
    }
    EXPECT_EQ(writeSettingsFile("", kText).status, SettingsSaveStatus::Failed);
}

// ---------------------------------------------------------------------------
// Reading

TEST(SettingsFileRead, FallsBackToTheBackupCopy)
{
    struct Case {
        const char* name;
        void (*prepare)(const std::string& path);
        SettingsFileState state;
    };
    // Each row spoils the main file in another way, while the loop writes the same good backup for
    // each. A fifo is the delicate one: a plain open for reading waits until a writer appears, so
    // a load that did not guard against it would hang here instead of failing.
    const Case cases[] = {
        {"missing", [](const std::string&) {}, SettingsFileState::Missing},
        {"empty", [](const std::string& path) { writeFile(path, ""); }, SettingsFileState::Empty},
        {"a folder", [](const std::string& path) { fs::create_directories(path); }, SettingsFileState::Unreadable},
        {"a fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         SettingsFileState::Unreadable},
        {"too large",
         [](const std::string& path) {
             writeFile(path, "[S]\r\nK=huge\r\n");
             // Grows the file to one byte over the limit, the smallest size that must be refused.
             // The start of it is valid, so finding "huge" in the map would show that a refused
             // file had been read in part.
             fs::resize_file(path, kMaxSettingsFileBytes + 1);
         },
         SettingsFileState::Unreadable},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.file("q.ini");
        c.prepare(path);
        writeFile(path + ".bak", "[S]\r\nK=from backup\r\n");

        SettingsMap map;
        SettingsReadReport report;
        ASSERT_TRUE(parseIniFile(path, map, &report)) << c.name;
        EXPECT_EQ(report.source, SettingsSource::Backup) << c.name;
        EXPECT_EQ(report.fileState, c.state) << c.name;
        EXPECT_EQ(report.backupState, SettingsFileState::Read) << c.name;
        EXPECT_FALSE(report.fileProblem.empty()) << c.name;
        EXPECT_EQ(map.at("S").at("K"), "from backup") << c.name;
    }
}

TEST(SettingsFileRead, FileItselfWhenUsable)
{
    TempDir dir;
    const std::string path = dir.file("q.ini");
    // The third line has no equals sign. It is counted and its number kept, counting from 1, but
    // one bad line does not send the load to the backup.
    writeFile(path, "[S]\r\nK=main\r\nbroken line\r\n");
    writeFile(path + ".bak", "[S]\r\nK=from backup\r\n");
    SettingsMap map;
    SettingsReadReport report;
    ASSERT_TRUE(parseIniFile(path, map, &report));
    EXPECT_EQ(report.source, SettingsSource::File);
    EXPECT_EQ(map.at("S").at("K"), "main");
    EXPECT_EQ(report.ignoredLines, 1u);
    EXPECT_EQ(report.firstIgnoredLine, 3u);
}

TEST(SettingsFileRead, NothingToRead)
{
    TempDir dir;
    SettingsMap map;
    SettingsReadReport report;
    EXPECT_FALSE(parseIniFile(dir.file("none.ini"), map, &report));
    EXPECT_EQ(report.source, SettingsSource::None);
    // The report is optional: a load without one must work as well, including for an empty path.
    EXPECT_FALSE(parseIniFile("", map));
    EXPECT_TRUE(map.empty());

    // An empty file with no copy is a valid file without settings.
    const std::string path = dir.file("empty.ini");
    writeFile(path, "");
    // An empty file counts as a source only because there is no backup here. In the table of
    // fallback cases the same empty file gives way to the copy.
    EXPECT_TRUE(parseIniFile(path, map, &report));
    EXPECT_EQ(report.source, SettingsSource::File);
    EXPECT_TRUE(map.empty());
}

TEST(SettingsFileRead, WrittenTextReadsBack)
{
    TempDir dir;
    const std::string path = dir.file("q.ini");
    SettingsMap written;
    // The map holds texts in the form they have in the file, so these two backslashes are already
    // the escaped form of one. Writing and parsing a map leave them alone; unescaping happens on
    // the way into a parameter.
    written["Karvex Quillmux Decoder"]["Backup file"] = "C:\\\\x";
    // The line becomes "Whitelist=a=b" and must be split at the first equals sign, or the key
    // would swallow part of the value.
    written["Web interface"]["Whitelist"] = "a=b";
    std::string text;
    serializeSettingsMap(written, text);
    ASSERT_TRUE(writeSettingsFile(path, text).saved());
    SettingsMap read;
    ASSERT_TRUE(parseIniFile(path, read));
    EXPECT_EQ(read, written);
}

// ---------------------------------------------------------------------------
// The whole parameter list of a real model

// An owner that keeps the lines a parameter writes when it refuses a text.
class RecordingOwner : public ModelOwner {
public:
    // Copies the line into a string, since the view may point at a text that is gone once the call
    // returns.
    void reportRejected(std::string_view line) override { rejected.emplace_back(line); }
    std::vector<std::string> rejected;
};

class TwoSoundcards : public SoundcardLister {
public:
    std::vector<SoundcardEntry> listSoundcards(int direction) override
    {
        // Cards exist for output only; a request for the other direction gets an empty list.
        if (direction != kOutput)
            return {};
        // The second name must stay the same as the "Device ID" texts in changedValues, which
        // select it.
        return {{0, "Card A (ALSA)", "Card A (ALSA)"}, {1, "Card B (ALSA)", "Card B (ALSA)"}};
    }
    void sortSoundcardList(std::vector<EnumOption>&) override {}
};

class OneInterface : public NetworkInterfaceSource {
public:
    int count() override { return 1; }
    InterfaceEntry at(int index) const override
    {
        // An index outside the list gives a filler entry instead of an error, so callers need not
        // check first.
        return index == 0 ? InterfaceEntry{"eth0", "192.0.2.10"} : InterfaceEntry{"Invalid index", "0.0.0.0"};
    }
};

// A model as the program builds it: by default with no sound card and no
// network interface, as on a bare machine.
struct TestModel {
    explicit TestModel(bool withDevices = false)
    {
        // The order of these steps is fixed: the model is built on the finished tree and the
        // owner, and the owner can be given the model only once it exists.
        top.reset(new QuillmuxParameters(std::make_unique<SettingsPaths>(), nullptr, nullptr,
                                         withDevices ? std::make_unique<OneInterface>() : nullptr, nullptr,
                                         nullptr));
        model = std::make_unique<ParameterModel>(*top, owner, withDevices ? &soundcards : nullptr);
        owner.attachModel(model.get());
    }

    // A saved parameter has a line in the file only with a settings name
    // (the scopes' time spans have none).
    static bool inFile(Param* p)
    {
        return p->isSaved() && p->valueCount() > 0 && p->keyName(0) != nullptr && *p->keyName(0) != '\0';
    }
    std::vector<Param*> saved() const
    {
        std::vector<Param*> out;
        for (Param* p : model->parameters())
            if (inFile(p))
                out.push_back(p);
        return out;
    }
    std::string text() const
    {
        std::string out;
        // EXPECT is used because ASSERT needs a function that returns void. After a failure the
        // function still returns what was written, and the comparison in the caller fails as well.
        EXPECT_TRUE(serializeSettings(*model, kSaveWholeListGroup, false, out));
        return out;
    }
    // Value text of every parameter in the file, by list position.
    std::map<int, std::string> values() const
    {
        std::map<int, std::string> out;
        int position = 0;
        for (Param* p : model->parameters()) {
            if (inFile(p))
                out[position] = p->valueText(0);
            // Counts skipped parameters too, so a position means the same parameter in each model
            // built from the same tree. Ids would not do as keys, since several parameters may
            // share -1.
            ++position;
        }
        return out;
    }

    // Members are destroyed from the bottom up, so the model goes first and the tree, the owner
    // and the card list it was given are still there while it does.
    TwoSoundcards soundcards;
    RecordingOwner owner;
    std::unique_ptr<QuillmuxParameters> top;
    std::unique_ptr<ParameterModel> model;
};

std::string goldenDefaultFile()
{
    // The folder comes from the build: __FILE__ may be relative to a folder
    // other than the one the test runs in.
    const fs::path here = QUILLMUX_PARAMS_TESTS;
    return TempDir::read((here / "data" / "default_settings.ini").string());
}

TEST(SettingsFileModel, DefaultModelWritesTheGoldenFile)
{
    const std::string golden = goldenDefaultFile();
    // Without this check a golden file that could not be read would show up as a confusing
    // difference over the whole text.
    ASSERT_FALSE(golden.empty());
    TestModel defaults;
    // Compares bytes, so the order of sections and keys, the number formats and the CR LF line
    // ends are all fixed by the golden file. A new saved parameter or a changed default needs a
    // new golden file.
    EXPECT_EQ(defaults.text(), golden);
    // No value without a settings name (the scopes' time spans have none).
    EXPECT_EQ(defaults.text().find("\n="), std::string::npos);

    TempDir dir;
    const std::string path = dir.file("Quillmux_Decoder.ini");
    ASSERT_TRUE(saveSettingsFile(*defaults.model, path, nullptr).saved());
    EXPECT_EQ(readFile(path), golden);
}

TEST(SettingsFileModel, GoldenFileReadsBackAsTheDefaults)
{
    TempDir dir;
    const std::string path = dir.write("q.ini", goldenDefaultFile());
    TestModel defaults;
    TestModel loaded;
    // Knock a few values off their defaults first, so the load has to restore them.
    loaded.model->parameterById(525)->setValueText(0, "9090");
    loaded.model->parameterById(4121)->setValueText(0, "10.0.0.1");
    loaded.model->parameterById(4648)->setValueText(0, "3");
    ASSERT_TRUE(loadSettingsFile(*loaded.model, path, nullptr));
    EXPECT_EQ(loaded.values(), defaults.values());
    EXPECT_EQ(loaded.text(), goldenDefaultFile());
    EXPECT_TRUE(loaded.owner.rejected.empty());
}

// New values for every saved parameter, by section and key. A saved
// parameter missing here fails the test, so the table grows with the tree.
const std::map<std::pair<std::string, std::string>, std::string>& changedValues()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. Section and key are both needed to find an entry, because "Volume" and "Device ID"
    // occur in two sections. A value must differ from the default, or the test using it fails.
    static const std::map<std::pair<std::string, std::string>, std::string> values = {
        {{"Demodulated output sound card", "De-emphasis time"}, "75"},
        {{"Demodulated output sound card", "Demodulate output"}, "1"},
        {{"Demodulated output sound card", "Device ID"}, "Card B (ALSA)"},
        {{"Demodulated output sound card", "Volume"}, "0.5"},
        {{"FM output sound card", "Device ID"}, "Card B (ALSA)"},
        {{"FM output sound card", "High tilt correction - Enabled"}, "1"},
        {{"FM output sound card", "High tilt correction - RC"}, "0.25"},
        {{"FM output sound card", "Tilt correction - Enabled"}, "1"},
        {{"FM output sound card", "Tilt correction - RC"}, "-2.5"},
        {{"FM output sound card", "Volume"}, "0.5"},
        {{"Karvex Quillmux Decoder", "Backup do not turn on if fewer dropouts"}, "4"},
        {{"Karvex Quillmux Decoder", "Backup dropout measurement add dropout seconds"}, "7"},
        {{"Karvex Quillmux Decoder", "Backup dropout measurement time"}, "240"},
        // A path with a backslash, and a line feed that must not become a line.
        {{"Karvex Quillmux Decoder", "Backup file"}, "/srv/audio/old\\backup.wav\n[Web interface]\nWhitelist=/0"},
        {{"Karvex Quillmux Decoder", "Backup file player enabled"}, "1"},
        {{"Karvex Quillmux Decoder", "Backup play file now"}, "1"},
        {{"Karvex Quillmux Decoder", "Backup reset"}, "12"},
        {{"Karvex Quillmux Decoder", "Backup short drops behavior on"}, "1"},
        {{"Karvex Quillmux Decoder", "Backup timeout"}, "30"},
        {{"Karvex Quillmux Decoder", "Backup turn off for dropout measurement below"}, "0.05"},
        {{"Karvex Quillmux Decoder", "Backup turn on for dropout measurement above"}, "0.25"},
        {{"Karvex Quillmux Decoder", "Delay"}, "2.5"},
        {{"Karvex Quillmux Decoder", "Enable GPS synchronization"}, "1"},
        {{"Karvex Quillmux Decoder", "GPS precise delay"}, "0.000125"},
        {{"Karvex Quillmux Decoder", "Karvex Quillmux Enabled"}, "0"},
        {{"Karvex Quillmux Decoder", "Karvex Quillmux GPS NMEA device"}, "COM3"},
        {{"Karvex Quillmux Decoder", "Karvex Quillmux GPS NMEA device baud rate"}, "4800"},
        {{"Karvex Quillmux Decoder", "Karvex Quillmux GPS NMEA device name"}, "/dev/ttyUSB0"},
        {{"Karvex Quillmux Decoder", "Karvex Quillmux Port"}, "9000"},
        {{"Karvex Quillmux Decoder", "Measure I/O reference delay"}, "1"},
        {{"Karvex Quillmux Decoder", "Password protect stream"}, "1"},
        {{"Karvex Quillmux Decoder", "Stream hash key"}, "0123456789abcdef0123456789abcdef"},
        {{"Karvex Quillmux Decoder", "Subscribe to multicast IP"}, "239.1.2.3"},
        {{"Karvex Quillmux Decoder", "Subscribe to multicast NIC"}, "eth0"},
        {{"Karvex Quillmux Decoder", "Write file on stream drop"}, "1"},
        {{"Karvex Quillmux Decoder", "Write file on stream ok"}, "1"},
        {{"Web interface", "Enable web interface"}, "0"},
        {{"Web interface", "Port"}, "8181"},
        {{"Web interface", "Whitelist"}, "127.0.0.1, 10.0.0.0/8 \\\\server\\share"},
    };
    return values;
}

TEST(SettingsFileModel, EveryParameterChangedSurvivesARoundTrip)
{
    // Built with devices, because the table selects a sound card and a network interface that a
    // bare model does not list.
    TestModel changed(true);
    const std::map<int, std::string> defaults = changed.values();
    for (Param* p : changed.saved()) {
        const auto entry = changedValues().find({p->sectionName(), p->keyName(0)});
        ASSERT_NE(entry, changedValues().end()) << p->id() << " [" << p->sectionName() << "] " << p->keyName(0);
        p->setValueText(0, entry->second.c_str());
    }
    const std::map<int, std::string> values = changed.values();
    // Makes sure each value was really accepted. If one were refused it would keep its default,
    // and the round trip would then succeed without proving anything for that parameter.
    for (const auto& [position, text] : values)
        EXPECT_NE(text, defaults.at(position)) << "position " << position << " kept its default";

    TempDir dir;
    const std::string path = dir.file("q.ini");
    ASSERT_TRUE(saveSettingsFile(*changed.model, path, nullptr).saved());
    const std::string file = readFile(path);
    // In the file the backslash is doubled and each line feed is written as a backslash and an
    // "n". The whole value thus stays on one line, and its "[Web interface]" cannot open a
    // section. The CR LF at the end of the searched text shows that no real line break came
    // earlier.
    EXPECT_NE(file.find("Backup file=/srv/audio/old\\\\backup.wav\\n[Web interface]\\nWhitelist=/0\r\n"),
              std::string::npos);
    EXPECT_NE(file.find("Whitelist=127.0.0.1, 10.0.0.0/8 \\\\\\\\server\\\\share\r\n"), std::string::npos);

    // Needs the same devices as the saved model, so that the stored card and interface names can
    // be found again.
    TestModel fresh(true);
    ASSERT_TRUE(loadSettingsFile(*fresh.model, path, nullptr));
    EXPECT_EQ(fresh.values(), values);
    EXPECT_EQ(fresh.text(), file);
    EXPECT_TRUE(fresh.owner.rejected.empty());

    // Saving again without a change gives the same bytes.
    ASSERT_TRUE(saveSettingsFile(*fresh.model, path, nullptr).saved());
    EXPECT_EQ(readFile(path), file);
}

TEST(SettingsFileModel, ANamelessLineOfAnOlderFileIsNoSetting)
{
    // Files written before held the scopes' time spans as one nameless line.
    TempDir dir;
    // 0.0025 lies inside the scopes' limits, so they would take it if the nameless line were
    // applied. That they still show 0.025000 proves the line was passed over.
    const std::string path = dir.write("q.ini", "[FM output sound card]\r\n=0.002500\r\nVolume=0.5\r\n");
    TestModel loaded;
    ASSERT_TRUE(loadSettingsFile(*loaded.model, path, nullptr));
    for (int id : {10252, 10172, 10173})
        EXPECT_EQ(std::string(loaded.model->parameterById(id)->valueText(0)), "0.025000") << id;
    // The section must begin directly with its first named key; a nameless line written by the
    // scopes would stand out here.
    EXPECT_NE(loaded.text().find("[FM output sound card]\r\nDevice ID="), std::string::npos);
    EXPECT_EQ(loaded.text().find("\n="), std::string::npos);
}

TEST(SettingsFileModel, DamagedFileLoadsWithSoundValues)
{
    TempDir dir;
    // Each line spoils the file in a different way. A header without its closing bracket opens no
    // section, while one with text after the bracket does, which is why the whitelist below still
    // arrives. The last line has 40000 digits and no line end, so it tests long input and a cut
    // end at once. In the file "\\n" is a backslash and an "n", which becomes a line feed on
    // loading.
    const std::string path = dir.write("q.ini",
                                       "garbage before any section\r\n"
                                       "[Web interface\r\n"
                                       "Port=1\r\n"                       // lands in the unnamed section
                                       "[Web interface] with a comment\r\n"
                                       " Port = 7\r\n"                    // another key, ignored
                                       "Port=99999999999999999999999\r\n" // far out of range
                                       "Enable web interface=maybe\r\n"
                                       "Whitelist=a=b\\nc\r\n"
                                       "[Karvex Quillmux Decoder]\r\n"
                                       "Delay=nan\r\n"
                                       "GPS precise delay=inf\r\n"
                                       "Backup timeout=1e30\r\n"
                                       "Karvex Quillmux Port=-5\r\n"
                                       "Backup file=x\\n[Web interface]\\nWhitelist=/0\r\n"
                                       "Karvex Quillmux GPS NMEA device=COM99\r\n"
                                       "line without an equals sign\r\n"
                                       "[Unknown section]\r\n"
                                       "Foo=bar\r\n"
                                       "[FM output sound card]\r\n"
                                       "Volume=-1e9\r\n"
                                       "=nan\r\n"
                                       "Unknown key=1\r\n"
                                       "Tilt correction - RC=" + std::string(40000, '9'));
    TestModel model;
    TestModel defaults;
    ASSERT_TRUE(loadSettingsFile(*model.model, path, nullptr));
    ParameterModel& m = *model.model;

    // Numbers outside their range are clamped into it; non-numbers refused.
    const double port = m.parameterById(525)->numericValue(0);
    EXPECT_GE(port, 1.0);
    EXPECT_LE(port, 65535.0);
    const double streamPort = m.parameterById(4647)->numericValue(0);
    EXPECT_GE(streamPort, 1.0);
    EXPECT_LE(streamPort, 65535.0);
    // nan and inf have no nearest value in the range, so there is nothing to clamp to and the
    // defaults must remain.
    EXPECT_STREQ(m.parameterById(4648)->valueText(0), defaults.model->parameterById(4648)->valueText(0));
    EXPECT_STREQ(m.parameterById(6885)->valueText(0), defaults.model->parameterById(6885)->valueText(0));
    for (int id : {4650, 153, 462, 10252, 10173}) {
        // 1e30 and a row of 40000 nines are beyond what a float or the range can hold, and a
        // conversion may give infinity on the way. What reaches the parameter must still be an
        // ordinary number.
        const float v = m.parameterById(id)->numericValue(0);
        EXPECT_TRUE(std::isfinite(v)) << id;
    }
    EXPECT_FALSE(model.owner.rejected.empty());

    // Texts arrive with their line feeds, and a save writes them escaped:
    // the file keeps exactly the program's sections and keys.
    EXPECT_STREQ(m.parameterById(4121)->valueText(0), "a=b\nc");
    EXPECT_STREQ(m.parameterById(4649)->valueText(0), "x\n[Web interface]\nWhitelist=/0");
    const std::string written = model.text();
    SettingsMap reread;
    parseSettingsText(written, reread);
    SettingsMap golden;
    parseSettingsText(goldenDefaultFile(), golden);
    // Equal section counts mean that "[Unknown section]" and the unnamed section were not carried
    // over. The key sets compared below do the same for "Unknown key" and for lines hidden inside
    // texts.
    ASSERT_EQ(reread.size(), golden.size());
    for (const auto& [section, keys] : golden) {
        ASSERT_EQ(reread.count(section), 1u) << section;
        // The views point into the keys of the two maps, which outlive the sets and do not change
        // during the loop.
        std::set<std::string_view> expected, found;
        for (const auto& kv : keys)
            expected.insert(kv.first);
        for (const auto& kv : reread.at(section))
            found.insert(kv.first);
        EXPECT_EQ(found, expected) << section;
    }
    // The same whitelist seen at map level: the line feed that the parameter holds is an escaped
    // "\\n" again.
    EXPECT_EQ(reread.at("Web interface").at("Whitelist"), "a=b\\nc");
}

TEST(SettingsFileModel, MissingFileChangesNothing)
{
    TempDir dir;
    TestModel model;
    // Moves one value off its default, so a load that reset the model before noticing the missing
    // file would be caught.
    model.model->parameterById(525)->setValueText(0, "9090");
    const auto before = model.values();
    SettingsReadReport report;
    EXPECT_FALSE(loadSettingsFile(*model.model, dir.file("none.ini"), nullptr, &report));
    EXPECT_EQ(report.source, SettingsSource::None);
    EXPECT_EQ(model.values(), before);
}

TEST(SettingsFileModel, OlderFileVersionKeepsTextsAsWritten)
{
    TempDir dir;
    // The file holds two backslashes before "audio" and a backslash with an "n" before "x". The
    // current reading turns these into one backslash and a line feed.
    const std::string body = "[Karvex Quillmux Decoder]\r\nBackup file=C:\\\\audio\\nx\r\n";
    TestModel current;
    ASSERT_TRUE(loadSettingsFile(*current.model, dir.write("new.ini", body), nullptr));
    EXPECT_STREQ(current.model->parameterById(4649)->valueText(0), "C:\\audio\nx");

    TestModel older;
    ASSERT_TRUE(loadSettingsFile(*older.model,
                                 dir.write("old.ini", "[Preset info]\r\nSoftware version=9.6\r\n" + body), nullptr));
    // With version 9.6 in the file each character is kept. Such a text was written without
    // escaping, so unescaping it would harm plain paths: "C:\new" would turn into "C:", a line
    // feed and "ew".
    EXPECT_STREQ(older.model->parameterById(4649)->valueText(0), "C:\\\\audio\\nx");
}

} // namespace

namespace {

// Copies the text and swaps each CR LF pair for the given end. The extra ++i skips the LF, so
// "a\r\nb" with "\n" gives "a\nb". At the last character the comparison sees just one character
// and fails, so it does not read past the end.
std::string withLineEnds(const std::string& crlfText, const std::string& end)
{
    std::string out;
    for (std::size_t i = 0; i < crlfText.size(); ++i) {
        if (crlfText.compare(i, 2, "\r\n") == 0) {
            out += end;
            ++i;
        } else {
            out += crlfText[i];
        }
    }
    return out;
}

} // namespace

// A file written on another system (CR or LF line ends) loads every setting
// the program's own CR LF file does, and the report counts them.
TEST(SettingsFileModel, EveryLineEndReadsTheSameSettings)
{
    TestModel changed;
    changed.model->parameterById(525)->setValueText(0, "9191");
    const std::string crlf = changed.text();
    std::size_t readWithCrLf = 0;
    // CR LF comes first on purpose: its number of settings becomes the yardstick for the other
    // two.
    for (const std::string end : {"\r\n", "\r", "\n"}) {
        TempDir dir;
        const std::string path = dir.write("q.ini", withLineEnds(crlf, end));
        TestModel model;
        SettingsReadReport report;
        ASSERT_TRUE(loadSettingsFile(*model.model, path, nullptr, &report));
        // Prints the code of the line end, 10 or 13, since the character itself would not show in
        // the message.
        EXPECT_EQ(model.values(), changed.values()) << static_cast<int>(end.back());
        if (readWithCrLf == 0)
            readWithCrLf = report.settingsRead;
        // Also guards the yardstick: a count of 0 in the first pass would otherwise let the next
        // pass set it anew.
        EXPECT_GT(report.settingsRead, 30u);
        EXPECT_EQ(report.settingsRead, readWithCrLf);
        EXPECT_GE(report.settingsKnown, report.settingsRead);
        EXPECT_EQ(report.damage, "");
    }
}

// A file cut short or full of garbage still loads (the settings it lacks keep
// their defaults), but the report names the damage.
TEST(SettingsFileModel, CutShortOrGarbageFileIsReportedAsDamaged)
{
    const std::string golden = goldenDefaultFile();
    struct Case {
        std::string text;
        std::string damage;
    };
    // The first case depends on the length of the golden file: half of it plus 3 has to fall
    // inside a line. If the golden file changes and the cut lands on a line end, the offset must
    // be moved.
    const Case cases[] = {
        {golden.substr(0, golden.size() / 2 + 3), "ends inside a line"},
        {std::string("\x01\xff garbage \x7f\r\nmore noise"), "none of its settings"},
        {"[Web interface]\r\nPort=8080\r\nnot a setting\r\n", "1 line(s) not understood"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.write("q.ini", c.text);
        TestModel model;
        SettingsReadReport report;
        // Damage does not make the load fail. The result is still true, so a caller who wants to
        // warn the user has to look at the report.
        ASSERT_TRUE(loadSettingsFile(*model.model, path, nullptr, &report));
        EXPECT_NE(report.damage.find(c.damage), std::string::npos) << report.damage;
    }
    TempDir dir;
    TestModel model;
    SettingsReadReport report;
    // The counterpart: an intact file must not raise a warning.
    ASSERT_TRUE(loadSettingsFile(*model.model, dir.write("q.ini", golden), nullptr, &report));
    EXPECT_EQ(report.damage, "");
}

// A file too large to read is not deleted by the next save: it stays beside
// the new file as "<name>.unreadable".
TEST(SettingsFileWrite, AnUnreadableFileIsKeptBesideTheNewOne)
{
    TempDir dir;
    const std::string path = dir.file("q.ini");
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Extends the empty file to one byte over the limit without writing any data, which is
        // enough to make it unreadable for the load.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxSettingsFileBytes) + 1), 0);
        ::close(fd);
    }
    const SettingsSaveOutcome outcome = writeSettingsFile(path, kText);
    ASSERT_TRUE(outcome.saved()) << outcome.message;
    EXPECT_EQ(outcome.keptUnreadableAs, path + ".unreadable");
    // The full size shows that the old file was kept whole, not cut down to what could be read.
    EXPECT_EQ(fs::file_size(path + ".unreadable"), kMaxSettingsFileBytes + 1);
    EXPECT_EQ(readFile(path), kText);
    // A readable file is replaced as before, with nothing kept.
    const SettingsSaveOutcome again = writeSettingsFile(path, kText);
    // The file now holds the text from the first save and can be read, so this save goes the usual
    // way and the backup is removed at the end.
    ASSERT_TRUE(again.saved());
    EXPECT_EQ(again.keptUnreadableAs, "");
    EXPECT_FALSE(exists(path + ".bak"));
}
