#include "recovery/erasure_block.h"

#include "recovery/xor_kernels.h"

namespace recovery {
namespace {

constexpr std::array<int, XorWindowTable::kCombinationSlots> kCombinationSlotOrder = {3, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15};

struct FillStep {
    int target;
    int first;
    int second;
};

// Each step reads only direct slots or combinations written before it.
constexpr std::array<FillStep, XorWindowTable::kCombinationSlots> kFillSteps = {{
    {3, 1, 2}, {6, 2, 4}, {5, 1, 4}, {7, 1, 6}, {9, 1, 8}, {12, 4, 8},
    {10, 2, 8}, {11, 3, 8}, {13, 1, 12}, {14, 2, 12}, {15, 3, 12},
}};

} // namespace

void XorWindowTable::bindScratch(std::uint8_t* scratch, int table, std::int32_t subBytes)
{
    for (int i = 0; i < kCombinationSlots; ++i) {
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
    for (const FillStep& step : kFillSteps) {
        xorBlocks(slot[static_cast<std::size_t>(step.target)], slot[static_cast<std::size_t>(step.first)],
                  slot[static_cast<std::size_t>(step.second)], subBytes);
    }
}

void WindowTablePair::bindScratch(std::uint8_t* scratch, std::int32_t subBytes)
{
    for (std::size_t t = 0; t < table.size(); ++t) {
        table[t].slot.fill(nullptr);
        table[t].bindScratch(scratch, static_cast<int>(t), subBytes);
    }
}

} // namespace recovery
