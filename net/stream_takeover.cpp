#include "net/stream_takeover.h"

#include <algorithm>
#include <array>
#include <limits>

#include "net/arrival_offset.h"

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
    const uint32_t offset = static_cast<uint32_t>(timestamp) - static_cast<uint32_t>(start_);
    // A normal packet follows the reset packet; a recovery block may start
    // with it.
    if ((!recovery && offset == 0) || offset % duration != 0 || offset / duration >= kMaxHeld)
        return -1;
    return static_cast<int64_t>(offset / duration);
}

uint32_t StreamTakeover::offStreamFollowers(const Header& header, int32_t port, int64_t arrivalNs,
                                           uint32_t sampleRate, int32_t spread) const
{
    if (header.duration == 0)
        return 0;
    const int64_t resetOffset = Networking::ArrivalOffset::of(header.timestamp, arrivalNs, sampleRate);
    uint32_t count = 0;
    for (uint32_t i = 0; i < kMaxHeld; ++i) {
        const Slot& slot = slots_[i];
        if (!keeps(i) || slot.recovery || slot.reset || !slot.offStream || slot.port != port
            || slot.duration != header.duration)
            continue;
        const uint32_t after = static_cast<uint32_t>(slot.timestamp) - static_cast<uint32_t>(header.timestamp);
        if (after == 0 || after % header.duration != 0 || after / header.duration >= kMaxHeld)
            continue;
        const int64_t offset = Networking::ArrivalOffset::of(slot.timestamp, slot.arrivalNs, sampleRate) - resetOffset;
        if (offset >= -spread && offset <= spread)
            ++count;
    }
    return count;
}

bool StreamTakeover::onGridBeforeStart(uint64_t timestamp, uint64_t duration, int32_t port) const
{
    const Slot& reset = slots_[resetSlot_];
    if (!holding_ || port != reset.port || duration != reset.duration || duration == 0)
        return false;
    const uint32_t back = static_cast<uint32_t>(start_) - static_cast<uint32_t>(timestamp);
    return back > 0 && back % duration == 0 && back / duration < kMaxHeld;
}

bool StreamTakeover::onHeldGrid(const Header& header, int32_t port) const
{
    return !header.reset && gridPosition(header.timestamp, header.recovery, header.duration, port) >= 0;
}

void StreamTakeover::dropHeldAlone()
{
    // (The others were kept in case a reset packet they follow comes: the
    // new one may be theirs, come after them.)
    for (uint32_t i = 0; i < kMaxHeld; ++i)
        if (slots_[i].alone || i == resetSlot_)
            slots_[i].dropped = true;
}

bool StreamTakeover::isMember(const Slot& slot) const
{
    return slot.size > 0 && slot.order > forgotten_ && !slot.dropped && slot.trial != Trial::Refused
        && gridPosition(slot.timestamp, slot.recovery, slot.duration, slot.port) >= 0;
}

bool StreamTakeover::wouldStart(const Header& header, int32_t port, bool mayAnchor) const
{
    if (header.duration == 0)
        return false;
    if (header.reset && !header.recovery)
        return !holding_ || gridPosition(header.timestamp, true, header.duration, port) <= 0;
    return header.recovery && !holding_ && mayAnchor;
}

uint32_t StreamTakeover::followersBetween(int64_t fromNs, int64_t toNs) const
{
    uint32_t count = 0;
    for (uint32_t i = 0; holding_ && i < kMaxHeld; ++i) {
        const Slot& slot = slots_[i];
        if (i != resetSlot_ && !slot.recovery && (slot.foreign || provenByDecoding_) && slot.arrivalNs >= fromNs
            && slot.arrivalNs <= toNs && isMember(slot))
            ++count;
    }
    return count;
}

uint32_t StreamTakeover::proofRun(uint32_t* slots, uint32_t least, uint32_t most, int64_t reachNs) const
{
    if (!holding_ || most == 0)
        return 0;
    // A held stream that starts at a recovery packet (its first reset packet
    // lost) is tried from the earliest reset packet held of it.
    uint32_t first = resetSlot_;
    if (!slots_[resetSlot_].reset) {
        int64_t earliest = -1;
        for (uint32_t i = 0; i < kMaxHeld; ++i) {
            const Slot& slot = slots_[i];
            const int64_t position =
                slot.reset && isMember(slot) ? gridPosition(slot.timestamp, true, slot.duration, slot.port) : -1;
            if (position >= 0 && (earliest < 0 || position < earliest)) {
                earliest = position;
                first = i;
            }
        }
        if (earliest < 0)
            return 0;
    }
    const Slot& reset = slots_[first];
    const int64_t earliestNs = reset.arrivalNs - reachNs;
    uint32_t count = 0;
    slots[count++] = first;
    // The next place after the last one taken, again and again: the held
    // stream's packets in timestamp order, one copy of each place (the
    // first that came and was not refused), up to `least` and on to the
    // first foreign one, within `most`.
    bool foreign = false;
    int64_t after = gridPosition(reset.timestamp, true, reset.duration, reset.port);
    while (count < most && (count < least || !foreign)) {
        int64_t nearest = -1;
        uint32_t found = 0;
        for (uint32_t i = 0; i < kMaxHeld; ++i) {
            const Slot& slot = slots_[i];
            if (i == first || slot.recovery || !isMember(slot) || slot.arrivalNs < earliestNs)
                continue;
            const int64_t position = gridPosition(slot.timestamp, false, slot.duration, slot.port);
            if (position <= after)
                continue;
            if (nearest < 0 || position < nearest || (position == nearest && slot.order < slots_[found].order)) {
                nearest = position;
                found = i;
            }
        }
        if (nearest < 0)
            break;
        slots[count++] = found;
        foreign = foreign || slots_[found].foreign;
        after = nearest;
    }
    if (count < least || !foreign)
        return 0;
    return count;
}

bool StreamTakeover::hold(const uint8_t* data, uint32_t size, const Header& header, int64_t arrivalNs, int32_t port,
                          HoldAs as)
{
    if (size == 0 || size > kMaxDatagram)
        return false;
    // A reset packet on the held grid after its start (the new stream's next
    // one) joins it; any other replaces the held stream, and what was kept
    // for that goes with it. Where no reset packet came (lost on the way),
    // a recovery packet stands for the start of its block, which recovery
    // rebuilds once the stream takes over: that start is a reset packet's,
    // for an encoder starts its first block with one. That reset packet,
    // come late, takes its place and keeps what was kept.
    const int64_t position = holding_ ? gridPosition(header.timestamp, true, header.duration, port) : -1;
    const bool startsStream = header.reset && !header.recovery ? position <= 0
                                                               : header.recovery && !holding_ && as.mayAnchor;
    if (startsStream && header.duration == 0)
        return false; // no packet can follow it
    // (What was kept stays where the held stream that began at a recovery
    // packet gets its reset packet: come late, or rebuilt from rows, also
    // at an earlier block of its grid.)
    const bool anchorsReset = anchoredByRecovery_ && header.reset
        && (position == 0 || onGridBeforeStart(header.timestamp, header.duration, port));
    if (startsStream && holding_ && !anchorsReset)
        dropHeldAlone();
    if (holding_ && next_ == resetSlot_)
        next_ = (next_ + 1) % kMaxHeld; // the held reset packet keeps its place
    const uint32_t at = next_;
    next_ = (next_ + 1) % kMaxHeld;
    lastHeld_ = at;
    std::copy_n(data, size, pool_.get() + size_t{at} * kMaxDatagram);
    Slot& slot = slots_[at];
    slot = Slot{size,
                header.reset,
                header.recovery,
                as.alone,
                as.offStream,
                as.behindPlaying && header.reset,
                as.foreign,
                as.rebuilt,
                false,
                port,
                header.timestamp,
                as.pacedAt,
                header.duration,
                arrivalNs,
                ++order_};
    if (startsStream) {
        holding_ = true;
        provenByDecoding_ = false;
        anchoredByRecovery_ = header.recovery;
        resetSlot_ = at;
        start_ = header.timestamp;
        if (header.reset)
            startAtLostReset();
    }
    return startsStream;
}

void StreamTakeover::startAtLostReset()
{
    // The earliest recovery block kept on the reset packet's grid, up to
    // the pool's reach before it, with a packet off the playing stream kept
    // after its start: there the new stream began, and its own first
    // reset packet was lost (recovery rebuilds it once it takes over).
    const Slot& reset = slots_[resetSlot_];
    const auto grid = static_cast<uint32_t>(reset.duration);
    // How far before the reset packet a slot lies on its grid (0: not).
    auto before = [&](const Slot& slot) {
        const uint32_t back = static_cast<uint32_t>(reset.timestamp) - static_cast<uint32_t>(slot.timestamp);
        return slot.size > 0 && slot.order > forgotten_ && !slot.dropped && slot.port == reset.port
                && slot.duration == reset.duration
                && back > 0 && back % grid == 0 && back / grid < kMaxHeld
            ? back
            : 0u;
    };
    // Every block that starts at or before the off packet nearest the
    // reset packet has one after its start.
    uint32_t nearestOff = 0;
    for (uint32_t i = 0; i < kMaxHeld; ++i) {
        const uint32_t back = slots_[i].recovery || !slots_[i].offStream ? 0 : before(slots_[i]);
        if (back > 0 && (nearestOff == 0 || back < nearestOff))
            nearestOff = back;
    }
    if (nearestOff == 0)
        return;
    uint32_t farthest = 0;
    for (uint32_t i = 0; i < kMaxHeld; ++i)
        if (slots_[i].recovery)
            farthest = std::max(farthest, before(slots_[i]));
    if (farthest < nearestOff)
        return;
    start_ = static_cast<uint32_t>(reset.timestamp) - farthest;
    anchoredByRecovery_ = true;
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
    // (Where the held stream began before its reset packet, that packet
    // takes its turn with the others.)
    const bool resetFirst = static_cast<uint32_t>(slots_[resetSlot_].timestamp) == static_cast<uint32_t>(start_);
    uint32_t count = 0;
    if (resetFirst)
        slots[count++] = resetSlot_;
    for (uint32_t i = 0; i < kMaxHeld; ++i)
        if ((i != resetSlot_ || !resetFirst) && (i == resetSlot_ || isMember(slots_[i])))
            slots[count++] = i;
    std::sort(slots + (resetFirst ? 1 : 0), slots + count, [this](uint32_t a, uint32_t b) {
        const Slot& first = slots_[a];
        const Slot& second = slots_[b];
        return first.alone != second.alone ? first.alone : first.order < second.order;
    });
    return count;
}

bool StreamTakeover::onResetsPace(uint32_t index, uint32_t sampleRate, int32_t spread, int32_t& offset,
                                  bool aloneOnly) const
{
    const Slot& reset = slots_[resetSlot_];
    const Slot& slot = slots_[index];
    if (!holding_ || slot.recovery || (aloneOnly && !slot.alone) || (index != resetSlot_ && !isMember(slot)))
        return false;
    offset = static_cast<int32_t>(Networking::ArrivalOffset::of(slot.timestamp, slot.arrivalNs, sampleRate)
                                  - Networking::ArrivalOffset::of(reset.timestamp, reset.arrivalNs, sampleRate));
    return offset >= -spread && offset <= spread;
}

uint32_t StreamTakeover::heldPace(uint32_t sampleRate, int32_t spread) const
{
    const Slot& reset = slots_[resetSlot_];
    std::array<int32_t, kMaxHeld> offsets{}; // against the reset packet's
    size_t count = 0;
    offsets[count++] = 0;
    int32_t offset = 0;
    for (uint32_t i = 0; i < kMaxHeld; ++i)
        if (i != resetSlot_ && onResetsPace(i, sampleRate, spread, offset, true))
            offsets[count++] = offset;
    return Networking::ArrivalOffset::of(reset.timestamp, reset.arrivalNs, sampleRate)
        + static_cast<uint32_t>(Networking::ArrivalOffset::medianOf(offsets.data(), count));
}

uint32_t StreamTakeover::heldSince(int64_t sinceNs, uint32_t sampleRate, int32_t spread) const
{
    uint32_t count = 0;
    int32_t offset = 0;
    for (uint32_t i = 0; i < kMaxHeld; ++i)
        if (slots_[i].arrivalNs >= sinceNs && onResetsPace(i, sampleRate, spread, offset, false))
            ++count;
    return count;
}

bool StreamTakeover::proven(uint32_t sampleRate, int32_t spread) const
{
    const Slot& reset = slots_[resetSlot_];
    if (!holding_ || sampleRate == 0 || !reset.reset || static_cast<uint32_t>(reset.timestamp) != start_)
        return false;
    uint32_t count = 0;
    int64_t farthest = 0;
    int64_t lastNs = reset.arrivalNs;
    for (uint32_t i = 0; i < kMaxHeld; ++i) {
        const Slot& slot = slots_[i];
        int32_t offset = 0;
        if (i == resetSlot_ || slot.reset || !slot.offStream || !onResetsPace(i, sampleRate, spread, offset, false))
            continue;
        const int64_t position = gridPosition(slot.timestamp, false, slot.duration, slot.port);
        if (position < 1 || position > 2 * kProvenPackets)
            continue;
        ++count;
        farthest = std::max(farthest, position);
        lastNs = std::max(lastNs, slot.arrivalNs);
    }
    const double audioNs = static_cast<double>(farthest) * static_cast<double>(reset.duration) * 1e9 / sampleRate;
    return count >= kProvenPackets && static_cast<double>(lastNs - reset.arrivalNs) <= 2.0 * audioNs;
}

int64_t StreamTakeover::lastHeldArrivalNs() const
{
    int64_t last = 0;
    for (uint32_t i = 0; holding_ && i < kMaxHeld; ++i)
        if (i == resetSlot_ || isMember(slots_[i]))
            last = std::max(last, slots_[i].arrivalNs);
    return last;
}

uint32_t StreamTakeover::members(uint32_t* slots, uint32_t sampleRate, int32_t spread, int64_t reachNs) const
{
    const uint32_t count = members(slots);
    const uint32_t pace = heldPace(sampleRate, spread);
    // (From where the held stream starts: before its reset packet where its
    // first one was lost.)
    const Slot& reset = slots_[resetSlot_];
    const uint32_t beforeReset = static_cast<uint32_t>(reset.timestamp) - static_cast<uint32_t>(start_);
    const int64_t earliestNs = reset.arrivalNs - reachNs
        - (sampleRate > 0 ? static_cast<int64_t>(static_cast<double>(beforeReset) * 1e9 / sampleRate) : 0);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const Slot& slot = slots_[slots[i]];
        const auto off =
            static_cast<int32_t>(Networking::ArrivalOffset::of(slot.pacedAt, slot.arrivalNs, sampleRate) - pace);
        const bool onPace = off >= -spread && off <= spread;
        if (slot.alone || slots[i] == resetSlot_
            || ((!heldBehindPlaying() || onPace) && slot.arrivalNs >= earliestNs))
            slots[kept++] = slots[i];
    }
    return kept;
}

uint32_t StreamTakeover::heldAlone(uint32_t* slots) const
{
    const uint32_t count = members(slots);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (slots_[slots[i]].alone)
            slots[kept++] = slots[i];
    return kept;
}

void StreamTakeover::forget()
{
    holding_ = false;
    provenByDecoding_ = false;
    forgotten_ = order_;
}

} // namespace TRP
