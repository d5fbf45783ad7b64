#pragma once
// Takes a mutex within a bound by polling try_lock (1 ms apart). Used for
// short locks of request threads that must give up rather than hang; a
// polling wait also keeps ThreadSanitizer exact (it does not follow the
// clock-based timed lock of std::timed_mutex).
#include <chrono>
#include <mutex>
#include <thread>

namespace platform {

inline bool lockWithin(std::mutex& m, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!m.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace platform
