#pragma once
// Time-stamped status messages for the user, and the ring that holds them
// until the error list exists.
//
// Components report long before the parameter model (which owns the error
// list) is built, so the ring buffers the last 16 messages; once the main
// worker attaches the error list, the buffered messages move there and every
// later message goes straight to the list.
//
// Texts handed in are never used as format strings: a device name or a
// system error text with a "{" in it is copied as it stands.
#include <atomic>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "status/error_list.h"
#include "status/spin_lock.h"

// Message severities (the log level of the same event minus 2).
enum StatusType : int32_t {
    kStatusInfo = 0,
    kStatusWarning = 1,
    kStatusError = 2,
    kStatusCritical = 3,
    kStatusEmpty = 4, // an unused ring slot; never given by a caller
};

// Keys of live conditions: a keyed message replaces the earlier one with the
// same key instead of adding another entry.
enum StatusKey : int32_t {
    kKeyPlain = 0,
    kKeyNoPackets = 1,
    kKeyStreamBack = 2,
    kKeyStreamProtection = 4, // protected stream without a usable key
    kKeyInputLevel = 6,
    kKeyStreamSpeedWarning = 7,
    kKeyStreamSpeedOk = 8,
    kKeyWrongStreamVersion = 9,
    kKeyGpsLock = 10,
    // Audio-loss events use their own range so that an event never replaces
    // (or is replaced by) one of the fixed conditions above.
    kKeyFirstLossEvent = 1000,
};

// The key of the loss event with this sequence number (counted from 0).
int32_t lossEventKey(int32_t sequence);

inline constexpr int kStatusTextCapacity = 1024;

struct StatusMessage {
    int32_t type = kStatusCritical;
    int32_t key = kKeyPlain;
    char text[kStatusTextCapacity] = {}; // at most 1023 characters, zero-terminated, zero-filled
};

// Writes the local-time prefix "yyyy/mm/dd hh:mm:ss " and then the text,
// copied verbatim, into `buffer`, followed by a newline; the line is cut to
// fit. Returns the full length of prefix plus text, without the newline.
int formatStatusLine(char (&buffer)[kStatusTextCapacity], std::string_view text);

// The same with a "{}"-style format and its arguments (checked at compile
// time) in place of the plain text.
template <class... Args>
int formatStatusLine(char (&buffer)[kStatusTextCapacity], fmt::format_string<Args...> format,
                     const Args&... args);

// Where a component posts a status message for the user. The ring below is
// the program's one; tests put a recorder in its place.
class StatusMessageSink {
public:
    virtual ~StatusMessageSink() = default;
    // A plain (key 0) message from a text taken as it stands. Must not
    // block: packet and audio threads post through it.
    virtual void addMessage(int32_t type, std::string_view text) = 0;
};

class StatusMessageRing : public StatusMessageSink {
public:
    static constexpr int kSlotCount = 16;

    StatusMessageRing();
    StatusMessageRing(const StatusMessageRing&) = delete;
    StatusMessageRing& operator=(const StatusMessageRing&) = delete;

    // Stores a copy in the ring (overwriting the oldest when full), or hands
    // text and key to the error list in direct mode.
    void add(const StatusMessage& message);

    // Replaces the message whose key is searchKey by a copy of `message`, or
    // adds it when there is none.
    void replaceByKey(int32_t searchKey, const StatusMessage& message);

    void addMessage(int32_t type, std::string_view text) override;

    template <class... Args>
    void addFormatted(int32_t type, int32_t key, fmt::format_string<Args...> format, const Args&... args);

    // Short form: key 0 and one floating-point argument.
    void addFormatted(int32_t type, fmt::format_string<double> format, double value);

    template <class... Args>
    void replaceFormatted(int32_t searchKey, int32_t type, int32_t key, fmt::format_string<Args...> format,
                          const Args&... args);

    // Hands the buffered messages (oldest first) to the list and switches to
    // direct mode. Called once; the list must outlive the ring's use.
    void attachErrorList(ErrorList* list);

    // Lets go of the list before its owner frees it; later messages are
    // dropped (the ring stays in direct mode). A writer under way finishes
    // first.
    void detachErrorList();

    bool directMode() const { return directMode_.load(std::memory_order_acquire); }

    // Copy of a ring slot (0..15) and the next slot to be written; for tests
    // and diagnostics.
    StatusMessage slot(int index) const;
    int writeIndex() const;

private:
    // Builds a message from a formatted line: the first min(length, 1023)
    // characters of the buffer.
    static void fillMessage(StatusMessage& message, int32_t type, int32_t key,
                            const char (&line)[kStatusTextCapacity], int length);

    mutable SpinLock lock_;
    StatusMessage slots_[kSlotCount];
    int writeIndex_ = 0;
    std::atomic<bool> directMode_{false};
    ErrorList* errorList_ = nullptr;
};

// ---- templates ------------------------------------------------------------

namespace status_detail {
// Writes the time prefix; returns its length.
int writeStatusPrefix(char (&buffer)[kStatusTextCapacity]);
// Places the newline and terminator after a line of full length `length`.
void terminateStatusLine(char (&buffer)[kStatusTextCapacity], int length);
} // namespace status_detail

template <class... Args>
int formatStatusLine(char (&buffer)[kStatusTextCapacity], fmt::format_string<Args...> format,
                     const Args&... args)
{
    const int prefix = status_detail::writeStatusPrefix(buffer);
    // The format was checked against the arguments at the call site.
    const auto result = fmt::vformat_to_n(buffer + prefix, static_cast<size_t>(kStatusTextCapacity - prefix),
                                          fmt::string_view(format), fmt::make_format_args(args...));
    const int length = prefix + static_cast<int>(result.size);
    status_detail::terminateStatusLine(buffer, length);
    return length;
}

template <class... Args>
void StatusMessageRing::addFormatted(int32_t type, int32_t key, fmt::format_string<Args...> format,
                                     const Args&... args)
{
    char line[kStatusTextCapacity];
    const int length = formatStatusLine(line, format, args...);
    StatusMessage message;
    fillMessage(message, type, key, line, length);
    add(message);
}

template <class... Args>
void StatusMessageRing::replaceFormatted(int32_t searchKey, int32_t type, int32_t key,
                                         fmt::format_string<Args...> format, const Args&... args)
{
    char line[kStatusTextCapacity];
    const int length = formatStatusLine(line, format, args...);
    StatusMessage message;
    fillMessage(message, type, key, line, length);
    replaceByKey(searchKey, message);
}
