#pragma once
// The one channel for errors found in single packets (reception, packet
// recovery, block decoding). A hostile or unsupported stream can fail every
// packet, 100 a second: each kind of report is written at most once per
// period (10 s), and the repeats in between are counted and their number is
// written with the kind's next line (or by writeSummaries()).
//
// The kind of a report is its format text (a status text for status posts),
// so every call site is a kind of its own and needs no registration. The
// gate is lock-free and allocation-free: callable from the packet process
// thread and from several threads at once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "logging/logger.h"
#include "status/status_messages.h"

class PacketErrorChannel {
public:
    static constexpr int64_t kPeriodNs = 10'000'000'000;
    // Distinct kinds tracked; any further kinds share one overflow gate.
    static constexpr int kKindCapacity = 64;

    // Both targets may be null (a component built for a test runs silent).
    // `clock` gives steady nanoseconds; the default reads platform::steadyClock().
    PacketErrorChannel(QuillLogger::Logger* logger, StatusMessageSink* status,
                       std::function<int64_t()> clock = {});
    PacketErrorChannel(const PacketErrorChannel&) = delete;
    PacketErrorChannel& operator=(const PacketErrorChannel&) = delete;

    template <class... Args>
    void log(int level, fmt::format_string<Args...> format, const Args&... args)
    {
        if (!logger_)
            return;
        const fmt::string_view text0(format);
        const std::string_view kind(text0.data(), text0.size());
        int64_t seconds = 0;
        const int64_t repeats = admit(kind, seconds);
        if (repeats < 0)
            return;
        if (repeats == 0) {
            logger_->log(level, format, args...);
            return;
        }
        char text[QuillLogger::kLogTextCapacity];
        const auto result = fmt::vformat_to_n(text, sizeof text - 1, fmt::string_view(format),
                                              fmt::make_format_args(args...));
        const size_t length = std::min(result.size, sizeof text - 1);
        logger_->log(level, "{} [and {} more like it in the last {} s]", std::string_view(text, length), repeats,
                     seconds);
    }

    // A status message for the user through the same gate, keyed by its text.
    void postStatus(int32_t type, std::string_view text);

    // Writes one line for every kind whose repeats wait since a period that
    // has ended; for a housekeeping thread, so that a burst that stops is
    // still summed up.
    void writeSummaries();

    QuillLogger::Logger* logger() const { return logger_; }

private:
    struct Kind {
        std::atomic<const char*> key{nullptr};
        std::atomic<size_t> keyLength{0};
        std::atomic<int64_t> lastWritten{kNever};
        std::atomic<uint32_t> repeats{0};
    };
    static constexpr int64_t kNever = INT64_MIN;

    // The number of repeats to report with this occurrence (0 or more) when
    // it may be written now, with the seconds since the kind was last
    // written; -1 when it is counted instead.
    int64_t admit(std::string_view kind, int64_t& seconds);
    Kind& kindOf(std::string_view kind);
    int64_t now() const;

    QuillLogger::Logger* logger_;
    StatusMessageSink* status_;
    std::function<int64_t()> clock_;
    Kind kinds_[kKindCapacity];
    Kind overflow_;
};
