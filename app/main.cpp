// Process entry of the Quillmux decoder: the start of the program as far as
// it exists so far (banner, paths, configuration, logging), then a clean
// shutdown on SIGINT, SIGTERM or SIGHUP.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>

#include <portaudio.h>
#include <pthread.h>

#include "params/settings_paths.h"
#include "status/instance_config.h"
#include "status/quillmux_status.h"
#include "status/setup_logging.h"

namespace {

constexpr const char* kVersion = "4.1.2";
constexpr const char* kBuild = "0e66c97f";

} // namespace

int main(int, char** argv)
{
    std::printf("This is Quillmux %s/build %s.\n", kVersion, kBuild);
    std::printf("%s\n", Pa_GetVersionText());
    std::fflush(stdout);

    // Console signals end the program through the main thread's sigwait.
    // They are blocked before any thread starts, so every thread inherits
    // the mask and none of them is interrupted by them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    SettingsPaths paths;
    paths.init(SettingsEnvironment::fromProcess(argv[0]));
    if (!paths.problem.empty())
        std::fprintf(stderr, "%s\n", paths.problem.c_str());

    auto config = std::make_shared<QuillmuxInstanceConfig>(paths.userFolder);
    config->setStatus(std::make_shared<StandaloneQuillmuxStatus>(config.get()));
    setupLogging(*config, paths.logFolderPath);
    auto& log = config->logger();
    log.log(QuillLogger::kInfo, "Starting Quillmux {} / build {}", kVersion, kBuild);
    if (!paths.problem.empty())
        log.log(QuillLogger::kWarning, "{}", paths.problem);

    int received = 0;
    while (sigwait(&signals, &received) != 0) {
        // Only an interrupted wait returns an error here; wait again.
    }
    log.log(QuillLogger::kInfo, "Received interrupt signal, shutting down");
    log.log(QuillLogger::kInfo, "Quillmux stopping.");
    // The status object points into the configuration: release it first,
    // then stop the logger so every line above reaches the file.
    config->setStatus(nullptr);
    log.stop();
    config.reset();
    return 0;
}
