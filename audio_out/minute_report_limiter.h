#pragma once
// Keeps an event that can repeat on every sound-card cycle (an underflow
// under load) from flooding the log: the first event after a quiet minute
// is reported at once, then one count per minute while the events go on.
// A minute without any event makes the next one report at once again.
//
// Threads: one caller (the sound-card callback); no allocation, no lock.
#include <cstdint>

namespace audio_out {

class MinuteReportLimiter {
public:
    static constexpr int64_t kPeriodNs = 60'000'000'000;

    // An event at `nowNs`: true when it is to be reported on its own line,
    // false when it is only counted for the next summary.
    bool event(int64_t nowNs)
    {
        if (!running_) {
            running_ = true;
            periodStartNs_ = nowNs;
            counted_ = 0;
            return true;
        }
        ++counted_;
        return false;
    }

    // Events counted since the last report, once a period has passed since
    // it (0 otherwise: nothing to report now).
    uint64_t takeSummary(int64_t nowNs)
    {
        if (!running_ || nowNs - periodStartNs_ < kPeriodNs)
            return 0;
        const uint64_t count = counted_;
        counted_ = 0;
        periodStartNs_ = nowNs;
        running_ = count > 0;
        return count;
    }

private:
    bool running_ = false;
    uint64_t counted_ = 0;
    int64_t periodStartNs_ = 0;
};

} // namespace audio_out
