#pragma once
// The header parse and record fill of one stream packet, with the contracts
// the receiver relies on; shared by the targets that reach them directly
// and through the decryptor.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_harness.h"
#include "net/packet_header.h"
#include "net/packet_record.h"

namespace fuzz {

// `packet` holds exactly the packet's bytes (an ExactCopy), so any read past
// it is caught.
inline void parsePacket(const ExactCopy& packet)
{
    const uint8_t* data = packet.data();
    const uint32_t length = packet.size32();
    TRP::Header header;
    const TRP::HeaderStatus status = TRP::decodeHeader(data, length, header);
    if (packet.size() > TRP::kMaxDatagramSize)
        require(status == TRP::HeaderStatus::Oversized, "a datagram longer than a slot is refused");
    if (status != TRP::HeaderStatus::Ok) {
        require(header.headerLength == 0, "a refused header has no length");
        return;
    }
    require(header.headerLength >= 8 && header.headerLength <= 15, "header of 8 to 15 bytes");
    require(static_cast<uint32_t>(header.headerLength) <= length, "header within the datagram");
    require(header.version <= TRP::kNewestVersion, "known version");

    auto record = std::make_unique<PacketRecord>();
    if (TRP::fillPacketRecord(data, length, header, false, 1, 8854, *record) != TRP::RecordStatus::Ok)
        return;
    require(record->payloadLength >= 0, "payload length not negative");
    const int64_t total = int64_t{record->headerLength} + record->payloadOffset + record->payloadLength;
    require(total == static_cast<int64_t>(length), "header, reset data and payload make up the datagram");
    require(header.reset || record->payloadOffset == 0, "reset data only in reset packets");
    const auto payloadLength = static_cast<size_t>(record->payloadLength);
    require(std::memcmp(record->payload, data + (length - payloadLength), payloadLength) == 0,
            "payload copied as sent");
    for (size_t i = payloadLength; i < sizeof record->payload; ++i)
        require(record->payload[i] == 0, "payload slot zero after the payload");
}

} // namespace fuzz
