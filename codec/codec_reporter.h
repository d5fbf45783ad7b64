#pragma once
// Where the codec reports damaged input: a log line for the engineer and,
// for the failures the user must see, the status message of the error list,
// both through the instance's rate-limited packet error channel.
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "logging/log_entry.h"
#include "logging/logger.h"
#include "status/packet_error_channel.h"
#include "status/packet_reporter.h"
#include "status/status_messages.h"

namespace codec {

// The one status text every bitstream failure posts (type 2): the same text
// the packet road posts.
inline constexpr std::string_view kBitstreamErrorStatus = kBitstreamErrorText;
inline constexpr int32_t kStatusTypeError = kStatusError;

using ::StatusMessageSink;

// The codec's side of the packet error channel: its failure lines and the
// bitstream status go through the channel's rate limit. A reporter without
// a channel runs silent.
class CodecReporter {
public:
    CodecReporter() = default;
    explicit CodecReporter(PacketErrorChannel* channel) : channel_(channel) {}
    // `muted` (owned by the caller, outliving every copy) silences this
    // reporter and its copies while it is set: a packet tried for a proof
    // is no packet of the stream, and its failure no error.
    CodecReporter(PacketErrorChannel* channel, const bool* muted) : channel_(channel), muted_(muted) {}

    // Per-packet lines (errors, warnings): at most one per kind per period.
    template <class... Args>
    void log(int level, fmt::format_string<Args...> format, const Args&... args) const
    {
        if (channel_ && !isMuted())
            channel_->log(level, format, args...);
    }

    // Lines that are no packet errors (start-up, reset notices): unlimited.
    template <class... Args>
    void note(int level, fmt::format_string<Args...> format, const Args&... args) const
    {
        if (channel_ && !isMuted() && channel_->logger())
            channel_->logger()->log(level, format, args...);
    }

    void postBitstreamError() const
    {
        if (channel_ && !isMuted())
            channel_->postStatus(kStatusTypeError, kBitstreamErrorStatus);
    }

    PacketErrorChannel* channel() const { return channel_; }

private:
    bool isMuted() const { return muted_ != nullptr && *muted_; }

    PacketErrorChannel* channel_ = nullptr;
    const bool* muted_ = nullptr;
};

} // namespace codec
