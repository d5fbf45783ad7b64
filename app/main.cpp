// Process entry of the Quillmux decoder: builds the program in its fixed
// order, starts the main worker, runs the user-interface loop until a stop
// is requested (a stop signal, or "exit" on the terminal menu), and tears
// everything down in the reverse order.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <portaudio.h>

#include "app/application.h"
#include "app/controller.h"
#include "app/decoder_host.h"
#include "app/decoding_chain.h"
#include "app/http_web_server.h"
#include "app/live_whitelist_text.h"
#include "web/classic_pages.h"
#include "web/history_scope_producer.h"
#include "web/listen_socket.h"
#include "web/sample_history.h"
#include "app/main_worker.h"
#include "app/network_interface_source.h"
#include "app/pages.h"
#include "app/soundcard_lister.h"
#include "app/stream_key_buttons.h"
#include "app/terminal_menu.h"
#include "app/ui_loop.h"
#include "app/web_interface_dialog.h"
#include "app/web_server_slot.h"
#include "audio_out/portaudio_wrapper.h"
#include "audio_out/soundcard_list.h"
#include "catalogue/help_text_table.h"
#include "params/parameter_model.h"
#include "params/settings_paths.h"
#include "params/top_parameters.h"
#include "platform/problem_report.h"
#include "platform/stop_signals.h"
#include "player/real_fft.h"
#include "status/instance_config.h"
#include "web/parameter_exchange.h"
#include "status/quillmux_status.h"

namespace {

constexpr const char* kVersion = "4.1.2";
constexpr const char* kBuild = "0e66c97f";

void printUsage(std::FILE* out, const char* program)
{
    std::fprintf(out,
                 "Usage: %s [--help | --version | --make-fft-wisdom[=patient]]\n"
                 "Receives a Quillmux stream over UDP and plays the FM multiplex through a sound card.\n"
                 "Settings: ${XDG_CONFIG_HOME:-$HOME/.config}/quillmux/<program name>.ini; the web interface\n"
                 "(default http://127.0.0.1:8080/) changes them. On a terminal, type \"exit\" or press Ctrl-C to stop.\n"
                 "--make-fft-wisdom measures the signal transforms' fastest plans on this machine once (about a\n"
                 "minute; \"=patient\": several minutes, slightly faster plans) and stores them in the user folder,\n"
                 "where every later start takes them.\n",
                 program);
}

// Where the fatal-signal reporter sends its text besides standard error.
std::atomic<QuillLogger::Logger*> crashLogger{nullptr};

void logCrashText(const char* text)
{
    if (QuillLogger::Logger* logger = crashLogger.load())
        logger->logText(QuillLogger::kCritical, text);
}

// Measures the transform plans into the user folder and ends: run once per
// machine (after installing, or by hand), never as part of a start.
int makeFftWisdom(const char* program, player::FftPlanRigour rigour)
{
    SettingsPaths paths;
    paths.init(SettingsEnvironment::fromProcess(program));
    if (!paths.problem.empty())
        std::fprintf(stderr, "%s\n", paths.problem.c_str());
    const std::string path = paths.userFolder + "/" + app::kFftWisdomFileName;
    std::printf("Measuring the signal transforms' plans into %s ...\n", path.c_str());
    std::fflush(stdout);
    if (!player::makeFftWisdom(path, rigour)) {
        std::fprintf(stderr, "%s: could not make or write the transform plans to %s\n", program, path.c_str());
        return 1;
    }
    std::printf("Done; the next start takes them.\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printUsage(stdout, argv[0]);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Quillmux %s/build %s\n", kVersion, kBuild);
            return 0;
        }
        if (std::strcmp(argv[i], "--make-fft-wisdom") == 0)
            return makeFftWisdom(argv[0], player::FftPlanRigour::measure);
        if (std::strcmp(argv[i], "--make-fft-wisdom=patient") == 0)
            return makeFftWisdom(argv[0], player::FftPlanRigour::patient);
        std::fprintf(stderr, "%s: unknown argument \"%s\"\n", argv[0], argv[i]);
        printUsage(stderr, argv[0]);
        return 2;
    }

    platform::problemReport().clear();
    // Stop signals are blocked before any thread starts, so every thread
    // inherits the mask and only the watcher below takes them.
    platform::blockStopSignals();
    platform::installFatalSignalReporter(logCrashText);

    std::printf("This is Quillmux %s/build %s.\n", kVersion, kBuild);
    std::printf("%s\n\n", Pa_GetVersionText());
    std::fflush(stdout);

    auto paths = std::make_unique<SettingsPaths>();
    paths->init(SettingsEnvironment::fromProcess(argv[0]));
    if (!paths->problem.empty())
        std::fprintf(stderr, "%s\n", paths->problem.c_str());
    const std::string settingsFile = paths->settingsFilePath;
    const std::string logFolder = paths->logFolderPath;
    const std::string fftWisdomPath = paths->userFolder + "/" + app::kFftWisdomFileName;

    auto config = std::make_shared<QuillmuxInstanceConfig>(paths->userFolder);
    auto status = std::make_shared<StandaloneQuillmuxStatus>(config.get());
    config->setStatus(status);
    // The one audio task thread of the process runs every sound-card call.
    // It is stopped (PortAudio terminated) once the decoding side is gone and
    // before the logger stops, see the decoder host below.
    auto audioOwner = std::make_unique<audio_out::PortaudioWrapper>(audio_out::systemPortAudioBackend());
    audio_out::PortaudioWrapper& audio = *audioOwner;
    audio.start(config.get(), config->threadPriorityNormal.load());
    auto settings = std::make_unique<DecoderSettings>();
    app::QuillmuxStandaloneDecoderController* controller = nullptr;
    auto host = std::make_unique<DecoderHost>(
        config, *settings, logFolder, [&controller, &audio, &fftWisdomPath](QuillmuxInstanceConfig& c) {
            auto made = std::make_unique<app::QuillmuxStandaloneDecoderController>(
                c, [&c, &audio] { return std::make_unique<app::DecodingChain>(c, audio); }, fftWisdomPath);
            made->startControlThread();
            controller = made.get();
            return made;
        });
    host->setAfterControlStopped([&audio] { audio.stop(); });
    auto& log = config->logger();
    crashLogger.store(&log);
    if (!paths->problem.empty())
        log.log(QuillLogger::kWarning, "{}", paths->problem);

    auto top = std::make_unique<QuillmuxParameters>(std::move(paths), std::move(settings), std::move(host),
                                                    std::make_unique<SystemNetworkInterfaceSource>(), status,
                                                    config);
    if (controller != nullptr && !controller->fftReady()) {
        const std::string problem = platform::problemReport().text();
        log.log(QuillLogger::kCritical, "{}", problem);
        std::fprintf(stderr, "Quillmux cannot start: the signal transforms could not be set up (%s)\n",
                     problem.c_str());
        crashLogger.store(nullptr);
        top.reset();
        return 1;
    }

    Application owner(config->packetErrors);
    app::PortAudioSoundcardLister soundcards(*config, audio);
    auto model = std::make_unique<ParameterModel>(*top, owner, &soundcards);
    owner.attachModel(model.get());
    app::StreamKeyButtons keyButtons(*model, *top, *config);
    owner.setStreamKeyActions(&keyButtons);

    app::UiLoop ui;
    app::StopControl stop(ui);
    platform::StopSignalWatcher signals([&log, &stop](int signo) {
        log.log(QuillLogger::kInfo, "Received {}, shutting down", platform::stopSignalName(signo));
        stop.requestStop();
    });

    // What the web server says about the parameters; it outlives every server.
    auto helpTexts = std::make_unique<HelpTextTable>();
    helpTexts->fill();
    web::ProgramExchangeModel exchangeModel(*model, *top, owner);
    web::HistoryScopeProducer scopePictures;
    DecoderHostServices* decoderHost = top->decoderHost();
    auto* playerHistory = decoderHost ? dynamic_cast<web::SampleHistory*>(decoderHost->sampleHistory(0)) : nullptr;
    web::ParameterExchange exchange(
        exchangeModel, web::ExchangeParts{.scopes = &scopePictures,
                                          .help = helpTexts.get(),
                                          .sampleWait = [playerHistory](int32_t guiIndex, std::chrono::milliseconds limit) {
                                              web::waitForPlayerBlock(playerHistory, guiIndex, limit);
                                          },
                                          .logAccessChange = [&log](std::string_view line) {
                                              log.logText(QuillLogger::kInfo, line);
                                          },
                                          .listenProblem = web::listenProblem});

    {
        // The classic pages keep each session's menu selection across server
        // rebuilds (a port change).
        auto classicPages = std::make_shared<web::ClassicPages>(*model);
        // The white list is read live from its setting (not the text the
        // slot was given), so a change through the web holds at once.
        const app::LiveWhitelistText whitelistSetting(model->modelMutex(), top->webServer());
        auto makeWebServer = [&](int port, const std::string&) -> std::unique_ptr<app::WebServer> {
            if (!top->webServer().webserverEnable || port < 1 || port > 65535)
                return nullptr;
            web::ServerConfig c;
            c.port = static_cast<uint16_t>(port);
            c.whitelistText = whitelistSetting;
            c.logFolder = logFolder;
            c.saveSettings = [&] { return app::saveSettingsNow(*model, settingsFile, *config); };
            c.settingsLoaded = [&] { return top->settingsLoaded.load(); };
            c.logger = &log;
            exchange.install(c.routes);
            web::addClassicRoutes(c.routes, classicPages);
            c.reportProblem = [&](const std::string& text) { config->statusMessages.addMessage(kStatusError, text); };
            return std::make_unique<app::HttpWebServer>(std::move(c));
        };
        app::WebServerSlot web(makeWebServer, log);
        app::HeadlessTray tray(log);
        auto save = [&] { app::saveSettingsNow(*model, settingsFile, *config); };
        app::WebInterfaceDialog dialog(*model, *top, web, save);
        app::MainWorker worker(app::MainWorkerParts{*model, *top, *config, web, tray, settingsFile,
                                                    [&] { return audio_out::findDefaultSoundcard(*config, audio); }}, stop);
        worker.start();

        std::unique_ptr<app::TerminalMenu> menu;
        if (isatty(STDIN_FILENO)) {
            menu = std::make_unique<app::TerminalMenu>(STDIN_FILENO, stdout, ui, [&dialog] { return dialog.show(); });
            menu->start();
        }
        auto webPort = [&] { return top->webServer().webserverPort; };
        ui.run(
            [&](const app::UiCommand& command) {
                switch (command.kind) {
                case app::UiCommandKind::openWeb: app::openPage(app::Page::main, webPort(), logFolder, stdout); break;
                case app::UiCommandKind::viewLog: app::openPage(app::Page::log, webPort(), logFolder, stdout); break;
                case app::UiCommandKind::about: app::openPage(app::Page::about, webPort(), logFolder, stdout); break;
                case app::UiCommandKind::configureOk: dialog.ok(command.port, command.whitelist); break;
                case app::UiCommandKind::exit: stop.requestStop(); break;
                case app::UiCommandKind::wake: break;
                }
            },
            stop.flag());
        worker.join();
        // Nothing may reach the objects below once they start to go.
        signals.stop();
        if (menu)
            menu->stop();
    }

    // The top parameters go first (the decoder host stops the controller and
    // then the logger), while the error list that status messages still
    // reach is alive; then the list is let go and the parameters freed.
    crashLogger.store(nullptr);
    owner.setStreamKeyActions(nullptr);
    owner.attachModel(nullptr);
    top.reset(); // also stops the audio task thread, see above
    config->statusMessages.detachErrorList();
    model.reset();
    config->setStatus(nullptr);
    status.reset();
    config.reset();
    return 0;
}
