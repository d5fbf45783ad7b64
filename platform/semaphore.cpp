#include "platform/semaphore.h"

#include <chrono>

namespace platform {

void Semaphore::post(int32_t count)
{
    if (count < 1)
        return;
    {
        std::lock_guard lock(mutex_);
        count_ += count;
    }
    condition_.notify_all();
}

int32_t Semaphore::tryTake(int32_t most)
{
    std::lock_guard lock(mutex_);
    if (cancelled_ || most < 1)
        return 0;
    const int32_t taken = count_ < most ? count_ : most;
    count_ -= taken;
    return taken;
}

bool Semaphore::wait()
{
    std::unique_lock lock(mutex_);
    while (count_ < 1 && !cancelled_) {
        waiting_ = true;
        condition_.wait(lock);
    }
    waiting_ = false;
    if (cancelled_)
        return false;
    --count_;
    return true;
}

bool Semaphore::waitFor(double seconds)
{
    std::unique_lock lock(mutex_);
    if (count_ < 1 && !cancelled_) {
        const auto timeout = std::chrono::nanoseconds(
            seconds > 0 ? static_cast<int64_t>(seconds * 1e9) : 0);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (count_ < 1 && !cancelled_) {
            waiting_ = true;
            if (condition_.wait_until(lock, deadline) == std::cv_status::timeout
                && count_ < 1 && !cancelled_) {
                waiting_ = false;
                return false;
            }
        }
    }
    waiting_ = false;
    if (cancelled_)
        return false;
    count_ = 0;
    return true;
}

void Semaphore::cancel()
{
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    count_ = 0;
    condition_.notify_all();
}

void Semaphore::reset(int32_t count)
{
    std::lock_guard lock(mutex_);
    count_ = count;
    cancelled_ = false;
}

int32_t Semaphore::count() const
{
    std::lock_guard lock(mutex_);
    return count_;
}

bool Semaphore::isCancelled() const
{
    std::lock_guard lock(mutex_);
    return cancelled_;
}

} // namespace platform
