#include "params/settings_file.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "logging/logger.h"
#include "params/param.h"
#include "params/parameter_model.h"
#include "params/value_param.h"

namespace {

// Longest key compared when deciding whether a further value repeats the key
// of the one before it.
constexpr std::size_t kKeyCompareLength = 127;

// Serialises every use of the settings files (".NEW", ".bak" and the file),
// so two saves, or a save and a load, never interleave on them.
std::mutex& settingsFileMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Waits at most `wait` for the lock. Polled with try_lock rather than a
// timed lock: the timed wait of the standard mutexes goes through a pthread
// call that the thread sanitizer of our toolchain does not follow, which
// would hide real races behind false reports. A save or load can afford a
// millisecond of polling.
template <class Mutex>
bool lockWithin(std::unique_lock<Mutex>& lock, std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (lock.try_lock())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string errorText(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Makes the folder's entries (a new or renamed file) durable. Some file
// systems cannot sync a folder; that costs durability, not correctness, so
// the result is only reported.
bool syncFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL || errno == EROFS;
    ::close(fd);
    return ok;
}

bool writeAll(int fd, std::string_view text)
{
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads one settings file completely into `map`; on any failure `map` is
// left untouched, so a file that breaks off half way is not half applied.
SettingsFileState readSettingsFile(const std::string& path, SettingsMap& map, std::string& problem,
                                   SettingsReadReport& report)
{
    // Non-blocking open: a FIFO planted under the name must not hang start-up.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        problem = error == ENOENT ? std::string("not found") : errorText(error);
        return error == ENOENT ? SettingsFileState::Missing : SettingsFileState::Unreadable;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        problem = "not a regular file";
        ::close(fd);
        return SettingsFileState::Unreadable;
    }
    if (static_cast<unsigned long long>(info.st_size) > kMaxSettingsFileBytes) {
        problem = fmt::format("larger than {} bytes", kMaxSettingsFileBytes);
        ::close(fd);
        return SettingsFileState::Unreadable;
    }

    // In the same memory as `map`, so the two can be swapped.
    SettingsMap parsed(map.get_allocator());
    SettingsTextParser parser(parsed);
    char chunk[16384];
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            problem = errorText(errno);
            ::close(fd);
            return SettingsFileState::Unreadable;
        }
        if (n == 0)
            break;
        total += static_cast<std::size_t>(n);
        if (total > kMaxSettingsFileBytes) { // it grew while being read
            problem = fmt::format("larger than {} bytes", kMaxSettingsFileBytes);
            ::close(fd);
            return SettingsFileState::Unreadable;
        }
        parser.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
    ::close(fd);
    if (total == 0) {
        problem = "empty";
        return SettingsFileState::Empty;
    }
    parser.finish();
    map.swap(parsed);
    report.ignoredLines = parser.ignoredLines();
    report.firstIgnoredLine = parser.firstIgnoredLine();
    report.endedInsideALine = parser.endedInsideALine();
    report.settingsRead = 0;
    for (const auto& section : map)
        report.settingsRead += section.second.size();
    return SettingsFileState::Read;
}

// Whether the settings read would take the file at `path` (a regular file
// within the size limit that can be opened for reading).
bool readableSettingsFile(const std::string& path, const struct stat& info)
{
    if (!S_ISREG(info.st_mode) || static_cast<unsigned long long>(info.st_size) > kMaxSettingsFileBytes)
        return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------

namespace {

// A name as it goes into the file: as it stands, or in `spare` with its line
// breaks made blanks. Most names hold none, and are then not copied.
std::string_view nameOnOneLine(const char* name, std::string& spare)
{
    const std::string_view view = name != nullptr ? std::string_view(name) : std::string_view();
    if (findLineBreak(view) == std::string_view::npos)
        return view;
    spare.assign(view);
    return keepOnOneLine(spare);
}

// The first kKeyCompareLength bytes of a key name, which decide whether two
// keys count as the same.
std::string_view comparedPart(const char* name)
{
    return name != nullptr ? std::string_view(name, strnlen(name, kKeyCompareLength)) : std::string_view();
}

} // namespace

void collectSettings(std::span<Param* const> params, bool skipPresetMembers, SettingsMap& map)
{
    std::string sectionSpare;
    std::string firstKeySpare;
    std::string value; // one buffer for every value, reused
    for (Param* p : params) {
        if (p == nullptr || !p->isSaved())
            continue;
        if (skipPresetMembers && p->isPresetMember())
            continue;
        const int32_t count = p->valueCount();
        if (count <= 0)
            continue;

        // The section and key names are the program's own, but nothing that
        // reaches the file may break its lines.
        const std::string_view section = nameOnOneLine(p->sectionName(), sectionSpare);
        const std::string_view firstKey = nameOnOneLine(p->keyName(0), firstKeySpare);
        // A parameter without a settings name (a scope's time span) is not a
        // setting: a nameless line could never be read back.
        if (firstKey.empty())
            continue;

        for (int32_t i = 0; i < count; ++i) {
            // Copied at once: a value text may live in a buffer that the
            // next call overwrites.
            const char* text = p->valueText(i);
            if (text == nullptr)
                continue;
            value.assign(text);
            if (i == 0) {
                if (p->typeCode() == ParamType::String)
                    escapeTextValue(value);
                else
                    keepOnOneLine(value);
                settingsEntryOf(settingsEntryOf(map, section), firstKey).assign(value);
                continue;
            }
            // A further value goes on its own line right after value 0,
            // unless its key repeats the key of the value before it.
            const std::string_view comparedKey = comparedPart(p->keyName(i));
            if (comparedKey == comparedPart(p->keyName(i - 1)) || comparedKey.empty())
                continue;
            std::string key(comparedKey);
            keepOnOneLine(key);
            keepOnOneLine(value);
            SettingsText& line = settingsEntryOf(settingsEntryOf(map, section), firstKey);
            line += "\r\n";
            line += key;
            line += '=';
            line += value;
        }
    }
}

void serializeSettings(std::span<Param* const> params, bool skipPresetMembers, std::string& out)
{
    SettingsArena arena;
    SettingsMap map(arena.resource());
    collectSettings(params, skipPresetMembers, map);
    serializeSettingsMap(map, out);
}

std::size_t applySettingsMap(const SettingsMap& map, std::span<Param* const> params)
{
    std::size_t foundCount = 0;
    const bool unescape = textValuesAreEscaped(map);
    // Copied before they are set: a text parameter hands out its own
    // storage, which setValueText overwrites. One buffer serves every value.
    std::string copy;
    // Parameters come section by section: a section is looked up again only
    // when the name differs from the one before (which stays in its record).
    std::string_view lastSectionName;
    const SettingsSection* lastSection = nullptr;
    bool sectionLookedUp = false;
    for (Param* p : params) {
        if (p == nullptr || !p->isSaved())
            continue;
        const int32_t count = p->valueCount();
        for (int32_t i = 0; i < count; ++i) {
            const char* text = p->valueText(i);
            if (text == nullptr)
                continue;
            const NameRecord* section = p->sectionNames();
            const NameRecord* key = p->keyNames(i);
            // Nameless values are no settings (an older file's nameless
            // line is left alone, like any unknown key).
            const char* keyName = key != nullptr ? key->chosen() : nullptr;
            if (section == nullptr || keyName == nullptr || *keyName == '\0')
                continue;

            const std::string_view sectionName(section->chosen());
            if (!sectionLookedUp || sectionName != lastSectionName) {
                const auto s = map.find(sectionName);
                lastSection = s != map.end() ? &s->second : nullptr;
                lastSectionName = sectionName;
                sectionLookedUp = true;
            }
            const SettingsText* found = nullptr;
            if (lastSection != nullptr)
                if (const auto k = lastSection->find(std::string_view(keyName)); k != lastSection->end())
                    found = &k->second;
            if (found == nullptr) {
                copy.assign(text);
                p->setValueText(i, copy.c_str());
                continue;
            }
            copy.assign(*found);
            if (p->typeCode() == ParamType::String && unescape)
                unescapeBackslashes(copy);
            p->setValueText(i, copy.c_str());
            ++foundCount;
        }
    }
    return foundCount;
}

// ---------------------------------------------------------------------------

SettingsSaveOutcome writeSettingsFile(const std::string& path, std::string_view text)
{
    SettingsSaveOutcome outcome;
    if (path.empty()) {
        outcome.message = "Settings not saved: no settings file path";
        return outcome;
    }
    std::unique_lock lock(settingsFileMutex(), std::defer_lock);
    if (!lockWithin(lock, kSettingsLockWait)) {
        outcome.status = SettingsSaveStatus::Busy;
        outcome.message = fmt::format("Settings not saved to {}: the settings file is busy", path);
        return outcome;
    }

    const std::string newPath = path + ".NEW";
    const std::string backupPath = path + ".bak";
    const std::string folder = folderOf(path);
    auto fail = [&](const std::string& what, int error) {
        outcome.status = SettingsSaveStatus::Failed;
        outcome.message = fmt::format("Settings not saved to {}: {}: {}", path, what, errorText(error));
        return outcome;
    };

    // A ".NEW" left by an earlier failed save, or anything planted under its
    // name (a link to another file, say), goes first, so the new file is
    // created fresh and with our own mode.
    if (::unlink(newPath.c_str()) != 0 && errno != ENOENT) {
        const int error = errno;
        return fail(fmt::format("cannot remove {}", newPath), error);
    }
    const int fd = ::open(newPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        return fail(fmt::format("cannot create {}", newPath), error);
    }
    // The umask may have taken bits away; the file holds the stream key, so
    // exactly owner read and write.
    if (::fchmod(fd, 0600) != 0 || !writeAll(fd, text) || ::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(newPath.c_str());
        return fail(fmt::format("cannot write {}", newPath), error);
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(newPath.c_str());
        return fail(fmt::format("cannot write {}", newPath), error);
    }
    syncFolder(folder);

    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && !readableSettingsFile(path, info)) {
        // A file the program could not read (too large, no permission) may
        // still be the operator's only copy of the settings: it is kept
        // beside the new one, never deleted.
        const std::string keptPath = path + ".unreadable";
        if (::rename(path.c_str(), keptPath.c_str()) != 0) {
            const int error = errno;
            return fail(fmt::format("cannot keep the unreadable file as {}", keptPath), error);
        }
        outcome.keptUnreadableAs = keptPath;
    } else if (::lstat(path.c_str(), &info) == 0) {
        ::unlink(backupPath.c_str()); // a stale copy; failure shows in the rename
        if (::rename(path.c_str(), backupPath.c_str()) != 0) {
            const int error = errno;
            return fail(fmt::format("cannot rename it to {}", backupPath), error);
        }
    }
    if (::rename(newPath.c_str(), path.c_str()) != 0) {
        const int error = errno;
        return fail(fmt::format("cannot rename {} to it (the previous settings are in {})", newPath, backupPath),
                    error);
    }
    syncFolder(folder);
    ::unlink(backupPath.c_str());

    outcome.status = SettingsSaveStatus::Saved;
    outcome.message.clear();
    return outcome;
}

bool parseIniFile(const std::string& path, SettingsMap& map, SettingsReadReport* report)
{
    SettingsReadReport local;
    SettingsReadReport& r = report ? *report : local;
    r = SettingsReadReport{};
    if (path.empty()) {
        r.fileProblem = "no settings file path";
        return false;
    }
    std::unique_lock lock(settingsFileMutex(), std::defer_lock);
    if (!lockWithin(lock, kSettingsLockWait)) {
        r.fileProblem = "the settings file is busy";
        return false;
    }

    r.fileState = readSettingsFile(path, map, r.fileProblem, r);
    if (r.fileState == SettingsFileState::Read) {
        r.source = SettingsSource::File;
        return true;
    }
    // Missing, empty or unreadable: an interrupted save (or a power cut
    // before the data reached the disk) leaves the previous settings here.
    r.backupState = readSettingsFile(path + ".bak", map, r.backupProblem, r);
    if (r.backupState == SettingsFileState::Read || r.backupState == SettingsFileState::Empty) {
        r.source = SettingsSource::Backup;
        return true;
    }
    if (r.fileState == SettingsFileState::Empty) {
        r.source = SettingsSource::File; // an empty file is a valid file with no settings
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------

bool serializeSettings(ParameterModel& model, int group, bool skipPresetMembers, std::string& out,
                       std::chrono::milliseconds lockWait)
{
    std::unique_lock lock(model.modelMutex(), std::defer_lock);
    if (!lockWithin(lock, lockWait))
        return false;
    int first = 0;
    int last = 0;
    if (!model.groupRange(group, first, last))
        return false;
    serializeSettings(model.parameters().subspan(first, last - first), skipPresetMembers, out);
    return true;
}

SettingsSaveOutcome saveSettingsFile(ParameterModel& model, const std::string& path, QuillLogger::Logger* logger,
                                     std::chrono::milliseconds lockWait)
{
    SettingsSaveOutcome outcome;
    std::string text;
    if (!serializeSettings(model, kSaveWholeListGroup, false, text, lockWait)) {
        outcome.status = SettingsSaveStatus::Busy;
        outcome.message = fmt::format("Settings not saved to {}: the parameters are busy", path);
    } else {
        // The parameters are free again before the disk is touched: a slow
        // disk delays only the next save, never a web request.
        outcome = writeSettingsFile(path, text);
    }
    if (logger != nullptr) {
        if (!outcome.keptUnreadableAs.empty())
            logger->log(QuillLogger::kWarning, "The settings file {} could not be read; it is kept as {}", path,
                        outcome.keptUnreadableAs);
        if (outcome.status == SettingsSaveStatus::Failed)
            logger->logText(QuillLogger::kError, outcome.message);
        else if (outcome.status == SettingsSaveStatus::Busy)
            logger->log(QuillLogger::kWarning, "{}; will try again", outcome.message);
    }
    return outcome;
}

void describeDamage(SettingsReadReport& report)
{
    std::string damage;
    auto add = [&damage](const std::string& what) { damage += (damage.empty() ? "" : ", ") + what; };
    if (report.ignoredLines > 0)
        add(fmt::format("{} line(s) not understood", report.ignoredLines));
    if (report.endedInsideALine)
        add("it ends inside a line, as a file cut short does");
    if (report.settingsKnown == 0 && (report.settingsRead > 0 || report.ignoredLines > 0))
        add("none of its settings is one of this program's");
    report.damage = std::move(damage);
}

bool loadSettingsFile(ParameterModel& model, const std::string& path, QuillLogger::Logger* logger,
                      SettingsReadReport* report, std::chrono::milliseconds lockWait)
{
    SettingsReadReport local;
    SettingsReadReport& r = report ? *report : local;
    SettingsArena arena;
    SettingsMap map(arena.resource());
    const bool read = parseIniFile(path, map, &r);

    if (logger != nullptr) {
        switch (r.source) {
        case SettingsSource::None:
            if (r.fileState == SettingsFileState::Missing && r.backupState == SettingsFileState::Missing)
                logger->log(QuillLogger::kInfo, "No settings file at {}; using the default settings", path);
            else
                logger->log(QuillLogger::kError, "Settings file {} could not be read ({}; backup copy: {}); "
                            "using the default settings", path, r.fileProblem, r.backupProblem);
            break;
        case SettingsSource::Backup:
            logger->log(QuillLogger::kWarning, "Settings file {} {}; reading the backup copy {}.bak", path,
                        r.fileState == SettingsFileState::Unreadable ? "is unreadable: " + r.fileProblem
                                                                     : "is " + r.fileProblem,
                        path);
            break;
        case SettingsSource::File:
            logger->log(QuillLogger::kInfo, "Reading settings file {}", path);
            break;
        }
        if (r.ignoredLines > 0)
            logger->log(QuillLogger::kWarning, "Settings file {}: {} line(s) not understood and skipped (first: line {})",
                        path, r.ignoredLines, r.firstIgnoredLine);
    }
    if (!read)
        return false;

    std::unique_lock lock(model.modelMutex(), std::defer_lock);
    if (!lockWithin(lock, lockWait)) {
        if (logger != nullptr)
            logger->log(QuillLogger::kError, "Settings file {} not applied: the parameters stayed busy", path);
        return false;
    }
    int first = 0;
    int last = 0;
    if (!model.groupRange(kSaveWholeListGroup, first, last))
        return false;
    model.setLoading(true);
    r.settingsKnown = applySettingsMap(map, model.parameters().subspan(first, last - first));
    model.setLoading(false);
    lock.unlock();

    describeDamage(r);
    if (logger != nullptr) {
        logger->log(QuillLogger::kInfo, "{} settings read from the settings file, {} of them in use", r.settingsRead,
                    r.settingsKnown);
        if (!r.damage.empty())
            logger->log(QuillLogger::kError, "The settings file {} is damaged ({}); the settings it does not hold "
                        "are at their defaults", path, r.damage);
    }
    return true;
}
