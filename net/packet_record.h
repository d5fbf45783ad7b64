#pragma once
// Filling the shared packet record from a received datagram.
#include <cstdint>

#include "net/packet_header.h"
#include "stream/packet_record.h"


namespace TRP {

enum class RecordStatus {
    Ok,
    TooSmall,      // the header does not fit the datagram
    ResetDataShort, // the reset data runs past the end of the datagram
};

// Fills `record` from a datagram whose header decoded as `header`. Every
// read is checked against `size`: a datagram too short for its header or
// its reset data is refused and `record` must not be used.
RecordStatus fillPacketRecord(const uint8_t* data, uint32_t size, const Header& header,
                              bool recovered, int64_t arrivalNs, int32_t port,
                              PacketRecord& record);

} // namespace TRP
