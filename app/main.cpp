// Process entry of the Quillmux decoder: the start of the program as far as
// it exists so far (banner, paths, configuration, logging), then a clean
// shutdown on SIGINT, SIGTERM or SIGHUP.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>

#include <portaudio.h>
#include <pthread.h>

#include "app/application.h"
#include "app/decoder_host.h"
#include "app/network_interface_source.h"
#include "params/parameter_model.h"
#include "params/param_error_list.h"
#include "params/settings_file.h"
#include "params/settings_paths.h"
#include "params/top_parameters.h"
#include "status/instance_config.h"
#include "status/quillmux_status.h"

namespace {

constexpr const char* kVersion = "4.1.2";
constexpr const char* kBuild = "0e66c97f";
constexpr int kErrorListParameterId = 11086;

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

    auto paths = std::make_unique<SettingsPaths>();
    paths->init(SettingsEnvironment::fromProcess(argv[0]));
    if (!paths->problem.empty())
        std::fprintf(stderr, "%s\n", paths->problem.c_str());
    const std::string settingsFile = paths->settingsFilePath;
    const std::string logFolder = paths->logFolderPath;

    auto config = std::make_shared<QuillmuxInstanceConfig>(paths->userFolder);
    auto status = std::make_shared<StandaloneQuillmuxStatus>(config.get());
    config->setStatus(status);
    auto settings = std::make_unique<DecoderSettings>();
    auto host = std::make_unique<DecoderHost>(config, *settings, logFolder);
    auto& log = config->logger();
    log.log(QuillLogger::kInfo, "Starting Quillmux {} / build {}", kVersion, kBuild);
    if (!paths->problem.empty())
        log.log(QuillLogger::kWarning, "{}", paths->problem);

    auto top = std::make_unique<QuillmuxParameters>(std::move(paths), std::move(settings), std::move(host),
                                                    std::make_unique<SystemNetworkInterfaceSource>(), status,
                                                    config);
    Application owner(log);
    auto model = std::make_unique<ParameterModel>(*top, owner, nullptr);
    owner.attachModel(model.get());

    // Start-up tail: status messages go to the error list from now on, then
    // the settings file is read and applied, whether or not one was found.
    if (auto* errors = dynamic_cast<PKarvexKoekError*>(model->parameterById(kErrorListParameterId)))
        config->statusMessages.attachErrorList(&errors->errorList());
    loadSettingsFile(*model, settingsFile, &log);
    top->settingsLoaded = true;
    model->applyAllParameters(*top);
    model->updateAllEnabledStates(*top);

    int received = 0;
    while (sigwait(&signals, &received) != 0) {
        // Only an interrupted wait returns an error here; wait again.
    }
    log.log(QuillLogger::kInfo, "Received interrupt signal, shutting down");
    log.log(QuillLogger::kInfo, "Quillmux stopping.");
    // The parameters go before the objects they point into; the decoder
    // host stops the logger once the rest has logged its last lines.
    owner.attachModel(nullptr);
    model.reset();
    config->setStatus(nullptr);
    status.reset();
    config.reset();
    top.reset();
    return 0;
}
