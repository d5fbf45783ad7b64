/*
 * Carries records from the callback thread to a consumer over two paths, a ring for ordinary
 * records and a one-slot mailbox for merged silence marks. A ring push reserves a slot, fills it
 * and calls commit to make it visible; reserve also retries a silence span still held back.
 * drainInto runs on the consumer and turns records into calls on the status objects, ring first
 * and mailbox last, so silence marks do not keep their push order relative to the rest.
 */
#include "status/callback_report_queue.h"

#include <algorithm>

#include "platform/problem_report.h"
#include "platform/semaphore.h"
#include "status/instance_config.h"
#include "status/quillmux_status.h"

CallbackReport& CallbackReportQueue::reserve()
{
    flushPending();
    const uint32_t head = head_.load(std::memory_order_relaxed);
    // Both counters run freely and wrap at 2^32; their unsigned difference is the fill, so head 5
    // and tail 4294967269 still give 32, full. drain moves the tail only after applying a record,
    // so a slot in use is not overwritten.
    if (head - tail_.load(std::memory_order_acquire) >= kCapacity) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return overflow_;
    }
    return slots_[head % kCapacity];
}

bool CallbackReportQueue::push(const CallbackReport& report)
{
    CallbackReport& slot = reserve();
    if (&slot == &overflow_)
        return false;
    slot = report;
    commit();
    return true;
}

void CallbackReportQueue::commit()
{
    const uint32_t head = head_.load(std::memory_order_relaxed) + 1;
    // The slot must be complete before this store, since the consumer may read it as soon as head
    // moves.
    head_.store(head, std::memory_order_release);
    // One wake-up as the ring reaches half full; the consumer drains it all.
    if (wake_ != nullptr && head - tail_.load(std::memory_order_acquire) == kCapacity / 2)
        wake_->post();
}

bool CallbackReportQueue::pushSilencePlayed(uint64_t last, uint64_t first)
{
    // A mark behind the span (the read position moved back) starts a new
    // span rather than stretching the old one over the whole history.
    const auto step = static_cast<int32_t>(static_cast<uint32_t>(first)
                                           - static_cast<uint32_t>(pendingSilence_.position));
    const bool behind = step <= 0;
    if (silencePending_ && !behind) {
        // Only the end moves, so positions between two marks are covered too. With a span ending
        // at 1000, a mark from 1480 gives step 480 and extends it; one from 900 gives -100 and
        // takes the other branch.
        pendingSilence_.position = last;
        ++pendingSilence_.repeats;
    } else {
        pendingSilence_.kind = CallbackReport::SilencePlayed;
        pendingSilence_.firstPosition = first;
        pendingSilence_.position = last;
        pendingSilence_.repeats = 1;
        pendingSilence_.length = 0;
        silencePending_ = true;
    }
    flushPending();
    return true;
}

void CallbackReportQueue::flushPending()
{
    if (!silencePending_ || silenceMailboxFull_.load(std::memory_order_acquire))
        return;
    silenceMailbox_ = pendingSilence_;
    silencePending_ = false;
    // Stored last: from here the mailbox belongs to the consumer until drain clears the flag.
    silenceMailboxFull_.store(true, std::memory_order_release);
}

bool CallbackReportQueue::pushAddSilence(float ms, uint64_t position)
{
    CallbackReport& slot = reserve();
    if (&slot == &overflow_)
        return false;
    slot.kind = CallbackReport::AddSilence;
    slot.silenceMs = ms;
    slot.position = position;
    // Slots are reused and drainInto builds a text view for every kind, so an old length must not
    // remain.
    slot.length = 0;
    commit();
    return true;
}

bool CallbackReportQueue::pushProblem(std::string_view text, int32_t state)
{
    CallbackReport& slot = reserve();
    if (&slot == &overflow_)
        return false;
    const size_t length = std::min(text.size(), sizeof slot.text - 1);
    std::copy_n(text.data(), length, slot.text);
    slot.text[length] = '\0';
    slot.length = static_cast<uint16_t>(length);
    slot.kind = CallbackReport::Problem;
    slot.type = state;
    commit();
    return true;
}

int CallbackReportQueue::drainInto(QuillmuxInstanceConfig& config)
{
    return drain([&](const CallbackReport& report) {
        const std::string_view text(report.text, report.length);
        switch (report.kind) {
        case CallbackReport::AddStatus:
            // The text goes in as an argument, so braces in it are not read as format fields.
            config.statusMessages.addFormatted(report.type, report.key, "{}", text);
            break;
        case CallbackReport::ReplaceStatus:
            config.statusMessages.replaceFormatted(report.key, report.type, report.key, "{}", text);
            break;
        case CallbackReport::SilencePlayed:
            config.bufferLevels.markSilencePlayed(report.firstPosition, report.position);
            break;
        case CallbackReport::AddSilence:
            if (auto status = config.status())
                status->addSilence(report.silenceMs, report.position);
            break;
        case CallbackReport::Problem:
            platform::problemReport().record(text, report.type);
            break;
        default:
            break;
        }
    });
}
