#pragma once
// Datagrams a forger makes from a stream's own, for tests of what the
// program plays beside them.
#include <cstdint>
#include <optional>
#include <random>

#include "net/packet_header.h"
#include "support/net/packet_builder.h"

namespace apptest {

inline bool isResetPacket(const nettest::Bytes& datagram)
{
    return datagram.size() > 1 && (datagram[1] & 0x40) != 0;
}

// The stream's normal packet `own` with random bytes for its payload, as
// long as its own: a packet for its place that parses and never decodes.
// None for a reset packet, or where the header does not parse.
inline std::optional<nettest::Bytes> withRandomPayload(const nettest::Bytes& own, std::mt19937& random)
{
    TRP::Header header;
    if (isResetPacket(own)
        || TRP::decodeHeader(own.data(), static_cast<uint32_t>(own.size()), header) != TRP::HeaderStatus::Ok)
        return std::nullopt;
    nettest::Bytes forged(own.begin(), own.begin() + header.headerLength);
    while (forged.size() < own.size())
        forged.push_back(static_cast<uint8_t>(random()));
    return forged;
}

} // namespace apptest
