/*
 * Turns events from the receiving and playing side into a table of recent senders, a ring of loss
 * events, and status texts and state words in the instance configuration. The base class keeps the
 * bookkeeping and announces changes through virtual hooks; the standalone class overrides many of
 * them to write the visible messages. A loss event is opened by startStatisticsPeriod(), filled by
 * packetsExpected(), then corrected by packetResolved() and addSilence(). Each change to its
 * counts ends in reportLoss() with a copy, made under lossLock_ and passed on after the lock is
 * released.
 */
#include "status/quillmux_status.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <mutex>
#include <netinet/in.h>

#include <fmt/format.h>

#include "platform/clock.h"
#include "status/instance_config.h"

// With from = 2^64 - 100 and to = 2000 the range runs through zero: 2^64 - 50 and 1500 are inside,
// 5000 is not. Slack alone can cause the wrap too: to = 2^64 - 1000 with slack 5111 ends at 4111,
// which is why the test compares from with the widened end and not with to.
bool LossRecord::holds(uint64_t position, uint64_t slack) const
{
    const uint64_t end = to + slack; // wraps like every stream position
    if (from <= end)
        return from <= position && position <= end;
    return position <= end || position >= from;
}

QuillmuxStatus::QuillmuxStatus(QuillmuxInstanceConfig* config) : instanceConfig(config) {}

// The array reference lets sizeof give the full 65 bytes, more than the longest IPv6 text needs.
// If inet_ntop fails, the caller gets an empty string, still terminated.
void QuillmuxStatus::addressText(const sockaddr_storage& address, char (&text)[65])
{
    text[0] = '\0';
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        if (inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) == nullptr)
            text[0] = '\0';
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) == nullptr)
            text[0] = '\0';
    } else {
        std::snprintf(text, sizeof text, "%s", "IP Family invalid");
    }
}

namespace {

// A slot that was never used has address family zero, which matches neither branch, so even a
// zeroed address does not compare equal to it.
bool sameSender(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        // The same host on another port is the same IPv4 sender.
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr
            == reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        // Port, flow info and scope take part for IPv6.
        return std::memcmp(&a, &b, sizeof(sockaddr_in6)) == 0;
    }
    return false;
}

} // namespace

// Looks the sender up, then refreshes its slot or claims one for it, and finally expires silent
// senders. The hooks run inside this call, so a slow override holds up the caller.
void QuillmuxStatus::packetReceivedFrom(const sockaddr* address, socklen_t length)
{
    if (address == nullptr)
        return;
    // Zero-filling first matters for the IPv6 memcmp in sameSender(): bytes beyond a short length
    // are then equal from packet to packet. The min keeps an oversized length from writing past
    // the storage.
    sockaddr_storage sender{};
    std::memcpy(&sender, address, std::min<size_t>(length, sizeof sender));
    const int64_t now = platform::steadyNowNs();
    char text[65];

    int found = -1;
    for (int i = 0; i < kSenderCount; ++i) {
        if (sameSender(senders_[i].address, sender)) {
            found = i;
            break;
        }
    }
    if (found >= 0) {
        SenderSlot& slot = senders_[found];
        // A timed-out slot keeps its address, so a host that returns before its slot is reused is
        // announced as back, not as new.
        if (!slot.active) {
            addressText(slot.address, text);
            senderBack(text);
        }
        slot.active = true;
        slot.lastSeen = now;
    } else {
        int chosen = -1;
        for (int i = 0; i < kSenderCount; ++i) {
            const SenderSlot& slot = senders_[i];
            // Picks the inactive slot that has been quiet longest. Unused slots have lastSeen 0
            // and so go before slots with a remembered sender; on a tie the lowest index wins.
            // Active slots are not evicted.
            if (!slot.active && slot.lastSeen <= now && (chosen < 0 || slot.lastSeen < senders_[chosen].lastSeen))
                chosen = i;
        }
        if (chosen < 0) {
            senderTableFull();
        } else {
            SenderSlot& slot = senders_[chosen];
            slot.active = true;
            slot.lastSeen = now;
            slot.address = sender;
            addressText(slot.address, text);
            senderAdded(text);
        }
    }

    // Expiry is driven by arriving packets, so while nothing arrives nobody is declared lost here.
    // The current sender was just stamped with the same now and cannot expire. It runs after the
    // claim above: a slot freed in this pass can serve a new sender from the next packet on.
    for (auto& slot : senders_) {
        if (slot.active && now - slot.lastSeen > kSenderTimeoutNs) {
            slot.active = false;
            addressText(slot.address, text);
            senderLost(text);
        }
    }
}

template <class Match>
int QuillmuxStatus::findRecord(Match match) const
{
    // The slot written next (the oldest, or empty) first, then newest to oldest.
    for (int i = 0; i < kLossRecordCount; ++i) {
        // With nextLossRecord_ = 3 the order is 3, 2, 1, 0, 9 and down to 4. Adding the count
        // before the modulo keeps the index from going negative. Where ranges overlap, this order
        // decides which event is returned.
        const int index = (nextLossRecord_ - i + kLossRecordCount) % kLossRecordCount;
        if (!lossRecords_[index].empty() && match(lossRecords_[index]))
            return index;
    }
    return -1;
}

// Takes the next ring slot, overwriting the oldest event once all ten are in use. The counts start
// at zero, and packetsExpected() counts only into events that already exist, so this call has to
// come first.
void QuillmuxStatus::startStatisticsPeriod(uint64_t from, uint64_t to)
{
    LossRecord copy;
    {
        std::lock_guard guard(lossLock_);
        LossRecord& record = lossRecords_[nextLossRecord_];
        nextLossRecord_ = (nextLossRecord_ + 1) % kLossRecordCount;
        record = LossRecord{};
        record.from = from;
        record.to = to;
        record.startedAt = platform::wallNowUnix100ns();
        record.sequence = lossSequence_;
        // The sequence restarts at 0 because incrementing INT32_MAX would be signed overflow.
        // reportLoss() derives the message key from it.
        lossSequence_ = lossSequence_ == INT32_MAX ? 0 : lossSequence_ + 1;
        record.cpuLoadHigh = cpuLoadHigh_;
        copy = record;
    }
    reportLoss(copy);
}

void QuillmuxStatus::packetsExpected(uint64_t first, uint64_t end)
{
    // A gap longer than the playout buffer (30 s) cannot belong to a loss
    // event; the bound keeps a corrupt position from looping for ever.
    constexpr uint64_t kMaxPackets = 65536;
    // Unsigned subtraction gives the right distance even when the stream position wraps between
    // first and end. For first = 1000 and end = 7120 the distance is 6120, so count is 3 and the
    // positions are 3040, 5080 and 7120. Less than one packet of distance gives 0 and changes
    // nothing.
    const uint64_t count = std::min((end - first) / kPacketSamples, kMaxPackets);
    if (count == 0)
        return;
    std::array<bool, kLossRecordCount> touched{};
    std::array<LossRecord, kLossRecordCount> copies;
    int next = 0;
    {
        std::lock_guard guard(lossLock_);
        next = nextLossRecord_;
        // Every position of the gap, first + i * 2040 for i = 1..n, is one
        // missing packet of whichever event holds it.
        for (uint64_t i = 1; i <= count; ++i) {
            const uint64_t position = first + i * kPacketSamples;
            // There is no early exit: ranges include both ends, so a position shared by two events
            // is counted in both.
            for (int index = 0; index < kLossRecordCount; ++index) {
                LossRecord& record = lossRecords_[index];
                if (record.empty() || !record.holds(position))
                    continue;
                ++record.missing;
                if (cpuLoadHigh_)
                    record.cpuLoadHigh = true;
                touched[index] = true;
            }
        }
        // Copies are taken once counting is finished and while the lock is still held, so each
        // report shows one consistent state.
        for (int index = 0; index < kLossRecordCount; ++index)
            if (touched[index])
                copies[index] = lossRecords_[index];
    }
    // One report per event with its final counts (each report replaces the
    // previous one of the same event anyway).
    for (int i = 0; i < kLossRecordCount; ++i) {
        // Uses the write index saved under the lock, since another thread may have opened an event
        // by now. The order is the same as in findRecord().
        const int index = (next - i + kLossRecordCount) % kLossRecordCount;
        if (touched[index])
            reportLoss(copies[index]);
    }
}

// Expects a packet that packetsExpected() has already counted, and one call per packet, because
// missing is decremented without a floor. A timestamp outside every stored event is dropped
// without a report.
void QuillmuxStatus::packetResolved(uint64_t timestamp, float /*ignored*/, bool recovered)
{
    LossRecord copy;
    {
        std::lock_guard guard(lossLock_);
        const int index = findRecord([&](const LossRecord& r) { return r.holds(timestamp); });
        if (index < 0)
            return;
        LossRecord& record = lossRecords_[index];
        --record.missing;
        if (recovered)
            ++record.recoveredLate;
        else
            ++record.late;
        if (cpuLoadHigh_)
            record.cpuLoadHigh = true;
        copy = record;
    }
    reportLoss(copy);
}

void QuillmuxStatus::addSilence(float ms, uint64_t position)
{
    // Silence can start a little after the event's end: up to 5111 samples
    // (a packet and a half) still count for it.
    constexpr uint64_t kSlack = 5111;
    LossRecord copy;
    bool found = false;
    {
        std::lock_guard guard(lossLock_);
        // For an event ending at 10000, silence at 15111 is still added to it; at 15112 it goes to
        // lateSilence(), unless another event holds it.
        const int index = findRecord([&](const LossRecord& r) { return r.holds(position, kSlack); });
        if (index >= 0) {
            lossRecords_[index].silenceMs += ms;
            copy = lossRecords_[index];
            found = true;
        }
    }
    if (found)
        reportLoss(copy);
    else
        lateSilence(ms);
}

// Events copy this flag when they start or their packet counts change, and do not clear it again,
// so an event stays marked after the load has dropped. The lock is the one under which those
// readers run.
void QuillmuxStatus::setCpuLoadHigh(bool high)
{
    std::lock_guard guard(lossLock_);
    cpuLoadHigh_ = high;
}

void QuillmuxStatus::checkInputLevel(bool outOfRange, float /*level*/)
{
    inputLevelFlagged = outOfRange;
}

void QuillmuxStatus::setSyncState(const GpsSyncState& state)
{
    instanceConfig->gpsSyncState.store(state);
}

// The index is a ring slot, not an age. Any int is accepted: 23 gives slot 3 and -1 gives slot 9.
LossRecord QuillmuxStatus::lossRecord(int index) const
{
    std::lock_guard guard(lossLock_);
    return lossRecords_[((index % kLossRecordCount) + kLossRecordCount) % kLossRecordCount];
}

// ---- StandaloneQuillmuxStatus ---------------------------------------------

void StandaloneQuillmuxStatus::bufferLevel(uint64_t timestamp, uint32_t /*duration*/, bool recovered, bool reset)
{
    instanceConfig->bufferLevels.recordLevel(timestamp, recovered, reset);
    instanceConfig->receptionState.store(1, std::memory_order_relaxed);
    // Packets that wait for a reset packet play nothing: counting them as
    // playing would flip the state against the silence the output reports.
    if (!waitingForReset_.load(std::memory_order_relaxed))
        instanceConfig->outputState.store(1, std::memory_order_relaxed);
}

// Ending the wait leaves outputState untouched; the next bufferLevel() call sets it to 1.
void StandaloneQuillmuxStatus::waitingForReset(bool waiting)
{
    waitingForReset_.store(waiting, std::memory_order_relaxed);
    if (waiting)
        instanceConfig->outputState.store(2, std::memory_order_relaxed);
}

// The shared key makes repeated calls update one line in place. 59 is shown as "59s", 125 as
// "2m05s".
void StandaloneQuillmuxStatus::noPacketsFor(int64_t seconds)
{
    instanceConfig->receptionState.store(2, std::memory_order_relaxed);
    auto& ring = instanceConfig->statusMessages;
    if (seconds < 60)
        ring.replaceFormatted(kKeyNoPackets, kStatusWarning, kKeyNoPackets,
                              "Receiving no Quillmux packets since {}s", seconds);
    else
        ring.replaceFormatted(kKeyNoPackets, kStatusWarning, kKeyNoPackets,
                              "Receiving no Quillmux packets since {}m{:02}s", seconds / 60, seconds % 60);
}

// Looks for the line noPacketsFor() left but stores the new text under kKeyStreamBack. The next
// outage therefore finds no line under its own key and starts a fresh one.
void StandaloneQuillmuxStatus::streamBack(int64_t seconds, int32_t undecodable)
{
    instanceConfig->receptionState.store(1, std::memory_order_relaxed);
    auto& ring = instanceConfig->statusMessages;
    if (seconds < 60)
        ring.replaceFormatted(kKeyNoPackets, kStatusWarning, kKeyStreamBack,
                              "Received no Quillmux packets during {}s - Stream is back (received {} "
                              "undecodable packets in the meantime)",
                              seconds, undecodable);
    else
        ring.replaceFormatted(kKeyNoPackets, kStatusWarning, kKeyStreamBack,
                              "Received no Quillmux packets during {}m{}s - Stream is back (received {} "
                              "undecodable packets in the meantime)",
                              seconds / 60, seconds % 60, undecodable);
}

void StandaloneQuillmuxStatus::wrongStreamVersion(int32_t version)
{
    // Versions count from 0 on the wire and from 1 for the user.
    const int64_t shown = static_cast<int64_t>(version) + 1;
    instanceConfig->statusMessages.replaceFormatted(
        kKeyWrongStreamVersion, kStatusError, kKeyWrongStreamVersion,
        "Packet received is from a different version of Quillmux! Packet version is {}. Cannot decode.", shown);
}

// The flag stays set until the next reportLoss() consumes it.
void StandaloneQuillmuxStatus::switchingStream()
{
    instanceConfig->statusMessages.addMessage(kStatusInfo, "Switching to another stream");
    streamSwitched_.store(true, std::memory_order_release);
}

void StandaloneQuillmuxStatus::outputBufferFull()
{
    instanceConfig->statusMessages.addMessage(kStatusCritical, "MPX Output buffer full, overwriting samples");
}

void StandaloneQuillmuxStatus::bufferOutOfRange(float levelMs, float capacityMs)
{
    // The inputs are floats and so is the arithmetic, widened only for
    // printing: the digits shown are those of the float result (the same
    // holds for the other computed figures of these texts).
    const float percent = levelMs / capacityMs * 100.0f;
    instanceConfig->statusMessages.addFormatted(kStatusWarning, kKeyPlain,
                                                "Buffer out of range ({:.2f}% / {:.0f}ms full) - resetting",
                                                static_cast<double>(percent), static_cast<double>(levelMs));
}

// Reached from addSilence() when no stored event holds the position. It is added under the plain
// key, so each call gives a line of its own: 1500 ms reads "1.500 Seconds".
void StandaloneQuillmuxStatus::lateSilence(float ms)
{
    instanceConfig->statusMessages.addFormatted(kStatusWarning, kKeyPlain,
                                                "Audio loss\nPackets arrived too late\n{:.3f} Seconds of silence",
                                                static_cast<double>(ms / 1000.0f));
}

// Returns the length written, without the terminator. A text that does not fit is cut, and a
// capacity of 0 leaves the buffer untouched.
int StandaloneQuillmuxStatus::formatLossReport(const LossRecord& record, char* buffer, size_t capacity)
{
    if (capacity == 0)
        return 0;
    const char* suffix = record.cpuLoadHigh ? "\nCPU load possibly too high" : "";
    const double seconds = static_cast<double>(record.silenceMs / 1000.0f);
    fmt::format_to_n_result<char*> result;
    if (record.recoveredLate == 0)
        result = fmt::format_to_n(buffer, capacity - 1,
                                  "Audio loss\n{} Packets missing / {} Packets too late\nPlayed {:.3f} seconds of "
                                  "silence\n{} - {}{}",
                                  record.missing, record.late, seconds, record.from, record.to, suffix);
    else
        result = fmt::format_to_n(buffer, capacity - 1,
                                  "Audio loss\n{} Packets missing / {} Packets too late / {} Recovered but too "
                                  "late\nPlayed {:.3f} seconds of silence\n{} - {} {}",
                                  record.missing, record.late, record.recoveredLate, seconds, record.from,
                                  record.to, suffix);
    // result.size is the length the whole text would have had, so it must be clamped before it
    // serves as an index: a 300-character text in a 256-byte buffer ends at index 255.
    const size_t n = std::min(result.size, capacity - 1);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

void StandaloneQuillmuxStatus::reportLoss(const LossRecord& record)
{
    // The jump a stream switch causes is not a loss, unless packets of it
    // really went missing or came late.
    if (streamSwitched_.exchange(false, std::memory_order_acq_rel) && record.missing == 0 && record.late == 0)
        return;
    char text[256];
    const int length = formatLossReport(record, text, sizeof text);
    char line[kStatusTextCapacity];
    const int lineLength = formatStatusLine(line, std::string_view(text, static_cast<size_t>(length)));
    StatusMessage message;
    message.type = kStatusWarning;
    // Every report of one event has the same key, so the newer counts replace the older line
    // instead of adding another.
    message.key = lossEventKey(record.sequence);
    // formatStatusLine() returns the untruncated length, which can exceed the buffer, hence the
    // clamp. When the line fits, the newline behind it is not copied.
    const int n = std::min(lineLength, kStatusTextCapacity - 1);
    std::memcpy(message.text, line, static_cast<size_t>(n));
    message.text[n] = '\0';
    instanceConfig->statusMessages.replaceByKey(message.key, message);
}

// A level of 1.0 means 100 %. Out of range at 1.25 prints 125.00% and asks for 25.00% less gain;
// at 0.5 it prints 50.00% and asks for 50.00% more. Exactly 1.0 counts as too high. All three
// texts share one key, so the OK line takes the place of the warning.
void StandaloneQuillmuxStatus::checkInputLevel(bool outOfRange, float level)
{
    QuillmuxStatus::checkInputLevel(outOfRange, level);
    auto& ring = instanceConfig->statusMessages;
    const auto percent = static_cast<double>(level * 100.0f);
    if (outOfRange && level >= 1.0f)
        ring.replaceFormatted(kKeyInputLevel, kStatusWarning, kKeyInputLevel,
                              "Input level too high! Measured {:.2f}%, decrease input gain with {:.2f}%.", percent,
                              static_cast<double>((level - 1.0f) * 100.0f));
    else if (outOfRange)
        ring.replaceFormatted(kKeyInputLevel, kStatusWarning, kKeyInputLevel,
                              "Input level too low! Measured {:.2f}%, increase input gain with {:.2f}%.", percent,
                              static_cast<double>((1.0f - level) * 100.0f));
    else
        ring.replaceFormatted(kKeyInputLevel, kStatusInfo, kKeyInputLevel, "Input level is now OK. Measured {:.2f}%",
                              percent);
}
