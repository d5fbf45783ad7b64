#pragma once
// Where packet recovery reports: log lines for the engineer and the status
// messages of the user's error list. The recovery core formats each line on
// the packet process thread and hands it over as text; the instance
// reporter passes it to the logger's lock-free queue and the status ring,
// a test reporter keeps every line (the logger's queue drops lines in a
// burst, which a test of exact texts cannot have).
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "logging/log_entry.h"

class QuillmuxInstanceConfig;

namespace recovery {

// The one text every contradiction between stream data and its block posts.
inline constexpr std::string_view kBitstreamErrorText = "Bitstream error - decoding failed. Check the log for details";
inline constexpr std::int32_t kStatusTypeWarning = 1;
inline constexpr std::int32_t kStatusTypeError = 2;

class RecoveryReporter {
public:
    virtual ~RecoveryReporter() = default;
    // False when nothing would be written, so callers skip the formatting.
    virtual bool logging() const = 0;
    // Must not block or allocate: called on the packet process thread.
    virtual void logText(int level, std::string_view text) = 0;
    virtual void statusMessage(std::int32_t type, std::string_view text) = 0;

    template <class... Args>
    void log(int level, fmt::format_string<Args...> format, const Args&... args)
    {
        if (!logging())
            return;
        char buffer[QuillLogger::kLogTextCapacity];
        // The format was checked against the arguments at the call site.
        const auto result = fmt::vformat_to_n(buffer, sizeof buffer, fmt::string_view(format),
                                              fmt::make_format_args(args...));
        logText(level, std::string_view(buffer, result.size < sizeof buffer ? result.size : sizeof buffer));
    }
};

// Reports into the running instance: its logger and its status-message ring.
class InstanceRecoveryReporter final : public RecoveryReporter {
public:
    explicit InstanceRecoveryReporter(QuillmuxInstanceConfig& config) : config_(config) {}
    bool logging() const override;
    void logText(int level, std::string_view text) override;
    void statusMessage(std::int32_t type, std::string_view text) override;

private:
    QuillmuxInstanceConfig& config_;
};

} // namespace recovery
