#pragma once
// A real instance configuration for network tests, with a log sink that
// keeps every line and a status object that records what it is told.
#include <atomic>
#include <cstdint>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log_sink.h"
#include "status/instance_config.h"
#include "status/quillmux_status.h"

namespace nettest {

struct LogLine {
    int32_t level = 0;
    std::string text; // without the trailing newline
};

class CapturingLogSink : public QuillLogger::LogSink {
public:
    void write(const char*, int) override {}
    void takeEntry(const QuillLogger::LogEntry& entry) override;
    bool wantsFormatted() const override { return false; }
    void flush() override {}

    std::vector<LogLine> lines() const;
    // Lines that contain `part`.
    size_t count(std::string_view part) const;
    // Waits (polling) until a line containing `part` has arrived.
    bool waitFor(std::string_view part, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

class RecordingStatus : public QuillmuxStatus {
public:
    using QuillmuxStatus::QuillmuxStatus;
    void packetReceivedFrom(const sockaddr* address, socklen_t length) override;
    void wrongStreamVersion(int32_t version) override;

    // Source ports of the reported senders, in report order.
    std::vector<uint16_t> senderPorts() const;

    std::atomic<int> sendersReported{0};
    std::atomic<int> lastWrongVersion{-1};
    std::atomic<int> wrongVersionCalls{0};

private:
    mutable std::mutex senderPortsMutex_;
    std::vector<uint16_t> senderPorts_;
};

class TestInstance {
public:
    TestInstance();
    ~TestInstance();

    QuillmuxInstanceConfig& config() { return *config_; }
    QuillmuxInstanceConfig* configPtr() { return config_.get(); }
    CapturingLogSink& log() { return *log_; }
    RecordingStatus& status() { return *status_; }

    // Stops the logger so every line logged so far is in the sink.
    const CapturingLogSink& flushedLog();

    // Texts of the status messages in the ring (without empty slots).
    std::vector<std::string> statusTexts() const;
    size_t statusCount(std::string_view part) const;
    // The ring message with this key, or an empty message (type 4).
    StatusMessage statusWithKey(int32_t key) const;

private:
    std::shared_ptr<QuillmuxInstanceConfig> config_;
    std::shared_ptr<CapturingLogSink> log_;
    std::shared_ptr<RecordingStatus> status_;
};

} // namespace nettest
