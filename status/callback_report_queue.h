#pragma once
// Hand-off of status reports from a real-time sound-card callback to an
// ordinary thread. The status ring, the buffer-level history, the loss
// records and the process problem record guard themselves with short spin
// locks (and the status ring may call into the error list and its
// listeners); a callback that took one of those locks could spin on a
// holder that a lower-priority thread had been preempted in, which is a
// priority inversion. So the callback only pushes a fixed-size record into
// this single-producer/single-consumer ring (no lock, no allocation), and
// the stream thread applies the records on its next pass (at most one wait
// period later).
//
// One type for every callback-side reporter: the sound-card outputs and the
// player's read path (which sits below the sound-card layer) push into the
// queue of the stream whose callback they run on.
//
// Producer: the one callback thread of a stream. Consumer: one other thread
// (the stream thread, or a test). A full ring drops the new record and
// counts it, never blocks.
#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "status/status_messages.h"

class QuillmuxInstanceConfig;

struct CallbackReport {
    enum Kind : int32_t {
        AddStatus,      // StatusMessageRing::add(type, key, text)
        ReplaceStatus,  // StatusMessageRing::replaceByKey(key, ...)
        SilencePlayed,  // BufferLevelHistory::markSilencePlayed(position)
        AddSilence,     // QuillmuxStatus::addSilence(ms, position)
        Problem,        // platform::problemReport().record(text, type)
    };
    int32_t kind = AddStatus;
    int32_t type = kStatusInfo;
    int32_t key = kKeyPlain;
    float silenceMs = 0.0f;
    uint64_t position = 0;
    uint16_t length = 0;
    char text[kStatusTextCapacity - 64] = {}; // the message body; the time prefix is added when applied
};

class CallbackReportQueue {
public:
    static constexpr uint32_t kCapacity = 32;

    CallbackReportQueue() = default;
    CallbackReportQueue(const CallbackReportQueue&) = delete;
    CallbackReportQueue& operator=(const CallbackReportQueue&) = delete;

    // Producer side. False (and counted) when the ring is full.
    bool push(const CallbackReport& report);

    template <class... Args>
    bool pushStatus(int32_t kind, int32_t type, int32_t key, fmt::format_string<Args...> format, const Args&... args)
    {
        CallbackReport& slot = reserve();
        if (&slot == &overflow_)
            return false;
        slot.kind = kind;
        slot.type = type;
        slot.key = key;
        const auto result = fmt::vformat_to_n(slot.text, sizeof slot.text - 1, fmt::string_view(format),
                                              fmt::make_format_args(args...));
        const size_t length = result.size < sizeof slot.text - 1 ? result.size : sizeof slot.text - 1;
        slot.text[length] = '\0';
        slot.length = static_cast<uint16_t>(length);
        commit();
        return true;
    }
    bool pushSilencePlayed(uint64_t position);
    bool pushAddSilence(float ms, uint64_t position);
    // A problem for the process record; `state` is one of
    // platform::ProblemState.
    bool pushProblem(std::string_view text, int32_t state);

    // Consumer side: hands each waiting record to `apply`, oldest first;
    // returns how many.
    template <class Apply>
    int drain(Apply apply)
    {
        int count = 0;
        uint32_t tail = tail_.load(std::memory_order_relaxed);
        const uint32_t head = head_.load(std::memory_order_acquire);
        while (tail != head) {
            apply(static_cast<const CallbackReport&>(slots_[tail % kCapacity]));
            ++tail;
            ++count;
            tail_.store(tail, std::memory_order_release);
        }
        return count;
    }

    // Applies every waiting record to the program's status objects: the
    // status messages, the buffer-level history and the loss records of
    // `config`, and the process problem record.
    int drainInto(QuillmuxInstanceConfig& config);

    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    bool empty() const
    {
        return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
    }

private:
    // A free slot to fill, or overflow_ when the ring is full.
    CallbackReport& reserve();
    void commit() { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

    std::array<CallbackReport, kCapacity> slots_{};
    CallbackReport overflow_{};
    alignas(64) std::atomic<uint32_t> head_{0};
    alignas(64) std::atomic<uint32_t> tail_{0};
    std::atomic<uint64_t> dropped_{0};
};
