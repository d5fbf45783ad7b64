#pragma once
// Clocks behind small interfaces so tests can drive time by hand.
#include <atomic>
#include <cstdint>

namespace platform {

// Monotonic time in nanoseconds, for arrival stamps, time-outs and timers.
class SteadyClock {
public:
    virtual ~SteadyClock() = default;
    virtual int64_t nowNs() const = 0;
};

// Wall-clock time in 100-nanosecond units since 1970-01-01 00:00:00 UTC,
// used only for the time shown in log and status texts.
class WallClock {
public:
    virtual ~WallClock() = default;
    virtual int64_t nowUnix100ns() const = 0;
};

class SystemSteadyClock final : public SteadyClock {
public:
    int64_t nowNs() const override;
};

class SystemWallClock final : public WallClock {
public:
    int64_t nowUnix100ns() const override;
};

// A clock that only moves when told to; shared by tests of every subsystem.
class ManualSteadyClock final : public SteadyClock {
public:
    explicit ManualSteadyClock(int64_t startNs = 0) : now_(startNs) {}
    int64_t nowNs() const override { return now_.load(std::memory_order_relaxed); }
    void set(int64_t ns) { now_.store(ns, std::memory_order_relaxed); }
    void advance(int64_t ns) { now_.fetch_add(ns, std::memory_order_relaxed); }

private:
    std::atomic<int64_t> now_;
};

class ManualWallClock final : public WallClock {
public:
    explicit ManualWallClock(int64_t startUnix100ns = 0) : now_(startUnix100ns) {}
    int64_t nowUnix100ns() const override { return now_.load(std::memory_order_relaxed); }
    void set(int64_t unix100ns) { now_.store(unix100ns, std::memory_order_relaxed); }
    void advance(int64_t units100ns) { now_.fetch_add(units100ns, std::memory_order_relaxed); }

private:
    std::atomic<int64_t> now_;
};

// The process-wide clocks. Production code reads time through these; a test
// may install its own clock for the duration of the test (nullptr restores
// the system clock). Installing is not thread-safe against running readers.
const SteadyClock& steadyClock();
const WallClock& wallClock();
void installSteadyClock(const SteadyClock* clock);
void installWallClock(const WallClock* clock);

inline int64_t steadyNowNs() { return steadyClock().nowNs(); }
inline int64_t wallNowUnix100ns() { return wallClock().nowUnix100ns(); }

// Broken-down local time of a wall-clock instant (localtime_r, so safe on
// any thread).
struct LocalTime {
    int year = 1970;
    int month = 1;   // 1..12
    int day = 1;     // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    int weekday = 0; // 0 = Sunday
    int isDst = 0;
};
LocalTime toLocalTime(int64_t unix100ns);

} // namespace platform
