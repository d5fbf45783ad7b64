#pragma once
// The held stream: a new stream that may take over from the playing one.
// An encoder restarted with timestamps that the current window refuses
// (back to the start, a little back, far ahead, across the 2^32 wrap), one
// inside the window away from the current position (a little ahead), one
// on the playing stream's own packet grid whose packets come off its pace
// or at places it decoded (jumped ahead or back), one that starts within
// the minimum time between two moves, and every stream that starts outside
// both windows.
//
// Such a stream's reset packet and the datagrams on its packet grid (same
// port: normal packets of its duration after it, recovery packets whose
// blocks start on it) are held here, not decoded, for as long as the
// current stream plays. StreamMembership says which datagrams are held,
// and when the held stream takes over. The network reorders a stream's
// datagrams, so they may come in any order, and some before the reset
// packet: datagrams away from the playing stream or none of its own are
// kept a while (in the same pool) in case a reset packet they follow comes
// (or came, and was lost: see hold). When the held stream takes over, the
// range moves to its start, and the held datagrams go through the intake
// in turn, recovery packets included (so losses in the new stream's first
// blocks are rebuilt). A single junk datagram that happens to parse as a
// reset packet confirms nothing, nor does a burst of copies. A reset packet
// off the held grid replaces the held stream.
//
// Thread: the packet process thread only. The pool is allocated once, and
// its oldest datagram makes room for the next.
#include <cstdint>
#include <memory>

#include "net/packet_header.h"

namespace TRP {

class StreamTakeover {
public:
    static constexpr int64_t kQuietNs = 500'000'000;
    static constexpr uint32_t kMaxDatagram = 4096;
    // Two seconds of 2040-sample packets with the recovery packets of 8+3
    // blocks.
    static constexpr uint32_t kMaxHeld = 256;

    StreamTakeover();

    // A reset packet is held.
    bool holding() const { return holding_; }
    // The held stream starts with a reset packet held `behindPlaying`.
    bool heldBehindPlaying() const { return holding_ && slots_[resetSlot_].behindPlaying; }
    // A normal packet (not a reset packet) or a recovery packet (its
    // header's timestamp and duration) on the held stream's grid.
    bool onHeldGrid(const Header& header, int32_t port) const;
    // A normal packet on that grid after the held start, a reset packet too.
    bool afterHeldStart(const Header& header, int32_t port) const
    {
        return !header.recovery && gridPosition(header.timestamp, false, header.duration, port) > 0;
    }
    // How a datagram is held.
    struct HoldAs {
        // While no reset packet is held, a recovery packet that may anchor
        // stands for one at its block's start.
        bool mayAnchor = false;
        // The held stream's alone, none of the playing stream's: it went
        // nowhere else (it was not handed on to decoding or packet recovery
        // as it came).
        bool alone = false;
        // A reset packet at a place the playing stream decoded from other
        // bytes or decoded past (an encoder restarted back on the same
        // grid, or off it).
        bool behindPlaying = false;
        // None of the playing stream's (off its pace, or at a place it
        // decoded from other bytes).
        bool offStream = false;
        // The place its pace is judged at: its own, or for a recovery
        // packet its block's last packet's.
        uint64_t pacedAt = 0;
        // It cannot be the playing stream's own where it lies
        // (StreamMembership::Verdict::foreign).
        bool foreign = false;
        // Rebuilt here from kept rows, not received (HeldBlockRebuild).
        bool rebuilt = false;
    };
    // Holding this datagram would start a held stream (see hold).
    bool wouldStart(const Header& header, int32_t port, bool mayAnchor) const;
    // Keeps a datagram: a reset packet starts a new held stream unless it
    // lies on the held one's grid; any other joins the pool. True where it
    // started a held stream. A held stream starts at its reset packet, or
    // where its first reset packet was lost: at the earliest recovery block
    // kept on its grid before it, within the pool's reach, that a packet
    // off the playing stream kept after the block's start follows (an
    // encoder starts its first block with a reset packet).
    bool hold(const uint8_t* data, uint32_t size, const Header& header, int64_t arrivalNs, int32_t port,
              HoldAs as);
    // The held reset packet and at least one packet after it, arriving at
    // the stream's pace: over at least half the time their audio lasts (an
    // encoder sends as it encodes; a replayed burst of copies does not).
    bool confirmed(uint32_t sampleRate) const;

    // What decoding found of a held datagram: a held stream proves itself
    // by its packets decoding as a stream (its reset packet set up afresh,
    // the packets after it in turn); one that does not decode there is no
    // stream's, and no member of the held stream.
    enum class Trial : uint8_t { Untried, Decodes, Refused };
    // The run a proof tries: the held reset packet (where the held stream
    // starts at a recovery packet, the earliest reset packet held of it),
    // then the held stream's normal packets after it in timestamp order
    // (the first of each place that was not refused, and that came no more
    // than `reachNs` before the reset packet: no network reorders a
    // stream's packets further), `least` in all and on to the first foreign
    // one (none of the playing stream's), at most `most`. `slots` gets their
    // pool indices; returns how many, or 0 where no such run is held yet.
    uint32_t proofRun(uint32_t* slots, uint32_t least, uint32_t most, int64_t reachNs) const;
    // Its packets decoded as a stream (StreamMembership::proveHeld).
    bool provenByDecoding() const { return holding_ && provenByDecoding_; }
    void provedByDecoding() { provenByDecoding_ = true; }
    Trial trialOf(uint32_t slot) const { return slots_[slot].trial; }
    uint32_t heldResetSlot() const { return resetSlot_; }
    // The held stream's normal packets after its start that arrived within
    // [fromNs, toNs]: its foreign ones, and once it proved itself by
    // decoding, those its pace claimed too.
    uint32_t followersBetween(int64_t fromNs, int64_t toNs) const;
    void setTrial(uint32_t slot, Trial trial) { slots_[slot].trial = trial; }

    // The held stream's datagrams, the reset packet first, then those held
    // for it alone and then the others, each in the order they came:
    // `slots` gets up to kMaxHeld pool indices; returns how many. (Where the
    // held stream shares places with the playing one, a datagram kept
    // beside the playing stream may be that stream's: the held stream's own
    // copy of its place goes first.)
    uint32_t members(uint32_t* slots) const;
    // The same, but leaving out those kept beside the playing stream that
    // came more than `reachNs` before the held reset packet (no network
    // reorders a stream's packets so far: another stream's, kept a while,
    // on the same grid), and where the held stream started behind the
    // playing line (the two share places), those that came more than
    // `spread` off the held stream's pace: the playing stream's own, kept
    // where they came late or off its pace.
    uint32_t members(uint32_t* slots, uint32_t sampleRate, int32_t spread, int64_t reachNs) const;
    // Of those, the ones held for it alone (that went nowhere else), in
    // the same order.
    uint32_t heldAlone(uint32_t* slots) const;
    const uint8_t* heldData(uint32_t slot) const { return pool_.get() + size_t{slot} * kMaxDatagram; }
    uint32_t heldSize(uint32_t slot) const { return slots_[slot].size; }
    int64_t heldArrivalNs(uint32_t slot) const { return slots_[slot].arrivalNs; }
    int32_t heldPort() const { return slots_[resetSlot_].port; }
    // The held reset packet (or the recovery packet that stands for one).
    uint64_t heldTimestamp() const { return slots_[resetSlot_].timestamp; }
    // Where the held stream starts: at its reset packet, or before it
    // where its first one was lost.
    uint64_t startTimestamp() const { return start_; }
    uint32_t heldDuration() const { return holding_ ? static_cast<uint32_t>(slots_[resetSlot_].duration) : 0; }
    int64_t heldStartArrivalNs() const { return slots_[resetSlot_].arrivalNs; }
    uint64_t timestampOf(uint32_t slot) const { return slots_[slot].timestamp; }
    // A datagram the pool keeps (of the held stream, or kept a while in
    // case a reset packet it follows comes), and what it is.
    // Kept normal packets not of the playing stream on the grid of a reset
    // packet (`header`, `port`) after it, within the pool's reach, that came
    // on its pace (within `spread` samples of it come at arrivalNs): its own
    // followers, come before it.
    uint32_t offStreamFollowers(const Header& header, int32_t port, int64_t arrivalNs, uint32_t sampleRate,
                                int32_t spread) const;
    bool keeps(uint32_t slot) const
    {
        return slots_[slot].size > 0 && slots_[slot].order > forgotten_ && !slots_[slot].dropped;
    }
    bool isRecovery(uint32_t slot) const { return slots_[slot].recovery; }
    bool wasRebuilt(uint32_t slot) const { return slots_[slot].rebuilt; }
    int32_t portOf(uint32_t slot) const { return slots_[slot].port; }
    uint64_t durationOf(uint32_t slot) const { return slots_[slot].duration; }
    // Larger is newer.
    uint64_t orderOf(uint32_t slot) const { return slots_[slot].order; }

    // Where the held stream's packets stand against the local clock: the
    // median of the offsets (timestamp minus arrival, ArrivalOffset::of) of
    // its reset packet and the normal packets held for it alone that came
    // within `spread` samples of the reset packet's (copies of other places
    // sent beside it, at other paces, move nothing).
    uint32_t heldPace(uint32_t sampleRate, int32_t spread) const;
    // The normal packets of the held stream (held for it alone or kept
    // beside the playing stream) that came within `spread` of its reset
    // packet's pace at or after `sinceNs`: how fast its packets keep coming.
    uint32_t heldSince(int64_t sinceNs, uint32_t sampleRate, int32_t spread) const;
    // The held reset packet and kProvenPackets normal packets of the twice
    // as many right after it (the network loses some), none of them the
    // playing stream's, came at an encoder's pace: within `spread` of the
    // reset packet's, and within twice the time their audio lasts. A
    // restarted encoder's stream, not one forged at up to 10 packets a
    // second.
    static constexpr uint32_t kProvenPackets = 4;
    bool proven(uint32_t sampleRate, int32_t spread) const;
    // The arrival of the newest datagram of the held stream (0: none held).
    int64_t lastHeldArrivalNs() const;

    // The held stream starts at a recovery packet (no reset packet of it
    // held yet: its first was lost).
    bool startsAtRecovery() const { return holding_ && slots_[resetSlot_].recovery; }
    // The slot the datagram held last took.
    uint32_t lastHeldSlot() const { return lastHeld_; }

    // Drops the held stream and what the pool keeps (the bytes stay in
    // place until the next hold).
    void forget();

private:
    struct Slot {
        uint32_t size = 0; // 0: empty
        bool reset = false;
        bool recovery = false;
        bool alone = false;
        bool offStream = false;
        bool behindPlaying = false;
        bool foreign = false;
        bool rebuilt = false;
        bool dropped = false; // held for a held stream another replaced
        int32_t port = 0;
        uint64_t timestamp = 0;
        uint64_t pacedAt = 0;
        uint64_t duration = 0;
        int64_t arrivalNs = 0;
        uint64_t order = 0; // larger is newer
        Trial trial = Trial::Untried;
    };
    bool isMember(const Slot& slot) const;
    // A normal packet of the held stream (`aloneOnly`: held for it alone),
    // within `spread` of its reset packet's pace; `offset` gets its offset
    // against that.
    bool onResetsPace(uint32_t slot, uint32_t sampleRate, int32_t spread, int32_t& offset, bool aloneOnly) const;
    // A reset packet replaces the held stream: what was held for that one
    // alone goes, what was kept stays.
    void dropHeldAlone();
    // On the held stream's grid, before its start (within the pool's reach).
    bool onGridBeforeStart(uint64_t timestamp, uint64_t duration, int32_t port) const;
    // Packets' time after the reset packet on its grid, or -1 off it.
    int64_t gridPosition(uint64_t timestamp, bool recovery, uint64_t duration, int32_t port) const;
    // Moves the start back where the held reset packet's stream began with
    // a reset packet that was lost (see hold).
    void startAtLostReset();

    std::unique_ptr<uint8_t[]> pool_;
    std::unique_ptr<Slot[]> slots_;
    uint32_t next_ = 0; // the slot the next datagram takes
    uint32_t lastHeld_ = 0;
    uint64_t order_ = 0;
    uint64_t forgotten_ = 0; // datagrams up to this order were forgotten
    bool holding_ = false;
    bool anchoredByRecovery_ = false; // held from a recovery packet: its block's reset packet was lost
    bool provenByDecoding_ = false;
    uint32_t resetSlot_ = 0;
    uint64_t start_ = 0; // where the held stream starts (see hold)
};

} // namespace TRP
