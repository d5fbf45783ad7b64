#pragma once
// Escape range and reconstruction levels of stream-format version 0.
//
// In a version-0 stream the bitrate alone decides how coded values become
// levels: magnitudes up to n = 2^k have a Huffman symbol of their own, larger
// ones are sent as an escape symbol followed by `rawBits` raw bits; the
// magnitude then indexes a table that rises by 1 up to n + 1 and from there
// geometrically (each level the previous plus the previous / n) up to 65536.
// Every version-0 reset packet rebuilds the escape fields and the three
// channel tables from the bitrate in force, even when it has not changed.
//
// rawBits can express magnitudes past the last level (count 18 needs 5 bits,
// which reach 31). Those reads go through codec::levelForMagnitude(), and
// every slot past the levels in use is 0, so they reconstruct as silence and
// never as a level left over from an earlier, higher bitrate.
#include <cstdint>
#include <span>

#include "codec/quantizer.h"

namespace codec {

// The largest version-0 bitrate (kbit/s). Reset processing caps the stream's
// bitrate to it; the table builder caps again so that no bitrate can make a
// table outgrow its storage.
inline constexpr std::uint32_t kLegacyMaxBitrate = 576;

// One channel's version-0 level table, zero-filled from construction on.
struct LegacyLevelTable {
    double levels[kLevelTableCapacity]{};
    std::int32_t levelCount = 0;
};

// Escape fields of the version-0 entropy decoder for one bitrate.
struct LegacyEscapeRange {
    std::int32_t maxDirect = 0;       // n: the largest magnitude with a symbol of its own
    std::int32_t positiveEscape = 0;  // n + 1: followed by a raw magnitude
    std::int32_t negativeEscape = 0;  // -(n + 1): followed by a raw magnitude, negated
    std::int32_t rawBits = 0;         // width of the raw magnitude
};

// n = 2^k with k = trunc(max(b - 64, 0) * 0.015625 + 0.5), b capped at
// kLegacyMaxBitrate: 1 for 1..95 kbit/s up to 256 for 544..576 kbit/s.
[[nodiscard]] std::int32_t legacyDirectRange(std::uint32_t bitrate) noexcept;

// Rebuilds one table for the bitrate: levels from slot 0, zeros after them,
// levelCount set. Returns the level count (18 to 1,679).
std::int32_t buildLegacyLevelTable(std::uint32_t bitrate, LegacyLevelTable& table) noexcept;

// The whole version-0 set-up for a bitrate: rebuilds every table given
// (channels A, B and C in that order; null entries are skipped) and returns
// the escape fields, rawBits being the widest any table needs. The caller
// copies the fields into its entropy decoder and each table's levelCount into
// the matching channel state.
LegacyEscapeRange rebuildLegacyLevelTables(std::uint32_t bitrate,
                                           std::span<LegacyLevelTable* const> tables) noexcept;

}  // namespace codec
