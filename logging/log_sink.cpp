/*
 * Turns log entries into text lines and hands them to the sinks. dispatch() takes the sinks in the
 * order they were added, passes over those whose threshold is above the entry's level, and gives
 * the others a line or the raw entry. The line sits in one buffer per LogSinker, so two threads
 * must not dispatch through the same object at once.
 */
#include "logging/log_sink.h"

#include <fmt/format.h>

namespace QuillLogger {

const char* levelName(int32_t level)
{
    // The level is the index, so the order of these names must follow the level values.
    static const char* const names[] = {"   debug", "   trace", "    info",
                                        " warning", "   error", "critical",
                                        "--------Shutdown", "--------Trace",
                                        "--------End trace"};
    if (level < 0 || level > 8)
        return "????????";
    return names[level];
}

int formatLine(const LogEntry& entry, char (&line)[kLogTextCapacity])
{
    const auto local = platform::toLocalTime(entry.time);
    constexpr size_t capacity = kLogTextCapacity - 1; // room for the terminator
    const auto result = fmt::format_to_n(line, capacity, "{:d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d} {}: {}",
                                         local.year, local.month, local.day, local.hour, local.minute,
                                         local.second, local.millisecond, levelName(entry.level),
                                         static_cast<const char*>(entry.text));
    // size is the length before truncation: a 600-character result gives n = 511, and line[510]
    // becomes the newline.
    size_t n = result.size;
    if (n > capacity)
        n = capacity; // keeps the first 511 characters, the last becomes the newline
    if (n == 0 || line[n - 1] != '\n') {
        if (n == capacity)
            line[n - 1] = '\n';
        else
            line[n++] = '\n';
    }
    line[n] = '\0';
    return static_cast<int>(n);
}

void LogSinker::dispatch(const LogEntry& entry)
{
    if (sinks_.empty())
        return;
    // -1 means not formatted yet; formatLine() returns at least 1, so later sinks reuse the line.
    int length = -1;
    for (const auto& held : sinks_) {
        const std::shared_ptr<LogSink> sink = held;
        if (!sink || entry.level < sink->threshold)
            continue;
        if (sink->wantsFormatted()) {
            if (length < 0)
                length = formatLine(entry, line_);
            sink->write(line_, length);
        } else {
            sink->takeEntry(entry);
        }
    }
}

void LogSinker::flushSinks()
{
    for (const auto& held : sinks_) {
        const std::shared_ptr<LogSink> sink = held;
        if (sink)
            sink->flush();
    }
}

} // namespace QuillLogger
