#pragma once
// Where the packet road (intake, accounting, packet recovery) reports: log
// lines for the engineer and the status messages of the user's error list.
// Info lines and worse about single packets go through the instance's
// rate-limited packet-error channel (a hostile stream can fail every
// packet, and bogus recovery packets can "recover" every block); trace lines
// go straight to the logger, which keeps them back for replay. A test hands in a ReportRecorder instead, which keeps
// every line (the logger's queue drops lines in a burst, and a test of
// exact texts cannot have that).
#include <algorithm>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "logging/log_entry.h"
#include "status/instance_config.h"

// The one text every bitstream failure posts (type kStatusError).
inline constexpr std::string_view kBitstreamErrorText = "Bitstream error - decoding failed. Check the log for details";

class ReportRecorder {
public:
    virtual ~ReportRecorder() = default;
    virtual void line(int level, std::string_view text) = 0;
    virtual void status(std::int32_t type, std::string_view text) = 0;
    // A notice is written as it stands, past the rate limit: a recorder that
    // must tell it from a limited line overrides this.
    virtual void notice(int level, std::int32_t type, std::string_view text)
    {
        status(type, text);
        line(level, text);
    }
};

class PacketReporter {
public:
    explicit PacketReporter(QuillmuxInstanceConfig& config) : config_(&config) {}
    explicit PacketReporter(ReportRecorder& recorder) : recorder_(&recorder) {}

    template <class... Args>
    void log(int level, fmt::format_string<Args...> format, const Args&... args)
    {
        if (recorder_ != nullptr) {
            char text[QuillLogger::kLogTextCapacity];
            // The format was checked against the arguments at the call site.
            const auto result = fmt::vformat_to_n(text, sizeof text, fmt::string_view(format),
                                                  fmt::make_format_args(args...));
            recorder_->line(level, std::string_view(text, std::min(result.size, sizeof text)));
        } else if (level >= QuillLogger::kInfo) {
            config_->packetErrors.log(level, format, args...);
        } else {
            config_->logger().log(level, format, args...);
        }
    }

    // A status message about a single packet (rate-limited by its text).
    void packetStatus(std::int32_t type, std::string_view text)
    {
        if (recorder_ != nullptr)
            recorder_->status(type, text);
        else
            config_->packetErrors.postStatus(type, text);
    }

    // A notice that is given once for a condition, not per packet: written
    // as it stands to the log and the status messages.
    void notice(int level, std::int32_t statusType, std::string_view text)
    {
        if (recorder_ != nullptr) {
            recorder_->notice(level, statusType, text);
        } else {
            config_->statusMessages.addMessage(statusType, text);
            config_->logger().logText(level, text);
        }
    }

    // The logger only (no rate limit): for lines that are not about a packet.
    bool recording() const { return recorder_ != nullptr; }

private:
    QuillmuxInstanceConfig* config_ = nullptr;
    ReportRecorder* recorder_ = nullptr;
};

