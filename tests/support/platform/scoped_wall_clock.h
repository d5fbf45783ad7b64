#pragma once
// Installs a hand-driven wall clock as the process clock for one test.
#include "platform/clock.h"

namespace testing_support {

class ScopedWallClock {
public:
    explicit ScopedWallClock(int64_t startUnix100ns) : clock_(startUnix100ns) { platform::installWallClock(&clock_); }
    ~ScopedWallClock() { platform::installWallClock(nullptr); }
    ScopedWallClock(const ScopedWallClock&) = delete;
    ScopedWallClock& operator=(const ScopedWallClock&) = delete;

    platform::ManualWallClock& clock() { return clock_; }
    void set(int64_t unix100ns) { clock_.set(unix100ns); }
    void advanceSeconds(double seconds) { clock_.advance(static_cast<int64_t>(seconds * 1e7)); }

private:
    platform::ManualWallClock clock_;
};

} // namespace testing_support
