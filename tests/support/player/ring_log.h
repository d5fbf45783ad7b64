#pragma once
// A real logger with a sink that keeps every entry, for tests of blocks that
// log through their owner's logger.
#include <memory>
#include <string>
#include <vector>

#include "logging/logger.h"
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

private:
    QuillLogger::Logger logger_;
    std::shared_ptr<testing_support::CapturingSink> sink_;
};

} // namespace playertest
