#pragma once
// A recursive mutex with a bounded wait: the one lock of the parameter model.
// Built on std::mutex and a condition variable because the bounded wait of
// std::timed_mutex goes through a locking call that ThreadSanitizer (as
// shipped with our compiler) does not follow, so every bounded wait would be
// reported as a locking error in the sanitizer runs. Meets the standard's
// TimedLockable requirements: std::lock_guard and std::unique_lock (with
// try_lock_for) work with it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class ModelMutex {
public:
    ModelMutex() = default;
    ModelMutex(const ModelMutex&) = delete;
    ModelMutex& operator=(const ModelMutex&) = delete;

    void lock()
    {
        std::unique_lock guard(state_);
        if (ownedByCaller())
            ++depth_;
        else {
            released_.wait(guard, [this] { return depth_ == 0; });
            take();
        }
    }

    bool try_lock()
    {
        std::lock_guard guard(state_);
        if (ownedByCaller()) {
            ++depth_;
            return true;
        }
        if (depth_ != 0)
            return false;
        take();
        return true;
    }

    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& wait)
    {
        std::unique_lock guard(state_);
        if (ownedByCaller()) {
            ++depth_;
            return true;
        }
        if (!released_.wait_for(guard, wait, [this] { return depth_ == 0; }))
            return false;
        take();
        return true;
    }

    // Only the holding thread may unlock; a call from any other thread is a
    // programming error and is ignored rather than releasing another's lock.
    void unlock()
    {
        {
            std::lock_guard guard(state_);
            if (!ownedByCaller() || --depth_ != 0)
                return;
            owner_ = std::thread::id();
        }
        // All waiters: one whose bounded wait ends at this moment must not
        // swallow the only wake-up.
        released_.notify_all();
    }

    bool heldByCaller() const
    {
        std::lock_guard guard(state_);
        return ownedByCaller();
    }

private:
    bool ownedByCaller() const { return depth_ != 0 && owner_ == std::this_thread::get_id(); }
    void take()
    {
        owner_ = std::this_thread::get_id();
        depth_ = 1;
    }

    mutable std::mutex state_;
    std::condition_variable released_;
    std::thread::id owner_;
    int depth_ = 0;
};
