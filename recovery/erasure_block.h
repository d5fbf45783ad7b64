#pragma once
// The row descriptor the erasure decoder works on, and the XOR window tables
// that let its windowed routines apply any selection of a row's sub-blocks
// with at most two precomputed sources.
#include <array>
#include <cstddef>
#include <cstdint>

namespace recovery {

// One row handed to the decoder: its bytes and its row number (0..k-1 a
// normal row, k + j recovery row j). Rows are 8 sub-blocks of blockBytes / 8.
struct ErasureBlock {
    std::uint8_t* data = nullptr;
    std::uint8_t row = 0;
};

inline std::uint8_t* subBlock(ErasureBlock* const* rows, int bitRow, std::int32_t subBytes)
{
    return rows[bitRow / 8]->data + static_cast<std::ptrdiff_t>(bitRow % 8) * subBytes;
}

// Sixteen sub-block pointers for one half (window) of a source row: slot v
// stands for the XOR of the window's sub-blocks named by the bits of v. Slots
// 1, 2, 4, 8 point straight into the source row; the eleven others point at
// scratch sub-blocks that fillCombinations writes. Slot 0 is never read.
struct XorWindowTable {
    static constexpr int kCombinationSlots = 11;

    std::array<std::uint8_t*, 16> slot{};

    // Points the eleven combination slots (3, 5, 6, 7, 9..15, in that order)
    // at scratch + (11 * table + i) * subBytes.
    void bindScratch(std::uint8_t* scratch, int table, std::int32_t subBytes);
    // Points slots 1, 2, 4, 8 at sub-blocks 4w .. 4w + 3 of the row.
    void bindSources(std::uint8_t* row, int window, std::int32_t subBytes);
    // Writes the eleven combinations from the direct slots in one pass.
    void fillCombinations(std::int32_t subBytes);
};

// How many table pairs the work area's scratch holds: the elimination of the
// received normal rows fills the tables of this many rows at a time, so each
// destination sub-block is read and written once per batch, not per row.
inline constexpr int kScratchTablePairs = 8;

// The pair a windowed routine uses. In the elimination and the forward
// substitution table 0 covers sub-blocks 0-3 (low nibble) and table 1
// sub-blocks 4-7 (high nibble); the back substitution uses them the other
// way round (table 0 the high half), filling them for its own sources.
struct WindowTablePair {
    std::array<XorWindowTable, 2> table;

    void bindScratch(std::uint8_t* scratch, std::int32_t subBytes);
};

} // namespace recovery
