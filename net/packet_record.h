#pragma once
// One accepted stream packet as the decoder sees it. The intake fills one on
// its own stack per packet; the receiver copies it only when it must queue it.
#include <cstdint>

#include "net/packet_header.h"
#include "net/timestamp.h"

struct PacketRecord {
    uint8_t payload[TRP::kMaxDatagramSize] = {};  // the rest after the payload is zero
    uint8_t resetBlock[TRP::kResetBlockSize] = {}; // full 41-byte form; zero unless reset
    int32_t version = 0;
    int32_t headerLength = 0;
    int32_t payloadLength = 0;
    int32_t payloadOffset = 0; // reset-data bytes between header and payload
    Timestamp timestamp;
    int32_t duration = 0;
    bool reset = false;
    bool twoHalves = false;
    bool noQuad = false;
    bool pilotOn = false;
    bool recovered = false;
    bool hasExtras = false;
    float extraValue20 = 0.0f;
    uint32_t extraValue17 = 0;
    float gain = 1.0f;
    int64_t arrivalTime = 0; // steady-clock ns of the read (or of the recovery)
    int32_t port = 0;
    bool stepFloorPresent = false;
    int32_t stepFloorCode = 1;
    int32_t rateOption = 0;
};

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
