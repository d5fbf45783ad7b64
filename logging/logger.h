#pragma once
// The program's one logger. Any thread formats its message on its own stack
// and pushes it into a lock-free queue; one logger thread writes the queued
// entries to the sinks. Logging never blocks and never allocates.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "logging/log_queue.h"
#include "logging/log_sink.h"

namespace QuillLogger {

class Logger {
public:
    // Starts the logger thread; nothing is queued until setEnabled(true).
    Logger();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Formats with fmt into at most 510 characters plus a newline and queues
    // the entry; dropped silently while disabled or when the queue is full.
    // The format string is checked at compile time: outside text (device
    // names, system error texts) must be passed as an argument, or through
    // logText(), never as the format.
    template <class... Args>
    void log(int level, fmt::format_string<Args...> format, const Args&... args)
    {
        if (!enabled_.load(std::memory_order_relaxed))
            return;
        char buffer[kLogTextCapacity];
        // The format was checked against the arguments at the call site.
        const auto result = fmt::vformat_to_n(buffer, kLogTextCapacity, fmt::string_view(format),
                                              fmt::make_format_args(args...));
        finishAndPush(level, buffer, result.size);
    }

    // Queues a text as it stands (no formatting).
    void logText(int level, std::string_view text);

    // Shorthand for log(kWarning, ...).
    template <class... Args>
    void logWarning(fmt::format_string<Args...> format, const Args&... args)
    {
        log(kWarning, format, args...);
    }

    // Sinks are added before logging is enabled; there is no removal.
    void addSink(std::shared_ptr<LogSink> sink);
    void setEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }
    bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

    // Ends logging: later log() calls do nothing; every entry queued before
    // now is written, then the thread ends. Safe to call more than once.
    void stop();

    // For tests: whether the logger thread has left its loop.
    bool threadStopped() const;

    // The queue and sinks live in a core shared with the logger thread, so a
    // thread that outlives its bounded stop wait never reads freed memory.
    struct Core;

private:
    void finishAndPush(int level, char (&buffer)[kLogTextCapacity], size_t fullLength);

    std::atomic<bool> enabled_{false};
    std::shared_ptr<Core> core_;
    std::thread thread_;
};

} // namespace QuillLogger
