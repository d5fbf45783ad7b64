/*
 * Moves block indices between a free stack and an active list sorted by start, while the blocks
 * themselves stay put in their pool, so pointers to them remain valid. Recovery rows are tied to a
 * block by its index and start, normal packets only by timestamp and port. Opening a block sets
 * none of its fields; the caller fills them in, and releasing relies on them to find the rows.
 */
#include "recovery/block_store.h"

#include <algorithm>

#include "stream/timestamp.h"

namespace recovery {

// Leaves createdAtNs alone. The row entries are merely forgotten here, so the slots they stand for
// must be released separately.
void RedundancyBlockDecoder::reset()
{
    isFree = true;
    startTimestamp = 0;
    endTimestamp = 0;
    payloadBytes = 0;
    k = 0;
    m = 0;
    duration = 0;
    recoveryRowCount = 0;
    port = -1;
    recovered = false;
    mConfirmed = false;
    rebuildAgain = false;
    rebuiltFingerprint = 0;
    refused = false;
    ageReported = false;
    paced = false;
    rowOnPace = false;
    waits = Wait::None;
    failedChoices.fill(0);
    failedCount = 0;
    aheadChecks = 0;
    decodes = 0;
    rows.fill(BlockRow{});
}

BlockStore::BlockStore(std::uint32_t blocks, std::uint32_t slotsPerStore)
    : capacity_(blocks),
      blocks_(std::make_unique<RedundancyBlockDecoder[]>(blocks)),
      rows_(slotsPerStore),
      pending_(slotsPerStore)
{
    // Neither list can outgrow the number of blocks, so opening and releasing never reallocate.
    free_.reserve(capacity_);
    active_.reserve(capacity_);
    clear();
}

std::size_t BlockStore::firstAt(std::uint64_t start) const
{
    // The order is by plain value, without regard to wrapping. With starts 100, 200, 200, 300, a
    // search for 200 gives 1 and for 250 gives 3.
    return static_cast<std::size_t>(
        std::lower_bound(active_.begin(), active_.end(), start,
                         [](const ActiveEntry& e, std::uint64_t s) { return e.start < s; })
        - active_.begin());
}

RedundancyBlockDecoder* BlockStore::open(std::uint64_t start)
{
    if (free_.empty())
        return nullptr;
    std::size_t at = firstAt(start);
    while (at < active_.size() && active_[at].start == start)
        ++at;
    const std::uint32_t index = free_.back();
    free_.pop_back();
    active_.insert(active_.begin() + static_cast<std::ptrdiff_t>(at), ActiveEntry{start, index});
    return &blocks_[index];
}

void BlockStore::freeRecoveryRows(const RedundancyBlockDecoder& block)
{
    // A block's rows are all filed under its start; rows of other blocks of
    // that start (another shape) are passed over.
    const auto owner = static_cast<std::int32_t>(indexOf(block));
    std::size_t i = rows_.lowerBound(block.startTimestamp);
    // After a release the next entry moves into position i, so i advances only past rows that
    // stay.
    while (i < rows_.usedCount() && rows_.entry(i).timestamp == block.startTimestamp) {
        if (rows_.slotAt(i).owner == owner)
            rows_.release(i);
        else
            ++i;
    }
}

std::size_t BlockStore::release(std::size_t position)
{
    const std::uint32_t index = active_[position].block;
    RedundancyBlockDecoder& block = blocks_[index];
    // Must come before the reset below, which wipes the start timestamp the rows are looked up by.
    if (!block.isFree)
        freeRecoveryRows(block);
    active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(position));
    block.reset();
    free_.push_back(index);
    return position;
}

// The released block must have left the active list before this call, or its own start would hold
// its packets back.
void BlockStore::releaseNormalPackets(std::uint64_t start, std::uint64_t end, std::int32_t port)
{
    // The packets of the range lie behind the stream position. An open block
    // of the port may still need those from its start on (a block of
    // another shape beside the one released, or overlapping it); the ones
    // before every open block's start are of no use any more.
    bool anyOpen = false;
    Timestamp earliest;
    for (const ActiveEntry& entry : active_) {
        const RedundancyBlockDecoder& block = blocks_[entry.block];
        if (block.port != port)
            continue;
        const Timestamp blockStart(block.startTimestamp);
        // Compared with regard to wrapping, unlike the list order, so a start just before the wrap
        // counts as earlier than one just after it.
        if (!anyOpen || Timestamp::isBefore(blockStart, earliest))
            earliest = blockStart;
        anyOpen = true;
    }
    const auto releaseUpTo = [&](std::size_t from, std::uint64_t last) {
        std::size_t i = from;
        while (i < pending_.usedCount() && pending_.entry(i).timestamp <= last) {
            const PacketSlot& slot = pending_.slotAt(i);
            // With no open block on the port, all its packets in the range go.
            if (slot.port == port && (!anyOpen || Timestamp::isBefore(Timestamp(slot.timestamp), earliest)))
                pending_.release(i);
            else
                ++i;
        }
    };
    // The end may run past the wrap while stored timestamps do not. For a range from kWireWrap -
    // 40 to kWireWrap + 60, the first pass runs from kWireWrap - 40 to the list's end, the second
    // from its beginning through 60.
    if (end >= kWireWrap) {
        releaseUpTo(pending_.lowerBound(start), UINT64_MAX);
        releaseUpTo(0, end - kWireWrap);
    } else {
        releaseUpTo(pending_.lowerBound(start), end);
    }
}

void BlockStore::releasePending(std::uint64_t timestamp)
{
    std::size_t i = pending_.lowerBound(timestamp);
    while (i < pending_.usedCount() && pending_.entry(i).timestamp == timestamp)
        pending_.release(i);
}

void BlockStore::clear()
{
    // Blocks on the free stack were already reset when released, so only the active ones need it,
    // and their indices must be read before the list is emptied.
    for (const ActiveEntry& entry : active_)
        blocks_[entry.block].reset();
    active_.clear();
    free_.clear();
    for (std::uint32_t i = capacity_; i > 0; --i)
        free_.push_back(i - 1);
    rows_.clear();
    pending_.clear();
}

void BlockStore::reset()
{
    // Goes over all blocks, since a free one still holds the opening time of its last use.
    for (std::uint32_t i = 0; i < capacity_; ++i) {
        blocks_[i].reset();
        blocks_[i].createdAtNs = 0;
    }
    clear();
}

} // namespace recovery
