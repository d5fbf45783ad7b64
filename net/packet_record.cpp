/*
 * Turns a received datagram and its decoded header into one PacketRecord. It copies the header
 * fields, sets defaults for what only reset data supplies, decodes that data when the header
 * announces it, and takes the remaining bytes as payload. Each offset builds on the one before, so
 * the order matters.
 */
#include "net/packet_record.h"

#include <cstring>

namespace TRP {

RecordStatus fillPacketRecord(const uint8_t* data, uint32_t size, const Header& header,
                              bool recovered, int64_t arrivalNs, int32_t port,
                              PacketRecord& record)
{
    // The sign is tested before the cast; a header that fits keeps the subtractions below from
    // wrapping.
    if (header.headerLength <= 0 || static_cast<uint32_t>(header.headerLength) > size
        || size > kMaxDatagramSize)
        return RecordStatus::TooSmall;

    std::memset(record.resetBlock, 0, sizeof record.resetBlock);
    record.version = header.version;
    record.headerLength = header.headerLength;
    record.timestamp = Timestamp(header.timestamp);
    record.duration = static_cast<int32_t>(header.duration);
    record.reset = header.reset;
    record.twoHalves = header.twoHalves;
    record.noQuad = header.noQuad;
    record.pilotOn = header.pilotOn;
    record.hasExtras = header.hasExtras;
    record.extraValue20 = header.extraValue20;
    record.extraValue17 = header.extraValue17;
    record.gain = header.gain;
    record.recovered = recovered;
    record.arrivalTime = arrivalNs;
    record.port = port;
    record.payloadOffset = 0;
    record.rateExtension = false;
    record.floorFactor = 1;
    record.budgetBitrate = 0;

    const uint32_t afterHeader = static_cast<uint32_t>(header.headerLength);
    if (header.reset) {
        ResetData reset;
        if (!decodeResetData(data + afterHeader, size - afterHeader, header.version, reset))
            return RecordStatus::ResetDataShort;
        std::memcpy(record.resetBlock, reset.block, sizeof record.resetBlock);
        record.payloadOffset = reset.bytesRead;
        record.rateExtension = reset.rateExtension;
        record.floorFactor = reset.floorFactor;
        record.budgetBitrate = reset.budgetBitrate;
    }

    // payloadOffset counts from the end of the header: with a 20-byte header, 12 bytes of reset
    // data and size 100, the payload starts at 32 and has 68 bytes.
    const uint32_t payloadStart = afterHeader + static_cast<uint32_t>(record.payloadOffset);
    const uint32_t payloadLength = size - payloadStart; // decodeResetData kept it within size
    record.payloadLength = static_cast<int32_t>(payloadLength);
    std::memcpy(record.payload, data + payloadStart, payloadLength);
    // Clears the tail so that no bytes of a longer, earlier payload stay in a reused record.
    std::memset(record.payload + payloadLength, 0, sizeof record.payload - payloadLength);
    return RecordStatus::Ok;
}

} // namespace TRP
