#pragma once
// Keeps the last 512 trace entries back and writes them only right after a
// warning, error or critical line, between "--------Trace" and
// "--------End trace": the log file then shows what led up to a problem
// without carrying every trace line all the time. Every other entry passes
// straight on to the tracer's own sinks.
//
// A line that repeats (a flood of bad packets, a buffer that keeps
// overflowing) replays the ring at most once a minute for its kind
// (logging/line_kind.h): "jump from 10 to 20" and "jump from 30 to 40 [and
// 5 more like it]" are one kind. A line that sums up the repeats of its
// kind replays nothing: the first line of the kind had the lead-up. And the
// ring replays at most twice a minute in all.
#include <array>
#include <cstdint>
#include <vector>

#include "logging/log_sink.h"

namespace QuillLogger {

class LogTracer final : public LogSink, public LogSinker {
public:
    static constexpr int kRingSize = 512;
    static constexpr int64_t kReplayPeriod = 600'000'000; // one minute in 100 ns
    static constexpr int kReplayKinds = 64;
    // Replays in any minute, whatever their kinds. A stream fills the ring
    // anew within a second or two, so each replay writes about 50 KB: under
    // a flood of bad packets new kinds of lines keep coming (random junk
    // fails in rare ways too), and without this bound their replays would
    // write most trace lines of the flood.
    static constexpr int kReplaysPerPeriod = 2;

    LogTracer() : ring_(kRingSize) { lastReplays_.fill(kNever); }

    void write(const char*, int) override {}
    void takeEntry(const LogEntry& entry) override;
    bool wantsFormatted() const override { return false; }
    // Passes the flush on: the tracer sits in front of the log file.
    void flush() override { flushSinks(); }

    // Trace entries kept since the last replay (0..512).
    int keptCount() const { return count_; }

private:
    // Whether the ring may be replayed after `entry` (and notes the replay).
    bool replayAllowed(const LogEntry& entry);
    // Whether the kind of `entry` may replay (and notes it when so).
    bool kindMayReplay(const LogEntry& entry);

    struct ReplayedKind {
        uint64_t key = 0;
        int64_t time = 0;
    };
    static constexpr int64_t kNever = INT64_MIN;
    std::array<ReplayedKind, kReplayKinds> replayed_{};
    std::array<int64_t, kReplaysPerPeriod> lastReplays_;
    std::vector<LogEntry> ring_;
    int writeIndex_ = 0;
    int count_ = 0;
};

} // namespace QuillLogger
