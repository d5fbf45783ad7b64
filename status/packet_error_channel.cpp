#include "status/packet_error_channel.h"

#include "platform/clock.h"
#include <functional>

PacketErrorChannel::PacketErrorChannel(QuillLogger::Logger* logger, StatusMessageSink* status,
                                       std::function<int64_t()> clock)
    : logger_(logger), status_(status), clock_(std::move(clock))
{
}

int64_t PacketErrorChannel::now() const
{
    if (clock_)
        return clock_();
    return platform::steadyNowNs(); // the program's steady clock (tests and fuzzing install their own)
}

PacketErrorChannel::Kind& PacketErrorChannel::kindOf(std::string_view kind)
{
    // Call sites hand in string literals: the address names the kind.
    const auto start = static_cast<size_t>(std::hash<const void*>{}(kind.data()) % kKindCapacity);
    for (int probe = 0; probe < kKindCapacity; ++probe) {
        Kind& slot = kinds_[(start + static_cast<size_t>(probe)) % kKindCapacity];
        const char* key = slot.key.load(std::memory_order_acquire);
        if (key == kind.data())
            return slot;
        if (key == nullptr) {
            if (slot.key.compare_exchange_strong(key, kind.data(), std::memory_order_acq_rel)) {
                slot.keyLength.store(kind.size(), std::memory_order_release);
                return slot;
            }
            if (key == kind.data())
                return slot;
        }
    }
    return overflow_;
}

int64_t PacketErrorChannel::admit(std::string_view kind, int64_t& seconds)
{
    Kind& slot = kindOf(kind);
    const int64_t t = now();
    int64_t last = slot.lastWritten.load(std::memory_order_acquire);
    while (last == kNever || t - last >= kPeriodNs) {
        if (slot.lastWritten.compare_exchange_weak(last, t, std::memory_order_acq_rel)) {
            seconds = last == kNever ? 0 : (t - last) / 1'000'000'000;
            return slot.repeats.exchange(0, std::memory_order_acq_rel);
        }
    }
    slot.repeats.fetch_add(1, std::memory_order_relaxed);
    return -1;
}

void PacketErrorChannel::postStatus(int32_t type, std::string_view text)
{
    if (!status_)
        return;
    int64_t seconds = 0;
    if (admit(text, seconds) >= 0)
        status_->addMessage(type, text);
}

void PacketErrorChannel::writeSummaries()
{
    if (!logger_)
        return;
    const int64_t t = now();
    for (Kind& slot : kinds_) {
        const char* key = slot.key.load(std::memory_order_acquire);
        if (!key || slot.repeats.load(std::memory_order_relaxed) == 0)
            continue;
        int64_t last = slot.lastWritten.load(std::memory_order_acquire);
        if (t - last < kPeriodNs || !slot.lastWritten.compare_exchange_strong(last, t, std::memory_order_acq_rel))
            continue;
        const uint32_t repeats = slot.repeats.exchange(0, std::memory_order_acq_rel);
        if (repeats > 0)
            logger_->log(QuillLogger::kWarning, "{} more packet errors in the last {} s like: {}", repeats,
                         (t - last) / 1'000'000'000,
                         std::string_view(key, slot.keyLength.load(std::memory_order_acquire)));
    }
}
