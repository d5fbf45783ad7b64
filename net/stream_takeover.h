#pragma once
// Decides when a new stream takes over from one that has stopped: an
// encoder restarted with timestamps that the current window refuses (back
// to the start, a little back, far ahead, across the 2^32 wrap), one inside
// the window away from the current position (a little ahead), one on the
// playing stream's own packet grid whose packets come further off its pace
// than a network brings them (jumped ahead or back: TRPReceiver), one that
// starts within the minimum time between two moves, and every stream that
// starts outside both windows.
//
// Such a stream's reset packet and the datagrams on its packet grid (same
// port: normal packets of its duration after it, recovery packets whose
// blocks start on it) are held here, not decoded, for as long as the
// current stream plays. The network reorders a stream's datagrams, so they
// may come in any order, and some before the reset packet: the datagrams
// that the playing stream's window refuses are kept a while (in the same
// pool) in case a reset packet they follow comes. Once the current stream
// has handed nothing on for kQuietNs, a held stream of its reset packet and
// at least one packet after it that came at an encoder's pace takes over:
// the range moves to its reset packet, and the held datagrams go through
// the intake in turn, recovery packets included (so losses in the new
// stream's first blocks are rebuilt). A stream that still plays is never
// replaced this way, whatever arrives beside it, and a single junk
// datagram that happens to parse as a reset packet confirms nothing, nor
// does a burst of copies. A reset packet off the held grid replaces the
// held stream.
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

    // A packet was handed on to decoding at steady time nowNs (a move
    // counts as one).
    void packetTaken(int64_t nowNs) { lastTakenNs_ = nowNs; }
    // No packet has been handed on for kQuietNs (or none ever).
    bool currentStopped(int64_t nowNs) const { return lastTakenNs_ == 0 || nowNs - lastTakenNs_ >= kQuietNs; }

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
    // Keeps a datagram: a reset packet starts a new held stream unless it
    // lies on the held one's grid; any other joins the pool. While no reset
    // packet is held, a recovery packet that `mayAnchor` stands for one at
    // its block's start.
    // `onlyHere`: the datagram went nowhere else (it was not handed on to
    // decoding or packet recovery as it came).
    // `behindPlaying`: a reset packet at a place the playing stream decoded
    // from other bytes (an encoder restarted back on the same grid).
    void hold(const uint8_t* data, uint32_t size, const Header& header, int64_t arrivalNs, int32_t port,
              bool mayAnchor = false, bool onlyHere = false, bool behindPlaying = false);
    // The held reset packet and at least one packet after it, arriving at
    // the stream's pace: over at least half the time their audio lasts (an
    // encoder sends as it encodes; a replayed burst of copies does not).
    bool confirmed(uint32_t sampleRate) const;

    // The held stream's datagrams, the reset packet first and then the
    // others in the order they came: `slots` gets up to kMaxHeld pool
    // indices; returns how many.
    uint32_t members(uint32_t* slots) const;
    // Of those, the ones that went nowhere else (held with `onlyHere`), in
    // the same order.
    uint32_t heldOnlyHere(uint32_t* slots) const;
    const uint8_t* heldData(uint32_t slot) const { return pool_.get() + size_t{slot} * kMaxDatagram; }
    uint32_t heldSize(uint32_t slot) const { return slots_[slot].size; }
    int64_t heldArrivalNs(uint32_t slot) const { return slots_[slot].arrivalNs; }
    int32_t heldPort() const { return slots_[resetSlot_].port; }
    uint64_t heldTimestamp() const { return slots_[resetSlot_].timestamp; }
    int64_t heldStartArrivalNs() const { return slots_[resetSlot_].arrivalNs; }
    uint64_t timestampOf(uint32_t slot) const { return slots_[slot].timestamp; }

    // Drops the held stream and what the pool keeps (the bytes stay in
    // place until the next hold).
    void forget();

private:
    struct Slot {
        uint32_t size = 0; // 0: empty
        bool reset = false;
        bool recovery = false;
        bool onlyHere = false;
        bool behindPlaying = false;
        int32_t port = 0;
        uint64_t timestamp = 0;
        uint64_t duration = 0;
        int64_t arrivalNs = 0;
        uint64_t order = 0; // larger is newer
    };
    bool isMember(const Slot& slot) const;
    // Packets' time after the reset packet on its grid, or -1 off it.
    int64_t gridPosition(uint64_t timestamp, bool recovery, uint64_t duration, int32_t port) const;

    std::unique_ptr<uint8_t[]> pool_;
    std::unique_ptr<Slot[]> slots_;
    uint32_t next_ = 0; // the slot the next datagram takes
    uint64_t order_ = 0;
    uint64_t forgotten_ = 0; // datagrams up to this order were forgotten
    bool holding_ = false;
    bool anchoredByRecovery_ = false; // held from a recovery packet: its block's reset packet was lost
    uint32_t resetSlot_ = 0;
    int64_t lastTakenNs_ = 0;
};

} // namespace TRP
