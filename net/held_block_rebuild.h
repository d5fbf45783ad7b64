#pragma once
// The first packet of a block that never came, rebuilt from the datagrams
// the takeover pool keeps: a restarted encoder whose first reset packet was
// lost on the way has no reset packet to be held by, yet its packets and
// its first block's recovery rows are kept (none of the playing stream's).
// Rebuilt here, that reset packet starts its held stream as if it had come,
// and the stream proves itself as any other (StreamMembership).
//
// The block is the one a kept recovery packet names; its normal rows are
// the kept copies of each of its places (same port and duration), its
// recovery rows the kept copies of each (same block header and row size).
// Only a block that lacks its first packet, and no more rows than its kept
// recovery rows make up, is rebuilt. A row is taken from its first copy,
// and once more from its newest copy of other bytes (a row forged ahead of
// the block's own takes no place for good); each choice once for what the
// block holds, tried again once a datagram of it comes.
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
    // first packet and holds enough rows to rebuild it, and a choice of its
    // rows is left untried with just these datagrams (cheap: no decode).
    bool worthTrying(const StreamTakeover& pool, uint32_t slot);
    // Rebuilds that block's first packet from the next untried choice of
    // rows (where the newest datagram is a row's other copy, that choice
    // first): true with its bytes in `packet`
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
    enum Choice : uint8_t { kFirstCopies = 1, kOtherCopies = 2 };
    // Gathers the block the recovery packet at `slot` names; false where it
    // is no block this rebuilds.
    bool gather(const StreamTakeover& pool, uint32_t slot, Block& block) const;
    // The choices of rows not yet tried for `block` as it is now.
    uint8_t untried(const Block& block) const;
    bool rebuildFrom(const StreamTakeover& pool, const Block& block, bool otherCopies, uint32_t sampleRate,
                     uint8_t* packet, uint32_t& size, int64_t& arrivalNs);

    std::unique_ptr<recovery::ErasureWorkArea> work_;
    std::unique_ptr<uint8_t[]> rows_; // kMaxRows rows of up to kMaxDatagram bytes
    std::unique_ptr<recovery::ErasureBlock[]> erasureBlocks_;
    // The last block tried, its newest datagram then and the choices tried
    // with it: tried again only with one that came since (also for another
    // stream's block there), or with the choice left.
    uint64_t triedStart_ = 0;
    uint64_t triedNewest_ = 0;
    uint8_t triedChoices_ = 0;
    bool tried_ = false;
};

} // namespace TRP
