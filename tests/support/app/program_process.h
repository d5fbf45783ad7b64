#pragma once
// The program as an operator starts it, for end-to-end tests: `quillmux` in
// a child process with its own home (settings and logs there), stopped with
// SIGTERM when the test lets go of it; its log read back as text; the JACK
// output device the program would list first on the test's JACK server.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_out/portaudio_wrapper.h"
#include "audio_out/soundcard_list.h"
#include "support/audio_out/audio_out_fixture.h"
#include "support/audio_out/jack_session.h"

namespace testing_support {

// The settings-file key of the first JACK output PortAudio lists on the
// server named in JACK_DEFAULT_SERVER; empty when there is none.
inline std::string jackOutputKey()
{
    LoggedConfig logged;
    audio_out::PortaudioWrapper wrapper(audio_out::systemPortAudioBackend());
    wrapper.start(&logged.config);
    for (const auto& card : audio_out::listSoundcards(logged.config, wrapper, audio_out::kSoundcardOutput)) {
        const PaDeviceInfo* device = wrapper.getDeviceInfo(card.deviceIndex);
        const PaHostApiInfo* api = device != nullptr ? wrapper.getHostApiInfo(device->hostApi) : nullptr;
        if (api != nullptr && api->type == paJACK)
            return card.key;
    }
    return {};
}

// Every log file of the program started in `home`, one after the other.
inline std::string programLogText(const std::string& home)
{
    std::string text;
    const std::filesystem::path folder = home + "/.config/quillmux/Quillmux_Decoder.log";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        text += s.str();
    }
    return text;
}

inline bool waitForProgramLog(const std::string& home, const std::string& part, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (programLogText(home).find(part) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The program in a child process with HOME (and its configuration folder)
// at `home`, standard output and error in home/output.txt; stopped with
// SIGTERM when it goes.
class ProgramProcess {
public:
    ProgramProcess(const std::string& binary, const std::string& home)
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
    ~ProgramProcess() { stopChild(pid_, std::chrono::seconds(10)); }
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

} // namespace testing_support
