#pragma once
// The list of status messages the user sees: up to 64 distinct texts, each
// with a repeat count and the key of the message it came from. The web
// interface shows it, dismisses entries and asks for its serialised form.
//
// Messages arrive from many threads (audio callbacks included), so the list
// guards itself with a SpinLock; the owner that announces changes to the web
// sessions registers a listener, called after every change outside the lock.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "status/spin_lock.h"

class ErrorList {
public:
    static constexpr int kSlotCount = 64;
    static constexpr int kTextCapacity = 256;        // bytes per text; a full text has no terminator
    static constexpr size_t kSerializedCapacity = 18432;

    struct Entry {
        int32_t code = 0;
        int32_t count = 0; // 0: free or dismissed
        std::string text;
    };

    ErrorList() = default;
    ErrorList(const ErrorList&) = delete;
    ErrorList& operator=(const ErrorList&) = delete;

    // Records a message. A text equal to one already held (ignoring the time
    // prefix of a status line, so repeats of one event are recognised) raises
    // that slot's count and takes the newer text; a new text takes the first
    // free slot; when all 64 are in use the new text is dropped. Empty texts
    // are ignored. Texts are cut to 256 bytes.
    void add(std::string_view text, int32_t code);

    // Keyed replacement: the first slot whose code equals searchCode (in use
    // or dismissed) gets the text, the new code and count 1; without such a
    // slot the message is added. Empty texts are ignored.
    void replaceByCode(int32_t searchCode, std::string_view text, int32_t newCode);

    // 0..63 dismisses one entry, -1 all; anything else does nothing.
    void dismiss(int index);

    // Writes the serialised form (per slot: 16-bit big-endian index and
    // count, then for used slots an even length and the text) into `out`.
    // Returns the length, or 0 when it would not fit in out (or in 18,432
    // bytes).
    size_t serialize(std::span<uint8_t> out) const;

    // A copy of one slot (index 0..63), for readers and tests.
    Entry entry(int index) const;

    // Called after every change (not under the list's lock). Set it before
    // messages arrive.
    void setChangeListener(std::function<void()> listener) { listener_ = std::move(listener); }

    // Number of changes so far; lets a reader poll instead of listening.
    uint64_t changeCount() const { return changes_.load(std::memory_order_acquire); }

private:
    void notifyChanged();

    mutable SpinLock lock_;
    std::array<int32_t, kSlotCount> codes_{};
    std::array<std::array<char, kTextCapacity>, kSlotCount> texts_{};
    std::array<int32_t, kSlotCount> counts_{};
    std::atomic<uint64_t> changes_{0};
    std::function<void()> listener_;
};

// Length of the "yyyy/mm/dd hh:mm:ss " time prefix at the start of a status
// line, or 0 when the text does not start with one.
size_t statusTimePrefixLength(std::string_view text);
