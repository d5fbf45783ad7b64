#include "net/stream_takeover.h"

#include <algorithm>
#include <limits>

namespace TRP {

StreamTakeover::StreamTakeover()
    : pool_(std::make_unique<uint8_t[]>(size_t{kMaxHeld} * kMaxDatagram)),
      slots_(std::make_unique<Slot[]>(kMaxHeld))
{
}

int64_t StreamTakeover::gridPosition(uint64_t timestamp, bool recovery, uint64_t duration, int32_t port) const
{
    const Slot& reset = slots_[resetSlot_];
    if (!holding_ || port != reset.port || duration != reset.duration || duration == 0)
        return -1;
    const uint32_t offset = static_cast<uint32_t>(timestamp) - static_cast<uint32_t>(reset.timestamp);
    // A normal packet follows the reset packet; a recovery block may start
    // with it.
    if ((!recovery && offset == 0) || offset % duration != 0 || offset / duration >= kMaxHeld)
        return -1;
    return static_cast<int64_t>(offset / duration);
}

bool StreamTakeover::onHeldGrid(const Header& header, int32_t port) const
{
    return !header.reset && gridPosition(header.timestamp, header.recovery, header.duration, port) >= 0;
}

bool StreamTakeover::isMember(const Slot& slot) const
{
    return slot.size > 0 && slot.order > forgotten_
        && gridPosition(slot.timestamp, slot.recovery, slot.duration, slot.port) >= 0;
}

void StreamTakeover::hold(const uint8_t* data, uint32_t size, const Header& header, int64_t arrivalNs, int32_t port,
                          bool mayAnchor, bool onlyHere, bool behindPlaying)
{
    if (size == 0 || size > kMaxDatagram)
        return;
    // A reset packet on the held grid after its start (the new stream's next
    // one) joins it; any other replaces the held stream, and what was kept
    // for that goes with it. Where no reset packet came (lost on the way),
    // a recovery packet stands for the start of its block, which recovery
    // rebuilds once the stream takes over: that start is a reset packet's,
    // for an encoder starts its first block with one. That reset packet,
    // come late, takes its place and keeps what was kept.
    const int64_t position = holding_ ? gridPosition(header.timestamp, true, header.duration, port) : -1;
    const bool startsStream = header.reset && !header.recovery ? position <= 0
                                                               : header.recovery && !holding_ && mayAnchor;
    if (startsStream && header.duration == 0)
        return; // no packet can follow it
    if (startsStream && holding_ && !(anchoredByRecovery_ && position == 0))
        forgotten_ = order_;
    if (holding_ && next_ == resetSlot_)
        next_ = (next_ + 1) % kMaxHeld; // the held reset packet keeps its place
    const uint32_t at = next_;
    next_ = (next_ + 1) % kMaxHeld;
    std::copy_n(data, size, pool_.get() + size_t{at} * kMaxDatagram);
    Slot& slot = slots_[at];
    slot = Slot{size,
                header.reset,
                header.recovery,
                onlyHere,
                behindPlaying && header.reset,
                port,
                header.timestamp,
                header.duration,
                arrivalNs,
                ++order_};
    if (startsStream) {
        holding_ = true;
        anchoredByRecovery_ = header.recovery;
        resetSlot_ = at;
    }
}

bool StreamTakeover::confirmed(uint32_t sampleRate) const
{
    if (!holding_ || sampleRate == 0)
        return false;
    const Slot& reset = slots_[resetSlot_];
    int64_t firstNs = reset.arrivalNs;
    int64_t lastNs = reset.arrivalNs;
    int64_t farthest = 0; // packets after the reset packet
    for (uint32_t i = 0; i < kMaxHeld; ++i) {
        const Slot& slot = slots_[i];
        if (i == resetSlot_ || slot.recovery || !isMember(slot))
            continue;
        firstNs = std::min(firstNs, slot.arrivalNs);
        lastNs = std::max(lastNs, slot.arrivalNs);
        farthest = std::max(farthest, gridPosition(slot.timestamp, false, slot.duration, slot.port));
    }
    if (farthest == 0)
        return false;
    const int64_t spanNs = lastNs - firstNs;
    const double heldSamples = static_cast<double>(farthest) * static_cast<double>(reset.duration);
    // spanNs >= heldSamples / sampleRate / 2 seconds
    return spanNs > 0 && static_cast<double>(spanNs) * 2e-9 * sampleRate >= heldSamples;
}

uint32_t StreamTakeover::members(uint32_t* slots) const
{
    if (!holding_)
        return 0;
    uint32_t count = 0;
    slots[count++] = resetSlot_;
    for (uint32_t i = 0; i < kMaxHeld; ++i)
        if (i != resetSlot_ && isMember(slots_[i]))
            slots[count++] = i;
    std::sort(slots + 1, slots + count,
              [this](uint32_t a, uint32_t b) { return slots_[a].order < slots_[b].order; });
    return count;
}

uint32_t StreamTakeover::heldOnlyHere(uint32_t* slots) const
{
    const uint32_t count = members(slots);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (slots_[slots[i]].onlyHere)
            slots[kept++] = slots[i];
    return kept;
}

void StreamTakeover::forget()
{
    holding_ = false;
    forgotten_ = order_;
}

} // namespace TRP
