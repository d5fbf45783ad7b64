#include "status/status_messages.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/clock.h"

int32_t lossEventKey(int32_t sequence)
{
    // Wraps long before the 32-bit key could overflow; a billion loss events
    // apart, two events may share a key again, which is harmless.
    constexpr int32_t kSpan = 1'000'000'000;
    const int32_t offset = sequence >= 0 ? sequence % kSpan : 0;
    return kKeyFirstLossEvent + offset;
}

namespace status_detail {

int writeStatusPrefix(char (&buffer)[kStatusTextCapacity])
{
    const auto local = platform::toLocalTime(platform::wallNowUnix100ns());
    const auto result = fmt::format_to_n(buffer, kStatusTextCapacity, "{:d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ",
                                         local.year, local.month, local.day, local.hour, local.minute,
                                         local.second);
    return static_cast<int>(std::min<size_t>(result.size, kStatusTextCapacity));
}

void terminateStatusLine(char (&buffer)[kStatusTextCapacity], int length)
{
    buffer[std::min(length, kStatusTextCapacity - 2)] = '\n';
    buffer[std::min(length + 1, kStatusTextCapacity - 1)] = '\0';
}

} // namespace status_detail

int formatStatusLine(char (&buffer)[kStatusTextCapacity], std::string_view text)
{
    const int prefix = status_detail::writeStatusPrefix(buffer);
    // Outside text (device names, system error texts) may hold braces: it is
    // copied, never interpreted.
    const size_t room = static_cast<size_t>(kStatusTextCapacity - prefix);
    const size_t copied = std::min(text.size(), room);
    if (copied != 0) // an empty view may carry a null pointer, which memcpy must not get
        std::memcpy(buffer + prefix, text.data(), copied);
    const size_t full = static_cast<size_t>(prefix) + text.size();
    const int length = static_cast<int>(std::min<size_t>(full, 1 << 30));
    status_detail::terminateStatusLine(buffer, length);
    return length;
}

StatusMessageRing::StatusMessageRing()
{
    for (auto& slot : slots_)
        slot.type = kStatusEmpty;
}

void StatusMessageRing::fillMessage(StatusMessage& message, int32_t type, int32_t key,
                                    const char (&line)[kStatusTextCapacity], int length)
{
    message.type = type;
    message.key = key;
    const int n = std::clamp(length, 0, kStatusTextCapacity - 1);
    std::memcpy(message.text, line, static_cast<size_t>(n));
    message.text[n] = '\0';
}

void StatusMessageRing::add(const StatusMessage& message)
{
    std::lock_guard guard(lock_);
    // In direct mode the list is used under the ring's lock too, so that
    // detachErrorList() can never leave a writer inside a freed list.
    if (directMode_.load(std::memory_order_relaxed)) {
        if (errorList_ != nullptr)
            errorList_->add(message.text, message.key);
        return;
    }
    slots_[writeIndex_] = message;
    writeIndex_ = (writeIndex_ + 1) % kSlotCount;
}

void StatusMessageRing::replaceByKey(int32_t searchKey, const StatusMessage& message)
{
    std::lock_guard guard(lock_);
    if (directMode_.load(std::memory_order_relaxed)) {
        if (message.text[0] != '\0' && errorList_ != nullptr)
            errorList_->replaceByCode(searchKey, message.text, message.key);
        return;
    }
    // The slot about to be written first, then newest to oldest.
    for (int i = 0; i < kSlotCount; ++i) {
        StatusMessage& slot = slots_[(writeIndex_ - i + kSlotCount) % kSlotCount];
        if (slot.type != kStatusEmpty && slot.key == searchKey) {
            slot = message;
            return;
        }
    }
    slots_[writeIndex_] = message;
    writeIndex_ = (writeIndex_ + 1) % kSlotCount;
}

void StatusMessageRing::addMessage(int32_t type, std::string_view text)
{
    char line[kStatusTextCapacity];
    const int length = formatStatusLine(line, text);
    StatusMessage message;
    fillMessage(message, type, kKeyPlain, line, length);
    add(message);
}

void StatusMessageRing::addFormatted(int32_t type, fmt::format_string<double> format, double value)
{
    addFormatted<double>(type, kKeyPlain, format, value);
}

void StatusMessageRing::attachErrorList(ErrorList* list)
{
    if (list == nullptr)
        return;
    std::lock_guard guard(lock_);
    if (directMode_.load(std::memory_order_relaxed))
        return;
    errorList_ = list;
    for (int i = 0; i < kSlotCount; ++i) {
        const StatusMessage& slot = slots_[(i + writeIndex_) % kSlotCount];
        if (slot.type != kStatusEmpty)
            list->add(slot.text, slot.key);
    }
    directMode_.store(true, std::memory_order_release);
}

StatusMessage StatusMessageRing::slot(int index) const
{
    std::lock_guard guard(lock_);
    return slots_[((index % kSlotCount) + kSlotCount) % kSlotCount];
}

int StatusMessageRing::writeIndex() const
{
    std::lock_guard guard(lock_);
    return writeIndex_;
}

void StatusMessageRing::detachErrorList()
{
    std::lock_guard guard(lock_);
    errorList_ = nullptr;
}
