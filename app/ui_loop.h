#pragma once
// The user-interface thread of a program without windows: the main thread
// takes the tray menu's and the dialog's commands from a queue and carries
// them out one at a time, until a stop is requested. A stop request sets
// the flag, signals the main worker's stop event and wakes this loop; a
// wake-up is only a wake-up and is never carried out.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "platform/event.h"

namespace app {

enum class UiCommandKind { openWeb, viewLog, about, configureOk, exit, wake };

struct UiCommand {
    UiCommandKind kind = UiCommandKind::wake;
    std::string port;      // configureOk
    std::string whitelist; // configureOk
};

class UiLoop {
public:
    void post(UiCommand command);

    // Carries out commands on the calling thread until `stopRequested` is
    // set (tested after every command and every wake-up).
    void run(const std::function<void(const UiCommand&)>& handle, const std::atomic<bool>& stopRequested);

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<UiCommand> queue_;
};

// The stop request of the program. Set once and never cleared, so a stop
// that arrives while the program is still starting is not lost.
class StopControl {
public:
    explicit StopControl(UiLoop& ui) : ui_(ui) {}

    void requestStop()
    {
        stopRequested_.store(true, std::memory_order_release);
        stopEvent_.signal();
        ui_.post(UiCommand{UiCommandKind::wake, {}, {}});
    }
    // Wakes the user-interface loop once the shutdown is done, so that it
    // ends even if it missed the stop request.
    void wakeUi() { ui_.post(UiCommand{UiCommandKind::wake, {}, {}}); }

    bool stopRequested() const { return stopRequested_.load(std::memory_order_acquire); }
    const std::atomic<bool>& flag() const { return stopRequested_; }
    platform::Event& stopEvent() { return stopEvent_; }

private:
    UiLoop& ui_;
    std::atomic<bool> stopRequested_{false};
    platform::Event stopEvent_;
};

inline void UiLoop::post(UiCommand command)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(command));
    }
    wake_.notify_all();
}

inline void UiLoop::run(const std::function<void(const UiCommand&)>& handle, const std::atomic<bool>& stopRequested)
{
    std::unique_lock lock(mutex_);
    while (!stopRequested.load(std::memory_order_acquire)) {
        wake_.wait(lock, [this] { return !queue_.empty(); });
        UiCommand command = std::move(queue_.front());
        queue_.pop_front();
        if (command.kind == UiCommandKind::wake)
            continue;
        lock.unlock();
        handle(command);
        lock.lock();
    }
}

} // namespace app
