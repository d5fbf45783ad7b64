#pragma once
// Getting a packet's length back from a rebuilt row. Normal packets are
// padded to the block's row size B before encoding: bits 3-2 of byte 1 give
// N, the count of length bytes, and the last N bytes of the row hold P, the
// number of bytes added (length bytes included), most significant first.
#include <cstdint>

namespace recovery {

// The length B - P of the packet in a rebuilt row of rowBytes bytes, or -1
// when the row cannot hold a valid padded packet: N of 3 (no stored copy
// carries it), a non-zero N with P = 0, or a P that would leave fewer than
// the two bytes that carry N. A corrupt or foreign recovery row must never
// produce a length beyond the row.
std::int32_t restoredPacketLength(const std::uint8_t* row, std::uint32_t rowBytes);

} // namespace recovery
