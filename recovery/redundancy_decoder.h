#pragma once
// Packet recovery of one receiver. It keeps the normal packets of the stream
// and the recovery packets of every open redundancy block and, as soon as a
// block can be rebuilt, rebuilds its lost packets with the erasure decoder
// and hands each one back to the receive path, marked as recovered.
//
// A block is the recovery rows of one start and the shape their headers give
// (packet duration, k, m, row size). Recovery packets are unauthenticated: a
// copy whose header gives another shape (forged, or broken on the way) opens
// a block of its own beside the stream's, a few per start, and takes nothing
// from it. The normal packets stay in one store, sorted by timestamp, whatever
// block they belong to; a block gathers its rows from there when it has
// enough to be rebuilt (row i: the packet of its duration at start + i x
// duration). Only the stream confirms a shape: a block's rebuilt packets
// are handed on only when each one is the packet of its place (it parses,
// with the timestamp and duration of its row), and then the other blocks of
// that start go and other shapes are refused; otherwise the block refuses
// its shape from then on. So whichever copies come first, before, between
// or after the stream's own recovery packets, those rebuild its loss.
//
// A recovery row of a block may come in a few copies with other bytes (one
// copied from another row or block onto it): they are rivals, as copies of a
// normal packet are, and the block is rebuilt with a choice of them that
// gives the stream's packets.
//
// Everything lives in pools made once at construction: blocks with a free
// stack and a list sorted by start timestamp, a store of row slots (the
// recovery rows of open blocks) and a store of the normal packets, each with
// a free stack and a list sorted by timestamp. Nothing is allocated per
// packet.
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
    // what the receiver has found the copy to be (a row slot's is
    // AheadOfStream or Unjudged).
    std::uint64_t fingerprint = 0;
    std::uint8_t standing = 0;   // a CopyStanding
    std::uint32_t offPace = 0;   // samples it came off the stream's pace when taken
    std::uint64_t arrival = 0;   // intake order: which of two packets came first
};

// Receives every rebuilt packet. The bytes stay valid for the call only.
class RebuiltPacketSink {
public:
    virtual ~RebuiltPacketSink() = default;
    // The wire timestamp and the duration the header of a rebuilt packet
    // gives; false when its bytes do not parse as a normal packet. A block
    // hands its rebuilt packets on only when each one is the packet of its
    // place: rebuilt with a shape that is not the stream's, a block yields
    // other bytes.
    virtual bool readStamp(const std::uint8_t* data, std::uint32_t size, std::uint64_t& timestamp,
                           std::uint64_t& duration) const = 0;
    // Returns whether the packet was taken (it parsed and went on to
    // decoding): only those count as recovered.
    virtual bool onRebuiltPacket(const std::uint8_t* data, std::uint32_t size, std::int64_t arrivalNs,
                                 std::int32_t port) = 0;
};

// What the receiver knows of one copy of a normal packet. Copies of one
// timestamp with other bytes are rivals: only one of them is the stream's,
// and a block rebuilt with another one yields other bytes.
enum class CopyStanding : std::uint8_t {
    Refused,      // it did not decode, or came so far ahead of the stream that it was passed over
    AheadOfStream, // it came well ahead of the stream's own packets (a copy sent ahead of it)
    Unjudged,     // nothing is known yet
    Decoded,      // the stream decoded it in its line
};

// What the normal-packet intake reads of a packet's parsed header.
struct NormalPacketHeader {
    std::uint64_t timestamp = 0; // 32-bit wire value
    std::uint64_t duration = 0;  // samples
    std::uint8_t paddingSize = 0;
    std::uint64_t fingerprint = 0; // of the whole datagram: which copy it is
    bool aheadOfStream = false;
    // What the receiver's decoding found of the copy before it was offered
    // here (it decoded or was refused at once), else Unjudged.
    CopyStanding decoding = CopyStanding::Unjudged;
    std::uint32_t offPace = 0; // samples it came off the stream's pace, either way (0: not known)
};

// The packet durations the receiver decodes the stream at: those of the
// lines the stream's packets still decode on (a line an encoder left when it
// changed its duration counts no more). Empty while no stream decodes: then
// nothing is known.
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

// How well the stream vouches for a block's shape, weakest first.
enum class ShapeStanding : std::uint8_t {
    // Normal packets of the port lie in its range with other durations and
    // none of its own on its grid, or the stream decodes at other durations
    // only (or the block's rebuilt packets were not the stream's).
    Contradicted,
    Unknown,   // no stream decodes and no normal packet says anything
    Decoded,   // the stream decodes at its duration
    Fed,       // normal packets of its duration lie on its grid
    // Decoded or fed, and the shape (duration, k, m) of the stream's block
    // rebuilt last: an encoder keeps its shape from block to block.
    Usual,
    Confirmed, // its rebuilt packets were the stream's
};

struct RecoveryCapacity {
    std::uint32_t blocks = 1024;
    std::uint32_t slotsPerStore = 4275;
};

class RedundancyDecoder {
public:
    using Capacity = RecoveryCapacity;

    // Blocks of differing shapes one start of a port may have open at once
    // (the stream's and copies beside it).
    static constexpr std::size_t kShapesPerStart = 4;
    // Copies with differing bytes one recovery row of a block keeps: the
    // stream's and a few rivals (a forger must not fill the row slots).
    static constexpr std::uint32_t kRecoveryCopies = 4;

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
    // most 4096 bytes): kept until its block goes or the receiver retires
    // its timestamp, whatever block it belongs to; it may complete a block
    // that then is rebuilt. arrivalNs: when it arrived (steady clock); the
    // packets rebuilt with it are handed on with it.
    void addNormalPacket(const std::uint8_t* data, std::uint32_t size, std::int32_t port,
                         const NormalPacketHeader& header, std::int64_t arrivalNs);

    // A recovery packet (the whole datagram) with its parsed header and its
    // arrival, as addNormalPacket. It joins the block of its start and
    // shape, or opens one beside the others of its start; it is refused
    // when its shape is contradicted (its duration is not the stream's) or
    // differs from that of a block its stream confirmed.
    void addRecoveryPacket(const std::uint8_t* data, std::uint32_t size, const RecoveryHeader& header,
                           std::int32_t port, std::int64_t arrivalNs);

    // Releases, with their rows, every block whose end lies before the
    // stream position `current` (wire timestamp), and the normal packets in
    // its range that no open block of their port may still need. The whole
    // list is walked: blocks opened after a 2^32 wrap sort before those
    // opened just before it, so stopping at the first live block would keep
    // the older ones for ever.
    void releaseObsoleteBlocks(std::uint64_t current);

    // Drops the normal packets with exactly this timestamp (the receiver's
    // accounting retired it).
    void releasePending(std::uint64_t timestamp);

    // The receiver decoded the copy of `timestamp` with these bytes, or
    // refused it: the block that holds it takes (or leaves out) that copy
    // as its row. A refused copy that was a block's only one for its row
    // leaves the row to be rebuilt: such blocks are tried again at the next
    // rebuildRefusedRows(), outside the receiver's decoding.
    void judgeNormalPacket(std::uint64_t timestamp, std::uint64_t fingerprint, CopyStanding standing);
    void rebuildRefusedRows();

    // Drops every block and stored packet (the stream position moved).
    void clear();

    // Puts the decoder back into exactly the state it had when it was built:
    // what clear() drops, and also the delay warning, the memories of refused
    // blocks, of recent block starts and of the stream's usual shape, the
    // clear count, the blocks' opening times and the work areas of the
    // erasure decoder and the hand-over.
    // Logs nothing. For a caller that runs many independent streams through
    // one decoder (building one costs over a megabyte of zeroed memory);
    // never from within a hand-over to the sink.
    void reset();

    // Observation, for the receiver's tests and diagnostics.
    std::size_t activeBlockCount() const { return activeBlocks_.size(); }
    std::size_t freeBlockCount() const { return freeBlocks_.size(); }
    std::size_t usedRowSlotCount() const { return rows_.usedCount(); }
    std::size_t pendingCount() const { return pending_.usedCount(); }
    // Erasure decodes run since construction or the last reset(): the work
    // recovery spent, for the benchmarks and the tests that bound it.
    std::uint64_t decodesRun() const { return decodesRun_; }
    // The block of this start and port: the one its stream confirmed, else
    // the first opened that was not refused, else any; null when none is open.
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

    // A block start and shape seen lately, for the decoder-delay advice:
    // the stream's next block starting where a block ends vouches for the
    // block's length (k x duration), also after the block itself has gone.
    struct RecentBlock {
        std::uint64_t start = 0;
        std::uint64_t duration = 0;
        std::uint32_t k = 0;
        std::uint32_t m = 0;
        std::int32_t port = -1;
    };
    static constexpr std::size_t kRecentBlocks = 32;

    // Blocks whose refusal was reported lately: one report per block, not
    // per packet, however the refusals of several blocks interleave.
    struct RefusedBlock {
        std::uint64_t start = 0;
        std::int32_t port = -1;
    };
    static constexpr std::size_t kRefusedBlocks = 8;

    // The one judgement of how well the stream vouches for a block shape
    // (what its normal packets and its decoding say), and of an open block
    // (its rebuilt packets said more).
    ShapeStanding standing(std::uint64_t start, std::uint64_t duration, std::uint32_t k, std::uint32_t m,
                           std::int32_t port) const;
    ShapeStanding standingOf(const RedundancyBlockDecoder& block) const;
    // What the normal packets of a port say of a block of `duration` at
    // `start`: one of that duration lies on its grid (supports), or one of
    // another duration lies in its range (contradicts).
    struct PendingWitness {
        bool supports = false;
        bool contradicts = false;
    };
    PendingWitness pendingWitness(std::uint64_t start, std::uint64_t duration, std::uint32_t k,
                                  std::int32_t port) const;

    // Whether a refusal of this block is the first reported lately.
    bool firstRefusalOfBlock(std::uint64_t start, std::int32_t port);
    void reportRecoveryRefusal(RecoveryRefusal refusal, const RecoveryHeader& header, std::int32_t port);
    void reportDurationRefusal(const RecoveryHeader& header, std::int32_t port, std::uint64_t blockDuration);
    // A recovery packet of another shape than the block its stream
    // confirmed at its start.
    void reportShapeRefusal(const RedundancyBlockDecoder& confirmed, const RecoveryHeader& header,
                            std::uint32_t rowBytes, std::int32_t port);
    // A recovery packet that opens a block of its own beside one of another
    // shape at its start, neither confirmed yet: both are kept, the stream's
    // packets decide. Said once per block, as its refusals are.
    void reportTwoShapes(const RedundancyBlockDecoder& other, const RecoveryHeader& header, std::uint32_t rowBytes);
    void reportNormalRefusal(const RedundancyBlockDecoder& block, const NormalPacketHeader& header);

    // Decoder-delay advice: the block's length is vouched for (the stream's
    // next block starts where it ends, or its rebuilt packets were the
    // stream's): checked against the delay when the stream's, and not when
    // a block of the stream's usual shape starts inside it.
    void noteBlockStart(const RedundancyBlockDecoder& block);
    void adviseDelayFor(const RecentBlock& block);
    void checkDecoderDelay(std::uint64_t start, std::uint64_t end);

    // Takes a free block, entered after the blocks of its start; blocks of
    // another port at that start are released first. Null when none is free.
    RedundancyBlockDecoder* createBlock(std::uint64_t start, std::int32_t port);
    std::size_t releaseBlock(std::size_t position);
    void freeRecoveryRows(const RedundancyBlockDecoder& block);
    // Releases the weakest block of the start when it stands below `newcomer`.
    bool makeRoomAt(std::uint64_t start, std::int32_t port, ShapeStanding newcomer);
    // The blocks of the confirmed block's start and port with other shapes go.
    void releaseOtherShapes(const RedundancyBlockDecoder& confirmed);
    void releaseNormalPackets(std::uint64_t start, std::uint64_t end, std::int32_t port);

    void addRecoveryRow(const std::uint8_t* payload, std::uint32_t payloadSize, const RecoveryHeader& header,
                        std::int32_t port, RedundancyBlockDecoder& block);
    // Whether the copy may join its row: not one the row holds already,
    // and a place for it (a copy on the stream's pace takes that of a
    // rival that came ahead when the row has no other).
    bool checkRecoveryRow(const RecoveryHeader& header, const std::uint8_t* payload, std::uint32_t payloadSize,
                          RedundancyBlockDecoder& block, bool ahead);
    // A recovery copy came ahead of its block: the stream's own packets
    // have not yet got near the block's end (an encoder sends a block's
    // recovery packets after its last normal packet).
    bool cameAheadOfBlock(const RecoveryHeader& header, std::int32_t port) const;
    // Points the block's row j at its best copy (see gatherRecoveryCopies).
    void pointRowAtBestCopy(RedundancyBlockDecoder& block, std::uint32_t row);
    // Whether the stream's own normal packets have come past the block.
    bool streamPassed(const RedundancyBlockDecoder& block) const;
    // Whether a normal packet of the block's port lies in its second half.
    bool secondHalfCame(const RedundancyBlockDecoder& block) const;
    // Refuses everything for a block opened more than 3 s ago (said once).
    bool tooOld(RedundancyBlockDecoder& block);

    // The copy of row i of the block that is most likely the stream's
    // packet, or null (never a refused one): see betterCopy. `doubtful`: it has rivals, or came ahead of the
    // stream.
    PacketSlot* findRow(const RedundancyBlockDecoder& block, std::uint32_t row, bool& doubtful);
    // Up to kRowCandidates copies of row i, the best first, into `out`;
    // `count`: how many there are in all.
    static constexpr std::uint32_t kRowCandidates = 4;
    std::uint32_t rowCandidates(const RedundancyBlockDecoder& block, std::uint32_t row, PacketSlot** out,
                                std::uint32_t& count);
    // Whether copy a of a row is more likely the stream's packet than b.
    static bool betterCopy(const PacketSlot& a, const PacketSlot& b);
    // Whether a row whose best copy is `best` has only copies that came
    // far off the stream's pace (well ahead of it, or as far behind).
    bool isFarOffPace(const PacketSlot& best) const;
    // Decodes the block from its gathered rows and the chosen recovery rows
    // (chosenRecovery_) from the `skip`-th on; the rebuilt rows go into the
    // staging area from slot `firstSlot`, in row order. False when the
    // decode refused. `leftOut`: a recovery row passed over, as if it had
    // not come.
    static constexpr std::uint32_t kNoRecoveryRowLeftOut = RedundancyBlockDecoder::kRowCapacity;
    bool decodeBlock(const RedundancyBlockDecoder& block, std::uint32_t present, std::uint32_t skip,
                     std::uint32_t firstSlot, bool& beyondParity,
                     std::uint32_t leftOut = kNoRecoveryRowLeftOut);
    // decodeBlock into staging slot 0 on, checked by a second decode with
    // other recovery rows where one is to spare; `disagreed`: the two
    // decodes gave other packets (a row that went in is not the stream's).
    bool decodeChecked(const RedundancyBlockDecoder& block, std::uint32_t present, std::uint32_t leftOut,
                       bool& beyondParity, bool& disagreed);
    // The rows went in and the rebuilt packets are not the stream's: each
    // row that went in is left out in turn (a normal row is then rebuilt
    // too, and `present` drops by one). Mended: the rebuilt packets are the
    // stream's, in staging with their `lengths`.
    enum class StraySearch : std::uint8_t { Mended, TooFewRows, NoneMends };
    StraySearch findStrayRow(const RedundancyBlockDecoder& block, std::uint32_t& present, std::uint32_t* lengths,
                             bool& beyondParity);
    // A doubtful gathered row with more than one copy: its copies best
    // first, and which one is in use.
    struct CopyChoice {
        std::uint32_t row;
        std::uint32_t count;
        std::uint32_t at;
        PacketSlot* copies[kRowCandidates];
    };
    static constexpr std::uint32_t kMaxCopyChoices = 8;
    // Up to kMaxCopyChoices such rows, in row order, each at its best copy.
    std::uint32_t doubtfulRowChoices(const RedundancyBlockDecoder& block, CopyChoice* out);
    // Tries the copies of the doubtful gathered rows until two decodes with
    // other recovery rows agree (left in staging slot 0 on); false when no
    // choice does.
    bool chooseAgreeingCopies(const RedundancyBlockDecoder& block, std::uint32_t present, bool& beyondParity);
    // The copies of each recovery row of the block into recoveryCopies_,
    // best first: those that came on the stream's pace (after the block's
    // normal packets), then those that came before its last one, before
    // others of them, or ahead of the stream, each in arrival order. True
    // when a row is doubtful (it has rivals, or its only copy is not on the
    // pace).
    bool gatherRecoveryCopies(const RedundancyBlockDecoder& block);
    // Rebuilds a block with doubtful recovery rows: tries choices of their
    // copies (and of the doubtful gathered rows that go in), leaving rows
    // out, until the rebuilt packets are the stream's and, with a row to
    // spare, two decodes agree. True when it was rebuilt or refused its
    // shape (every choice failed, one of single copies on the stream's
    // pace among them).
    bool recoverWithRivalRecoveryRows(RedundancyBlockDecoder& block, std::uint32_t present, bool usesDoubtful);
    // Hands on the rebuilt packets in the staging area: the block is
    // rebuilt; `trusted`: with rows that are the stream's.
    void handOverRebuilt(RedundancyBlockDecoder& block, std::uint32_t present, const std::uint32_t* lengths,
                         bool trusted, bool beyondParity);
    // Rebuilds the block when it can be: its rows gathered, a row of it
    // missing and enough recovery rows. True when the block was rebuilt or
    // refused its shape (the block list may then have changed).
    bool tryRecover(RedundancyBlockDecoder& block);
    // Whether every rebuilt packet is the stream's packet of its row; the
    // first one that is not is reported (once per block).
    bool rebuiltPacketsAreTheStreams(const RedundancyBlockDecoder& block, std::uint32_t present,
                                     std::uint32_t* lengths, bool report);
    void refuseShape(RedundancyBlockDecoder& block);
    // A block whose decodes with other recovery rows disagree (once per block).
    void reportDisagreement(const RedundancyBlockDecoder& block);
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
    // How far the stream's own normal packets have come (the newest
    // timestamp of one that did not come ahead of the stream): recovery
    // copies of a block it has not yet got near came ahead of it.
    std::uint64_t streamReach_ = 0;
    bool reachKnown_ = false;
    std::uint64_t arrivals_ = 0; // packets taken in so far
    // Incremented by every clear; a hand-over in progress stops when it moves.
    std::uint64_t epoch_ = 0;
    // Arrival of the packet being taken in. Packets rebuilt from a block it
    // completes carry it: they could not be had before it came, so it is
    // when their data arrived (the program may hand them on later).
    std::int64_t intakeArrivalNs_ = 0;

    std::array<RefusedBlock, kRefusedBlocks> refusedBlocks_{};
    std::size_t refusedNext_ = 0;
    std::array<RecentBlock, kRecentBlocks> recentBlocks_{};
    std::size_t recentNext_ = 0;
    // The shape of the stream's block rebuilt last (its m only when a row
    // other than the plain parity went into it).
    struct UsualShape {
        std::int32_t port = -1;
        std::uint64_t duration = 0;
        std::uint32_t k = 0;
        std::uint32_t m = 0;
        bool mKnown = false;
    };
    UsualShape usualShape_;

    std::unique_ptr<ErasureBlock[]> erasureBlocks_; // 256 descriptors handed to the erasure decoder
    std::unique_ptr<ErasureWorkArea> work_;
    std::unique_ptr<std::uint8_t[]> staging_;       // rebuilt packets waiting for their hand-over
    // The rows of the block being rebuilt: its normal packets (null where
    // missing), their byte 1 before padding, and the missing rows in order.
    std::array<PacketSlot*, RedundancyBlockDecoder::kRowCapacity> gathered_{};
    std::array<std::uint8_t, RedundancyBlockDecoder::kRowCapacity> unpaddedByte1_{};
    std::array<std::uint8_t, RedundancyBlockDecoder::kRowCapacity> missing_{};
    std::array<bool, RedundancyBlockDecoder::kRowCapacity> doubtful_{};
    // The copies of each recovery row of the block being rebuilt, best
    // first, and the recovery rows a decode takes (null: left out).
    enum class Pace : std::uint8_t {
        OnPace,
        BeforeTheLastPacket,    // only the block's last packet came after it
        BeforeTheBlocksPackets, // more of the block's packets came after it
        AheadOfStream,
    };
    struct RecoveryCopies {
        std::array<const PacketSlot*, kRecoveryCopies> copies{};
        std::array<Pace, kRecoveryCopies> pace{};
        std::uint8_t count = 0;
        bool doubtful = false;
    };
    std::array<RecoveryCopies, RedundancyBlockDecoder::kRowCapacity> recoveryCopies_{};
    std::array<const std::uint8_t*, RedundancyBlockDecoder::kRowCapacity> chosenRecovery_{};
    // Which copy each recovery row takes while choices are tried
    // (count: left out), and the choice kept to fall back on.
    std::array<std::uint8_t, RedundancyBlockDecoder::kRowCapacity> recoveryAt_{};
    std::array<std::uint8_t, RedundancyBlockDecoder::kRowCapacity> fallbackAt_{};
    // Timestamps of refused copies whose blocks are to be tried again.
    static constexpr std::size_t kRefusedRows = 8;
    std::array<std::uint64_t, kRefusedRows> refusedRows_{};
    std::size_t refusedRowCount_ = 0;
    // Whether a recovery has written the descriptors, work area or staging
    // since construction or the last reset(): only then does reset() clear them.
    bool workAreasUsed_ = false;
    std::uint64_t decodesRun_ = 0;

    std::uint32_t blockCapacity_;
    std::unique_ptr<RedundancyBlockDecoder[]> blocks_;
    std::vector<std::uint32_t> freeBlocks_;  // reserved once; block 0 on top after a reset
    std::vector<ActiveEntry> activeBlocks_;  // sorted by start; blocks of one start in opening order
    SlotStore rows_;
    SlotStore pending_;
};

} // namespace recovery
