/*
 * Sets up pointer tables in which any XOR of four neighbouring sub-blocks is one source: single
 * sub-blocks are read in place, sums live in scratch, so scratch and sources must both be bound
 * before the sums are filled.
 */
#include "recovery/erasure_block.h"

#include "recovery/xor_kernels.h"

namespace recovery {
namespace {

constexpr std::array<int, XorWindowTable::kCombinationSlots> kCombinationSlotOrder = {3, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15};

} // namespace

void XorWindowTable::bindScratch(std::uint8_t* scratch, int table, std::int32_t subBytes)
{
    for (int i = 0; i < kCombinationSlots; ++i) {
        // Table 1, slot 9 (i = 4) gets scratch sub-block 11 * 1 + 4 = 15, so a pair's two tables
        // never overlap.
        slot[static_cast<std::size_t>(kCombinationSlotOrder[static_cast<std::size_t>(i)])] =
            scratch + static_cast<std::ptrdiff_t>(kCombinationSlots * table + i) * subBytes;
    }
}

void XorWindowTable::bindSources(std::uint8_t* row, int window, std::int32_t subBytes)
{
    std::uint8_t* first = row + static_cast<std::ptrdiff_t>(4 * window) * subBytes;
    slot[1] = first;
    slot[2] = first + subBytes;
    slot[4] = first + 2 * static_cast<std::ptrdiff_t>(subBytes);
    slot[8] = first + 3 * static_cast<std::ptrdiff_t>(subBytes);
}

void XorWindowTable::fillCombinations(std::int32_t subBytes)
{
    // The sums go stale once bindSources points at another row, until this runs again.
    xorKernels().fillWindow(slot.data(), subBytes);
}

void WindowTablePair::bindScratch(std::uint8_t* scratch, std::int32_t subBytes)
{
    for (std::size_t t = 0; t < table.size(); ++t) {
        // bindScratch leaves slots 0, 1, 2, 4 and 8 alone; they stay null until bindSources sets
        // the last four.
        table[t].slot.fill(nullptr);
        table[t].bindScratch(scratch, static_cast<int>(t), subBytes);
    }
}

} // namespace recovery
