#pragma once
// Registration of every packet the intake accepts, for two jobs:
// - duplicates: the timestamps registered in the last 15 s, so a second copy
//   of a packet is refused (and, when a timestamp expires, the pending copies
//   packet recovery still keeps for it are dropped);
// - loss accounting: once the decoding position has passed a packet (or 15 s
//   after it arrived) the packets are walked in timestamp order and compared
//   with where the previous one ended. A gap is reported to the status object
//   and logged as missed samples; a packet that ends where the previous one
//   ended is a second stream on the port; one that starts before the previous
//   end overlaps it and is logged as such, never as a loss of nearly 2^32
//   samples.
//
// Timestamps are ordered the one way of Timestamp::isBefore, in both heaps,
// so the heaps stay ordered across the 2^32 wrap. Packet process thread
// only; fixed capacity, nothing allocated per packet.
#include <cstdint>
#include <vector>

#include "status/packet_reporter.h"
#include "stream/timestamp.h"

class QuillmuxStatus;

namespace TRP {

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

    // Registers an accepted packet. When a container is full nothing is
    // registered and the condition is reported (status message and log).
    void registerPacket(uint64_t timestamp, uint64_t duration, int64_t arrivalNs);

    bool isDuplicate(uint64_t timestamp) const;

    // The expiry pass, then the accounting pass, at `nowNs` with the decoding
    // position `current`. releasePending(timestamp) is called for every
    // timestamp that leaves the duplicate list; gaps go to `status` (may be
    // null).
    template <class ReleasePending>
    void update(int64_t nowNs, Timestamp current, QuillmuxStatus* status, ReleasePending&& releasePending)
    {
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
        while (!accounting_.empty()) {
            const RegisteredPacket& earliest = accounting_.front();
            const bool young = nowNs - earliest.arrivalNs < kRetainNs;
            if (!Timestamp::isBefore(Timestamp(earliest.timestamp), current) && young)
                break;
            account(earliest, status);
            popAccounting();
        }
    }

    // Back to empty, expecting `timestamp` next (a move of the stream position).
    void reset(uint64_t timestamp);

    uint64_t expectedTimestamp() const { return expected_; }
    size_t registeredCount() const { return expiry_.size(); }

private:
    void account(const RegisteredPacket& packet, QuillmuxStatus* status);
    void forget(uint64_t timestamp);
    void popExpiry();
    void popAccounting();

    PacketReporter reporter_;
    uint32_t capacity_;
    std::vector<RegisteredPacket> expiry_;     // heap: oldest arrival on top
    std::vector<RegisteredPacket> accounting_; // heap: earliest timestamp on top
    std::vector<uint64_t> duplicates_;         // sorted, distinct
    uint64_t expected_ = 0;
};

} // namespace TRP
