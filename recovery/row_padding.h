#pragma once
// Getting a packet's length back from a rebuilt row. Normal packets are
// padded to the block's row size B before encoding: bits 3-2 of byte 1 give
// N, the count of length bytes, and the last N bytes of the row hold P, the
// number of bytes added (length bytes included), most significant first.
#include <cstdint>

namespace recovery {

// The bits of byte 1 that carry N in a padded row (0 in every packet sent).
inline constexpr std::uint8_t kPaddingCountBits = 0x0C;

// The length B - P of the packet in a rebuilt row of rowBytes bytes, or -1
// when the row cannot hold a valid padded packet: N of 3 (no stored copy
// carries it), a non-zero N with P = 0, or a P that would leave fewer than
// the two bytes that carry N. A corrupt or foreign recovery row must never
// produce a length beyond the row.
std::int32_t restoredPacketLength(const std::uint8_t* row, std::uint32_t rowBytes);

// Pads the packet of `length` bytes at the front of `row` (which has room for
// rowBytes bytes) to rowBytes: zeros, then the pad length P = rowBytes - length
// in the last N bytes (N = 1 up to 255, 2 from 256), and N in byte 1 bits 3-2,
// which must be 0 on arrival. A packet of rowBytes or more is left as it is.
// The packet must be at least 2 bytes long.
void padNormalRow(std::uint8_t* row, std::uint32_t length, std::uint32_t rowBytes);

} // namespace recovery
