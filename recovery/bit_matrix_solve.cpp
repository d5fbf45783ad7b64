#include "recovery/bit_matrix_solve.h"

#include "recovery/xor_kernels.h"

#include <algorithm>
#include <bit>

namespace recovery {
namespace {

// A view of the bit matrix: a row pointer and the row's byte for row group g
// (its eight columns 8g .. 8g + 7, which always lie in one word). Word is
// const for the routines that only read the matrix.
template <class Word>
struct BitRows {
    Word* base;
    std::int32_t words;

    Word* row(std::int32_t t) const { return base + static_cast<std::ptrdiff_t>(t) * words; }
    unsigned groupByte(std::int32_t t, std::int32_t group) const
    {
        return static_cast<unsigned>(row(t)[group / 8] >> (8 * (group % 8))) & 0xFFu;
    }
};

template <class Word>
BitRows<Word> view(Word* bitMatrix, std::int32_t words)
{
    return BitRows<Word>{bitMatrix, words};
}

void swapWords(std::uint64_t* a, std::uint64_t* b, std::int32_t count)
{
    std::swap_ranges(a, a + count, b);
}

// Finds the first bit row from `from` to last with `column` set; -1 if none.
template <class Word>
std::int32_t findPivot(const BitRows<Word>& bits, std::int32_t column, std::int32_t from, std::int32_t rowCount)
{
    const std::int32_t word = column / 64;
    const std::uint64_t mask = std::uint64_t{1} << (column % 64);
    for (std::int32_t r = from; r < rowCount; ++r) {
        if (bits.row(r)[word] & mask) {
            return r;
        }
    }
    return -1;
}

// Applies the selection `value` (bit 0 = slot 1 of the low table .. bit 7 =
// slot 8 of the high table) of the source row held in the pair to dst.
void applySelection(std::uint8_t* dst, unsigned value, const XorWindowTable& low, const XorWindowTable& high,
                    std::int32_t subBytes)
{
    const unsigned lo = value & 15u;
    const unsigned hi = value >> 4;
    if (lo != 0 && hi != 0) {
        xorInto2(dst, low.slot[lo], high.slot[hi], subBytes);
    } else if (lo != 0) {
        xorInto(dst, low.slot[lo], subBytes);
    } else if (hi != 0) {
        xorInto(dst, high.slot[hi], subBytes);
    }
}

// In one window of four sub-blocks (slots 1, 2, 4, 8 of the table), each later
// sub-block takes every earlier one whose bit is set in its nibble. The
// nibble of the window's row j is (word >> shift) & 15.
void forwardFixUp(const BitRows<const std::uint64_t>& bits, std::int32_t base, std::int32_t group, int shift, XorWindowTable& table,
                  std::int32_t subBytes)
{
    for (int j = 1; j < 4; ++j) {
        const unsigned nibble = (bits.row(base + j)[group / 8] >> shift) & 15u;
        for (int i = 0; i < j; ++i) {
            if ((nibble >> i) & 1u) {
                xorInto(table.slot[1u << j], table.slot[1u << i], subBytes);
            }
        }
    }
}

// Mirror image for the back substitution: rows from the third down to the
// first take every higher sub-block of the window whose bit is set.
void backwardFixUp(const BitRows<const std::uint64_t>& bits, std::int32_t base, std::int32_t group, int shift, XorWindowTable& table,
                   std::int32_t subBytes)
{
    for (int j = 2; j >= 0; --j) {
        const unsigned nibble = (bits.row(base + j)[group / 8] >> shift) & 15u;
        for (int i = 3; i > j; --i) {
            if ((nibble >> i) & 1u) {
                xorInto(table.slot[1u << j], table.slot[1u << i], subBytes);
            }
        }
    }
}

// Calls f(column) for every set bit of the row in columns from .. to - 1,
// ascending.
template <class F>
void forEachSetBit(const std::uint64_t* row, std::int32_t from, std::int32_t to, F f)
{
    if (from >= to) {
        return;
    }
    const std::int32_t lastWord = (to - 1) / 64;
    for (std::int32_t x = from / 64; x <= lastWord; ++x) {
        std::uint64_t word = row[x];
        if (x == from / 64) {
            word &= ~std::uint64_t{0} << (from % 64);
        }
        if (x == lastWord && to % 64 != 0) {
            word &= (std::uint64_t{1} << (to % 64)) - 1;
        }
        while (word != 0) {
            f(64 * x + std::countr_zero(word));
            word &= word - 1;
        }
    }
}

// Forward substitution with the lower factor over the columns from `first`
// on: each bit row below `first`, in ascending order, takes in one pass every
// earlier sub-block (column first .. r - 1) whose bit it has set. Those are
// final by then, so this equals the column-by-column order.
void forwardAccumulate(const BitRows<const std::uint64_t>& bits, ErasureBlock* const* rows, std::int32_t first,
                       std::int32_t rowCount, std::int32_t subBytes, const XorKernels& kernels)
{
    for (std::int32_t r = first + 1; r < rowCount; ++r) {
        XorAccumulator sum(subBlock(rows, r, subBytes), subBytes, kernels);
        forEachSetBit(bits.row(r), first, r, [&](std::int32_t column) { sum.add(subBlock(rows, column, subBytes)); });
    }
}

// Back substitution over columns 1 .. last: each bit row above `last`, from
// the bottom up, takes in one pass every later sub-block (column r + 1 ..
// last) whose bit it has set; those are final by then.
void backAccumulate(const BitRows<const std::uint64_t>& bits, ErasureBlock* const* rows, std::int32_t last,
                    std::int32_t subBytes, const XorKernels& kernels)
{
    for (std::int32_t r = last - 1; r >= 0; --r) {
        XorAccumulator sum(subBlock(rows, r, subBytes), subBytes, kernels);
        forEachSetBit(bits.row(r), r + 1, last + 1,
                      [&](std::int32_t column) { sum.add(subBlock(rows, column, subBytes)); });
    }
}

} // namespace

void triangulateBitMatrix(std::int32_t n, ErasureBlock* const* rows, std::uint64_t* bitMatrix, std::int32_t words,
                          std::int32_t subBytes)
{
    // Factorise the bits alone, then apply the recorded row additions to the
    // data in one pass per sub-block, and clear the record.
    factorBitMatrix(n, rows, bitMatrix, words, subBytes);
    const auto bits = view(bitMatrix, words);
    const std::int32_t rowCount = 8 * n;
    forwardAccumulate(view(static_cast<const std::uint64_t*>(bitMatrix), words), rows, 0, rowCount, subBytes,
                      xorKernels());
    for (std::int32_t r = 1; r < rowCount; ++r) {
        std::uint64_t* row = bits.row(r);
        for (std::int32_t x = 0; x < r / 64; ++x) {
            row[x] = 0;
        }
        row[r / 64] &= ~std::uint64_t{0} << (r % 64);
    }
}

void backSubstitute(std::int32_t n, ErasureBlock* const* rows, const std::uint64_t* bitMatrix, std::int32_t words,
                    std::int32_t subBytes)
{
    backAccumulate(view(bitMatrix, words), rows, 8 * n - 1, subBytes, xorKernels());
}

void factorBitMatrix(std::int32_t n, ErasureBlock* const* rows, std::uint64_t* bitMatrix, std::int32_t words,
                     std::int32_t subBytes)
{
    const auto bits = view(bitMatrix, words);
    const std::int32_t rowCount = 8 * n;
    for (std::int32_t q = 0; q + 1 < rowCount; ++q) {
        const std::int32_t pivot = findPivot(bits, q, q, rowCount);
        if (pivot < 0) {
            continue;
        }
        const std::int32_t w = q / 64;
        const int shift = q % 64;
        // Whole rows move, so the multipliers recorded for earlier columns
        // travel with their rows.
        if (pivot != q) {
            swapBlocks(subBlock(rows, q, subBytes), subBlock(rows, pivot, subBytes), subBytes);
            swapWords(bits.row(q), bits.row(pivot), words);
        }
        // Bit q stays set in every reduced row: it records that the pivot row
        // was added. Whether a row takes the pivot row is data, not a branch:
        // about half of them do, so a branch would miss half the time.
        const std::uint64_t above = ~std::uint64_t{1} << shift;
        const std::uint64_t* __restrict pivotRow = bits.row(q);
        const std::uint64_t pivotFirst = pivotRow[w] & above;
        for (std::int32_t r = pivot + 1; r < rowCount; ++r) {
            std::uint64_t* __restrict target = bits.row(r);
            const std::uint64_t take = std::uint64_t{0} - ((target[w] >> shift) & 1u);
            target[w] ^= pivotFirst & take;
            for (std::int32_t x = w + 1; x < words; ++x) {
                target[x] ^= pivotRow[x] & take;
            }
        }
    }
}

void forwardSubstituteWindowed(std::int32_t n, ErasureBlock* const* rows, const std::uint64_t* bitMatrix,
                               std::int32_t words, std::int32_t subBytes, WindowTablePair& tables)
{
    const auto bits = view(bitMatrix, words);
    const std::int32_t rowCount = 8 * n;
    XorWindowTable& low = tables.table[0];
    XorWindowTable& high = tables.table[1];

    // Row groups 0 .. n-4: solve the group's own eight sub-blocks, build the
    // pair from them, then give every later bit row all eight columns of the
    // group in one pass.
    for (std::int32_t g = 0; g + 3 < n; ++g) {
        const int shift = 8 * (g % 8);
        std::uint8_t* data = rows[g]->data;

        low.bindSources(data, 0, subBytes);
        forwardFixUp(bits, 8 * g, g, shift, low, subBytes);
        low.fillCombinations(subBytes);

        high.bindSources(data, 1, subBytes);
        for (int j = 0; j < 4; ++j) {
            const unsigned lo = (bits.row(8 * g + 4 + j)[g / 8] >> shift) & 15u;
            if (lo != 0) {
                xorInto(high.slot[1u << j], low.slot[lo], subBytes);
            }
        }
        forwardFixUp(bits, 8 * g + 4, g, shift + 4, high, subBytes);
        high.fillCombinations(subBytes);

        for (std::int32_t r = 8 * g + 8; r < rowCount; ++r) {
            applySelection(subBlock(rows, r, subBytes), bits.groupByte(r, g), low, high, subBytes);
        }
    }

    // The last three groups (24 columns) bit by bit.
    forwardAccumulate(bits, rows, std::max(0, rowCount - 24), rowCount, subBytes, xorKernels());
}

void triangulateBitMatrixWindowed(std::int32_t n, ErasureBlock* const* rows, std::uint64_t* bitMatrix,
                                  std::int32_t words, std::int32_t subBytes, WindowTablePair& tables)
{
    factorBitMatrix(n, rows, bitMatrix, words, subBytes);
    forwardSubstituteWindowed(n, rows, bitMatrix, words, subBytes, tables);
}

void backSubstituteWindowed(std::int32_t n, ErasureBlock* const* rows, const std::uint64_t* bitMatrix,
                            std::int32_t words, std::int32_t subBytes, WindowTablePair& tables)
{
    const auto bits = view(bitMatrix, words);
    XorWindowTable& high = tables.table[0];
    XorWindowTable& low = tables.table[1];

    for (std::int32_t g = n - 1; g >= 3; --g) {
        const int shift = 8 * (g % 8);
        std::uint8_t* data = rows[g]->data;

        // Upper half first: sub-block 7 is final, 6 .. 4 take the higher ones.
        high.bindSources(data, 1, subBytes);
        backwardFixUp(bits, 8 * g + 4, g, shift + 4, high, subBytes);
        high.fillCombinations(subBytes);

        // Lower half: first the upper half's columns, then its own triangle.
        low.bindSources(data, 0, subBytes);
        for (int j = 3; j >= 0; --j) {
            const unsigned hi = (bits.row(8 * g + j)[g / 8] >> (shift + 4)) & 15u;
            if (hi != 0) {
                xorInto(low.slot[1u << j], high.slot[hi], subBytes);
            }
        }
        backwardFixUp(bits, 8 * g, g, shift, low, subBytes);
        low.fillCombinations(subBytes);

        for (std::int32_t r = 8 * g - 1; r >= 0; --r) {
            applySelection(subBlock(rows, r, subBytes), bits.groupByte(r, g), low, high, subBytes);
        }
    }

    // Columns of the first three groups bit by bit.
    backAccumulate(bits, rows, std::min(23, 8 * n - 1), subBytes, xorKernels());
}

} // namespace recovery
