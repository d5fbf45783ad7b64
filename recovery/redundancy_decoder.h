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
// duration). Only the stream confirms a shape (ShapeJudge): a block's rebuilt
// packets are handed on only when each one is the packet of its place
// (BlockRebuild), and then the other blocks of that start go and other
// shapes are refused.
//
// Rows may come in several copies with other bytes, the stream's and forged
// ones: which copies a rebuild takes is decided in one place (CopyChooser,
// whose header lists the rules), and what it may spend in RebuildBudget.
// A copy that came well ahead of the stream is the last resort: until the
// block's place is due it is offered to the chooser only in one checked
// choice (tryAheadChecked), so that the stream's own rows, which may come
// long after it, find the block's decodes unspent.
//
// Thread: only the packet process thread calls in. A rebuilt packet goes to
// the RebuiltPacketSink synchronously, nested inside the intake call that
// completed its block; the sink may release blocks or clear the whole
// decoder (a timestamp move) while the hand-over runs. Rebuilt packets
// therefore wait in the rebuild's staging area, and a clear during the
// hand-over ends it (the rest belong to a stream position that is gone).
#include <array>
#include <cstdint>

#include "recovery/block_rebuild.h"
#include "recovery/block_store.h"
#include "recovery/copy_choice.h"
#include "recovery/delay_advice.h"
#include "recovery/rebuild_budget.h"
#include "recovery/rebuilt_packet_sink.h"
#include "recovery/recovery_header.h"
#include "recovery/redundancy_block.h"
#include "recovery/refusal_reports.h"
#include "recovery/shape_judge.h"
#include "recovery/slot_store.h"
#include "status/packet_reporter.h"

class QuillmuxInstanceConfig;

namespace recovery {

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
    bool paceUnknown = false;  // no pace of the stream was known when it came: judged later
};

// Where a recovery packet came against the stream's pace, judged as for
// its block's last normal packet (an encoder sends a block's recovery
// packets right after it): as for a normal packet's copy.
struct RecoveryPacketPace {
    bool aheadOfStream = false;
    std::uint32_t offPace = 0;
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
    static constexpr std::uint32_t kRecoveryCopies = RankedCopies::kListed;

    // `config` (decoder delay, sample rate, buffer-level history) and
    // `sink` are not owned and must outlive the decoder.
    RedundancyDecoder(QuillmuxInstanceConfig& config, PacketReporter reporter, RebuiltPacketSink& sink,
                      Capacity capacity = {});
    RedundancyDecoder(const RedundancyDecoder&) = delete;
    RedundancyDecoder& operator=(const RedundancyDecoder&) = delete;

    // What the receiver decodes the stream at, as of now: the intake hands
    // it in before each packet it offers.
    void setStreamDurations(const StreamDurations& durations) { shapes_.setStreamDurations(durations); }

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
                           std::int32_t port, std::int64_t arrivalNs, RecoveryPacketPace pace = {});

    // Releases, with their rows, every block whose end lies before the
    // stream position `current` (wire timestamp), and, for a block that may
    // be the stream's (not refused, and of its shape where one is known),
    // the normal packets in its range that no open block of their port may
    // still need. The whole
    // list is walked: blocks opened after a 2^32 wrap sort before those
    // opened just before it, so stopping at the first live block would keep
    // the older ones for ever.
    void releaseObsoleteBlocks(std::uint64_t current);

    // Drops the normal packets with exactly this timestamp (the receiver's
    // accounting retired it).
    void releasePending(std::uint64_t timestamp) { store_.releasePending(timestamp); }

    // The receiver decoded the copy of `timestamp` with these bytes, or
    // refused it: the block that holds it takes (or leaves out) that copy
    // as its row. A refused copy that was a block's only one for its row
    // leaves the row to be rebuilt: such blocks are tried again at the next
    // rebuildRefusedRows(), outside the receiver's decoding; so are those
    // whose rebuild waited for the stream's own copy of a row that came
    // ahead of it, once that copy stands for it.
    void judgeNormalPacket(std::uint64_t timestamp, std::uint64_t fingerprint, CopyStanding standing);
    // The normal packets kept that came while no pace of the stream was
    // known are judged now that one is: `judge(timestamp, arrivalNs,
    // offPace)` says whether one came ahead of the stream (and sets how far
    // off its pace it came). One that did stands for its row only as the
    // last resort, as if it had been judged so when it came.
    template <class Judge>
    void judgeCopiesOfUnknownPace(const Judge& judge)
    {
        SlotStore& pending = store_.pending();
        for (std::size_t i = 0; i < pending.usedCount(); ++i) {
            PacketSlot& slot = pending.slotAt(i);
            if (slot.state != PacketSlot::Pending || !slot.paceUnknown)
                continue;
            slot.paceUnknown = false;
            std::uint32_t offPace = 0;
            const bool ahead = judge(slot.timestamp, slot.arrivalNs, offPace);
            slot.offPace = offPace;
            if (ahead && slot.standing == static_cast<std::uint8_t>(CopyStanding::Unjudged))
                slot.standing = static_cast<std::uint8_t>(CopyStanding::AheadOfStream);
            else if (!ahead && slot.standing != static_cast<std::uint8_t>(CopyStanding::Refused))
                noteStreamReach(slot.timestamp);
        }
    }
    void rebuildRefusedRows();
    // Time passed with no datagram (the process thread's idle tick): a
    // block whose rebuild takes a copy that came ahead of the stream, and
    // waited till its first place is due to play, is tried once it is; so
    // is one that waited for the stream's packets to get to its end. The
    // stream's packets that would try it otherwise may all have come
    // before then (the stream ended, or the network holds it back).
    void rebuildOverdueBlocks();

    // Another stream's packets may lie at the places from `from` to `to`
    // (wire timestamps) on `port`: an encoder restarted behind where the
    // stream's packets got, its reset packet come. A block over any of
    // them is rebuilt only where a spare row checks the rebuild (rebuilt
    // from the two streams' rows, it gives junk); a packet lost there
    // without one stays lost. Until the stream's position passes `to`, or
    // it moves.
    void shareWithAnotherStream(std::uint64_t from, std::uint64_t to, std::int32_t port);
    // No other stream came there after all: the places are the stream's
    // alone again, and blocks over them that waited are tried at once.
    void endSharing();

    // Drops every block and stored packet (the stream position moved).
    void clear();
    // After clear(): a restarted encoder's stream took over from its start
    // `start` on `port` at atNs. Its blocks start there, every k packets; a
    // recovery packet of a block off that grid, at places the stream
    // before it got to, come within the network's reach after the
    // takeover, is the old stream's come late, and is ignored. (Later
    // there is none of the old stream's left; an encoder that restarts
    // again onto the line lays blocks of its own there.)
    void takenOverAt(std::uint64_t start, std::int32_t port, std::int64_t atNs);
    // The stream moved with its rows kept (they came before its first
    // packet): a new stream starts, no takeover's block grid holds.
    void movedKeepingRows();

    // Puts the decoder back into exactly the state it had when it was built:
    // what clear() drops, and also the delay warning, the memories of refused
    // blocks, of recent block starts and of the stream's usual shape, the
    // budgets, the clear count, the blocks' opening times and the work areas
    // of the erasure decoder and the hand-over.
    // Logs nothing. For a caller that runs many independent streams through
    // one decoder (building one costs over a megabyte of zeroed memory);
    // never from within a hand-over to the sink.
    void reset();

    // Observation, for the receiver's tests and diagnostics.
    std::size_t activeBlockCount() const { return store_.activeCount(); }
    std::size_t freeBlockCount() const { return store_.freeCount(); }
    std::size_t usedRowSlotCount() const { return store_.rows().usedCount(); }
    std::size_t pendingCount() const { return store_.pending().usedCount(); }
    // Erasure decodes run since construction or the last reset(): the work
    // recovery spent, for the benchmarks and the tests that bound it.
    std::uint64_t decodesRun() const { return rebuild_.decodesRun(); }
    // The block of this start and port: the one its stream confirmed, else
    // the first opened that was not refused, else any; null when none is open.
    const RedundancyBlockDecoder* findBlock(std::uint64_t start, std::int32_t port) const;
    // Index of a block in the pool (blocks are handed out from index 0 up).
    std::uint32_t blockIndex(const RedundancyBlockDecoder& block) const { return store_.indexOf(block); }
    const RedundancyBlockDecoder& activeBlock(std::size_t position) const { return store_.active(position); }
    const PacketSlot& pendingSlot(std::size_t position) const { return store_.pending().slotAt(position); }

private:
    ShapeStanding standingOf(const RedundancyBlockDecoder& block) const;
    // Whether a block of the same shape with smaller rows, not refused and
    // holding each of its packets that decoded, is open at its start.
    bool smallerRowsBeside(const RedundancyBlockDecoder& block) const;

    // Takes a free block, entered after the blocks of its start; blocks of
    // another port at that start are released first. Null when none is free.
    RedundancyBlockDecoder* createBlock(std::uint64_t start, std::int32_t port);
    // Releases the weakest block of the newcomer's start when it stands
    // below the newcomer (`standing`, rows of `rowBytes`).
    bool makeRoomAt(const RecoveryHeader& newcomer, std::uint32_t rowBytes, std::int32_t port, ShapeStanding standing);
    // The blocks of the confirmed block's start and port with other shapes go.
    void releaseOtherShapes(const RedundancyBlockDecoder& confirmed);

    // A recovery packet's row: its bytes after the header.
    struct RecoveryRowBytes {
        const std::uint8_t* payload = nullptr;
        std::uint32_t size = 0;
    };
    // Checks the header's fields and finds the row's bytes; says why where
    // it refuses them.
    bool readRecoveryRow(const std::uint8_t* data, std::uint32_t size, const RecoveryHeader& header,
                         std::int32_t port, RecoveryRowBytes& row);
    // The blocks already open at a recovery packet's start and port.
    struct ShapesAtStart {
        RedundancyBlockDecoder* same = nullptr; // of the packet's shape and row size
        const RedundancyBlockDecoder* confirmed = nullptr; // the one the stream rebuilt
        const RedundancyBlockDecoder* otherDuration = nullptr; // the first of another duration, not refused
        const RedundancyBlockDecoder* other = nullptr; // the first of another shape
        std::size_t count = 0;
    };
    ShapesAtStart shapesAt(const RecoveryHeader& header, std::int32_t port, std::uint32_t rowBytes);
    // Whether a recovery packet of a shape not yet open at its start may
    // open a block of its own: its shape is not contradicted, and the start
    // has room for it.
    bool mayOpenBlock(const RecoveryHeader& header, std::int32_t port, std::uint32_t rowBytes,
                      const ShapesAtStart& shapes);
    // Opens the block of a recovery packet's shape; null when none is free.
    RedundancyBlockDecoder* openBlock(const RecoveryHeader& header, std::int32_t port, std::uint32_t rowBytes,
                                      RecoveryPacketPace pace);
    void addRecoveryRow(const std::uint8_t* payload, std::uint32_t payloadSize, const RecoveryHeader& header,
                        std::int32_t port, RedundancyBlockDecoder& block, RecoveryPacketPace pace);
    // Whether the copy may join its row: not one the row holds already,
    // and a place for it (in a full row, that of a worse ranked rival).
    bool checkRecoveryRow(const RecoveryHeader& header, const std::uint8_t* payload, std::uint32_t payloadSize,
                          RedundancyBlockDecoder& block, const CopyRank& rank);
    // Whether the stream's own normal packets have got within this many
    // packets of the block's last one (any block of another port, or while
    // nothing is known).
    bool streamNear(const RedundancyBlockDecoder& block, std::uint64_t packetsShort) const;
    // Whether the block may be tried now.
    bool mayTry(const RedundancyBlockDecoder& block) const;
    // Whether the block may be the stream's own: not refused, and of the
    // stream's usual shape where one is known.
    bool mayBeTheStreams(const RedundancyBlockDecoder& block) const;
    // Whether the block may be the stream's own and its first place is due
    // to play (the sink's last moment for it).
    bool ownBlockDue(const RedundancyBlockDecoder& block) const;
    // Whether the block's first place is due to play (the sink's last
    // moment for it).
    bool firstPlaceDue(const RedundancyBlockDecoder& block) const;
    // Whether a copy of one of the block's last packets (within
    // kNearEndPackets of its last) that came while no pace of the stream was
    // known, or ahead of its pace while a recovery row of the block is in,
    // is kept, not refused.
    bool endCameUnpaced(const RedundancyBlockDecoder& block) const;
    // Whether what a waiting block waits for has come.
    bool waitIsOver(const RedundancyBlockDecoder& block) const;
    // A full store of normal packets makes room for one that came on the
    // stream's pace: a copy that came ahead of the stream goes (copies sent
    // far ahead must not crowd out the packets the stream's blocks need).
    // False when none was found.
    bool releaseCopyAhead();
    // Whether the stream's own normal packets have come past the block.
    bool streamPassed(const RedundancyBlockDecoder& block) const;
    // One of the stream's own normal packets got to `timestamp`.
    void noteStreamReach(std::uint64_t timestamp);
    // Whether a recovery packet's block lies further ahead of where the
    // stream's own packets got than a network brings them, and starts at a
    // place the stream before the last move got to: that stream's row, come late
    // (an encoder restarted behind lays its packets on the same places;
    // rebuilt from both streams' rows, a block gives junk).
    bool leftBeforeTheMove(const RecoveryHeader& header) const;
    // Whether a recovery packet's block lies off the block grid of the
    // stream that took over (takenOverAt), at places the stream before it
    // got to.
    bool offTheNewStreamsBlocks(const RecoveryHeader& header, std::int32_t port, std::int64_t arrivalNs) const;
    // Whether a recovery packet's block starts at a place the stream before
    // the last move got to.
    bool startedBeforeTheMove(const RecoveryHeader& header) const;
    // Whether a rebuild that takes a copy that came ahead of the stream may
    // be handed on: the stream's own copy of that row, held back by a
    // network that delays packets by up to half the decoder delay, would
    // have come by now, and the block's first place is due to play.
    bool aheadRowsOwnOverdue(const RedundancyBlockDecoder& block) const;
    // Refuses everything for a block opened more than 3 s ago (said once).
    bool tooOld(RedundancyBlockDecoder& block);

    // The copies of the block's rows, each row's ranked; without those that
    // came well ahead of the stream unless `takeAhead` (how many were left
    // out is returned).
    std::uint32_t gatherCopies(const RedundancyBlockDecoder& block, bool takeAhead, BlockCopies& copies);
    // Rebuilds the block when it can be. True when it was rebuilt or gave
    // up its shape (the block list may then have changed).
    bool tryRecover(RedundancyBlockDecoder& block);
    // The block's rows that no copy of the stream's pace stands for.
    struct LackingRows {
        std::uint32_t missing = 0;   // no copy came
        std::uint32_t onlyAhead = 0; // only copies that came well ahead of the stream
        bool beyondRepair = false;   // more missing than the recovery rows that came
    };
    LackingRows lackingRows(const RedundancyBlockDecoder& block) const;
    // Whether the block lacks rows its recovery rows may rebuild, and may
    // be tried now (else what it waits for is noted).
    bool readyToTry(RedundancyBlockDecoder& block);
    // How the block's choices are tried, as the stream vouches for its
    // shape and as its time goes.
    struct TryPlan {
        std::uint32_t farOffPace = 0;
        bool shared = false;          // over places another stream shares: checked rebuilds only
        bool vouched = false;         // of the stream's usual shape
        bool otherShape = false;      // of another shape than the stream's usual one
        bool firstChoiceOnly = false; // one choice, of the best copies
        CopyChooser::Strays strays = CopyChooser::Strays::None;
        bool outOfTime = false;       // the stream's packets came past the block
    };
    TryPlan planTry(const RedundancyBlockDecoder& block) const;
    // Why a choice was not decoded: the second's budget was spent, or the
    // block's decodes left are kept for the choices with no row to spare.
    enum class Halt : std::uint8_t { None, SecondSpent, KeptForTheLastTry };
    // What one try found so far.
    struct TryState {
        RowChoice fallback;          // the first unchecked rebuild
        bool haveFallback = false;
        bool fallbackStaged = false; // the last decode was the fallback's: its packets lie staged
        Halt halt = Halt::None;
        BlockRebuild::Result lastFailure = BlockRebuild::Result::TooFewRows;
        // Two decodes of this try disagreed: a row that went in is no row
        // of the stream's, and no choice without a spare row to check it
        // is sure any more.
        bool disagreed = false;
    };
    // Decodes the chooser's choices until one is handed on or the block's
    // shape is refused (true), or none is left to try now (false).
    bool tryChoices(RedundancyBlockDecoder& block, const TryPlan& plan, CopyChooser& chooser, TryState& state);
    enum class AfterChoice : std::uint8_t { TryAnother, Stop, Done };
    // What the result of one decoded choice leads to.
    AfterChoice afterChoice(RedundancyBlockDecoder& block, const TryPlan& plan, const RowChoice& choice,
                            std::uint64_t read, BlockRebuild::Result result, TryState& state);
    // Before the block's place is due: its first choice with the copies
    // that came ahead of the stream, handed on only where a spare row of
    // the stream's checks it. True when it was handed on.
    bool tryAheadChecked(RedundancyBlockDecoder& block, const TryPlan& plan);
    // Every normal row came, some only ahead of the stream: a row rebuilt
    // from the others and a recovery row checks them against its own copy.
    // True when they are the stream's (they go on as such).
    bool confirmAheadRows(RedundancyBlockDecoder& block, const TryPlan& plan, const BlockCopies& copies);
    // No choice checked, one rebuilt unchecked: hands that on, or notes
    // what the block waits for first. True when it was handed on.
    bool settleOnFallback(RedundancyBlockDecoder& block, const TryPlan& plan, TryState& state);
    // No choice rebuilt the block: it waits for what may still come, or
    // gives its shape up (true).
    bool settleAfterFailures(RedundancyBlockDecoder& block, const TryPlan& plan, const TryState& state);
    BlockRebuild::Result runChoice(RedundancyBlockDecoder& block, const RowChoice& choice, bool vouched,
                                   bool keepForTheLastTry, Halt& halt);
    // Refuses the block's shape: its rows go, and so do further copies.
    void refuseShape(RedundancyBlockDecoder& block);
    // Hands on the rebuilt packets waiting in the rebuild's staging area;
    // `trusted`: with rows that are the stream's.
    void handOverRebuilt(RedundancyBlockDecoder& block, bool trusted);
    void logRows(const RedundancyBlockDecoder& block, const RowChoice& choice);
    // After a checked rebuild: the copies it took that came ahead of the
    // stream go on as the stream's own (rebuilt) packets.
    void handOverVouchedAhead(const RedundancyBlockDecoder& block, const RowChoice& choice);
    // A vouched copy while the receiver takes it.
    std::array<std::uint8_t, kPacketSlotBytes> vouched_{};

    QuillmuxInstanceConfig& config_;
    PacketReporter reporter_;
    RebuiltPacketSink& sink_;

    BlockStore store_;
    ShapeJudge shapes_;
    RefusalReports reports_;
    DelayAdvice delayAdvice_;
    BlockRebuild rebuild_;
    RebuildBudget budget_;

    // The port of the playing stream: that of the last normal packet the
    // receiver accepted.
    std::int32_t streamPort_ = -1;
    // How far the stream's own normal packets have come (the newest
    // timestamp of one that did not come ahead of the stream).
    std::uint64_t streamReach_ = 0;
    bool reachKnown_ = false;
    // The places another stream shares (shareWithAnotherStream).
    struct SharedPlaces {
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        std::int32_t port = -1;
        bool active = false;
    };
    SharedPlaces shared_;
    // Where the stream that took over at the last move starts.
    struct TakenOver {
        std::uint64_t start = 0;
        std::int32_t port = -1;
        std::int64_t atNs = 0;
        bool known = false;
    };
    TakenOver takenOver_;
    bool overSharedPlaces(const RedundancyBlockDecoder& block) const { return overPlaces(block, shared_); }
    static bool overPlaces(const RedundancyBlockDecoder& block, const SharedPlaces& places);
    // Where the stream's own packets got to before the last move.
    std::uint64_t reachBeforeMove_ = 0;
    bool reachBeforeMoveKnown_ = false;
    std::uint64_t arrivals_ = 0; // packets taken in so far
    // Incremented by every clear; a hand-over in progress stops when it moves.
    std::uint64_t epoch_ = 0;
    // Arrival of the packet being taken in. Packets rebuilt from a block it
    // completes carry it: they could not be had before it came, so it is
    // when their data arrived (the program may hand them on later).
    std::int64_t intakeArrivalNs_ = 0;

    // The packets handed on rebuilt lately (timestamp and port): enough for
    // the blocks open over a few seconds of a lossy stream.
    struct RebuiltPacket {
        std::uint64_t timestamp = 0;
        std::int32_t port = -1;
    };
    static constexpr std::size_t kRebuiltPackets = 64;
    std::array<RebuiltPacket, kRebuiltPackets> rebuilt_{};
    std::size_t rebuiltNext_ = 0;
    bool rebuiltLately(std::uint64_t timestamp, std::int32_t port) const;
    // Timestamps of refused copies whose blocks are to be tried again.
    static constexpr std::size_t kRefusedRows = 8;
    std::array<std::uint64_t, kRefusedRows> refusedRows_{};
    std::size_t refusedRowCount_ = 0;
    // Timestamps of copies that came ahead of the stream and came again on
    // its pace (or decoded): blocks that wait for their own copy of that
    // row are tried again.
    std::array<std::uint64_t, kRefusedRows> pacedRows_{};
    std::size_t pacedRowCount_ = 0;
};

} // namespace recovery
