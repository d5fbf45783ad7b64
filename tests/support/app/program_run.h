#pragma once
// The program as an operator runs it, for end-to-end tests: started as a
// child process in a fresh home (its settings file written by the test),
// stopped with SIGTERM; its log read back; the JACK devices PortAudio lists.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "audio_out/portaudio_wrapper.h"
#include "audio_out/soundcard_list.h"
#include "support/audio_out/audio_out_fixture.h"
#include "support/audio_out/jack_session.h"

extern char** environ;

namespace apptest {

using namespace std::chrono_literals;

// The settings-file key of the first JACK output PortAudio lists on the
// server named in JACK_DEFAULT_SERVER (whose name contains `nameContains`);
// empty when there is none.
inline std::string jackOutputKey(const std::string& nameContains = {})
{
    testing_support::LoggedConfig logged;
    audio_out::PortaudioWrapper wrapper(audio_out::systemPortAudioBackend());
    wrapper.start(&logged.config);
    for (const auto& card : audio_out::listSoundcards(logged.config, wrapper, audio_out::kSoundcardOutput)) {
        const PaDeviceInfo* device = wrapper.getDeviceInfo(card.deviceIndex);
        const PaHostApiInfo* api = device != nullptr ? wrapper.getHostApiInfo(device->hostApi) : nullptr;
        if (api != nullptr && api->type == paJACK && std::string(device->name).find(nameContains) != std::string::npos)
            return card.key;
    }
    return {};
}

// The log folder of the program started in `home`.
inline std::string logFolder(const std::string& home)
{
    return home + "/.config/quillmux/Quillmux_Decoder.log";
}

inline std::string logText(const std::string& home)
{
    std::string text;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(logFolder(home), ignored)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        text += s.str();
    }
    return text;
}

// The size of the program's log folder's files, bytes.
inline uintmax_t logBytes(const std::string& home)
{
    uintmax_t bytes = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(logFolder(home), ignored)) {
        std::error_code failed;
        const uintmax_t size = entry.file_size(failed);
        bytes += failed ? 0 : size;
    }
    return bytes;
}

// The program in a child process, stopped with SIGTERM when it goes.
class Program {
public:
    Program(const std::string& binary, const std::string& home)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_CONFIG_HOME=", 0) != 0 &&
                entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("WAYLAND_DISPLAY=", 0) != 0)
                env.push_back(entry);
        }
        env.push_back("HOME=" + home);
        env.push_back("XDG_CONFIG_HOME=" + home + "/.config");
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = binary;
        char* argv[] = {program.data(), nullptr};
        const std::string output = home + "/output.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() { testing_support::stopChild(pid_, 10s); }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Processor time the program has used so far, its threads' user and
    // system time together (seconds; -1 when it cannot be read).
    double cpuSeconds() const
    {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The fields after the command name (which may hold spaces) in
        // brackets; user and system time are the 12th and 13th of them.
        const size_t close = text.rfind(')');
        if (pid_ <= 0 || close == std::string::npos)
            return -1.0;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        unsigned long long ticks[2] = {0, 0};
        for (int i = 0; i < 13 && fields >> field; ++i)
            if (i >= 11)
                ticks[i - 11] = std::strtoull(field.c_str(), nullptr, 10);
        return static_cast<double>(ticks[0] + ticks[1]) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

private:
    pid_t pid_ = -1;
};

// The times one line of the log stands for: itself, and the repeats its
// summary ("[12 more like it in the last 10 s]") counts.
inline size_t timesLine(const std::string& line)
{
    const size_t more = line.find(" more like it in the last ");
    const size_t open = more == std::string::npos ? std::string::npos : line.rfind('[', more);
    if (open == std::string::npos)
        return 1;
    std::string count = line.substr(open + 1, more - open - 1);
    if (count.rfind("and ", 0) == 0)
        count.erase(0, 4);
    return 1 + std::strtoul(count.c_str(), nullptr, 10);
}

// How often a line that holds any of `parts` was written (each line once,
// whichever of them it holds).
inline size_t timesLoggedAny(const std::string& log, std::initializer_list<std::string_view> parts)
{
    size_t n = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (std::any_of(parts.begin(), parts.end(),
                        [&](std::string_view part) { return line.find(part) != std::string::npos; }))
            n += timesLine(line);
    return n;
}

// How often a kind of line was written.
inline size_t timesLogged(const std::string& log, const std::string& part)
{
    return timesLoggedAny(log, {part});
}

// What the program writes when a packet's bytes do not decode, as they came
// or as recovery rebuilt them: the codec's refusals (codec/), a packet the
// receiver tried and set aside (net/), a rebuilt row that is no packet
// (net/, recovery/).
inline constexpr std::string_view kDecodeErrorTexts[] = {
    "Undecipherable code", "samples, but decoded", "samples instead of", "Failed to read histogram",
    "Failed to decode node", "Failed to build decoding tree", "SortedList exceeded capacity",
    "Histogram size exceeded", "Invalid packet data", "Invalid RDS bit", "Error decoding RDS",
    "Not enough bytes consumed", "not finite numbers", "does not fit the audio store",
    "No decoder for stream version", "cannot decode", "did not decode", "cannot be decoded", "does not parse",
    "has no valid length", "An error occurred while trying to recover packets",
};

// The decode-error texts a log holds, each with how often it was written.
struct LoggedTexts {
    std::vector<std::pair<std::string_view, size_t>> found; // only the texts written
    size_t total = 0;
};

inline LoggedTexts decodeErrorsIn(const std::string& log)
{
    LoggedTexts logged;
    for (const std::string_view text : kDecodeErrorTexts)
        if (const size_t n = timesLoggedAny(log, {text}); n > 0) {
            logged.found.emplace_back(text, n);
            logged.total += n;
        }
    return logged;
}

// "3 (\"did not decode\" 2, \"Undecipherable code\" 1)", or "0".
inline std::ostream& operator<<(std::ostream& out, const LoggedTexts& logged)
{
    out << logged.total;
    for (size_t i = 0; i < logged.found.size(); ++i)
        out << (i == 0 ? " (" : ", ") << '"' << logged.found[i].first << "\" " << logged.found[i].second;
    return out << (logged.found.empty() ? "" : ")");
}

// Prints the lines of the program's `log` that hold any of `parts`: its own
// account of a run that failed.
inline void printLogLinesWith(const std::string& log, const std::vector<std::string_view>& parts)
{
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (std::any_of(parts.begin(), parts.end(),
                        [&](std::string_view part) { return line.find(part) != std::string::npos; }))
            std::cout << line << "\n";
}

inline bool waitForLog(const std::string& home, const std::string& part, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (logText(home).find(part) != std::string::npos)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Why a program test cannot run here ("" when it can): the program's path
// comes from ctest, the JACK client library must load. Sets `binary`.
inline std::string jackProgramSkipReason(const testing_support::JackLibrary& jack, std::string& binary)
{
#ifdef QUILLMUX_SANITIZED_BUILD
    return "real-time sound-card test: not run in sanitizer builds";
#endif
    const char* program = std::getenv("QUILLMUX_PROGRAM");
    if (program == nullptr || *program == '\0')
        return "QUILLMUX_PROGRAM not set (run through ctest)";
    if (!jack.ok())
        return "JACK client library (libjack.so.0) not available";
    binary = program;
    return {};
}

// Runs a device test once more when its first run failed (a loaded machine
// can starve a real-time server); a result has `skipped` and `failure`.
template <class Run>
auto runWithOneRetry(Run run)
{
    auto result = run(1);
    if (result.skipped.empty() && !result.failure.empty()) {
        std::cout << "first run: " << result.failure << "; trying once more\n";
        result = run(2);
    }
    return result;
}

} // namespace apptest
