#include "status/packet_error_channel.h"

#include <cstring>
#include <functional>

#include "logging/line_kind.h"
#include "platform/clock.h"

namespace {

// Room kept for the count of repeats after a line.
constexpr size_t kRepeatsNoteRoom = 64;

} // namespace

PacketErrorChannel::PacketErrorChannel(QuillLogger::Logger* logger, StatusMessageSink* status,
                                       std::function<int64_t()> clock)
    : logger_(logger), status_(status), clock_(std::move(clock))
{
    constexpr std::string_view kOverflowLabel = "(lines of other kinds)";
    for (Kind* overflow : {&overflow_, &textOverflow_}) {
        std::memcpy(overflow->label, kOverflowLabel.data(), kOverflowLabel.size());
        overflow->labelLength.store(kOverflowLabel.size());
    }
}

int64_t PacketErrorChannel::now() const
{
    if (clock_)
        return clock_();
    return platform::steadyNowNs(); // the program's steady clock (tests and fuzzing install their own)
}

template <size_t N>
PacketErrorChannel::Kind& PacketErrorChannel::kindOf(Kind (&table)[N], Kind& overflow, uint64_t key,
                                                     std::string_view label)
{
    const auto start = static_cast<size_t>(std::hash<uint64_t>{}(key) % N);
    for (size_t probe = 0; probe < N; ++probe) {
        Kind& slot = table[(start + probe) % N];
        uint64_t found = slot.key.load(std::memory_order_acquire);
        if (found == key)
            return slot;
        if (found == 0) {
            if (slot.key.compare_exchange_strong(found, key, std::memory_order_acq_rel)) {
                const size_t length = std::min(label.size(), kLabelCapacity);
                std::memcpy(slot.label, label.data(), length);
                slot.labelLength.store(length, std::memory_order_release);
                return slot;
            }
            if (found == key)
                return slot;
        }
    }
    return overflow;
}

PacketErrorChannel::Kind& PacketErrorChannel::callSiteKind(std::string_view literal)
{
    return kindOf(kinds_, overflow_, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(literal.data())), literal);
}

int64_t PacketErrorChannel::admit(Kind& slot, int level, int64_t& seconds)
{
    slot.level.store(level, std::memory_order_relaxed);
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

void PacketErrorChannel::writeWithRepeats(int level, std::string_view text, int64_t repeats, int64_t seconds)
{
    // The count must survive the logger's cut at 510 characters.
    text = text.substr(0, QuillLogger::kLogTextCapacity - kRepeatsNoteRoom);
    logger_->log(level, "{} [and {} more like it in the last {} s]", text, repeats, seconds);
}

void PacketErrorChannel::logText(int level, std::string_view text)
{
    if (!logger_)
        return;
    int64_t seconds = 0;
    const int64_t repeats =
        admit(kindOf(textKinds_, textOverflow_, QuillLogger::lineKind(text), text), level, seconds);
    if (repeats == 0)
        logger_->logText(level, text);
    else if (repeats > 0)
        writeWithRepeats(level, text, repeats, seconds);
}

void PacketErrorChannel::postStatus(int32_t type, std::string_view text)
{
    if (!status_)
        return;
    int64_t seconds = 0;
    if (admit(callSiteKind(text), kStatusPost, seconds) >= 0)
        status_->addMessage(type, text);
}

void PacketErrorChannel::writeSummaries()
{
    if (!logger_)
        return;
    const int64_t t = now();
    auto summarise = [&](Kind& slot) {
        const size_t length = slot.labelLength.load(std::memory_order_acquire);
        const int level = slot.level.load(std::memory_order_relaxed);
        if (length == 0 || level == kStatusPost || slot.repeats.load(std::memory_order_relaxed) == 0)
            return;
        int64_t last = slot.lastWritten.load(std::memory_order_acquire);
        if (t - last < kPeriodNs || !slot.lastWritten.compare_exchange_strong(last, t, std::memory_order_acq_rel))
            return;
        const uint32_t repeats = slot.repeats.exchange(0, std::memory_order_acq_rel);
        if (repeats > 0)
            logger_->log(level, "{} [{} more like it in the last {} s]", std::string_view(slot.label, length), repeats,
                         (t - last) / 1'000'000'000);
    };
    for (Kind& slot : kinds_)
        summarise(slot);
    for (Kind& slot : textKinds_)
        summarise(slot);
    summarise(overflow_);
    summarise(textOverflow_);
}
