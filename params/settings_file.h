#pragma once
// The settings file of the decoder: every saved parameter under its section
// and key (format in settings_map.h), written so that an interrupted save
// never leaves the settings half written, and read back at start-up.
//
// Writing: the text goes to "<path>.NEW" (mode 0600: the file holds the
// stream key), is flushed to the disk together with its folder, then the old
// file becomes "<path>.bak", "<path>.NEW" becomes the file and "<path>.bak"
// is deleted; a file that could not be read (too large, no permission) is
// kept as "<path>.unreadable" instead. Reading takes "<path>.bak" whenever the file itself is
// missing, empty or unreadable, which covers every point a save can stop at.
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "params/settings_map.h"

class Param;
class ParameterModel;
namespace QuillLogger {
class Logger;
}

// ---------------------------------------------------------------------------
// Walks over parameters (no lock taken here; the callers below hold the
// model's lock).

// The map of the saved parameters among `params`, in list order: a later
// parameter with the same section and key replaces an earlier one. Text
// values are escaped (escapeTextValue), other values kept on one line.
// With skipPresetMembers, preset members are left out.
void collectSettings(std::span<Param* const> params, bool skipPresetMembers, SettingsMap& map);

// The file text of the saved parameters among `params`.
void serializeSettings(std::span<Param* const> params, bool skipPresetMembers, std::string& out);

// Sets every saved parameter among `params` from the map: a value whose
// section and key are there is set from the stored text (text values
// unescaped unless the file's version says otherwise); a parameter the map
// does not mention is set again from its own current text. Each parameter
// parses, refuses or clamps its text itself.
// Returns how many values were found in the map.
std::size_t applySettingsMap(const SettingsMap& map, std::span<Param* const> params);

// ---------------------------------------------------------------------------
// The files.

enum class SettingsSaveStatus {
    Saved,  // the file at the path holds the new text
    Busy,   // not attempted: the parameters or the file were busy; try again later
    Failed, // not saved; the previous settings are still readable
};

struct SettingsSaveOutcome {
    SettingsSaveStatus status = SettingsSaveStatus::Failed;
    // For the operator (a status message), empty when saved. Never holds a
    // setting's value.
    std::string message;
    // Where a settings file that could not be read was kept ("<path>.unreadable"),
    // empty when there was none.
    std::string keptUnreadableAs;

    bool saved() const { return status == SettingsSaveStatus::Saved; }
};

// Writes `text` to `path` through ".NEW" and ".bak" as described above.
// Takes the process-wide settings-file lock (at most 10 s, else Busy).
// Logs nothing; the outcome says what went wrong.
SettingsSaveOutcome writeSettingsFile(const std::string& path, std::string_view text);

enum class SettingsSource {
    None,   // neither the file nor its ".bak" could be read
    File,   // the file itself
    Backup, // "<path>.bak", because the file was missing, empty or unreadable
};

// What became of one of the two files.
enum class SettingsFileState { NotTried, Read, Empty, Missing, Unreadable };

struct SettingsReadReport {
    SettingsSource source = SettingsSource::None;
    SettingsFileState fileState = SettingsFileState::NotTried;
    SettingsFileState backupState = SettingsFileState::NotTried;
    std::string fileProblem;   // why the file itself was not used (empty when it was)
    std::string backupProblem; // why ".bak" was not used either
    std::size_t ignoredLines = 0;
    std::size_t firstIgnoredLine = 0;
    bool endedInsideALine = false;  // the last line has no line end
    std::size_t settingsRead = 0;   // key=value lines read
    std::size_t settingsKnown = 0;  // values that set a parameter (after loading)
    // After loading: why the file looks damaged (not understood lines, cut
    // short, nothing known in it); empty when it looks sound.
    std::string damage;
};

// Fills `report.damage` from the other fields of a loaded file's report.
void describeDamage(SettingsReadReport& report);

// Settings files are tens of lines; anything past this is not one.
inline constexpr std::size_t kMaxSettingsFileBytes = 16u * 1024 * 1024;

// Fills `map` from the file at `path`, or from "<path>.bak" when the file is
// missing, empty or unreadable. False when `path` is empty or neither file
// can be read; true otherwise (also for an empty file with no ".bak").
// Takes the process-wide settings-file lock (at most 10 s; false when busy).
bool parseIniFile(const std::string& path, SettingsMap& map, SettingsReadReport* report = nullptr);

// ---------------------------------------------------------------------------
// The whole parameter list of a model. These take the model's lock, waiting
// at most 10 s; without it they do nothing (never walk the parameters
// unlocked) and say so.

inline constexpr int kSaveWholeListGroup = 10387; // the save group "ID_SAVE_TOTALINI"
inline constexpr std::chrono::milliseconds kSettingsLockWait{10000};

// The file text of the parameters of `group` (10387: the whole list). False
// when the lock was not free in time or `group` names no group.
bool serializeSettings(ParameterModel& model, int group, bool skipPresetMembers, std::string& out,
                       std::chrono::milliseconds lockWait = kSettingsLockWait);

// Saves every saved parameter to `path`. A failure is logged (level 4) and
// returned with a message for the operator's status display; Busy (the
// parameters or the file stayed locked for 10 s) is logged (level 3) and
// means: nothing written, try again later. `logger` may be null.
SettingsSaveOutcome saveSettingsFile(ParameterModel& model, const std::string& path, QuillLogger::Logger* logger,
                                     std::chrono::milliseconds lockWait = kSettingsLockWait);

// Loads `path` (or its ".bak") into the saved parameters of the whole list;
// what was read from where, and lines that were not understood, are logged.
// Parameters the file does not mention keep their values. True when a file
// was applied. `logger` may be null.
bool loadSettingsFile(ParameterModel& model, const std::string& path, QuillLogger::Logger* logger,
                      SettingsReadReport* report = nullptr, std::chrono::milliseconds lockWait = kSettingsLockWait);
