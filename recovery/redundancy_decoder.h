#pragma once
// Packet recovery of one receiver. It keeps copies of the normal and
// recovery packets of every open redundancy block and, as soon as a block
// holds k rows but lacks normal packets, rebuilds them with the erasure
// decoder and hands each one back to the receive path, marked as recovered.
//
// Everything lives in pools made once at construction: blocks with a free
// stack and a list sorted by start timestamp, a store of row slots (the rows
// of open blocks) and a store of pending slots (normal packets whose block
// has not been opened yet), each with a free stack and a list sorted by
// timestamp. Nothing is allocated per packet.
//
// Thread: only the packet process thread calls in. A rebuilt packet goes to
// the RebuiltPacketSink synchronously, nested inside the intake call that
// completed its block; the sink may release blocks or clear the whole
// decoder (a timestamp move) while the hand-over runs. Rebuilt packets are
// therefore copied to a staging area before the first hand-over, and a clear
// during the hand-over ends it (the rest belong to a stream position that is
// gone).
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/front_trimmed_vector.h"
#include "recovery/erasure_block.h"
#include "recovery/recovery_header.h"
#include "status/packet_reporter.h"
#include "recovery/redundancy_block.h"

class QuillmuxInstanceConfig;

namespace recovery {

struct ErasureWorkArea;

inline constexpr std::uint32_t kPacketSlotBytes = 4096;

struct PacketSlot {
    enum State : std::int32_t { BlockRow = 0, Pending = 1, Free = 2 };

    std::int32_t state = Free;
    std::uint32_t size = 0; // the packet's own length (before padding), or the recovery payload's
    std::uint8_t data[kPacketSlotBytes] = {};
    std::uint64_t timestamp = 0; // wire timestamp; a recovery row's is its block's start
    std::uint64_t duration = 0;  // pending packets only
    std::int32_t port = 0;
    std::int32_t owner = -1;     // row slots: index of the block the row belongs to
};

// Receives every rebuilt packet. The bytes stay valid for the call only.
// Returns whether the packet was taken (it parsed and went on to decoding):
// only those count as recovered.
class RebuiltPacketSink {
public:
    virtual ~RebuiltPacketSink() = default;
    virtual bool onRebuiltPacket(const std::uint8_t* data, std::uint32_t size, std::int64_t arrivalNs,
                                 std::int32_t port) = 0;
};

// What the normal-packet intake reads of a packet's parsed header.
struct NormalPacketHeader {
    std::uint64_t timestamp = 0; // 32-bit wire value
    std::uint64_t duration = 0;  // samples
    std::uint8_t paddingSize = 0;
};

// The packet durations the receiver decodes the stream at, one per
// decoding context (an encoder that changed its duration has two for a
// while). Empty while no stream decodes: then nothing is known. A block's
// rows follow from its packet duration, so recovery packets whose duration
// field is not one of these are not the stream's (forged or broken copies).
class StreamDurations {
public:
    static constexpr std::size_t kCapacity = 4;

    // Durations of 0 and ones already held are passed over, and so are
    // those beyond the capacity.
    void add(std::uint64_t duration)
    {
        if (duration == 0 || contains(duration) || count_ == kCapacity)
            return;
        values_[count_++] = duration;
    }
    bool known() const { return count_ > 0; }
    bool contains(std::uint64_t duration) const
    {
        for (std::size_t i = 0; i < count_; ++i)
            if (values_[i] == duration)
                return true;
        return false;
    }
    // The first one added (0 when none is known): for the reports.
    std::uint64_t first() const { return count_ > 0 ? values_[0] : 0; }

private:
    std::array<std::uint64_t, kCapacity> values_{};
    std::size_t count_ = 0;
};

struct RecoveryCapacity {
    std::uint32_t blocks = 1024;
    std::uint32_t slotsPerStore = 4275;
};

class RedundancyDecoder {
public:
    using Capacity = RecoveryCapacity;

    // `config` (decoder delay, sample rate, buffer-level history) and
    // `sink` are not owned and must outlive the decoder.
    RedundancyDecoder(QuillmuxInstanceConfig& config, PacketReporter reporter, RebuiltPacketSink& sink,
                      Capacity capacity = {});
    ~RedundancyDecoder();
    RedundancyDecoder(const RedundancyDecoder&) = delete;
    RedundancyDecoder& operator=(const RedundancyDecoder&) = delete;

    // What the receiver decodes the stream at, as of now: the intake hands
    // it in before each packet it offers.
    void setStreamDurations(const StreamDurations& durations) { streamDurations_ = durations; }

    // A normal packet the receiver has accepted (the whole datagram, at
    // most 4096 bytes): stored as a row of the open block of its port that
    // covers it, or kept pending until a recovery packet opens that block.
    // arrivalNs: when it arrived (steady clock); the packets it completes
    // a block with are handed on with it.
    void addNormalPacket(const std::uint8_t* data, std::uint32_t size, std::int32_t port,
                         const NormalPacketHeader& header, std::int64_t arrivalNs);

    // A recovery packet (the whole datagram) with its parsed header and
    // its arrival, as addNormalPacket. Its duration field must be one the
    // stream decodes at, or that of normal packets of its block kept here;
    // a block opened by a packet with another duration (while no stream
    // decoded) gives way to it. A packet of another duration than its open
    // block's, or one the stream decodes at nowhere, is refused: forged
    // copies never shut out the block's real packets or give it their range.
    void addRecoveryPacket(const std::uint8_t* data, std::uint32_t size, const RecoveryHeader& header,
                           std::int32_t port, std::int64_t arrivalNs);

    // Releases, with their rows, every block whose end lies before the
    // stream position `current` (wire timestamp). The whole list is walked:
    // blocks opened after a 2^32 wrap sort before those opened just before
    // it, so stopping at the first live block would keep the older ones for
    // ever.
    void releaseObsoleteBlocks(std::uint64_t current);

    // Drops the pending packets with exactly this timestamp (the receiver's
    // accounting retired it).
    void releasePending(std::uint64_t timestamp);

    // Drops every block and stored packet (the stream position moved).
    void clear();

    // Puts the decoder back into exactly the state it had when it was built:
    // what clear() drops, and also the delay warning, the memory of a refused
    // block, the clear count, the blocks' opening times and the work areas of
    // the erasure decoder and the hand-over. Logs nothing. For a caller that
    // runs many independent streams through one decoder (building one costs
    // over a megabyte of zeroed memory); never from within a hand-over to
    // the sink.
    void reset();

    // Observation, for the receiver's tests and diagnostics.
    std::size_t activeBlockCount() const { return activeBlocks_.size(); }
    std::size_t freeBlockCount() const { return freeBlocks_.size(); }
    std::size_t usedRowSlotCount() const { return rows_.usedCount(); }
    std::size_t pendingCount() const { return pending_.usedCount(); }
    const RedundancyBlockDecoder* findBlock(std::uint64_t start, std::int32_t port) const;
    // Index of a block in the pool (blocks are handed out from index 0 up).
    std::uint32_t blockIndex(const RedundancyBlockDecoder& block) const;
    const RedundancyBlockDecoder& activeBlock(std::size_t position) const;
    const PacketSlot& pendingSlot(std::size_t position) const { return pending_.slotAt(position); }

private:
    // Every block back on the free stack (the first on top), no rows and no
    // pending packets: the stores as a new decoder has them.
    void emptyStores();

    // A pool of packet slots with a free stack (slot 0 on top after a reset)
    // and a list of the slots in use sorted by timestamp, equal timestamps
    // in arrival order.
    class SlotStore {
    public:
        struct Entry {
            std::uint64_t timestamp;
            std::uint32_t slot;
        };

        explicit SlotStore(std::uint32_t capacity);
        bool hasFree() const { return !free_.empty(); }
        PacketSlot& topFree() { return slots_[free_.back()]; }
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

    struct ActiveEntry {
        std::uint64_t start;
        std::uint32_t block;
    };

    void reportRecoveryRefusal(RecoveryRefusal refusal, const RecoveryHeader& header, std::int32_t port);
    // Whether a refusal of this block's recovery packets is the first since
    // the last of another block (one report per block, not per row).
    bool firstRefusalOfBlock(const RecoveryHeader& header, std::int32_t port);
    void reportDurationRefusal(const RecoveryHeader& header, std::int32_t port, std::uint64_t blockDuration);
    // What the pending normal packets of a port say of a block of
    // `duration` at `start`: one of that duration lies on its grid
    // (supports), or one of another duration lies in its range
    // (contradicts: packets there are not of it).
    struct PendingWitness {
        bool supports = false;
        bool contradicts = false;
    };
    PendingWitness pendingWitness(std::uint64_t start, std::uint64_t duration, std::uint32_t k,
                                  std::int32_t port) const;
    // How well the stream vouches for a block of `duration` at `start`
    // (`normalRows` it took already): 2 when normal packets of that
    // duration on its grid are kept (as its rows or pending); 1 when the
    // stream decodes at that duration and no pending packet contradicts it;
    // else 0. The block's own normal packets outrank the receiver's
    // durations: an encoder that changed its duration is decoded at both
    // for a while (and at the old one only while its reset packet is
    // lost), so a copy at the old duration has those too.
    int standing(std::uint64_t start, std::uint64_t duration, std::uint32_t k, std::int32_t port,
                 std::uint32_t normalRows) const;
    // Whether the block's packet duration stands: the stream decodes at it,
    // or normal packets of it were taken. A packet of another duration is
    // refused only by a block whose duration stands; one opened by a lone
    // recovery packet while no stream decoded lets it wait for its own.
    bool durationStands(const RedundancyBlockDecoder& block) const
    {
        return block.normalRowCount > 0 || streamDurations_.contains(block.duration);
    }
    void checkDecoderDelay(std::uint64_t start, std::uint64_t end);
    RedundancyBlockDecoder* createBlock(std::uint64_t start);
    std::size_t releaseBlock(std::size_t position);
    void addRecoveryRow(const std::uint8_t* payload, std::uint32_t payloadSize, const RecoveryHeader& header,
                        std::uint64_t end, std::int32_t port, RedundancyBlockDecoder& block);
    bool checkRecoveryRow(const RecoveryHeader& header, std::uint64_t end, std::uint8_t* rowData,
                          std::uint32_t payloadSize, std::int32_t port, RedundancyBlockDecoder& block);
    bool handleRedundancyRow(RedundancyBlockDecoder& block, std::uint64_t row, std::uint8_t* data,
                             std::uint32_t size, RowKind kind);
    bool storeNormalRow(RedundancyBlockDecoder& block, std::uint64_t timestamp, std::uint64_t duration,
                        const std::uint8_t* data, std::uint32_t size, std::int32_t port);
    void movePendingPackets(RedundancyBlockDecoder& block);
    // One pass of movePendingPackets over the pending packets of the block's
    // duration, or over the others. False when row slots ran out.
    bool movePendingPass(RedundancyBlockDecoder& block, bool ofBlockDuration);
    void recover(RedundancyBlockDecoder& block);
    void logRowsAfterRecovery(const RedundancyBlockDecoder& block);
    // True while no clear has happened since `epoch` and the block is still
    // the open one it was (a sweep during a hand-over may release it).
    bool stillOpen(std::uint64_t epoch, const RedundancyBlockDecoder& block) const
    {
        return epoch_ == epoch && !block.isFree;
    }

    QuillmuxInstanceConfig& config_;
    PacketReporter reporter_;
    RebuiltPacketSink& sink_;

    bool delayWarned_ = false;
    std::uint32_t lastDelaySamples_ = 0;
    // The packet durations the receiver decodes the stream at, as the
    // intake last handed them in (forged copies of normal packets, which
    // the receiver takes in too, never set them); the port of the playing
    // stream: that of the last normal packet the receiver accepted.
    StreamDurations streamDurations_;
    std::int32_t streamPort_ = -1;
    // Incremented by every clear; a hand-over in progress stops when it moves.
    std::uint64_t epoch_ = 0;
    // Arrival of the packet being taken in. Packets rebuilt from a block it
    // completes carry it: they could not be had before it came, so it is
    // when their data arrived (the program may hand them on later).
    std::int64_t intakeArrivalNs_ = 0;

    // The last block whose recovery packets were refused at the intake: its
    // further rows are refused without a new report.
    bool refusedBlockKnown_ = false;
    std::uint64_t refusedStart_ = 0;
    std::int32_t refusedPort_ = 0;

    std::unique_ptr<ErasureBlock[]> erasureBlocks_; // 256 descriptors handed to the erasure decoder
    std::unique_ptr<ErasureWorkArea> work_;
    std::unique_ptr<std::uint8_t[]> staging_;       // rebuilt packets waiting for their hand-over
    // Whether a recovery has written the descriptors, work area or staging
    // since construction or the last reset(): only then does reset() clear them.
    bool workAreasUsed_ = false;

    std::uint32_t blockCapacity_;
    std::unique_ptr<RedundancyBlockDecoder[]> blocks_;
    std::vector<std::uint32_t> freeBlocks_;  // reserved once; block 0 on top after a reset
    std::vector<ActiveEntry> activeBlocks_;  // sorted by start, one entry per start
    SlotStore rows_;
    SlotStore pending_;
};

} // namespace recovery
