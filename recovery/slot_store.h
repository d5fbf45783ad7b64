#pragma once
// The packet slots of packet recovery: a pool made once, with a free stack
// and a list of the slots in use sorted by timestamp. Nothing is allocated
// per packet.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/front_trimmed_vector.h"

namespace recovery {

inline constexpr std::uint32_t kPacketSlotBytes = 4096;

// What the receiver knows of one copy of a packet. Copies of one timestamp
// (or recovery row) with other bytes are rivals: only one of them is the
// stream's, and a block rebuilt with another one yields other bytes.
enum class CopyStanding : std::uint8_t {
    Refused,      // it did not decode, or came so far ahead of the stream that it was passed over
    AheadOfStream, // it came ahead of the stream's own packets (a normal packet before its pace,
                   // a recovery row well ahead of it)
    Unjudged,     // nothing is known yet
    Decoded,      // the stream decoded it in its line
};

struct PacketSlot {
    // A recovery row of a block, or a normal packet of the stream (pending:
    // it waits here until a block gathers it).
    enum State : std::int32_t { BlockRow = 0, Pending = 1, Free = 2 };

    std::int32_t state = Free;
    std::uint32_t size = 0; // the normal packet's own length, or the recovery payload's
    std::uint8_t data[kPacketSlotBytes] = {}; // a normal packet as it came (padded only while a block is rebuilt)
    std::uint64_t timestamp = 0; // wire timestamp; a recovery row's is its block's start
    std::uint64_t duration = 0;  // normal packets only
    std::int32_t port = 0;
    std::int32_t owner = -1;     // row slots: index of the block the row belongs to
    std::int32_t row = -1;       // row slots: the recovery row j the copy says it is
    // Normal packets only: which datagram this copy is (forged or broken
    // copies of a packet carry other bytes under its timestamp). Both kinds:
    // what the receiver has found the copy to be (a CopyStanding; a row
    // slot's is AheadOfStream or Unjudged).
    std::uint64_t fingerprint = 0;
    std::uint8_t standing = 0;
    std::uint32_t offPace = 0;   // samples it came off the stream's pace when taken
    // Row slots: it came before the stream's own packets got near its
    // block's end (an encoder sends recovery packets after the block).
    bool beforeItsBlock = false;
    std::uint64_t arrival = 0;   // intake order: which of two packets came first
    // Normal packets: taken while no pace of the stream was known, to be
    // judged once one is (RedundancyDecoder::judgeCopiesOfUnknownPace), and
    // when it came.
    bool paceUnknown = false;
    std::int64_t arrivalNs = 0;
};

// A pool of packet slots with a free stack (slot 0 on top after a clear)
// and a list of the slots in use sorted by timestamp, equal timestamps in
// arrival order.
class SlotStore {
public:
    struct Entry {
        std::uint64_t timestamp;
        std::uint32_t slot;
    };

    explicit SlotStore(std::uint32_t capacity);
    bool hasFree() const { return !free_.empty(); }
    // Takes the top free slot and files it under `timestamp`.
    PacketSlot& take(std::uint64_t timestamp);
    // Frees the slot of list entry `position`; the next entry moves there.
    void release(std::size_t position);
    void clear();

    std::size_t usedCount() const { return used_.size(); }
    const Entry& entry(std::size_t position) const { return used_[position]; }
    PacketSlot& slotAt(std::size_t position) { return slots_[used_[position].slot]; }
    const PacketSlot& slotAt(std::size_t position) const { return slots_[used_[position].slot]; }
    std::size_t lowerBound(std::uint64_t timestamp) const;

private:
    std::uint32_t capacity_;
    std::unique_ptr<PacketSlot[]> slots_;
    std::vector<std::uint32_t> free_; // reserved once; never grows past capacity
    // Reserved once; the oldest entry, the one usually released, goes
    // without a move of the list.
    platform::FrontTrimmedVector<Entry> used_;
};

} // namespace recovery
