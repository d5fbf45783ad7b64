/*
 * Pads a packet in place to the block's row size, and gets the packet's length back once such a
 * row is rebuilt. Both functions must agree on where the count and the pad length lie, so they
 * change together.
 */
#include "recovery/row_padding.h"

#include <cstring>

namespace recovery {

std::int32_t restoredPacketLength(const std::uint8_t* row, std::uint32_t rowBytes)
{
    // A packet shorter than two bytes has no byte 1 to carry N.
    constexpr std::uint32_t kShortestPadded = 2;
    if (rowBytes < kShortestPadded || rowBytes > 0x7FFFFFFFu) {
        return -1;
    }
    const unsigned lengthBytes = (row[1] >> 2) & 3u;
    if (lengthBytes == 0) {
        return static_cast<std::int32_t>(rowBytes);
    }
    if (lengthBytes == 3) {
        return -1;
    }
    std::uint32_t padding = 0;
    for (std::uint32_t i = rowBytes - lengthBytes; i < rowBytes; ++i) {
        padding = (padding << 8) | row[i];
    }
    // In a row of 1000 bytes with N = 2 and last bytes 0x01 0x2C, P is 300 and the length 700; a P
    // above 998 is refused.
    if (padding < lengthBytes || padding > rowBytes - kShortestPadded) {
        return -1;
    }
    return static_cast<std::int32_t>(rowBytes - padding);
}

void padNormalRow(std::uint8_t* row, std::uint32_t length, std::uint32_t rowBytes)
{
    if (length >= rowBytes) {
        return;
    }
    const std::uint32_t padding = rowBytes - length;
    const unsigned lengthBytes = padding <= 255 ? 1u : 2u;
    row[1] = static_cast<std::uint8_t>(row[1] | (lengthBytes << 2));
    std::memset(row + length, 0, padding);
    if (lengthBytes == 2) {
        row[rowBytes - 2] = static_cast<std::uint8_t>(padding >> 8);
    }
    row[rowBytes - 1] = static_cast<std::uint8_t>(padding);
}

} // namespace recovery
