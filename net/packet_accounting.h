#pragma once
// Registration of every packet the intake accepts, for two jobs:
// - duplicates: the timestamps registered in the last 15 s, each with the
//   fingerprints of the last few distinct datagrams taken for it, so a second
//   copy of a packet is refused while a datagram with other bytes for the
//   same timestamp still gets through (a forged or cut-short copy that came
//   first must not lock the real packet out); when a timestamp expires, the
//   pending copies packet recovery still keeps for it are dropped;
// - loss accounting: once the decoding position has passed a packet (or 15 s
//   after it arrived) the packets are walked in timestamp order and compared
//   with where the previous one ended. A gap is reported to the status object
//   and logged as missed samples; a packet that ends where the previous one
//   ended is a second stream on the port; one that starts before the previous
//   end overlaps it and is logged as such, never as a loss of nearly 2^32
//   samples.
//
// The accounting counts the stream's own packets, not every datagram that
// parsed: the receiver marks the timestamps whose packet decoded, with the
// duration it decoded at (a copy with another duration field may have been
// registered first). A timestamp none of whose copies decoded counts only
// where it goes on from the line of the packets counted before it, at their
// duration and on their grid: so the stream's packets that waited for a
// reset packet, or that follow a block that could not be decoded, are no
// loss, while copies the receiver refused (off the stream's grid, with
// another duration, junk) say nothing about it.
//
// Timestamps are ordered the one way of Timestamp::isBefore, in both heaps,
// so the heaps stay ordered across the 2^32 wrap. Packet process thread
// only; fixed capacity, nothing allocated per packet.
#include <array>
#include <cstdint>
#include <vector>

#include "platform/front_trimmed_vector.h"
#include "status/packet_reporter.h"
#include "stream/timestamp.h"

class QuillmuxStatus;


namespace TRP {

// The fingerprint of a datagram's bytes for the duplicate test (not a
// checksum against attack: a forger gains nothing by matching it, since a
// match only refuses his own datagram).
uint64_t datagramFingerprint(const uint8_t* data, uint32_t size);
// The same of a rebuilt datagram as its encoder sent it: recovery leaves
// the padding's count of length bytes in byte 1 bits 3-2, which are 0 in
// every packet sent.
uint64_t sentFingerprint(const uint8_t* rebuilt, uint32_t size);

struct RegisteredPacket {
    uint64_t timestamp = 0; // wire timestamp
    int64_t arrivalNs = 0;
    uint64_t end = 0;       // (timestamp + duration) mod 2^32: where the next packet should start
};

class PacketAccounting {
public:
    static constexpr uint32_t kDefaultCapacity = 8192;
    static constexpr int64_t kRetainNs = 15'000'000'000;

    explicit PacketAccounting(PacketReporter reporter, uint32_t capacity = kDefaultCapacity);

    // Distinct datagrams remembered per timestamp.
    static constexpr int kCopiesPerTimestamp = 4;

    // Registers an accepted packet with the fingerprint of its bytes. A
    // further copy of a registered timestamp only adds its fingerprint (the
    // loss accounting sees each timestamp once). When a container is full
    // nothing is registered and the condition is reported (status message
    // and log).
    void registerPacket(uint64_t timestamp, uint64_t duration, int64_t arrivalNs, uint64_t fingerprint = 0);

    // A copy of `timestamp` decoded, `duration` samples long: the timestamp
    // is the stream's, whatever its other copies say. `received`: a copy the
    // network brought, not one packet recovery rebuilt; `reset`: a reset
    // packet; `sent`: a rebuilt copy's sentFingerprint.
    void markDecoded(uint64_t timestamp, uint32_t duration, bool received = true, bool reset = false,
                     uint64_t sent = 0);

    // Whether any copy of `timestamp` is registered.
    bool isDuplicate(uint64_t timestamp) const;
    // Whether a copy of `timestamp` decoded.
    bool decoded(uint64_t timestamp) const;
    // Whether another packet than this one (`fingerprint`, `reset`) decoded
    // at `timestamp`, a normal packet: for a reset packet, any; for a
    // normal packet, a copy with other bytes than the one that decoded
    // (the encoder sends each place once; a rebuilt copy is compared as it
    // was sent).
    bool decodedFromOtherBytes(uint64_t timestamp, uint64_t fingerprint, bool reset) const;
    // Whether a received reset packet with other bytes than this one
    // (`fingerprint`) decoded at `timestamp`.
    bool decodedFromOtherReset(uint64_t timestamp, uint64_t fingerprint) const;
    // The copy of `timestamp` with these bytes was passed over for coming
    // well ahead of the stream, and never decodes: the same bytes again in
    // the stream's time are no duplicate of it (an exact copy sent early
    // must not lock the stream's own packet out).
    void forgetCopy(uint64_t timestamp, uint64_t fingerprint);
    // Whether a datagram with exactly these bytes (`fingerprint`) was
    // registered for `timestamp`.
    bool isDuplicate(uint64_t timestamp, uint64_t fingerprint) const;

    // The expiry pass, then the accounting pass, at `nowNs` with the decoding
    // position `current`. releasePending(timestamp) is called for every
    // timestamp that leaves the duplicate list; gaps go to `status` (may be
    // null).
    template <class ReleasePending>
    void update(int64_t nowNs, Timestamp current, QuillmuxStatus* status, ReleasePending&& releasePending)
    {
        // Accounted first: a packet 15 s old is accounted and expires in the
        // same pass, and its decode mark goes with its expiry.
        while (!accounting_.empty()) {
            const RegisteredPacket& earliest = accounting_.front();
            const bool young = nowNs - earliest.arrivalNs < kRetainNs;
            if (!Timestamp::isBefore(Timestamp(earliest.timestamp), current) && young)
                break;
            account(earliest, status);
            popAccounting();
        }
        while (!expiry_.empty()) {
            const RegisteredPacket& oldest = expiry_.front();
            const bool young = nowNs - oldest.arrivalNs < kRetainNs;
            if (young && isDuplicate(oldest.timestamp))
                break;
            const uint64_t timestamp = oldest.timestamp;
            releasePending(timestamp);
            forget(timestamp);
            popExpiry();
        }
    }

    // Back to empty, expecting `timestamp` next (a move of the stream position).
    void reset(uint64_t timestamp);
    // The stream's start went back before any packet was accounted (to
    // packets that came after the first one but lie before it: the
    // stream's own, or junk): the stream's line begins at the first packet
    // accounted that decoded; what lies before it is not counted. What is
    // registered stays.
    void startAtFirstDecoded();

    uint64_t expectedTimestamp() const { return expected_; }
    size_t registeredCount() const { return expiry_.size(); }

private:
    struct HeldTimestamp {
        uint64_t timestamp = 0;
        std::array<uint64_t, kCopiesPerTimestamp> fingerprints{};
        uint8_t count = 0; // fingerprints held
        uint8_t next = 0;  // the one a further copy replaces
        uint32_t decodedDuration = 0; // of the copy that decoded; 0 while none did
        bool decodedReceived = false;  // that copy came by the network
        uint64_t decodedSent = 0;      // a rebuilt copy's fingerprint as sent
        bool decodedReset = false;     // that copy was a reset packet
    };

    void account(const RegisteredPacket& packet, QuillmuxStatus* status);
    // Whether a packet none of whose copies decoded goes on from the line
    // counted so far: at its expected timestamp, or on its grid after it, at
    // its duration.
    bool continuesLine(uint64_t timestamp, uint32_t duration) const;
    void forget(uint64_t timestamp);
    HeldTimestamp* held(uint64_t timestamp);
    const HeldTimestamp* held(uint64_t timestamp) const;
    void popExpiry();
    void popAccounting();

    PacketReporter reporter_;
    uint32_t capacity_;
    std::vector<RegisteredPacket> expiry_;     // heap: oldest arrival on top
    std::vector<RegisteredPacket> accounting_; // heap: earliest timestamp on top
    // Sorted by timestamp, distinct; the oldest, the one usually forgotten,
    // goes without a move of the list.
    platform::FrontTrimmedVector<HeldTimestamp> duplicates_;
    uint64_t expected_ = 0;
    uint32_t lineDuration_ = 0; // of the packet counted last; 0 after a reset
    bool anchored_ = true;      // false: the line begins at the first packet accounted that decoded
};

} // namespace TRP
