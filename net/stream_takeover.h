#pragma once
// Decides when a new stream takes over from one that has stopped: an
// encoder restarted with timestamps that the current window refuses (back
// to the start, a little back, far ahead, across the 2^32 wrap), one inside
// the window away from the current position (a little ahead), one that
// starts within the minimum time between two moves, and every stream that
// starts outside both windows.
//
// Such a stream's reset packet and the packets that follow it in sequence
// (same port, each at the end of the one before) are held here, not
// decoded, for as long as the current stream plays. Once the current stream
// has handed nothing on for kQuietNs, a held stream of at least two packets
// that came at an encoder's pace takes over: the range moves to its reset
// packet and the held packets are decoded in order. A stream that still
// plays is never replaced this way, whatever arrives beside it, and a
// single junk datagram that happens to parse as a reset packet confirms
// nothing, nor does a burst of copies. Another reset packet replaces
// the held stream; one that outgrows the pool (the current stream never
// stopped) is dropped.
//
// Thread: the packet process thread only. The pool is allocated once.
#include <cstdint>
#include <memory>

#include "net/packet_header.h"

namespace TRP {

class StreamTakeover {
public:
    static constexpr int64_t kQuietNs = 500'000'000;
    static constexpr uint32_t kMaxDatagram = 4096;
    static constexpr uint32_t kMaxHeld = 96; // a second of 2040-sample packets

    StreamTakeover();

    // A packet was handed on to decoding at steady time nowNs (a move
    // counts as one).
    void packetTaken(int64_t nowNs) { lastTakenNs_ = nowNs; }
    // No packet has been handed on for kQuietNs (or none ever).
    bool currentStopped(int64_t nowNs) const { return lastTakenNs_ == 0 || nowNs - lastTakenNs_ >= kQuietNs; }

    // The next packet of the held stream.
    bool follows(const Header& header, int32_t port) const
    {
        return count_ > 0 && port == port_ && static_cast<uint32_t>(header.timestamp) == next_;
    }
    // Holds a reset packet (starting a new held stream) or the packet that
    // follows the held stream.
    void hold(const uint8_t* data, uint32_t size, const Header& header, int64_t arrivalNs, int32_t port);
    // At least the reset packet and the one after it, arriving at the
    // stream's pace: over at least half the time their audio lasts (an
    // encoder sends as it encodes; a replayed burst of copies does not).
    bool confirmed(uint32_t sampleRate) const;

    uint32_t heldCount() const { return count_; }
    const uint8_t* heldData(uint32_t i) const { return pool_.get() + size_t{i} * kMaxDatagram; }
    uint32_t heldSize(uint32_t i) const { return sizes_[i]; }
    int64_t heldArrivalNs(uint32_t i) const { return arrivals_[i]; }
    int32_t heldPort() const { return port_; }
    uint64_t heldTimestamp() const { return start_; }

    // Drops the held stream (its bytes stay in place until the next hold).
    void forget() { count_ = 0; }

private:
    std::unique_ptr<uint8_t[]> pool_;
    uint32_t sizes_[kMaxHeld] = {};
    int64_t arrivals_[kMaxHeld] = {};
    uint32_t count_ = 0;
    uint64_t start_ = 0;
    uint32_t next_ = 0; // low 32 bits of the timestamp that follows the held stream
    uint64_t heldSamples_ = 0; // the audio of every held packet but the last
    int32_t port_ = 0;
    int64_t lastTakenNs_ = 0;
};

} // namespace TRP
