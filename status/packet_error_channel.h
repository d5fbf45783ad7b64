#pragma once
// The one channel for log lines that a sender can make repeat: errors found
// in single packets (reception, packet recovery, block decoding, the pilot
// and the RDS rebuilt from the blocks) and refused web requests. A hostile
// stream can fail every packet, 1,000 a second, and an admitted web client
// can send a refused set as fast as the server answers: each kind of line is
// written at most once per period (10 s), and the repeats in between are
// counted and their number is written with the kind's next line, or by
// writeSummaries() after the latest of them, whose values it names.
//
// The kind of a line is its format text (a status text for status posts),
// so every call site is a kind of its own and needs no registration; a line
// whose text is made at run time (logText) is of the kind its text gives
// with its numbers and quoted part left out (logging/line_kind.h). A kind
// that has been quiet for a period, its repeats summed up, is forgotten by
// writeSummaries(): its place in the table goes to the next new kind. The
// gate is lock-free and allocation-free: callable from the packet process
// thread and from several threads at once.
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
    // Distinct kinds tracked at once; further kinds share one overflow gate
    // until a kind is forgotten.
    static constexpr int kKindCapacity = 64;
    // The kinds of run-time texts have a table of their own: a sender can
    // choose which refusal it provokes, never a call site.
    static constexpr int kTextKindCapacity = 32;
    // Room kept behind a line for its count of repeats, so that the count
    // survives the logger's cut at 510 characters.
    static constexpr size_t kRepeatsNoteRoom = 64;
    // Characters of a kind's latest line kept for its summary.
    static constexpr size_t kLatestCapacity = QuillLogger::kLogTextCapacity - kRepeatsNoteRoom;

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
        const fmt::string_view literal(format);
        // The format was checked against the arguments at the call site.
        const auto formatInto = [&](char* out, size_t room) {
            return std::min(fmt::vformat_to_n(out, room, literal, fmt::make_format_args(args...)).size, room);
        };
        const Held kind(callSiteKind(std::string_view(literal.data(), literal.size())));
        const Passage passage = pass(kind.slot, level, now());
        if (passage.counted) {
            keepLatest(kind.slot, formatInto);
            countRepeat(kind.slot);
        } else if (passage.repeats == 0) {
            logger_->log(level, format, args...);
        } else {
            char text[kLatestCapacity];
            writeWithRepeats(level, std::string_view(text, formatInto(text, sizeof text)), passage.repeats,
                             passage.seconds);
        }
    }

    // A line whose text is made at run time (it names a value or a client),
    // under the gate of its kind.
    void logText(int level, std::string_view text);

    // A status message for the user through the same gate, keyed by its text.
    void postStatus(int32_t type, std::string_view text);

    // Writes one line for every kind whose repeats wait since a period that
    // has ended: the latest of those repeats and "[N more like it in the last
    // S s]"; then forgets the kinds quiet for a period. For a housekeeping
    // thread, so that a burst that stops is still summed up and no table
    // stays full.
    void writeSummaries();

    QuillLogger::Logger* logger() const { return logger_; }

private:
    struct Kind {
        // The kind's key; 0 while the slot is free, kForgotten once its kind
        // is forgotten (free again), kClaimed while it is being forgotten.
        std::atomic<uint64_t> key{0};
        // Threads that use the slot now: a slot in use is never given to
        // another kind.
        std::atomic<int> users{0};
        std::atomic<int64_t> lastWritten{kNever};
        std::atomic<int64_t> lastSeen{kNever};
        std::atomic<uint32_t> repeats{0};
        std::atomic<int> level{0}; // of its last line; kStatusPost: no log line
        // The latest repeat's text, for the summary. Written by whichever
        // thread takes the flag (a thread that finds it taken leaves the text
        // to the other one) and read under it.
        std::atomic_flag latestBusy;
        size_t latestLength = 0;
        char latest[kLatestCapacity] = {};
        // The overflow gate of a full table: its summary names no values.
        bool sharesKinds = false;
    };

    // A slot held by one line from its lookup to its end.
    struct Held {
        explicit Held(Kind& held) : slot(held) {}
        ~Held() { slot.users.fetch_sub(1, std::memory_order_release); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        Kind& slot;
    };

    // What the gate of its kind does with a line.
    struct Passage {
        bool counted = false; // within its kind's period: counted, not written
        int64_t repeats = 0;  // written: the repeats counted since the kind's last line,
        int64_t seconds = 0;  // and the seconds since that line
    };

    static constexpr int64_t kNever = INT64_MIN;
    static constexpr uint64_t kForgotten = UINT64_MAX - 1;
    static constexpr uint64_t kClaimed = UINT64_MAX;
    // The level of a status post's kind, whose repeats are not logged.
    static constexpr int kStatusPost = -1;

    // A call site's literal is the same object for all its calls: its
    // address names the kind. The slot comes held.
    Kind& callSiteKind(std::string_view literal);
    // The held slot of a kind in `table`, taken for it when new; `overflow`
    // when no slot is free.
    template <size_t N>
    static Kind& kindOf(Kind (&table)[N], Kind& overflow, uint64_t key);
    static bool hold(Kind& slot, uint64_t key);
    static bool quiet(const Kind& slot, int64_t t);
    // Frees the slot of a kind that has been quiet for a period with no
    // repeats to sum up, unless someone uses it right now.
    static void forgetIfQuiet(Kind& slot, int64_t t);

    static Passage pass(Kind& slot, int level, int64_t t);
    static void countRepeat(Kind& slot) { slot.repeats.fetch_add(1, std::memory_order_release); }

    // Keeps the text that formatInto(out, room) writes (returning its
    // length) as the kind's latest.
    template <class FormatInto>
    static void keepLatest(Kind& slot, const FormatInto& formatInto)
    {
        if (slot.sharesKinds || slot.latestBusy.test_and_set(std::memory_order_acquire))
            return;
        slot.latestLength = formatInto(slot.latest, kLatestCapacity);
        slot.latestBusy.clear(std::memory_order_release);
    }

    void summarise(Kind& slot, int64_t t);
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
