#include "params/settings_paths.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Names the program is installed under; started under one of these it uses
// the default settings name, so a plain install finds "Quillmux_Decoder.ini".
constexpr std::array<std::string_view, 2> kInstalledNames = {"quillmux", "quillmux-decoder"};

constexpr size_t kRedirectReadLimit = 520;
constexpr std::string_view kRedirectKey = "UserPath=";

std::string baseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string configBase(const SettingsEnvironment& env)
{
    // An XDG_CONFIG_HOME that is empty or relative is to be ignored.
    if (env.xdgConfigHome && !env.xdgConfigHome->empty() && (*env.xdgConfigHome)[0] == '/')
        return *env.xdgConfigHome;
    // An empty HOME would put the settings at the root of the file system.
    if (env.home && !env.home->empty())
        return *env.home + "/.config";
    if (!env.accountHome.empty())
        return env.accountHome + "/.config";
    return {};
}

// mkdir -p; returns an error text, empty on success.
std::string makeFolders(const std::string& folder)
{
    if (folder.empty())
        return {};
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = folder.find('/', pos + 1);
        const std::string part = folder.substr(0, pos);
        if (part.empty())
            continue;
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return "Could not create folder " + part + ": " + std::strerror(errno);
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return "Could not create folder " + folder + ": it exists and is not a folder";
    return {};
}

// Reads the redirect file if it is safe to trust. Returns false (and says
// why in `problem` when the file exists) otherwise.
bool readRedirectFile(const std::string& path, uid_t trustedOwner, std::string& content, std::string& problem)
{
    // O_NOFOLLOW and fstat on the open descriptor: the file checked is the
    // file read, and a symlink planted in its place is refused.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            problem = "Ignoring settings redirect " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    bool trusted = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == trustedOwner
        && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (!trusted) {
        problem = "Ignoring settings redirect " + path
            + ": it must be a regular file owned by root and writable by nobody else";
        ::close(fd);
        return false;
    }
    std::vector<char> buffer(kRedirectReadLimit);
    size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        filled += static_cast<size_t>(n);
    }
    ::close(fd);
    content.assign(buffer.data(), filled);
    return true;
}

} // namespace

SettingsEnvironment SettingsEnvironment::fromProcess(const char* argv0)
{
    SettingsEnvironment env;
    if (const char* home = std::getenv("HOME"))
        env.home = home;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"))
        env.xdgConfigHome = xdg;
    passwd entry {};
    passwd* found = nullptr;
    std::vector<char> scratch(16384);
    if (getpwuid_r(::getuid(), &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr
        && found->pw_dir != nullptr)
        env.accountHome = found->pw_dir;
    env.argv0 = argv0 != nullptr ? argv0 : "";
    return env;
}

std::string settingsNameFor(const std::string& argv0)
{
    const std::string base = baseName(argv0);
    for (const auto installed : kInstalledNames)
        if (base == installed)
            return SettingsPaths::kDefaultSettingsName;
    std::string name = base;
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0)
        name.resize(dot); // a final extension, if the name has one
    if (name.empty())
        return SettingsPaths::kDefaultSettingsName;
    return name;
}

void SettingsPaths::init(const SettingsEnvironment& env, bool createUserFolder)
{
    problem.clear();
    redirected = false;
    executablePath = env.argv0;
    settingsName = settingsNameFor(env.argv0);

    const std::string base = configBase(env);
    // Nothing to anchor on: the files are looked for in the current folder.
    userFolder = base.empty() ? std::string() : base + "/quillmux";
    settingsFilePath = (userFolder.empty() ? std::string() : userFolder + "/") + settingsName + ".ini";
    machineFilePath = (env.machineConfigDir.empty() ? std::string() : env.machineConfigDir + "/") + settingsName
        + ".ini";

    std::string content;
    if (readRedirectFile(machineFilePath, env.trustedOwner, content, problem)) {
        // Line ends and other control characters at the end do not belong
        // to the path (bytes of 128 and above do: UTF-8 file names).
        while (!content.empty() && static_cast<unsigned char>(content.back()) < 32)
            content.pop_back();
        if (content.size() >= kRedirectKey.size() + 2 && content.compare(0, kRedirectKey.size(), kRedirectKey) == 0) {
            const std::string target = content.substr(kRedirectKey.size());
            if (target != settingsFilePath) {
                settingsFilePath = target;
                const size_t slash = target.find_last_of('/');
                // A bare file name lives in the current folder, like the file.
                userFolder = slash == std::string::npos ? std::string() : target.substr(0, slash);
                if (slash == 0)
                    userFolder = "/";
                redirected = true;
            }
        }
    }

    logFolderPath = settingsFilePath;
    if (logFolderPath.size() > 2)
        logFolderPath.replace(logFolderPath.size() - 3, 3, "log");

    if (createUserFolder) {
        const std::string failure = makeFolders(userFolder);
        if (!failure.empty())
            problem = problem.empty() ? failure : problem + "; " + failure;
    }
}
