#include "recovery/row_padding.h"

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
    if (padding < lengthBytes || padding > rowBytes - kShortestPadded) {
        return -1;
    }
    return static_cast<std::int32_t>(rowBytes - padding);
}

} // namespace recovery
