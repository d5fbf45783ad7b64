#pragma once
// The settings autosave of the web server: one thread that saves the settings
// once web requests stop changing them for the quiet time, and at the latest
// the longest delay after the first unsaved change, however often changes
// come. A failed save is tried again after the quiet time; nothing is saved
// before the settings were read at start-up.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

namespace web {

struct AutosaveSettings {
    // Returns false when the save failed.
    std::function<bool()> save;
    std::function<bool()> settingsLoaded;
    std::chrono::milliseconds quietTime{30000};
    std::chrono::milliseconds longestDelay{300000};
    std::function<void(int level, std::string_view text)> log;
};

class SettingsAutosave {
public:
    explicit SettingsAutosave(AutosaveSettings settings);
    ~SettingsAutosave(); // stops
    SettingsAutosave(const SettingsAutosave&) = delete;
    SettingsAutosave& operator=(const SettingsAutosave&) = delete;

    void start();
    // Ends the thread without a last save; the owner reads dirty() after.
    void stop();

    void markChanged();
    bool dirty() const;

private:
    using Clock = std::chrono::steady_clock;

    void run();
    bool trySave();

    AutosaveSettings settings_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool dirty_ = false;
    Clock::time_point lastChange_{};
    Clock::time_point firstUnsaved_{};
};

} // namespace web
