#pragma once
// A real logger with a sink that keeps every entry, for tests of blocks that
// log through their owner's logger, and the channel for repeating lines in
// front of it on a clock the test moves.
#include <memory>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "status/packet_error_channel.h"
#include "support/logging/capturing_sink.h"

namespace playertest {

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<testing_support::CapturingSink>(false))
    {
        logger_.addSink(sink_);
        logger_.setEnabled(true);
    }

    QuillLogger::Logger& logger() { return logger_; }
    PacketErrorChannel& lines() { return lines_; }

    // Stops the logger so every entry logged so far has reached the sink.
    std::vector<std::string> texts()
    {
        logger_.stop();
        return sink_->texts();
    }
    std::vector<QuillLogger::LogEntry> entries()
    {
        logger_.stop();
        return sink_->entries();
    }

    // The channel's clock (steady nanoseconds).
    int64_t nowNs = 0;

private:
    QuillLogger::Logger logger_;
    std::shared_ptr<testing_support::CapturingSink> sink_;
    PacketErrorChannel lines_{&logger_, nullptr, [this] { return nowNs; }};
};

} // namespace playertest
