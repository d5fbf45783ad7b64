#pragma once
// The header of a recovery packet. A datagram of at least 2 bytes whose
// byte 1 has bit 7 set carries one recovery row of a redundancy block: an
// 11-byte header read most significant bit first across byte boundaries
// (version 8 bits, the flag bit, timestamp 32, duration 16, row 8, k 8, m 8,
// 7 spare bits), then the row itself. Every field after the flag starts one
// bit into its byte.
#include <cstdint>

namespace recovery {

inline constexpr std::uint32_t kRecoveryHeaderBytes = 11;

struct RecoveryHeader {
    std::uint8_t version = 255;  // 255 until parsed
    std::uint64_t timestamp = 0; // wire timestamp of the block's first packet (32 bits, not widened)
    std::uint64_t duration = 0;  // samples per normal packet of the block (16 bits)
    std::uint8_t row = 0;        // recovery row number, 0 .. m - 1
    std::uint8_t k = 0;          // normal packets in the block
    std::uint8_t m = 0;          // recovery rows in the block
    std::int32_t headerLength = 0;
};

// Byte 1 bit 7 set, in a datagram of 2 bytes or more. Shorter datagrams are
// normal packets whatever they hold.
inline bool isRecoveryPacket(const std::uint8_t* data, std::uint32_t size)
{
    return size >= 2 && (data[1] & 0x80u) != 0;
}

// Reads the 11-byte header. False, with `header` untouched, when the
// datagram is shorter; no field is range-checked here. The row starts at
// data + headerLength.
bool parseRecoveryHeader(const std::uint8_t* data, std::uint32_t size, RecoveryHeader& header);

// Why a parsed header cannot belong to a redundancy block (None: it can).
enum class RecoveryRefusal { None, KOrMZero, TooManyRows, DurationZero, RowIndex };
RecoveryRefusal checkRecoveryHeader(const RecoveryHeader& header);

} // namespace recovery
