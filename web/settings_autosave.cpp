/*
 * Runs a background thread that turns bursts of markChanged() calls into few saves. markChanged()
 * sets dirty_ and the two time stamps under mutex_ and wakes run(), which works out the due time
 * from them, sleeps until then and calls the save callback with the mutex released. A failed save
 * puts dirty_ back, so after stop() the flag still tells of unsaved changes.
 */
#include "web/settings_autosave.h"

#include <system_error>

#include <fmt/format.h>

#include "logging/logger.h"
#include "platform/problem_report.h"
#include "platform/program_thread.h"
#include "platform/thread_policy.h"

namespace web {

SettingsAutosave::SettingsAutosave(AutosaveSettings settings) : settings_(std::move(settings)) {}

SettingsAutosave::~SettingsAutosave() { stop(); }

void SettingsAutosave::start()
{
    if (thread_.joinable())
        return;
    thread_ = platform::startProgramThread("Autosave", [this] {
        platform::runGuarded("Autosave", [this] {
            // Lowering needs no privilege; should it fail, the thread runs at
            // normal priority.
            [[maybe_unused]] const auto lowered = platform::applyThreadPolicy(-2, 0);
            run();
        });
    });
}

void SettingsAutosave::stop()
{
    {
        // Set under the mutex, so run() can't miss it between testing its condition and going to
        // sleep. The join below then waits for a save that is already under way.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (!thread_.joinable())
        return;
    try {
        thread_.join();
    } catch (const std::system_error& error) {
        if (settings_.log)
            settings_.log(QuillLogger::kError, fmt::format("Autosave: the thread could not be joined: {}", error.what()));
    }
}

void SettingsAutosave::markChanged()
{
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        // Only the first change after a clean state starts the longest delay; later ones move just
        // lastChange_.
        if (!dirty_)
            firstUnsaved_ = now;
        dirty_ = true;
        lastChange_ = now;
    }
    wake_.notify_all();
}

bool SettingsAutosave::dirty() const
{
    std::lock_guard lock(mutex_);
    return dirty_;
}

void SettingsAutosave::run()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!dirty_) {
            wake_.wait(lock, [&] { return stopping_ || dirty_; });
            continue;
        }
        // With the defaults, changes at 0 s and 10 s are due at 40 s. If changes keep coming every
        // 10 s, the quiet time never runs out and the save is due at 300 s.
        const auto due = std::min(lastChange_ + settings_.quietTime, firstUnsaved_ + settings_.longestDelay);
        if (Clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        // The callbacks run unlocked, so markChanged() and stop() don't have to wait for a slow
        // save.
        lock.unlock();
        const bool loaded = !settings_.settingsLoaded || settings_.settingsLoaded();
        bool saved = false;
        if (loaded) {
            {
                std::lock_guard clear(mutex_);
                // Cleared before the save, not after it: a change that arrives while saving sets
                // the flag again and gets a save of its own.
                dirty_ = false;
            }
            saved = trySave();
        }
        lock.lock();
        if (loaded && !saved) {
            // If a change came in during the failed save, its firstUnsaved_ stands; otherwise the
            // longest delay starts anew here.
            if (!dirty_) {
                dirty_ = true;
                firstUnsaved_ = Clock::now();
            }
            lastChange_ = Clock::now();
            if (settings_.log)
                settings_.log(QuillLogger::kWarning,
                              fmt::format("Autosave: the settings could not be saved; trying again in {} s",
                                          settings_.quietTime.count() / 1000));
        } else if (!loaded) {
            // Settings not read yet: look again after the quiet time.
            lastChange_ = Clock::now();
            // Moved along as well: once the longest delay had passed, an old stamp would keep the
            // due time in the past and the loop would spin without sleeping.
            firstUnsaved_ = lastChange_;
        }
    }
}

bool SettingsAutosave::trySave()
{
    // An exception counts as a failed save, so it leads to the same retry and does not end the
    // thread. A missing callback counts as saved.
    try {
        return !settings_.save || settings_.save();
    } catch (const std::exception& error) {
        if (settings_.log)
            settings_.log(QuillLogger::kCritical, fmt::format("HTTP AutoSave: {}", error.what()));
    } catch (...) {
        if (settings_.log)
            settings_.log(QuillLogger::kCritical, "HTTP AutoSave: unknown failure");
    }
    return false;
}

} // namespace web
