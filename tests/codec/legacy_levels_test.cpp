// Version-0 escape range and level tables, rebuilt from the bitrate on every
// reset packet.
#include "codec/legacy_levels.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <memory>

namespace {

using codec::LegacyEscapeRange;
using codec::LegacyLevelTable;
using codec::levelForMagnitude;
using codec::rebuildLegacyLevelTables;

std::uint64_t bitsOf(double value)
{
    return std::bit_cast<std::uint64_t>(value);
}

// The three channel tables of a version-0 decoder, on the heap (32 KiB each).
struct ChannelTables {
    std::unique_ptr<LegacyLevelTable> a = std::make_unique<LegacyLevelTable>();
    std::unique_ptr<LegacyLevelTable> b = std::make_unique<LegacyLevelTable>();
    std::unique_ptr<LegacyLevelTable> c = std::make_unique<LegacyLevelTable>();

    LegacyEscapeRange rebuild(std::uint32_t bitrate)
    {
        const std::array<LegacyLevelTable*, 3> all{a.get(), b.get(), c.get()};
        return rebuildLegacyLevelTables(bitrate, all);
    }
};

// One row per bitrate band; the last level is the published value to two
// decimals.
struct Band {
    std::uint32_t lowest;
    std::uint32_t highest;
    std::int32_t n;
    std::int32_t levelCount;
    std::int32_t rawBits;
    double lastLevel;
};

constexpr Band kBands[] = {
    {1, 95, 1, 18, 5, 65536.00},
    {96, 159, 2, 28, 5, 50502.34},
    {160, 223, 4, 48, 6, 58774.72},
    {224, 287, 8, 85, 7, 61756.36},
    {288, 351, 16, 154, 8, 64741.77},
    {352, 415, 32, 280, 9, 63980.63},
    {416, 479, 64, 512, 9, 65463.92},
    {480, 543, 128, 930, 10, 65220.22},
    {544, 576, 256, 1679, 11, 65450.15},
};

TEST(LegacyLevels, EveryBitrateBandGivesItsEscapeRangeAndTables)
{
    ChannelTables tables;
    for (const Band& band : kBands) {
        for (std::uint32_t bitrate : {band.lowest, band.highest}) {
            SCOPED_TRACE(testing::Message() << bitrate << " kbit/s");
            const LegacyEscapeRange range = tables.rebuild(bitrate);
            EXPECT_EQ(codec::legacyDirectRange(bitrate), band.n);
            EXPECT_EQ(range.maxDirect, band.n);
            EXPECT_EQ(range.positiveEscape, band.n + 1);
            EXPECT_EQ(range.negativeEscape, -(band.n + 1));
            EXPECT_EQ(range.rawBits, band.rawBits);

            for (const LegacyLevelTable* t : {tables.a.get(), tables.b.get(), tables.c.get()}) {
                ASSERT_EQ(t->levelCount, band.levelCount);
                // The linear run: every magnitude up to one past the direct range.
                for (std::int32_t i = 0; i <= band.n + 1; ++i) {
                    ASSERT_EQ(bitsOf(t->levels[i]), bitsOf(static_cast<double>(i))) << "level " << i;
                }
                for (std::int32_t i = 1; i < t->levelCount; ++i) {
                    ASSERT_GT(t->levels[i], t->levels[i - 1]) << "level " << i;
                }
                const double last = t->levels[t->levelCount - 1];
                EXPECT_LE(last, 65536.0);
                EXPECT_NEAR(last, band.lastLevel, 0.005);
                // The raw width reaches every level, and not one bit more.
                EXPECT_GE(std::int64_t{1} << range.rawBits, t->levelCount);
                EXPECT_LT(std::int64_t{1} << (range.rawBits - 1), t->levelCount);
            }
            EXPECT_EQ(std::memcmp(tables.a->levels, tables.b->levels, sizeof(tables.a->levels)), 0);
            EXPECT_EQ(std::memcmp(tables.a->levels, tables.c->levels, sizeof(tables.a->levels)), 0);
        }
    }
}

TEST(LegacyLevels, ExactSequencesAtTheBandEdges)
{
    ChannelTables tables;

    // 64 kbit/s: n = 1, so each level doubles: 0, 1, 2, 4, ... 65536 exactly.
    tables.rebuild(64);
    ASSERT_EQ(tables.a->levelCount, 18);
    EXPECT_EQ(bitsOf(tables.a->levels[0]), bitsOf(0.0));
    for (int i = 1; i < 18; ++i) {
        EXPECT_EQ(bitsOf(tables.a->levels[i]), bitsOf(std::ldexp(1.0, i - 1))) << "level " << i;
    }

    // 96 kbit/s: n = 2: 0, 1, 2, 3, then each level grows by half.
    tables.rebuild(96);
    const double expected96[] = {0.0, 1.0, 2.0, 3.0, 4.5, 6.75};
    for (std::size_t i = 0; i < std::size(expected96); ++i) {
        EXPECT_EQ(bitsOf(tables.a->levels[i]), bitsOf(expected96[i])) << "level " << i;
    }

    // 576 kbit/s: n = 256: linear up to 257, then 258 + 1/256.
    tables.rebuild(576);
    EXPECT_EQ(bitsOf(tables.a->levels[257]), bitsOf(257.0));
    EXPECT_EQ(bitsOf(tables.a->levels[258]), bitsOf(258.0 + 1.0 / 256.0));
}

// The escape raw bits reach past the last level (5 bits reach 31 with 18
// levels), and a previous reset at a higher bitrate filled far more slots.
TEST(LegacyLevels, MagnitudesPastTheTableReadZeroNeverStaleLevels)
{
    ChannelTables tables;
    tables.rebuild(576);
    ASSERT_GT(tables.a->levels[1000], 0.0);

    const LegacyEscapeRange range = tables.rebuild(64);
    const std::uint32_t largestRaw = (1u << range.rawBits) - 1;  // 31
    for (std::size_t i = 18; i < codec::kLevelTableCapacity; ++i) {
        ASSERT_EQ(bitsOf(tables.a->levels[i]), bitsOf(0.0)) << "slot " << i;
    }
    EXPECT_EQ(bitsOf(levelForMagnitude(*tables.a, 17)), bitsOf(65536.0));
    for (std::uint32_t m : {18u, largestRaw, 1000u, 2047u, 4096u, 8190u, std::numeric_limits<std::uint32_t>::max()}) {
        EXPECT_EQ(bitsOf(levelForMagnitude(*tables.a, m)), bitsOf(0.0)) << "magnitude " << m;
    }

    // A fresh table, never rebuilt, is all zeros too.
    const auto fresh = std::make_unique<LegacyLevelTable>();
    EXPECT_EQ(fresh->levelCount, 0);
    EXPECT_EQ(bitsOf(levelForMagnitude(*fresh, 100)), bitsOf(0.0));
}

// Reset processing never passes 0 or more than 576; a stray value must still
// give a table that fits its storage.
TEST(LegacyLevels, OutOfRangeBitratesStayInsideTheStorage)
{
    ChannelTables tables;
    const LegacyEscapeRange atZero = tables.rebuild(0);
    EXPECT_EQ(atZero.maxDirect, 1);
    EXPECT_EQ(tables.a->levelCount, 18);

    for (std::uint32_t bitrate : {577u, 1000u, std::numeric_limits<std::uint32_t>::max()}) {
        SCOPED_TRACE(testing::Message() << bitrate << " kbit/s");
        const LegacyEscapeRange range = tables.rebuild(bitrate);
        EXPECT_EQ(range.maxDirect, 256);
        EXPECT_EQ(range.rawBits, 11);
        EXPECT_EQ(tables.a->levelCount, 1679);
    }
}

TEST(LegacyLevels, MissingTablesAreSkippedAndTheWidthStillSet)
{
    ChannelTables tables;
    const std::array<LegacyLevelTable*, 3> withGap{tables.a.get(), nullptr, tables.c.get()};
    EXPECT_EQ(rebuildLegacyLevelTables(416, withGap).rawBits, 9);
    EXPECT_EQ(tables.a->levelCount, 512);
    EXPECT_EQ(tables.b->levelCount, 0);
    EXPECT_EQ(tables.c->levelCount, 512);

    const LegacyEscapeRange none = rebuildLegacyLevelTables(576, {});
    EXPECT_EQ(none.maxDirect, 256);
    EXPECT_EQ(none.rawBits, 11);
}

}  // namespace
