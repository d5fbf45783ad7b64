#pragma once
// A tiny lock for the status structures that audio callbacks also write.
// Critical sections are a few hundred bytes of copying, so spinning (with a
// yield when it takes long) never parks a real-time thread in the kernel the
// way a contended mutex can.
#include <atomic>
#include <thread>

class SpinLock {
public:
    void lock() noexcept
    {
        for (int spins = 0; flag_.test_and_set(std::memory_order_acquire); ++spins) {
            if (spins >= 64)
                std::this_thread::yield();
        }
    }
    bool try_lock() noexcept { return !flag_.test_and_set(std::memory_order_acquire); }
    void unlock() noexcept { flag_.clear(std::memory_order_release); }

private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

// A value shared between one writer and several readers, copied whole under
// a SpinLock so a reader never sees half of an update.
template <class T>
class SpinGuarded {
public:
    SpinGuarded() = default;
    explicit SpinGuarded(const T& value) : value_(value) {}

    void store(const T& value) noexcept
    {
        lock_.lock();
        value_ = value;
        lock_.unlock();
    }
    T load() const noexcept
    {
        lock_.lock();
        T copy = value_;
        lock_.unlock();
        return copy;
    }

private:
    mutable SpinLock lock_;
    T value_{};
};
