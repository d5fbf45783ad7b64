#pragma once
#include <cstdint>

namespace recovery {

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
    // Whether the place at wire timestamp `timestamp` is due to play at
    // `nowNs`: the last moment for it, when a rebuild that takes a copy
    // that came ahead of the stream may stand in for the stream's own
    // (true where the sink does not know).
    virtual bool dueToPlay(std::uint64_t /*timestamp*/, std::int64_t /*nowNs*/) const { return true; }
    // A received copy that came ahead of the stream's pace, with these
    // bytes (`fingerprint`), arriving at `arrivalNs`, was checked by a spare
    // recovery row of its block: it is the stream's own whenever it came
    // (a network whose path got shorter delivers the whole stream so).
    virtual void copyConfirmed(std::uint64_t /*timestamp*/, std::uint64_t /*fingerprint*/,
                               std::int64_t /*arrivalNs*/)
    {
    }
};

} // namespace recovery
