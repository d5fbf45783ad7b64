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
//
// What repeats on every callback of an outage (the silence marks of the
// buffer-level history) does not take a ring slot per callback: the marks
// are merged into one span that is handed over through a one-slot mailbox,
// so an outage of any length leaves the ring free for the records that
// matter (the silence accounting, the backup's start and stop). When the
// ring is half full the consumer is woken (see setConsumerWake) instead of
// waiting for its next pass.
#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "status/status_messages.h"

class QuillmuxInstanceConfig;

namespace platform {
class Semaphore;
}

struct CallbackReport {
    enum Kind : int32_t {
        AddStatus,      // StatusMessageRing::add(type, key, text)
        ReplaceStatus,  // StatusMessageRing::replaceByKey(key, ...)
        SilencePlayed,  // BufferLevelHistory::markSilencePlayed(firstPosition, position)
        AddSilence,     // QuillmuxStatus::addSilence(ms, position)
        Problem,        // platform::problemReport().record(text, type)
    };
    int32_t kind = AddStatus;
    int32_t type = kStatusInfo;
    int32_t key = kKeyPlain;
    float silenceMs = 0.0f;
    uint64_t position = 0;
    uint64_t firstPosition = 0; // SilencePlayed: start of the merged span
    uint32_t repeats = 1;       // SilencePlayed: how many marks the span merges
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
    // Silence played over the stream positions first … last (32-bit circle;
    // one position when `first` is left out). Merged with the marks not yet
    // handed over, so it never fails and never takes a ring slot of its own.
    bool pushSilencePlayed(uint64_t last) { return pushSilencePlayed(last, last); }
    bool pushSilencePlayed(uint64_t last, uint64_t first);
    // Hands merged marks to the consumer when its mailbox is free; every
    // push does it too. The producer calls it once per callback so the
    // last marks of an outage are not held back.
    void flushPending();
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
        if (silenceMailboxFull_.load(std::memory_order_acquire)) {
            apply(static_cast<const CallbackReport&>(silenceMailbox_));
            ++count;
            silenceMailboxFull_.store(false, std::memory_order_release);
        }
        return count;
    }

    // Applies every waiting record to the program's status objects: the
    // status messages, the buffer-level history and the loss records of
    // `config`, and the process problem record.
    int drainInto(QuillmuxInstanceConfig& config);

    // Wakes `wake` (the consumer's wait) when the ring reaches half its
    // capacity. Set before the producer runs; nullptr: no wake-up.
    void setConsumerWake(platform::Semaphore* wake) { wake_ = wake; }

    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // Nothing waits for the consumer (marks the producer still merges do
    // not count until handed over).
    bool empty() const
    {
        return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire)
            && !silenceMailboxFull_.load(std::memory_order_acquire);
    }

private:
    // A free slot to fill, or overflow_ when the ring is full.
    CallbackReport& reserve();
    void commit();

    std::array<CallbackReport, kCapacity> slots_{};
    CallbackReport overflow_{};
    alignas(64) std::atomic<uint32_t> head_{0};
    alignas(64) std::atomic<uint32_t> tail_{0};
    std::atomic<uint64_t> dropped_{0};
    platform::Semaphore* wake_ = nullptr;

    // Silence marks: merged by the producer in pendingSilence_, handed over
    // in silenceMailbox_ (written only while silenceMailboxFull_ is false,
    // read only while it is true).
    CallbackReport pendingSilence_{};
    bool silencePending_ = false;
    CallbackReport silenceMailbox_{};
    alignas(64) std::atomic<bool> silenceMailboxFull_{false};
};
