/*
 * Carries the program from loaded settings to orderly stop on one low-priority thread. start()
 * launches that thread and returns once startUp() has loaded and applied the settings, requested
 * the web server and started the tray updates. The thread then sits in waitForStop() until the
 * stop event, and shutDown() takes down the tray and the server, saving unsaved settings last.
 * join() must follow a stop request, or it blocks.
 */
#include "app/main_worker.h"

#include <chrono>

#include "app/web_server_slot.h"
#include "catalogue/parameter_ids.h"
#include "logging/logger.h"
#include "params/param_bool.h"
#include "params/param_error_list.h"
#include "params/parameter_model.h"
#include "params/settings_file.h"
#include "params/top_parameters.h"
#include "platform/problem_report.h"
#include "platform/program_thread.h"
#include "status/instance_config.h"

namespace app {

namespace {

constexpr int32_t kDecoderEnabledParameterId = catalogue::PARAM_QMUX_Decoder_Enabled;

} // namespace

// Gives false for every failed save, but the status list gets an entry only when the outcome
// carries a message.
bool saveSettingsNow(ParameterModel& model, const std::string& path, QuillmuxInstanceConfig& config)
{
    const SettingsSaveOutcome outcome = saveSettingsFile(model, path, &config.logger());
    if (!outcome.saved() && !outcome.message.empty())
        config.statusMessages.addMessage(kStatusError, outcome.message);
    return outcome.saved();
}

TrayInputs readTrayInputs(ParameterModel& model, QuillmuxInstanceConfig& config)
{
    TrayInputs in;
    // A parameter that is absent or not a PBool leaves both switch fields as TrayInputs
    // initialises them.
    if (auto* enabled = dynamic_cast<PBool*>(model.parameterById(kDecoderEnabledParameterId))) {
        in.switchEnabled = enabled->enabled();
        in.switchValue = enabled->value();
    }
    in.streamStatus = config.receptionState.load(std::memory_order_relaxed);
    in.audioPlayingNow = config.outputState.load(std::memory_order_relaxed);
    return in;
}

MainWorker::MainWorker(MainWorkerParts parts, StopControl& stop) : parts_(std::move(parts)), stop_(stop) {}

// Only waits and requests no stop itself; after an earlier join() the thread is no longer joinable
// and this does nothing.
MainWorker::~MainWorker() { join(); }

void MainWorker::start()
{
    thread_ = platform::startProgramThread("Main worker", [this] {
        parts_.config.applyThreadPolicy(parts_.config.threadPriorityLow.load());
        startUp();
        started_.signal();
        waitForStop();
        shutDown();
        // Comes last, so this wake-up reaches the user interface only after the shutdown work is
        // done.
        stop_.wakeUi();
    });
    started_.wait();
}

void MainWorker::join()
{
    if (thread_.joinable())
        thread_.join();
}

void MainWorker::startUp()
{
    ParameterModel& model = parts_.model;
    QuillmuxParameters& top = parts_.top;
    QuillmuxInstanceConfig& config = parts_.config;
    auto& log = config.logger();

    // A negative index means no default card was found; this is reported and the start goes on.
    if (parts_.findDefaultSoundcard && parts_.findDefaultSoundcard() < 0) {
        config.statusMessages.addMessage(kStatusError, "Cannot retrieve default soundcard");
        log.log(QuillLogger::kError, "Cannot retrieve default soundcard");
    }

    // Messages buffered so far move into the error list, oldest first.
    if (auto* errors = dynamic_cast<PKarvexKoekError*>(model.parameterById(kErrorListParameterId)))
        config.statusMessages.attachErrorList(&errors->errorList());

    SettingsReadReport settingsReport;
    loadSettingsFile(model, parts_.settingsFile, &log, &settingsReport);
    if (!settingsReport.damage.empty())
        config.statusMessages.addMessage(kStatusError, "The settings file is damaged: settings it does not hold "
                                                       "are at their defaults. Check the log for details");
    // Set even after a damaged file, and before the web server is requested, whose settingsLoaded
    // callback reads this flag.
    top.settingsLoaded = true;
    model.applyAllParameters(top);
    model.updateAllEnabledStates(top);

    int port = 0;
    std::string whitelist;
    {
        // Port and text are copied under the lock so that replace() runs without holding it.
        std::lock_guard lock(model.modelMutex());
        port = top.webServer().webserverPort;
        whitelist = top.webServer().webServerWhitelist;
    }
    parts_.web.replace(port, whitelist);

    TrayImage image{};
    drawTrayImage(TrayState::disabled, trayBrightness(TrayState::disabled), image);
    parts_.tray.add(image);
    trayThread_ = std::make_unique<TrayStateThread>([&model, &config] { return readTrayInputs(model, config); },
                                                    parts_.tray);
    trayThread_->start();
}

void MainWorker::waitForStop()
{
    // The stop event keeps a signal given before this wait, so a stop
    // requested during the start-up is served at once. Each second, the
    // repeats of a burst of lines that has stopped are summed up.
    while (!stop_.stopEvent().waitFor(std::chrono::seconds(1)))
        parts_.config.packetErrors.writeSummaries();
}

void MainWorker::shutDown()
{
    // The state thread ends before the icon is removed, so it cannot update a tray entry that is
    // gone.
    if (trayThread_) {
        trayThread_->stop();
        trayThread_.reset();
    }
    parts_.tray.remove();
    // The server goes down before the save, so the file is written after web access has ended.
    const bool dirty = parts_.web.shutDown();
    if (dirty)
        saveSettingsNow(parts_.model, parts_.settingsFile, parts_.config);
    parts_.config.logger().log(QuillLogger::kInfo, "Quillmux stopping.");
}

} // namespace app
