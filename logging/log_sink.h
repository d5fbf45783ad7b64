#pragma once
// A destination of log entries, and the owner of a list of them.
#include <memory>
#include <vector>

#include "logging/log_entry.h"

namespace QuillLogger {

class LogSink {
public:
    virtual ~LogSink() = default;
    // Takes one formatted line (NUL-terminated, ends in a newline).
    virtual void write(const char* line, int length) = 0;
    // Takes one entry unformatted.
    virtual void takeEntry(const LogEntry& entry) = 0;
    // true: the dispatcher calls write(); false: takeEntry().
    virtual bool wantsFormatted() const = 0;
    virtual void flush() = 0;

    int32_t threshold = 0; // offered only entries of at least this level
};

// Level name as it appears in a line ("    info", " warning", ...).
const char* levelName(int32_t level);

// Formats "yyyy-mm-dd hh:mm:ss.mmm <level>: <text>" into `line` (512 bytes),
// always ending in a newline; returns the length (at most 511).
int formatLine(const LogEntry& entry, char (&line)[kLogTextCapacity]);

class LogSinker {
public:
    virtual ~LogSinker() = default;

    void addSink(std::shared_ptr<LogSink> sink) { sinks_.push_back(std::move(sink)); }
    const std::vector<std::shared_ptr<LogSink>>& sinks() const { return sinks_; }

    // Offers one entry to every sink whose threshold it reaches; formats the
    // line at most once.
    void dispatch(const LogEntry& entry);

    // Pushes out what every sink has buffered.
    void flushSinks();

private:
    std::vector<std::shared_ptr<LogSink>> sinks_;
    char line_[kLogTextCapacity] = {};
};

} // namespace QuillLogger
