#pragma once
// A log sink that keeps what reaches it, for tests of anything that logs.
// Safe to read from the test thread while the logger thread writes.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "logging/log_sink.h"

namespace testing_support {

class CapturingSink : public QuillLogger::LogSink {
public:
    // formatted: receive whole lines (write) or raw entries (takeEntry).
    explicit CapturingSink(bool formatted = true, int32_t minimumLevel = 0) : formatted_(formatted)
    {
        threshold = minimumLevel;
    }

    void write(const char* line, int length) override
    {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line, static_cast<size_t>(length));
        changed_.notify_all();
    }
    void takeEntry(const QuillLogger::LogEntry& entry) override
    {
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
        changed_.notify_all();
    }
    bool wantsFormatted() const override { return formatted_; }
    void flush() override {}

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<QuillLogger::LogEntry> entries() const
    {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Message texts of the captured entries (without their newline).
    std::vector<std::string> texts() const
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : entries_) {
            std::string t = e.text;
            if (!t.empty() && t.back() == '\n')
                t.pop_back();
            out.push_back(t);
        }
        return out;
    }
    size_t size() const
    {
        std::lock_guard lock(mutex_);
        return formatted_ ? lines_.size() : entries_.size();
    }
    // Waits until at least `count` items arrived; false on time-out.
    bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return (formatted_ ? lines_.size() : entries_.size()) >= count;
        });
    }
    // True when some captured line (or entry text) contains `needle`.
    bool contains(const std::string& needle) const
    {
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_)
            if (l.find(needle) != std::string::npos)
                return true;
        for (const auto& e : entries_)
            if (std::string(e.text).find(needle) != std::string::npos)
                return true;
        return false;
    }

private:
    const bool formatted_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<QuillLogger::LogEntry> entries_;
};

} // namespace testing_support
