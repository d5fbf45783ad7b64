/*
 * Reads the system's monotonic and wall clocks and splits wall time into local calendar fields.
 * Callers reach the clocks through two process-wide atomic pointers, which start at the system
 * clocks and can be redirected by the install functions.
 */
#include "platform/clock.h"

#include <chrono>
#include <ctime>

namespace platform {

int64_t SystemSteadyClock::nowNs() const
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t SystemWallClock::nowUnix100ns() const
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

namespace {
const SystemSteadyClock systemSteady;
const SystemWallClock systemWall;
// These pointers do not own their clocks: an installed clock must outlive its use. The release
// store pairs with the acquire load, so a reader sees the clock's earlier initialisation.
std::atomic<const SteadyClock*> currentSteady{&systemSteady};
std::atomic<const WallClock*> currentWall{&systemWall};
} // namespace

const SteadyClock& steadyClock() { return *currentSteady.load(std::memory_order_acquire); }
const WallClock& wallClock() { return *currentWall.load(std::memory_order_acquire); }

void installSteadyClock(const SteadyClock* clock)
{
    currentSteady.store(clock ? clock : &systemSteady, std::memory_order_release);
}

void installWallClock(const WallClock* clock)
{
    currentWall.store(clock ? clock : &systemWall, std::memory_order_release);
}

LocalTime toLocalTime(int64_t unix100ns)
{
    // Floor division so instants before 1970 still split correctly.
    int64_t seconds = unix100ns / 10'000'000;
    // One unit before 1970 (-1) gives seconds 0 and rest -1, corrected to second -1 and rest
    // 9,999,999, hence millisecond 999.
    int64_t rest = unix100ns % 10'000'000;
    if (rest < 0) {
        rest += 10'000'000;
        --seconds;
    }
    const time_t t = static_cast<time_t>(seconds);
    tm parts{};
    localtime_r(&t, &parts);
    LocalTime out;
    out.year = parts.tm_year + 1900;
    out.month = parts.tm_mon + 1;
    out.day = parts.tm_mday;
    out.hour = parts.tm_hour;
    out.minute = parts.tm_min;
    out.second = parts.tm_sec;
    out.millisecond = static_cast<int>(rest / 10'000);
    out.weekday = parts.tm_wday;
    out.isDst = parts.tm_isdst;
    return out;
}

} // namespace platform
