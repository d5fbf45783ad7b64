#include "codec/quantizer.h"

#include <algorithm>

namespace codec {

template <class T>
bool buildLevelTable(std::size_t tableIndex, LevelTable<T>& table) noexcept
{
    // Zero first: the tail past levelCount must read as 0 whatever the
    // storage held, and a bad index must leave nothing half-built.
    std::fill(std::begin(table.levels), std::end(table.levels), T(0));
    table.levelCount = 0;
    table.levelCountLog2 = 0;
    table.knee = 0;
    if (tableIndex >= kLevelTableCount) {
        return false;
    }

    const LevelTableRow& row = levelTableRows[tableIndex];
    const auto levelCountLog2 = static_cast<std::int32_t>(5 + tableIndex);
    const std::int32_t levelCount = std::int32_t{1} << levelCountLog2;
    table.levelCount = levelCount;
    table.levelCountLog2 = levelCountLog2;
    table.knee = row.knee;

    for (std::int32_t i = 0; i <= row.knee; ++i) {
        table.levels[i] = static_cast<T>(i);
    }
    // The chain is carried in double for both precisions and each product is
    // rounded before the next one uses it. A running sum of growing steps, a
    // power function or a float chain trace the same curve but differ in the
    // last bits (up to hundreds of ulp in double), which an encoder quantising
    // against these exact values would hear as error.
    double level = static_cast<double>(row.knee);
    for (std::int32_t i = row.knee + 1; i < levelCount; ++i) {
        level = level * row.ratio;
        table.levels[i] = static_cast<T>(level);
    }
    return true;
}

template <class T, int N>
Quantizer<T, N>::Quantizer(QuillmuxInstanceConfig* instanceConfig) noexcept
    : config(instanceConfig), step(kInitialStep), stepFloor(kInitialStepFloor)
{
    for (std::size_t k = 0; k < kLevelTableCount; ++k) {
        buildLevelTable(k, tables[k]);  // cannot fail: k is in range
    }
}

template struct Quantizer<float, 1>;
template struct Quantizer<double, 1>;
template bool buildLevelTable<float>(std::size_t, LevelTable<float>&) noexcept;
template bool buildLevelTable<double>(std::size_t, LevelTable<double>&) noexcept;

}  // namespace codec
