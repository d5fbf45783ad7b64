#include "codec/legacy_levels.h"

#include <algorithm>

namespace codec {

namespace {

constexpr double kLegacyTopLevel = 65536.0;

// Smallest w >= 0 with 2^w >= count: the raw bits that can carry every
// index of a table of `count` levels.
std::int32_t bitsForCount(std::int32_t count) noexcept
{
    std::int32_t bits = 0;
    while ((std::int64_t{1} << bits) < count) {
        ++bits;
    }
    return bits;
}

// Walks the levels of the bitrate's table in order, handing each to `store`;
// returns their count. With n at most 256 the walk ends after 1,679 levels;
// the capacity test only guards the storage should the constants change.
template <class Store>
std::int32_t forEachLegacyLevel(std::uint32_t bitrate, Store store) noexcept
{
    const double n = static_cast<double>(legacyDirectRange(bitrate));
    std::int32_t count = 0;
    double level = 0.0;
    while (count < static_cast<std::int32_t>(kLevelTableCapacity)) {
        store(count, level);
        ++count;
        level = level + std::max(level, n) / n;
        if (level > kLegacyTopLevel) {
            break;
        }
    }
    return count;
}

}  // namespace

std::int32_t legacyDirectRange(std::uint32_t bitrate) noexcept
{
    const std::uint32_t capped = std::min(bitrate, kLegacyMaxBitrate);
    const std::uint32_t excess = capped > 64 ? capped - 64 : 0;
    // Rounded to the nearest multiple of 64 kbit/s by truncating x + 0.5,
    // as the encoder does; exact in double for every capped bitrate.
    const auto exponent = static_cast<std::int32_t>(static_cast<double>(excess) * 0.015625 + 0.5);
    return std::int32_t{1} << exponent;
}

std::int32_t buildLegacyLevelTable(std::uint32_t bitrate, LegacyLevelTable& table) noexcept
{
    const std::int32_t count = forEachLegacyLevel(bitrate, [&table](std::int32_t index, double level) {
        table.levels[index] = level;
    });
    // A previous reset at a higher bitrate left more levels: clear them so a
    // magnitude past this table's end reads 0, not a stale level.
    std::fill(std::begin(table.levels) + count, std::end(table.levels), 0.0);
    table.levelCount = count;
    return count;
}

LegacyEscapeRange rebuildLegacyLevelTables(std::uint32_t bitrate,
                                           std::span<LegacyLevelTable* const> tables) noexcept
{
    const std::int32_t n = legacyDirectRange(bitrate);
    LegacyEscapeRange range;
    range.maxDirect = n;
    range.positiveEscape = n + 1;
    range.negativeEscape = -(n + 1);

    std::int32_t widest = 0;
    bool anyTable = false;
    for (LegacyLevelTable* table : tables) {
        if (table == nullptr) {
            continue;
        }
        widest = std::max(widest, bitsForCount(buildLegacyLevelTable(bitrate, *table)));
        anyTable = true;
    }
    if (!anyTable) {
        // No table to size it by: use the width the tables would need, so the
        // entropy decoder is still set up consistently.
        widest = bitsForCount(forEachLegacyLevel(bitrate, [](std::int32_t, double) {}));
    }
    range.rawBits = widest;
    return range;
}

}  // namespace codec
