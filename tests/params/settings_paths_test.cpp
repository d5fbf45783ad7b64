// Where the settings file, the log folder and the notification files go, for
// a table of environments, and when the machine-wide redirect is trusted.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "params/settings_paths.h"
#include "support/platform/temp_dir.h"

using testing_support::TempDir;

namespace {

// Checks how SettingsPaths::init turns a SettingsEnvironment into a settings file path, a log
// path, a user folder and a redirect flag. The table test runs environments that have no redirect
// file, with expected paths written relative to a temp folder. The fixture tests put a redirect
// file into a machine folder under the temp folder and call init again after each change of its
// content, mode, expected owner or file type. The environment has to be complete before init,
// which takes it as an argument.
struct PathCase {
    const char* name;
    std::optional<std::string> home; // "@" stands for the temp folder
    std::optional<std::string> xdg;
    std::string accountHome;
    std::string argv0;
    std::string settingsFile; // expected; "@" = the temp folder
    // Expected folder. An empty value also makes the table pass false to init and skip the checks
    // that the folder exists and that no problem was reported.
    std::string userFolder;
};

// Replaces only the first '@', and returns text without one unchanged, so "rel" passes through.
// With root "/tmp/a", "@/xdg" becomes "/tmp/a/xdg".
std::string expand(const std::string& text, const std::string& root)
{
    std::string out = text;
    const size_t at = out.find('@');
    if (at != std::string::npos)
        out.replace(at, 1, root);
    return out;
}

} // namespace

TEST(SettingsPaths, TableOfEnvironments)
{
    // The program name picks the file: "quillmux" and an empty argv0 give Quillmux_Decoder.ini,
    // while any other name in the table gives its own stem, case kept, as "./Studio2.exe" gives
    // Studio2.ini.
    const PathCase cases[] = {
        {"installed name uses the default", "@", std::nullopt, "", "/usr/bin/quillmux",
         "@/.config/quillmux/Quillmux_Decoder.ini", "@/.config/quillmux"},
        {"symlink gives its own name", "@", std::nullopt, "", "/opt/q/studio2",
         "@/.config/quillmux/studio2.ini", "@/.config/quillmux"},
        {"extension is cut", "@", std::nullopt, "", "./Studio2.exe", "@/.config/quillmux/Studio2.ini",
         "@/.config/quillmux"},
        {"dot in a folder name is no extension", "@", std::nullopt, "", "/home/op/.local/bin/feed1",
         "@/.config/quillmux/feed1.ini", "@/.config/quillmux"},
        {"hidden name stays whole", "@", std::nullopt, "", "/x/.quill", "@/.config/quillmux/.quill.ini",
         "@/.config/quillmux"},
        {"empty argv0", "@", std::nullopt, "", "", "@/.config/quillmux/Quillmux_Decoder.ini", "@/.config/quillmux"},
        {"XDG_CONFIG_HOME wins", "/nonexistent-home", "@/xdg", "", "quillmux",
         "@/xdg/quillmux/Quillmux_Decoder.ini", "@/xdg/quillmux"},
        {"empty XDG_CONFIG_HOME is ignored", "@", "", "", "quillmux",
         "@/.config/quillmux/Quillmux_Decoder.ini", "@/.config/quillmux"},
        {"relative XDG_CONFIG_HOME is ignored", "@", "rel", "", "quillmux",
         "@/.config/quillmux/Quillmux_Decoder.ini", "@/.config/quillmux"},
        {"HOME unset: account home", std::nullopt, std::nullopt, "@", "quillmux",
         "@/.config/quillmux/Quillmux_Decoder.ini", "@/.config/quillmux"},
        {"HOME empty: account home", "", std::nullopt, "@", "quillmux",
         "@/.config/quillmux/Quillmux_Decoder.ini", "@/.config/quillmux"},
        {"nothing known: current folder", std::nullopt, std::nullopt, "", "quillmux", "Quillmux_Decoder.ini", ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        SettingsEnvironment env;
        // Only nullopt leaves the field untouched. An empty string is still assigned, which keeps
        // "unset" and "empty" apart as separate cases.
        if (c.home)
            env.home = expand(*c.home, dir.path());
        if (c.xdg)
            env.xdgConfigHome = expand(*c.xdg, dir.path());
        env.accountHome = expand(c.accountHome, dir.path());
        env.argv0 = c.argv0;
        // This folder is not created here, so there is no redirect file to find and redirected has
        // to stay false in each row.
        env.machineConfigDir = dir.file("etc");
        SettingsPaths paths;
        paths.init(env, !c.userFolder.empty());
        const std::string settings = expand(c.settingsFile, dir.path());
        EXPECT_EQ(paths.settingsFilePath, settings) << c.name;
        EXPECT_EQ(paths.userFolder, expand(c.userFolder, dir.path())) << c.name;
        // Dropping three characters removes "ini" but keeps the dot: "studio2.ini" becomes
        // "studio2." and then "studio2.log". This works because each expected path in the table
        // ends in "ini".
        EXPECT_EQ(paths.logFolderPath, settings.substr(0, settings.size() - 3) + "log") << c.name;
        EXPECT_EQ(paths.executablePath, c.argv0) << c.name;
        EXPECT_FALSE(paths.redirected) << c.name;
        if (!c.userFolder.empty()) {
            EXPECT_TRUE(std::filesystem::is_directory(paths.userFolder)) << c.name;
            EXPECT_EQ(paths.problem, "") << c.name;
        }
    }
}

TEST(SettingsPaths, UserFolderIsPrivateAndAFailureIsReported)
{
    TempDir dir;
    SettingsEnvironment env;
    env.home = dir.path();
    env.argv0 = "quillmux";
    env.machineConfigDir = dir.file("etc");
    SettingsPaths paths;
    paths.init(env);
    struct stat info {};
    ASSERT_EQ(::stat(paths.userFolder.c_str(), &info), 0);
    // The mask removes the file type bits that st_mode also carries, leaving the permissions to
    // compare: all for the owner, none for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // No folder can be created below a regular file, so init has to report it. The paths are still
    // filled in, as the last check shows.
    env.home = dir.write("plainfile", "") ; // a file where the home folder should be
    paths.init(env);
    EXPECT_NE(paths.problem.find("Could not create folder"), std::string::npos);
    EXPECT_EQ(paths.settingsFilePath, *env.home + "/.config/quillmux/Quillmux_Decoder.ini");
}

namespace {

// GoogleTest builds a new fixture for each test, so every test starts with its own temp folder and
// an empty machine folder. Tests may edit env between calls to init(), which passes its current
// state on.
struct RedirectFixture : ::testing::Test {
    TempDir dir;
    SettingsEnvironment env;
    RedirectFixture()
    {
        env.home = dir.path();
        env.argv0 = "quillmux";
        env.machineConfigDir = dir.file("etc");
        // Files written by the test belong to the effective user, so this owner lets them pass the
        // ownership check.
        env.trustedOwner = ::geteuid(); // the tests' stand-in for root
        std::filesystem::create_directories(env.machineConfigDir);
    }
    // Overwrites the one redirect file and then sets its mode. The separate chmod matters because
    // the umask could strip bits such as group write from a mode given at creation, while chmod
    // sets it exactly.
    std::string redirect(const std::string& content, mode_t mode = 0644)
    {
        const std::string path = dir.write("etc/Quillmux_Decoder.ini", content);
        ::chmod(path.c_str(), mode);
        return path;
    }
    // Starts from a fresh SettingsPaths on each call, so no result can be left over from an
    // earlier init.
    SettingsPaths init()
    {
        SettingsPaths paths;
        paths.init(env, false);
        return paths;
    }
    std::string defaultPath() const { return dir.path() + "/.config/quillmux/Quillmux_Decoder.ini"; }
};

} // namespace

TEST_F(RedirectFixture, TrustedRedirectMovesSettingsLogsAndUserFolder)
{
    // The expected path below has neither the carriage return nor the newline, so both must be cut
    // from the end.
    redirect("UserPath=/srv/cfg/feed1.ini\r\n");
    const SettingsPaths paths = init();
    EXPECT_TRUE(paths.redirected);
    EXPECT_EQ(paths.machineFilePath, dir.path() + "/etc/Quillmux_Decoder.ini");
    EXPECT_EQ(paths.settingsFilePath, "/srv/cfg/feed1.ini");
    EXPECT_EQ(paths.logFolderPath, "/srv/cfg/feed1.log");
    EXPECT_EQ(paths.userFolder, "/srv/cfg");
}

TEST_F(RedirectFixture, RedirectContentRules)
{
    // The key is case-sensitive, must open the file and needs at least two characters after it.
    // Only the line break at the very end is cut, so one in the middle stays part of the path.
    struct Case {
        const char* content;
        std::string expected; // "" = no redirect
    } cases[] = {
        {"UserPath=/a/b.ini\n", "/a/b.ini"},
        {"UserPath=/a/caf\xC3\xA9.ini\n", "/a/caf\xC3\xA9.ini"}, // UTF-8 names keep their last bytes
        {"UserPath=ab", "ab"},                                  // two characters are enough
        {"UserPath=a\n", ""},                                    // one is not
        {"userpath=/a/b.ini", ""},
        {"# comment\nUserPath=/a/b.ini", ""},
        {"UserPath=/a/b.ini\nsecond line", "/a/b.ini\nsecond line"},
    };
    for (const auto& c : cases) {
        redirect(c.content);
        const SettingsPaths paths = init();
        EXPECT_EQ(paths.settingsFilePath, c.expected.empty() ? defaultPath() : c.expected) << c.content;
        EXPECT_EQ(paths.redirected, !c.expected.empty()) << c.content;
    }
    redirect("UserPath=" + defaultPath());
    EXPECT_FALSE(init().redirected); // naming the default path changes nothing
}

TEST_F(RedirectFixture, UntrustedRedirectFilesAreIgnored)
{
    redirect("UserPath=/srv/cfg/feed1.ini\n", 0664); // group-writable
    SettingsPaths paths = init();
    EXPECT_EQ(paths.settingsFilePath, defaultPath());
    EXPECT_NE(paths.problem.find("Ignoring settings redirect"), std::string::npos);

    redirect("UserPath=/srv/cfg/feed1.ini\n", 0646); // world-writable
    EXPECT_EQ(init().settingsFilePath, defaultPath());

    // The content is the same as in the refused files above, so the mode and the owner alone
    // decide. Restoring the owner makes the redirect work again, which shows the refusals did not
    // come from the text.
    redirect("UserPath=/srv/cfg/feed1.ini\n", 0644);
    env.trustedOwner = ::geteuid() + 1; // owned by someone else
    EXPECT_EQ(init().settingsFilePath, defaultPath());
    env.trustedOwner = ::geteuid();
    EXPECT_EQ(init().settingsFilePath, "/srv/cfg/feed1.ini");

    // A symlink in its place is not followed.
    const std::string target = dir.write("elsewhere.ini", "UserPath=/srv/other.ini\n");
    // The regular file has to go first, because create_symlink fails when the name already exists.
    std::filesystem::remove(dir.file("etc/Quillmux_Decoder.ini"));
    std::filesystem::create_symlink(target, dir.file("etc/Quillmux_Decoder.ini"));
    EXPECT_EQ(init().settingsFilePath, defaultPath());

    // A folder in its place is not a file.
    std::filesystem::remove(dir.file("etc/Quillmux_Decoder.ini"));
    std::filesystem::create_directory(dir.file("etc/Quillmux_Decoder.ini"));
    EXPECT_EQ(init().settingsFilePath, defaultPath());
}

// "ab" is shorter than the three-character ending that is swapped for "log", so there is nothing
// to replace and the log path stays equal to the settings path.
TEST(SettingsPaths, ShortPathGivesLogFolderEqualToIt)
{
    TempDir dir;
    const std::string etc = dir.file("etc");
    std::filesystem::create_directories(etc);
    const std::string file = dir.write("etc/Quillmux_Decoder.ini", "UserPath=ab");
    ::chmod(file.c_str(), 0644);
    SettingsEnvironment env;
    env.home = dir.path();
    env.argv0 = "quillmux";
    env.machineConfigDir = etc;
    env.trustedOwner = ::geteuid();
    SettingsPaths paths;
    paths.init(env, false);
    EXPECT_EQ(paths.settingsFilePath, "ab");
    EXPECT_EQ(paths.logFolderPath, "ab");
    EXPECT_EQ(paths.userFolder, ""); // a bare file name lives in the current folder
}
