#pragma once
// An event one thread signals and another waits for, with a timed wait.
// Auto-reset: a successful wait consumes the signal. A signal given before
// anyone waits is kept, so an early stop is never lost.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

class Event {
public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void signal()
    {
        {
            std::lock_guard lock(mutex_);
            signalled_ = true;
        }
        condition_.notify_all();
    }

    // True when signalled within `timeout` (the signal is consumed).
    template <class Rep, class Period>
    bool waitFor(std::chrono::duration<Rep, Period> timeout)
    {
        std::unique_lock lock(mutex_);
        if (!condition_.wait_for(lock, timeout, [this] { return signalled_; }))
            return false;
        signalled_ = false;
        return true;
    }

    void wait()
    {
        std::unique_lock lock(mutex_);
        condition_.wait(lock, [this] { return signalled_; });
        signalled_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool signalled_ = false;
};

} // namespace platform
