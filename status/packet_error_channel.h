#pragma once
// The one channel for log lines that a sender can make repeat: errors found
// in single packets (reception, packet recovery, block decoding, the RDS
// rebuilt from the blocks) and refused web requests. A hostile stream can
// fail every packet, 1,000 a second, and an admitted web client can send a
// refused set as fast as the server answers: each kind of line is written
// at most once per period (10 s), and the repeats in between are counted and
// their number is written with the kind's next line (or by writeSummaries()).
//
// The kind of a line is its format text (a status text for status posts),
// so every call site is a kind of its own and needs no registration; a line
// whose text is made at run time (logText) is of the kind its text gives
// with its numbers and quoted parts left out (logging/line_kind.h). The gate
// is lock-free and allocation-free: callable from the packet process thread
// and from several threads at once.
#include <algorithm>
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
    // The kinds of run-time texts have a table of their own: a sender can
    // vary a text's kind (a quote in a refused value), never a call site.
    static constexpr int kTextKindCapacity = 32;
    // Characters of a kind's text kept for its summary line.
    static constexpr size_t kLabelCapacity = 160;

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
        const int64_t repeats = admit(callSiteKind(kind), level, seconds);
        if (repeats < 0)
            return;
        if (repeats == 0) {
            logger_->log(level, format, args...);
            return;
        }
        char text[QuillLogger::kLogTextCapacity];
        const auto result = fmt::vformat_to_n(text, sizeof text - 1, fmt::string_view(format),
                                              fmt::make_format_args(args...));
        writeWithRepeats(level, std::string_view(text, std::min(result.size, sizeof text - 1)), repeats, seconds);
    }

    // A line whose text is made at run time (it names a value or a client),
    // under the gate of its kind.
    void logText(int level, std::string_view text);

    // A status message for the user through the same gate, keyed by its text.
    void postStatus(int32_t type, std::string_view text);

    // Writes one line for every kind whose repeats wait since a period that
    // has ended: the kind's text (a line's format, or the text of its first
    // line) and "[N more like it in the last S s]". For a housekeeping
    // thread, so that a burst that stops is still summed up.
    void writeSummaries();

    QuillLogger::Logger* logger() const { return logger_; }

private:
    struct Kind {
        std::atomic<uint64_t> key{0};
        std::atomic<int64_t> lastWritten{kNever};
        std::atomic<uint32_t> repeats{0};
        std::atomic<int> level{0}; // of its last line; kStatusPost: no log line
        // The kind's text, written once by the thread that took the slot and
        // published by labelLength.
        char label[kLabelCapacity] = {};
        std::atomic<size_t> labelLength{0};
    };
    static constexpr int64_t kNever = INT64_MIN;
    // The level of a status post's kind, whose repeats are not logged.
    static constexpr int kStatusPost = -1;

    // A call site's literal is the same object for all its calls: its
    // address names the kind.
    Kind& callSiteKind(std::string_view literal);

    // The number of repeats to report with this occurrence of the kind in
    // `slot` (0 or more) when it may be written now, with the seconds since
    // the kind was last written; -1 when it is counted instead.
    int64_t admit(Kind& slot, int level, int64_t& seconds);
    // The slot of a kind in `table`, taken for it when new; `overflow` once
    // the table is full.
    template <size_t N>
    static Kind& kindOf(Kind (&table)[N], Kind& overflow, uint64_t key, std::string_view label);
    int64_t now() const;
    void writeWithRepeats(int level, std::string_view text, int64_t repeats, int64_t seconds);

    QuillLogger::Logger* logger_;
    StatusMessageSink* status_;
    std::function<int64_t()> clock_;
    Kind kinds_[kKindCapacity];
    Kind overflow_;
    Kind textKinds_[kTextKindCapacity];
    Kind textOverflow_;
};
