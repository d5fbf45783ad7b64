#pragma once
// The first packet of a block that never came, rebuilt from the datagrams
// the takeover pool keeps: a restarted encoder whose first reset packet was
// lost on the way has no reset packet to be held by, yet its packets and
// its first block's recovery rows are kept (none of the playing stream's).
// Rebuilt here, that reset packet starts its held stream as if it had come,
// and the stream proves itself as any other (StreamMembership).
//
// The block is the one a kept recovery packet names; its normal rows are
// the first kept copy of each of its places (same port and duration), its
// recovery rows the first kept copy of each (same block header and row
// size). Only a block that lacks its first packet, and no more rows than
// its kept recovery rows make up, is rebuilt, once for what it holds.
//
// Thread: the packet process thread only. Everything is allocated at
// construction.
#include <cstdint>
#include <memory>

#include "net/stream_takeover.h"

namespace recovery {
struct ErasureBlock;
struct ErasureWorkArea;
} // namespace recovery

namespace TRP {

class HeldBlockRebuild {
public:
    // Blocks of more normal packets than this are not rebuilt here (the
    // pool holds a few blocks' worth of datagrams).
    static constexpr uint32_t kMaxRows = 64;

    HeldBlockRebuild();
    ~HeldBlockRebuild();
    HeldBlockRebuild(const HeldBlockRebuild&) = delete;
    HeldBlockRebuild& operator=(const HeldBlockRebuild&) = delete;

    // Whether the block of the kept recovery packet at `slot` lacks its
    // first packet and holds enough rows to rebuild it, and has not been
    // tried with just these datagrams before (cheap: no decode).
    bool worthTrying(const StreamTakeover& pool, uint32_t slot);
    // Rebuilds that block's first packet: true with its bytes in `packet`
    // (room for StreamTakeover::kMaxDatagram) and `size`, where the rows
    // gave a packet of the block's first place and duration; `arrivalNs`
    // gets when it would have come on the pace of the block's packets that
    // came (at `sampleRate`).
    bool rebuildFirst(const StreamTakeover& pool, uint32_t slot, uint32_t sampleRate, uint8_t* packet,
                      uint32_t& size, int64_t& arrivalNs);
    // The block of the kept recovery packet at `slot` covers `timestamp`
    // on port `port`.
    static bool covers(const StreamTakeover& pool, uint32_t slot, uint64_t timestamp, int32_t port);

private:
    struct Block;
    // Gathers the block the recovery packet at `slot` names; false where it
    // is no block this rebuilds.
    bool gather(const StreamTakeover& pool, uint32_t slot, Block& block) const;

    std::unique_ptr<recovery::ErasureWorkArea> work_;
    std::unique_ptr<uint8_t[]> rows_; // kMaxRows rows of up to kMaxDatagram bytes
    std::unique_ptr<recovery::ErasureBlock[]> erasureBlocks_;
    // The last block tried, and its newest datagram then: tried again only
    // with one that came since (also for another stream's block there).
    uint64_t triedStart_ = 0;
    uint64_t triedNewest_ = 0;
    bool tried_ = false;
};

} // namespace TRP
