#pragma once
// Where packet recovery keeps its blocks and packets, all in pools made
// once at construction: blocks with a free stack and a list sorted by start
// timestamp (blocks of one start in opening order), a store of row slots
// (the recovery rows of open blocks, filed under their block's start) and a
// store of the normal packets, each with a free stack and a list sorted by
// timestamp. Nothing is allocated per packet.
#include <cstdint>
#include <memory>
#include <vector>

#include "recovery/redundancy_block.h"
#include "recovery/slot_store.h"

namespace recovery {

class BlockStore {
public:
    BlockStore(std::uint32_t blocks, std::uint32_t slotsPerStore);

    std::size_t activeCount() const { return active_.size(); }
    std::size_t freeCount() const { return free_.size(); }
    RedundancyBlockDecoder& active(std::size_t position) { return blocks_[active_[position].block]; }
    const RedundancyBlockDecoder& active(std::size_t position) const { return blocks_[active_[position].block]; }
    std::uint32_t indexOf(const RedundancyBlockDecoder& block) const
    {
        return static_cast<std::uint32_t>(&block - blocks_.get());
    }
    // Position of the first block of `start` in the list (or where it would go).
    std::size_t firstAt(std::uint64_t start) const;

    // Takes a free block, entered after the blocks of its start; null when
    // none is free.
    RedundancyBlockDecoder* open(std::uint64_t start);
    // Releases the block at `position` with its rows; the next block moves
    // there (returned).
    std::size_t release(std::size_t position);
    void freeRecoveryRows(const RedundancyBlockDecoder& block);
    // The normal packets of [start, end] of the port that no open block of
    // the port may still need (those before every open block's start).
    void releaseNormalPackets(std::uint64_t start, std::uint64_t end, std::int32_t port);
    // The normal packets with exactly this timestamp.
    void releasePending(std::uint64_t timestamp);

    SlotStore& rows() { return rows_; }
    const SlotStore& rows() const { return rows_; }
    SlotStore& pending() { return pending_; }
    const SlotStore& pending() const { return pending_; }

    // Every block back on the free stack (the first on top), no rows and no
    // pending packets; the blocks keep their opening times.
    void clear();
    // As clear(), and the opening times go too: as a new store.
    void reset();

private:
    struct ActiveEntry {
        std::uint64_t start;
        std::uint32_t block;
    };

    std::uint32_t capacity_;
    std::unique_ptr<RedundancyBlockDecoder[]> blocks_;
    std::vector<std::uint32_t> free_;    // reserved once; block 0 on top after a clear
    std::vector<ActiveEntry> active_;    // reserved once; sorted by start
    SlotStore rows_;
    SlotStore pending_;
};

} // namespace recovery
