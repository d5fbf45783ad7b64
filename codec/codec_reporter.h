#pragma once
// Where the codec reports damaged input: a log line for the engineer and,
// for the failures the user must see, the status message of the error list.
//
// The status-message ring lives in the status subsystem; the codec only needs
// "post this text with this type", so it talks to it through StatusMessageSink.
// Both targets are optional (null): a decoder built for a test or a
// benchmark can run silent.
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "logging/log_entry.h"
#include "logging/logger.h"

namespace codec {

// The one status text every bitstream failure posts (type 2).
inline constexpr std::string_view kBitstreamErrorStatus =
    "Bitstream error - decoding failed. Check the log for details";
inline constexpr int32_t kStatusTypeError = 2;

class StatusMessageSink {
public:
    virtual ~StatusMessageSink() = default;
    // Must not block: called on the packet process thread.
    virtual void addMessage(int32_t type, std::string_view text) = 0;
};

class CodecReporter {
public:
    CodecReporter() = default;
    CodecReporter(QuillLogger::Logger* logger, StatusMessageSink* status) : logger_(logger), status_(status) {}

    template <class... Args>
    void log(int level, fmt::format_string<Args...> format, const Args&... args) const
    {
        if (logger_)
            logger_->log(level, format, args...);
    }

    void postBitstreamError() const
    {
        if (status_)
            status_->addMessage(kStatusTypeError, kBitstreamErrorStatus);
    }

    QuillLogger::Logger* logger() const { return logger_; }
    StatusMessageSink* status() const { return status_; }

private:
    QuillLogger::Logger* logger_ = nullptr;
    StatusMessageSink* status_ = nullptr;
};

} // namespace codec
