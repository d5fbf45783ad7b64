#pragma once
// Reset packets whose duration differs from that of the stream being
// decoded (or that come, before anything decoded, after packets waiting for
// one), held until the packet that follows one arrives: a packet at the
// reset packet's timestamp plus its duration, carrying the same duration.
//
// An encoder that changes its packets' duration sends such a reset packet
// and then its packets at the new duration, so the next one confirms the
// new line a packet's time later. A copy of one of the stream's reset
// packets with its duration field changed (forged, or broken on the way) is
// never followed: the stream's real packets lie on the old line. Decoding it
// would put a block of the wrong length into the stream's place and move the
// output off the line the stream's packets keep coming on.
//
// A few are held at once; when all places are taken the one held longest
// gives way. Not thread-safe: the packet process thread only. The records
// are allocated once.
#include <cstdint>
#include <memory>

#include "stream/packet_record.h"

namespace Networking {

class HeldResets {
public:
    static constexpr uint32_t kCapacity = 4;

    HeldResets();

    // Holds a copy of a reset packet.
    void hold(const PacketRecord& record);
    // The place of the reset packet held longest that a packet at
    // `timestamp` with `duration` follows, or -1.
    int32_t followedBy(uint64_t timestamp, int32_t duration) const;
    const PacketRecord& record(int32_t place) const { return records_[static_cast<size_t>(place)]; }
    void release(int32_t place) { used_[place] = false; }
    // Releases every held reset packet whose timestamp `keep` refuses.
    template <typename Keep>
    void releaseUnless(Keep keep)
    {
        for (uint32_t i = 0; i < kCapacity; ++i)
            if (used_[i] && !keep(records_[i].timestamp.value()))
                used_[i] = false;
    }
    void clear();
    bool empty() const;

private:
    std::unique_ptr<PacketRecord[]> records_;
    bool used_[kCapacity] = {};
    uint64_t order_[kCapacity] = {}; // when each was held: larger is newer
    uint64_t holds_ = 0;
};

} // namespace Networking
