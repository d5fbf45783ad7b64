/*
 * Holds messages in fixed slots, each made of a text, a code and a count that lock_ guards
 * together. add first looks for the same event, compared without its time prefix, and only then
 * takes a slot with count 0; replaceByCode searches by code and falls back to add. dismiss zeroes
 * counts but leaves text and code, so both can find a dismissed entry until its slot is reused.
 * Changes are announced through notifyChanged once the lock is released.
 */
#include "status/error_list.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

// What follows the year is matched against a 16-character pattern, so a four-digit year gives 4 +
// 16 = 20. Digits and separators are checked, not ranges: a month of 99 passes.
size_t statusTimePrefixLength(std::string_view text)
{
    // "yyyy/mm/dd hh:mm:ss " with a year of at least one digit.
    size_t i = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        ++i;
    if (i == 0)
        return 0;
    static constexpr std::string_view kRest = "/dd/dd dd:dd:dd ";
    if (text.size() < i + kRest.size())
        return 0;
    for (size_t k = 0; k < kRest.size(); ++k) {
        const char c = text[i + k];
        const bool ok = kRest[k] == 'd' ? std::isdigit(static_cast<unsigned char>(c)) != 0 : c == kRest[k];
        if (!ok)
            return 0;
    }
    return i + kRest.size();
}

namespace {

std::string_view slotText(const std::array<char, ErrorList::kTextCapacity>& slot)
{
    return {slot.data(), strnlen(slot.data(), slot.size())};
}

std::string_view withoutPrefix(std::string_view text)
{
    return text.substr(statusTimePrefixLength(text));
}

void storeText(std::array<char, ErrorList::kTextCapacity>& slot, std::string_view text)
{
    // Bounded copy: the rest of the slot is zero, a full slot has no terminator.
    slot.fill('\0');
    std::memcpy(slot.data(), text.data(), std::min<size_t>(text.size(), slot.size()));
}

} // namespace

void ErrorList::add(std::string_view text, int32_t code)
{
    text = text.substr(0, strnlen(text.data(), text.size())); // a C text ends at its terminator
    if (text.empty())
        return;
    // Cut before comparing: a 300-byte text is stored as 256 bytes, and its repeat would not match
    // the slot at full length.
    const std::string_view cut = text.substr(0, kTextCapacity);
    const std::string_view event = withoutPrefix(cut);
    {
        std::lock_guard guard(lock_);
        int target = -1;
        for (int i = 0; i < kSlotCount; ++i) {
            // Every status line starts with the second it was made; a repeat
            // of the same event is recognised without it, so repeats raise
            // the count instead of filling the list.
            if (texts_[i][0] != '\0' && withoutPrefix(slotText(texts_[i])) == event) {
                // A dismissed entry matches too, its count going from 0 to 1. The slot keeps the
                // code it has.
                ++counts_[i];
                storeText(texts_[i], cut); // show when it last happened
                target = i;
                break;
            }
        }
        // Reached only after all slots were compared; otherwise a repeat held further back would
        // get a second slot.
        if (target < 0) {
            for (int i = 0; i < kSlotCount; ++i) {
                if (counts_[i] == 0) {
                    counts_[i] = 1;
                    storeText(texts_[i], cut);
                    codes_[i] = code;
                    target = i;
                    break;
                }
            }
        }
        if (target < 0)
            return; // every slot in use: the new text is dropped
    }
    notifyChanged();
}

void ErrorList::replaceByCode(int32_t searchCode, std::string_view text, int32_t newCode)
{
    text = text.substr(0, strnlen(text.data(), text.size()));
    if (text.empty())
        return;
    bool replaced = false;
    {
        std::lock_guard guard(lock_);
        for (int i = 0; i < kSlotCount && !replaced; ++i) {
            // A dismissed entry is found too (count 0, text kept); a slot
            // never used has no text.
            if (codes_[i] == searchCode && texts_[i][0] != '\0') {
                // Starts over at 1, however often the old message was counted.
                counts_[i] = 1;
                storeText(texts_[i], text);
                codes_[i] = newCode;
                replaced = true;
            }
        }
    }
    // add takes lock_ itself, so the fallback waits until the scope above has released it.
    if (replaced)
        notifyChanged();
    else
        add(text, newCode);
}

void ErrorList::dismiss(int index)
{
    bool changed = false;
    {
        std::lock_guard guard(lock_);
        if (index == -1) {
            for (auto& count : counts_) {
                // Stays false when no entry was in use, so dismissing all twice notifies only
                // once.
                changed = changed || count != 0;
                count = 0;
            }
        } else if (index >= 0 && index < kSlotCount && counts_[index] != 0) {
            counts_[index] = 0;
            changed = true;
        }
    }
    if (changed)
        notifyChanged();
}

size_t ErrorList::serialize(std::span<uint8_t> out) const
{
    // 64 full slots need 64 * (6 + 256) = 16768 bytes, within the limit of 18432, so only a
    // shorter out can overflow.
    const size_t capacity = std::min(out.size(), kSerializedCapacity);
    size_t n = 0;
    bool overflow = false;
    auto put = [&](uint8_t byte) {
        if (n < capacity)
            out[n++] = byte;
        else
            overflow = true;
    };
    auto put16 = [&](uint32_t value) {
        put(static_cast<uint8_t>((value >> 8) & 0xFF));
        put(static_cast<uint8_t>(value & 0xFF));
    };
    std::lock_guard guard(lock_);
    for (int i = 0; i < kSlotCount; ++i) {
        put16(static_cast<uint32_t>(i));
        put16(static_cast<uint32_t>(counts_[i]) & 0xFFFF);
        if (counts_[i] > 0) {
            const size_t length = strnlen(texts_[i].data(), kTextCapacity);
            // Rounds up to even: 5 becomes 6, the extra byte being a zero left by storeText; 256
            // stays 256.
            const size_t even = std::min<size_t>((length + 1) & ~size_t{1}, kTextCapacity);
            put16(static_cast<uint32_t>(even));
            for (size_t k = 0; k < even; ++k)
                put(static_cast<uint8_t>(texts_[i][k]));
        }
    }
    return overflow ? 0 : n;
}

ErrorList::Entry ErrorList::entry(int index) const
{
    Entry result;
    if (index < 0 || index >= kSlotCount)
        return result;
    std::lock_guard guard(lock_);
    result.code = codes_[index];
    result.count = counts_[index];
    result.text = std::string(slotText(texts_[index]));
    return result;
}

void ErrorList::notifyChanged()
{
    // Counted before the listener runs, so changeCount already includes this change when the
    // listener asks.
    changes_.fetch_add(1, std::memory_order_acq_rel);
    if (listener_)
        listener_();
}
