/*
 * Builds once, on first use, a table whose row k fades in and out along the halves of a 2k-point
 * Hamming window, with ones between; row 0 stays all ones.
 */
#include <cmath>
#include <numbers>

#include "codec/linear_predictor.h"

namespace codec {

namespace {

TaperWindowTable makeTable()
{
    TaperWindowTable table{};
    for (auto& row : table)
        row.fill(1.0);
    for (int k = 1; k <= 16; ++k) {
        const double length = 2.0 * k - 1.0;
        auto h = [&](int j) { return 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * j / length); };
        auto& row = table[static_cast<size_t>(k)];
        for (int j = 0; j < k; ++j)
            row[static_cast<size_t>(j)] = h(j);
        // The falling half is aligned to index 31: for k = 2, j = 2 and 3 land at 30 and 31.
        for (int j = k; j < 2 * k; ++j)
            row[static_cast<size_t>(32 - 2 * k + j)] = h(j);
    }
    return table;
}

} // namespace

const TaperWindowTable& taperWindowTable()
{
    static const TaperWindowTable table = makeTable();
    return table;
}

} // namespace codec
