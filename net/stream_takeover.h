#pragma once
// Decides when a new stream may take over from one that has stopped: an
// encoder restarted with timestamps that the current window refuses (back
// to the start, a little back, far ahead, across the 2^32 wrap), or one
// that starts within the minimum time between two moves.
//
// The current stream counts as stopped once no packet has been handed on
// for kQuietNs. While it is stopped, a reset packet that the window refuses
// is held here; when the packet that follows it in sequence arrives (same
// port, the reset packet's timestamp plus its duration), the new stream is
// confirmed and takes over from its reset packet. A reset packet inside the
// window counts only when it lies away from where the stopped stream would
// have resumed (an encoder restarted a little ahead). A stream that still
// plays is never replaced this way, whatever arrives beside it, and a
// single junk datagram that happens to parse as a reset packet confirms
// nothing.
//
// Thread: the packet process thread only. Nothing is allocated per packet:
// the held datagram lives in a fixed buffer.
#include <array>
#include <cstdint>

#include "net/packet_header.h"

namespace TRP {

class StreamTakeover {
public:
    static constexpr int64_t kQuietNs = 500'000'000;
    static constexpr uint32_t kMaxDatagram = 4096;

    // A packet ending at endTimestamp was handed on to decoding at steady
    // time nowNs.
    void packetTaken(int64_t nowNs, uint64_t endTimestamp)
    {
        lastTakenNs_ = nowNs;
        lastTakenEnd_ = static_cast<uint32_t>(endTimestamp);
    }
    // No packet has been handed on for kQuietNs (or none ever).
    bool currentStopped(int64_t nowNs) const { return lastTakenNs_ == 0 || nowNs - lastTakenNs_ >= kQuietNs; }
    // Whether a stream that stopped could have resumed at `timestamp` now:
    // the end of its last packet plus the time since, within kQuietNs. A
    // reset packet elsewhere in the window after a stop is a new stream.
    bool continuesStoppedStream(uint64_t timestamp, int64_t nowNs, uint32_t sampleRate) const;

    // A refused packet while the current stream is stopped. A reset packet
    // is held (replacing one held before) and false returned; a packet that
    // follows the held one in sequence returns true: the held packet is
    // then the new stream's start (heldData(), heldTimestamp()).
    bool offer(const uint8_t* data, uint32_t size, const Header& header, int64_t arrivalNs, int32_t port);

    bool holding() const { return heldSize_ > 0; }
    uint64_t heldTimestamp() const { return heldTimestamp_; }
    const uint8_t* heldData() const { return held_.data(); }
    uint32_t heldSize() const { return heldSize_; }
    int64_t heldArrivalNs() const { return heldArrivalNs_; }
    int32_t heldPort() const { return heldPort_; }

    void forget() { heldSize_ = 0; }

private:
    std::array<uint8_t, kMaxDatagram> held_{};
    uint32_t heldSize_ = 0;
    uint64_t heldTimestamp_ = 0;
    uint32_t heldNext_ = 0; // low 32 bits of the timestamp that follows the held packet
    int64_t heldArrivalNs_ = 0;
    int32_t heldPort_ = 0;
    int64_t lastTakenNs_ = 0;
    uint32_t lastTakenEnd_ = 0;
};

} // namespace TRP
