/*
 * Lets tests observe one configured instance through what it logs and reports. The constructor
 * attaches a capturing log sink and a recording status to a fresh config, and code run against
 * that config then feeds both. Log lines and sender ports are appended under a mutex and read back
 * as copies, so a test may look while other threads still report. Status messages are instead read
 * on demand from the config's fixed ring of slots.
 */
#include "support/net/test_instance.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <thread>

namespace nettest {

void CapturingLogSink::takeEntry(const QuillLogger::LogEntry& entry)
{
    // The text is copied and trimmed before the lock is taken, which keeps the locked part short.
    // One trailing newline goes, so "a\n\n" is kept as "a\n".
    std::string text(entry.text);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    std::lock_guard lock(mutex_);
    lines_.push_back({entry.level, std::move(text)});
}

std::vector<LogLine> CapturingLogSink::lines() const
{
    std::lock_guard lock(mutex_);
    return lines_;
}

// Counts lines, not occurrences: a line holding the part twice adds one.
size_t CapturingLogSink::count(std::string_view part) const
{
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const LogLine& line : lines_) {
        if (line.text.find(part) != std::string::npos)
            ++n;
    }
    return n;
}

bool CapturingLogSink::waitFor(std::string_view part, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The log is searched before the deadline is checked, so a line already there succeeds even
    // with a zero timeout. The mutex is free during the sleep, letting new lines in.
    while (count(part) == 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void RecordingStatus::packetReceivedFrom(const sockaddr* address, socklen_t length)
{
    // Counts every call, even one whose address is null or too short to yield a port, so this can
    // exceed the number of ports kept.
    sendersReported.fetch_add(1);
    if (address != nullptr && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        // sin_port and sin6_port lie at the same place.
        const uint16_t port = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
        std::lock_guard lock(senderPortsMutex_);
        senderPorts_.push_back(port);
    }
    QuillmuxStatus::packetReceivedFrom(address, length);
}

std::vector<uint16_t> RecordingStatus::senderPorts() const
{
    std::lock_guard lock(senderPortsMutex_);
    return senderPorts_;
}

void RecordingStatus::wrongStreamVersion(int32_t version)
{
    // Stored before the count rises, so a thread that sees the new count also finds this version
    // or a later one.
    lastWrongVersion.store(version);
    wrongVersionCalls.fetch_add(1);
}

TestInstance::TestInstance()
    : config_(std::make_shared<QuillmuxInstanceConfig>()), log_(std::make_shared<CapturingLogSink>())
{
    log_->threshold = 0;
    config_->logger().addSink(log_);
    config_->logger().setEnabled(true);
    status_ = std::make_shared<RecordingStatus>(config_.get());
    config_->setStatus(status_);
}

TestInstance::~TestInstance()
{
    // Detaches the status, built on a raw pointer to the config, while both still exist.
    config_->setStatus(nullptr);
}

const CapturingLogSink& TestInstance::flushedLog()
{
    config_->logger().stop();
    return *log_;
}

std::vector<std::string> TestInstance::statusTexts() const
{
    std::vector<std::string> texts;
    for (int i = 0; i < StatusMessageRing::kSlotCount; ++i) {
        const StatusMessage message = config_->statusMessages.slot(i);
        if (message.type != kStatusEmpty)
            texts.emplace_back(message.text);
    }
    return texts;
}

size_t TestInstance::statusCount(std::string_view part) const
{
    size_t n = 0;
    for (const std::string& text : statusTexts()) {
        if (text.find(part) != std::string::npos)
            ++n;
    }
    return n;
}

// Returns the first match in slot order, or a message typed kStatusEmpty if none matches.
StatusMessage TestInstance::statusWithKey(int32_t key) const
{
    for (int i = 0; i < StatusMessageRing::kSlotCount; ++i) {
        const StatusMessage message = config_->statusMessages.slot(i);
        if (message.type != kStatusEmpty && message.key == key)
            return message;
    }
    StatusMessage empty;
    empty.type = kStatusEmpty;
    return empty;
}

} // namespace nettest
