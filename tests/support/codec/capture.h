#pragma once
// Test doubles for the codec's reporting: a log sink that keeps every entry
// and a status sink that keeps every posted message, wired into a real
// Logger. lines() stops the logger, so every line logged before is in.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec_reporter.h"
#include "logging/log_sink.h"
#include "logging/logger.h"
#include "status/packet_error_channel.h"

namespace codec_test {

struct CapturedLine {
    int32_t level;
    std::string text; // without the trailing newline
};

class CapturingLogSink : public QuillLogger::LogSink {
public:
    void write(const char*, int) override {}
    void takeEntry(const QuillLogger::LogEntry& entry) override
    {
        std::string text(entry.text);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        std::lock_guard lock(mutex_);
        lines_.push_back({entry.level, std::move(text)});
    }
    bool wantsFormatted() const override { return false; }
    void flush() override {}

    std::vector<CapturedLine> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<CapturedLine> lines_;
};

class CapturingStatusSink : public StatusMessageSink {
public:
    void addMessage(int32_t type, std::string_view text) override
    {
        std::lock_guard lock(mutex_);
        messages_.emplace_back(type, std::string(text));
    }
    std::vector<std::pair<int32_t, std::string>> messages() const
    {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    int bitstreamErrors() const
    {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(messages_.begin(), messages_.end(), [](const auto& m) {
            return m.first == codec::kStatusTypeError && m.second == codec::kBitstreamErrorStatus;
        }));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int32_t, std::string>> messages_;
};

class CapturedReports {
public:
    CapturedReports() : sink_(std::make_shared<CapturingLogSink>())
    {
        logger_.addSink(sink_);
        logger_.setEnabled(true);
    }

    // Every report passes the channel's rate limit: its clock moves on by a
    // whole period at each look.
    codec::CodecReporter reporter() { return codec::CodecReporter(&channel_); }
    PacketErrorChannel& channel() { return channel_; }
    CapturingStatusSink& status() { return status_; }

    // Stops the logger (once) and returns every line it took.
    std::vector<CapturedLine> lines()
    {
        logger_.stop();
        return sink_->lines();
    }
    // The texts of the lines at `level`, in order.
    std::vector<std::string> texts(int32_t level)
    {
        std::vector<std::string> result;
        for (const auto& line : lines())
            if (line.level == level)
                result.push_back(line.text);
        return result;
    }

private:
    QuillLogger::Logger logger_;
    std::shared_ptr<CapturingLogSink> sink_;
    CapturingStatusSink status_;
    int64_t clockNs_ = 0;
    PacketErrorChannel channel_{&logger_, &status_, [this] { return clockNs_ += PacketErrorChannel::kPeriodNs; }};
};

} // namespace codec_test
