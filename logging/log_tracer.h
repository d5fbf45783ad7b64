#pragma once
// Keeps the last 512 trace entries back and writes them only right after a
// warning, error or critical line, between "--------Trace" and
// "--------End trace": the log file then shows what led up to a problem
// without carrying every trace line all the time. Every other entry passes
// straight on to the tracer's own sinks.
#include <vector>

#include "logging/log_sink.h"

namespace QuillLogger {

class LogTracer final : public LogSink, public LogSinker {
public:
    static constexpr int kRingSize = 512;

    LogTracer() : ring_(kRingSize) {}

    void write(const char*, int) override {}
    void takeEntry(const LogEntry& entry) override;
    bool wantsFormatted() const override { return false; }
    // Passes the flush on: the tracer sits in front of the log file.
    void flush() override { flushSinks(); }

    // Trace entries kept since the last replay (0..512).
    int keptCount() const { return count_; }

private:
    std::vector<LogEntry> ring_;
    int writeIndex_ = 0;
    int count_ = 0;
};

} // namespace QuillLogger
