#include "recovery/shape_judge.h"

#include "recovery/redundancy_block.h"

namespace recovery {

ShapeJudge::PendingWitness ShapeJudge::pendingWitness(std::uint64_t start, std::uint64_t duration, std::uint32_t k,
                                                      std::int32_t port, std::uint32_t rowBytes) const
{
    PendingWitness witness;
    if (duration == 0 || k == 0)
        return witness;
    const std::uint64_t end = blockEnd(start, duration, k);
    const auto decoded = static_cast<std::uint8_t>(CopyStanding::Decoded);
    // With a row size to judge, every packet of the range is looked at;
    // without, the first one of its own on its grid settles it.
    const auto scan = [&](std::size_t from, std::uint64_t last) {
        for (std::size_t i = from; i < pending_.usedCount() && pending_.entry(i).timestamp <= last; ++i) {
            const PacketSlot& slot = pending_.slotAt(i);
            if (slot.port != port)
                continue;
            const std::uint64_t offset = (slot.timestamp + kWireWrap - start) % kWireWrap;
            if (slot.duration == duration && offset % duration == 0) {
                witness.supports = true; // outweighs any contradiction
                if (rowBytes == 0)
                    return;
                witness.longerThanRows = witness.longerThanRows || (slot.standing == decoded && slot.size > rowBytes);
                continue;
            }
            if (slot.duration != duration)
                witness.contradicts = true;
        }
    };
    if (end >= kWireWrap) {
        scan(pending_.lowerBound(start), UINT64_MAX);
        if (!witness.supports || rowBytes != 0)
            scan(0, end - kWireWrap);
    } else {
        scan(pending_.lowerBound(start), end);
    }
    return witness;
}

ShapeStanding ShapeJudge::standing(std::uint64_t start, std::uint64_t duration, std::uint32_t k, std::uint32_t m,
                                   std::int32_t port, std::uint32_t rowBytes) const
{
    // The block's own normal packets outrank the receiver's durations: an
    // encoder that changed its duration may still be decoded at the old one
    // while the reset packet of the new one is lost, and a copy at the old
    // duration has that too. Its rows hold each of its packets whole: a
    // packet of the stream's that does not fit says they are not its rows.
    const PendingWitness witness = pendingWitness(start, duration, k, port, rowBytes);
    if (witness.longerThanRows)
        return ShapeStanding::Contradicted;
    ShapeStanding standing = ShapeStanding::Unknown;
    if (witness.supports)
        standing = ShapeStanding::Fed;
    else if (witness.contradicts)
        return ShapeStanding::Contradicted;
    else if (streamDurations_.known())
        standing = streamDurations_.contains(duration) ? ShapeStanding::Decoded : ShapeStanding::Contradicted;
    if (standing >= ShapeStanding::Decoded && usual_.port == port && usual_.duration == duration && usual_.k == k
        && (!usual_.mKnown || usual_.m == m) && onUsualGrid(start))
        return ShapeStanding::Usual;
    return standing;
}

bool ShapeJudge::onUsualGrid(std::uint64_t start) const
{
    // An encoder that starts its grid anew (or whose block grid crosses the
    // 2^32 wrap) has its blocks judged so until one of them rebuilds.
    const std::uint64_t length = usual_.duration * usual_.k;
    if (length == 0)
        return false;
    const std::uint64_t after = (start + kWireWrap - usual_.start % kWireWrap) % kWireWrap;
    return after % length == 0 || (kWireWrap - after) % length == 0;
}

} // namespace recovery
