#pragma once
// Where the settings file, the log folder and the notification files live,
// worked out once at start-up.
//
// The settings file is "<user folder>/<name>.ini" with the user folder
// ${XDG_CONFIG_HOME:-$HOME/.config}/quillmux and <name> taken from the name
// the program was started under, so a symlink gives a second instance its
// own settings. A machine-wide file "/etc/quillmux/<name>.ini" holding one
// "UserPath=<path>" line moves the settings file; it is honoured only when it
// is a regular file owned by root and writable by nobody else, since whoever
// can write it decides where the decoder reads settings and writes logs.
// The log folder is the settings path with its last three characters
// replaced by "log", a sibling of the .ini.
#include <optional>
#include <string>
#include <sys/types.h>

// Everything SettingsPaths reads from the process and the machine, so tests
// can describe an environment as data.
struct SettingsEnvironment {
    std::optional<std::string> home;          // $HOME; nullopt when unset
    std::optional<std::string> xdgConfigHome; // $XDG_CONFIG_HOME; nullopt when unset
    std::string accountHome;                  // home folder from the user database (used when HOME is unset or empty)
    std::string argv0;                        // the name the program was started under
    std::string machineConfigDir = "/etc/quillmux";
    uid_t trustedOwner = 0;                   // the redirect file must belong to this user

    // The environment of this process.
    static SettingsEnvironment fromProcess(const char* argv0);
};

struct SettingsPaths {
    static constexpr const char* kDefaultSettingsName = "Quillmux_Decoder";

    std::string settingsFilePath; // full path of the settings file
    std::string machineFilePath;  // path of the machine-wide redirect file
    std::string logFolderPath;    // settings path with "log" in place of its last three characters
    std::string userFolder;       // folder of the settings file; notification files go here
    std::string executablePath;   // argv[0] as given
    std::string settingsName;     // the program's own name or "Quillmux_Decoder"
    bool redirected = false;      // the redirect file moved the settings file

    // Fills every field from `environment`. With createUserFolder, makes the
    // user folder (and its parents, mode 0700) when missing; a failure is
    // reported in `problem` but the paths are still filled.
    void init(const SettingsEnvironment& environment, bool createUserFolder = true);

    // Why the last init could not do everything (empty when all went well):
    // a folder that could not be made, a redirect file that was ignored.
    std::string problem;
};

// The settings name for a program started as `argv0`: its base name without
// a final extension, or the default name when that is empty or one of the
// names this program is installed under.
std::string settingsNameFor(const std::string& argv0);
