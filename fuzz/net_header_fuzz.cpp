// Packet header parser and packet record fill on arbitrary datagrams: never
// a read past the datagram, and an accepted record stays consistent with it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "net/packet_header.h"
#include "net/packet_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static auto record = std::make_unique<PacketRecord>();
    if (size > 8192)
        return 0;
    const uint32_t length = static_cast<uint32_t>(size);
    TRP::Header header;
    if (TRP::decodeHeader(data, length, header) != TRP::HeaderStatus::Ok)
        return 0;
    if (header.headerLength < 8 || header.headerLength > 15 || static_cast<uint32_t>(header.headerLength) > length)
        std::abort();
    if (TRP::fillPacketRecord(data, length, header, false, 1, 8854, *record) != TRP::RecordStatus::Ok)
        return 0;
    const int64_t total = int64_t{record->headerLength} + record->payloadOffset + record->payloadLength;
    if (record->payloadLength < 0 || total != static_cast<int64_t>(length))
        std::abort();
    if (!header.reset && record->payloadOffset != 0)
        std::abort();
    return 0;
}
