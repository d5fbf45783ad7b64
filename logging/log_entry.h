#pragma once
// The fixed-size record that carries one log message from the logging
// thread to the logger thread. It carries its text inline so that logging
// never allocates.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "platform/clock.h"

namespace QuillLogger {

enum LogLevel : int32_t {
    kDebug = 0,
    kTrace = 1,
    kInfo = 2,
    kWarning = 3,
    kError = 4,
    kCritical = 5,
    kStop = 6,       // control entry that ends the logger thread
    kTraceBegin = 7, // markers around a replay of kept trace lines
    kTraceEnd = 8,
};

inline constexpr int kLogTextCapacity = 512;

struct LogEntry {
    int32_t level = 0;
    uint8_t flag = 0;
    char text[kLogTextCapacity + 1] = {};
    int64_t time = 0; // 100-ns units since 1970-01-01 UTC

    LogEntry() : time(platform::wallNowUnix100ns()) {}

    // Makes an entry stamped now; the text is cut to 512 characters.
    LogEntry(int32_t entryLevel, std::string_view message)
    {
        std::memset(text, 0, sizeof text);
        time = platform::wallNowUnix100ns();
        level = entryLevel;
        flag = 1;
        const size_t n = message.size() < kLogTextCapacity ? message.size() : kLogTextCapacity;
        if (n != 0) // an empty view may carry a null pointer, which memcpy must not get
            std::memcpy(text, message.data(), n);
    }
};

static_assert(std::is_trivially_copyable_v<LogEntry>);
static_assert(sizeof(LogEntry) == 528);

} // namespace QuillLogger
