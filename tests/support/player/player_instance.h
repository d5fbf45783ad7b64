#pragma once
// A real instance configuration for playout tests: a log sink that keeps
// every line with its level, and a status object that records the events
// the output buffer and the read path report.
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/log_sink.h"
#include "status/instance_config.h"
#include "status/quillmux_status.h"
#include "status/setup_logging.h"

namespace playertest {

class LineSink : public QuillLogger::LogSink {
public:
    LineSink() { threshold = 0; }
    void write(const char*, int) override {}
    void takeEntry(const QuillLogger::LogEntry& entry) override
    {
        std::string text(entry.text);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        std::lock_guard lock(mutex_);
        lines_.emplace_back(entry.level, std::move(text));
    }
    bool wantsFormatted() const override { return false; }
    void flush() override {}

    std::vector<std::pair<int, std::string>> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> lines_;
};

class PlayoutStatus : public QuillmuxStatus {
public:
    using QuillmuxStatus::QuillmuxStatus;
    void outputBufferFull() override { ++bufferFullEvents; }
    void bufferOutOfRange(float levelMs, float capacityMs) override
    {
        ++outOfRangeEvents;
        lastOutOfRangeMs = levelMs;
        lastCapacityMs = capacityMs;
    }
    void addSilence(float ms, uint64_t position) override
    {
        std::lock_guard lock(mutex_);
        silences.emplace_back(ms, position);
    }
    std::vector<std::pair<float, uint64_t>> silenceReports() const
    {
        std::lock_guard lock(mutex_);
        return silences;
    }

    std::atomic<int> bufferFullEvents{0};
    std::atomic<int> outOfRangeEvents{0};
    std::atomic<float> lastOutOfRangeMs{0.0f};
    std::atomic<float> lastCapacityMs{0.0f};

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<float, uint64_t>> silences;
};

struct PlayerInstanceOptions {
    // Lines below this level are not kept (a flood test keeps no trace lines).
    int keepFrom = 0;
    // When set, the program's own log sinks (tracer and daily files) write
    // into this folder as well; the console copy goes nowhere.
    std::string logFolder;
};

class PlayerInstance {
public:
    explicit PlayerInstance(PlayerInstanceOptions options = {})
        : config_(std::make_shared<QuillmuxInstanceConfig>()), sink_(std::make_shared<LineSink>())
    {
        sink_->threshold = options.keepFrom;
        config_->logger().addSink(sink_);
        if (!options.logFolder.empty()) {
            console_ = std::fopen("/dev/null", "w");
            LoggingOptions logging;
            logging.console = console_;
            sinks_ = setupLogging(*config_, options.logFolder, logging);
        }
        config_->logger().setEnabled(true);
        status_ = std::make_shared<PlayoutStatus>(config_.get());
        config_->setStatus(status_);
    }
    ~PlayerInstance()
    {
        config_->setStatus(nullptr);
        config_->logger().stop();
        if (console_ != nullptr)
            std::fclose(console_);
    }

    QuillmuxInstanceConfig& config() { return *config_; }
    PlayoutStatus& status() { return *status_; }

    // Stops the logger so every line logged so far has arrived.
    std::vector<std::pair<int, std::string>> flushedLines()
    {
        config_->logger().stop();
        return sink_->lines();
    }
    // Lines containing `part`, after a flush.
    size_t count(std::string_view part)
    {
        size_t n = 0;
        for (const auto& line : flushedLines())
            n += line.second.find(part) != std::string::npos;
        return n;
    }

private:
    std::FILE* console_ = nullptr;
    LoggingSinks sinks_;
    std::shared_ptr<QuillmuxInstanceConfig> config_;
    std::shared_ptr<LineSink> sink_;
    std::shared_ptr<PlayoutStatus> status_;
};

} // namespace playertest
