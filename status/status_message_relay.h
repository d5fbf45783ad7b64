#pragma once
// A way into the status messages for a thread that may outlive them: the
// logger thread, whose stop wait is bounded, can still run its sinks after
// the instance configuration is gone. The configuration cuts the relay
// before its members go; a message after that is dropped.
//
// Threads: any; add() and cut() exclude each other under a mutex.
#include <cstdint>
#include <mutex>
#include <string_view>

#include "status/status_messages.h"

class StatusMessageRelay {
public:
    explicit StatusMessageRelay(StatusMessageSink* messages) : messages_(messages) {}

    void add(int32_t type, std::string_view text)
    {
        std::lock_guard lock(mutex_);
        if (messages_ != nullptr)
            messages_->addMessage(type, text);
    }
    void cut()
    {
        std::lock_guard lock(mutex_);
        messages_ = nullptr;
    }

private:
    std::mutex mutex_;
    StatusMessageSink* messages_;
};
