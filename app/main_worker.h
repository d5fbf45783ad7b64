#pragma once
// The main worker: the second half of the start-up (sound-card check, error
// list, settings file, applying the settings, web server, tray icon), then
// a wait for the stop request (summing up the bursts of repeating log lines
// that stopped, once a second), then the shutdown of what it started (tray,
// web server, the last save of changed settings, "Quillmux stopping.").
// The objects themselves are freed by main once the worker has ended.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/tray_icon.h"
#include "app/ui_loop.h"
#include "catalogue/parameter_ids.h"
#include "platform/event.h"

class ParameterModel;
class QuillmuxParameters;
class QuillmuxInstanceConfig;

namespace app {

class WebServerSlot;

struct MainWorkerParts {
    ParameterModel& model;
    QuillmuxParameters& top;
    QuillmuxInstanceConfig& config;
    WebServerSlot& web;
    TrayPresenter& tray;
    std::string settingsFile;
    // The index of a usable FM-output sound card, or -1; empty: no check.
    std::function<int()> findDefaultSoundcard;
};

// Saves every saved parameter; a failure is logged and posted as a status
// message. True when saved.
bool saveSettingsNow(ParameterModel& model, const std::string& path, QuillmuxInstanceConfig& config);

// The decoder switch and the stream status words.
TrayInputs readTrayInputs(ParameterModel& model, QuillmuxInstanceConfig& config);

class MainWorker {
public:
    static constexpr int32_t kErrorListParameterId = catalogue::ID_KARVEX_KOEK_ERRORS;

    MainWorker(MainWorkerParts parts, StopControl& stop);
    ~MainWorker();
    MainWorker(const MainWorker&) = delete;
    MainWorker& operator=(const MainWorker&) = delete;

    // Starts the thread and returns once its start-up is done.
    void start();
    // Waits for the thread's end (after the stop request and the shutdown).
    void join();

    // The three phases, for tests that run them on their own thread.
    void startUp();
    void waitForStop();
    void shutDown();

private:
    MainWorkerParts parts_;
    StopControl& stop_;
    std::unique_ptr<TrayStateThread> trayThread_;
    platform::Event started_;
    std::thread thread_;
};

} // namespace app
