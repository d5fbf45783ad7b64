#pragma once
// Keeps a sound card that cannot be opened from flooding the log and the
// status list: the first round of failed attempts (up to and including the
// re-initialisation) is reported in full; after that the retry lines go to
// debug level, one summary line per minute gives the count of failed
// attempts, and one line says when the card is there again.
//
// Threads: the stream thread alone.
#include <cstdint>

namespace audio_out {

class RetryReportLimiter {
public:
    static constexpr int64_t kSummaryPeriodNs = 60'000'000'000;

    // Whether the retry lines of this moment are reported in full.
    bool loud() const { return !quiet_; }

    // An open attempt failed at `nowNs`.
    void attemptFailed(int64_t nowNs)
    {
        if (failedSinceSummary_ == 0 && failedInOutage_ == 0)
            summaryFromNs_ = nowNs;
        ++failedSinceSummary_;
        ++failedInOutage_;
    }
    // A round of attempts ended (PortAudio re-initialised): later rounds are quiet.
    void roundEnded(int64_t nowNs)
    {
        if (!quiet_)
            summaryFromNs_ = nowNs;
        quiet_ = true;
    }
    // Failed attempts to report in a summary at `nowNs` (once per minute
    // while quiet), or 0 when none is due.
    uint64_t takeSummary(int64_t nowNs)
    {
        if (!quiet_ || failedSinceSummary_ == 0 || nowNs - summaryFromNs_ < kSummaryPeriodNs)
            return 0;
        const uint64_t count = failedSinceSummary_;
        failedSinceSummary_ = 0;
        summaryFromNs_ = nowNs;
        return count;
    }
    // The card opened: the failed attempts of the outage when it had gone
    // quiet (worth a line of its own), otherwise 0. Starts afresh.
    uint64_t cardAppeared()
    {
        const uint64_t count = quiet_ ? failedInOutage_ : 0;
        quiet_ = false;
        failedSinceSummary_ = 0;
        failedInOutage_ = 0;
        return count;
    }

private:
    bool quiet_ = false;
    uint64_t failedSinceSummary_ = 0;
    uint64_t failedInOutage_ = 0;
    int64_t summaryFromNs_ = 0;
};

} // namespace audio_out
