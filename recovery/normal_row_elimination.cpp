/*
 * XORs the given normal rows, each scaled by its matrix element, into the recovery rows in place.
 * Both entry points settle elements equal to 1 with whole-row XORs, then treat the others as 8 x 8
 * bit matrices over sub-blocks. One walks the set bits directly; the other looks up prebuilt XORs
 * of sub-block groups, whose cost is shared by all recovery rows. Both read coefficients through
 * the same helper.
 */
#include "recovery/normal_row_elimination.h"

#include "recovery/gf256.h"
#include "recovery/cauchy_code.h"
#include "recovery/xor_kernels.h"

#include <algorithm>
#include <array>
#include <bit>

namespace recovery {
namespace {

// Requires recovery.row >= k: row k is the parity row and row k + 1 the first stored one, so with
// k = 10, row 12 reads matrix row 1.
std::uint8_t coefficient(const ErasureBlock& recovery, const ErasureBlock& normal, std::int32_t k,
                         const std::uint8_t* matrix, std::int32_t matrixStride)
{
    if (recovery.row == k) {
        return 1;
    }
    return matrix[static_cast<std::ptrdiff_t>(recovery.row - k - 1) * matrixStride + normal.row];
}

} // namespace

void eliminateNormalRowsSmall(ErasureBlock* const* normalRows, std::int32_t normalCount,
                              ErasureBlock* const* recoveryRows, std::int32_t recoveryCount,
                              const std::uint8_t* matrix, std::int32_t matrixStride, std::int32_t subBytes)
{
    if (normalCount <= 0 || recoveryCount <= 0) {
        return;
    }
    // Holds only with exactly as many recovery rows as missing normal rows: 7 given and 3 recovery
    // rows make k = 10. A spare recovery row would raise k and shift the matrix lookups.
    const std::int32_t k = normalCount + recoveryCount;
    const std::uint8_t* doubled = gf256MulTable() + 2 * 256;
    const XorKernels& kernels = xorKernels();
    // bitRows[t][i]: bit row t (the byte e * 2^t) of normal row i's element;
    // 0 for the elements 0 and 1, which need no sub-block walk.
    std::array<std::array<std::uint8_t, kMaxBlockRows>, 8> bitRows;
    for (std::int32_t j = 0; j < recoveryCount; ++j) {
        std::uint8_t* dst = recoveryRows[j]->data;
        {
            // The parity row and every element 1: whole rows, many per pass.
            XorAccumulator wholeRows(dst, 8 * subBytes, kernels);
            for (std::int32_t i = 0; i < normalCount; ++i) {
                std::uint8_t e = coefficient(*recoveryRows[j], *normalRows[i], k, matrix, matrixStride);
                if (e == 1) {
                    wholeRows.add(normalRows[i]->data);
                    // Zeroed so that the sub-block walk below does not add this row a second time,
                    // which under XOR would cancel it.
                    e = 0;
                }
                for (int t = 0; t < 8; ++t) {
                    bitRows[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)] = e;
                    // Steps from bit row t to t + 1: e = 3 gives 3, 6, 12 and so on up to 192,
                    // then 7 at t = 7, where the reduction by 0x187 applies.
                    e = doubled[e];
                }
            }
        }
        // Each destination sub-block takes all its source sub-blocks of all
        // normal rows in as few passes as the accumulator needs.
        for (int t = 0; t < 8; ++t) {
            XorAccumulator sum(dst + t * subBytes, subBytes, kernels);
            const auto& bitRow = bitRows[static_cast<std::size_t>(t)];
            for (std::int32_t i = 0; i < normalCount; ++i) {
                unsigned bits = bitRow[static_cast<std::size_t>(i)];
                const std::uint8_t* src = normalRows[i]->data;
                // Bit l selects source sub-block l, lowest first: 7 adds sub-blocks 0, 1 and 2.
                while (bits != 0) {
                    sum.add(src + std::countr_zero(bits) * subBytes);
                    bits &= bits - 1;
                }
            }
        }
    }
}

void eliminateNormalRowsWindowed(ErasureBlock* const* normalRows, std::int32_t normalCount,
                                 ErasureBlock* const* recoveryRows, std::int32_t recoveryCount,
                                 const std::uint8_t* matrix, std::int32_t matrixStride, std::int32_t subBytes,
                                 std::uint8_t* scratch)
{
    if (normalCount <= 0) {
        return;
    }
    const std::int32_t k = normalCount + recoveryCount;
    const std::uint8_t* doubled = gf256MulTable() + 2 * 256;
    const XorKernels& kernels = xorKernels();
    // The parity row and every element 1 first: whole rows, many per pass.
    for (std::int32_t j = 0; j < recoveryCount; ++j) {
        XorAccumulator wholeRows(recoveryRows[j]->data, 8 * subBytes, kernels);
        for (std::int32_t i = 0; i < normalCount; ++i) {
            if (coefficient(*recoveryRows[j], *normalRows[i], k, matrix, matrixStride) == 1) {
                wholeRows.add(normalRows[i]->data);
            }
        }
    }
    // Two tables per row of a batch: 2b serves sub-blocks 0 to 3, and 2b + 1 serves 4 to 7.
    std::array<XorWindowTable, 2 * kScratchTablePairs> tables;
    for (int t = 0; t < 2 * kScratchTablePairs; ++t) {
        tables[static_cast<std::size_t>(t)].bindScratch(scratch, t, subBytes);
    }
    std::array<std::uint8_t, kScratchTablePairs> elements;
    const std::uint8_t* sources[2 * kScratchTablePairs];
    for (std::int32_t first = 0; first < normalCount; first += kScratchTablePairs) {
        const std::int32_t batch = std::min<std::int32_t>(kScratchTablePairs, normalCount - first);
        for (std::int32_t b = 0; b < batch; ++b) {
            std::uint8_t* src = normalRows[first + b]->data;
            for (int half = 0; half < 2; ++half) {
                XorWindowTable& table = tables[static_cast<std::size_t>(2 * b + half)];
                table.bindSources(src, half, subBytes);
                table.fillCombinations(subBytes);
            }
        }
        // All recovery rows take this batch before the next one overwrites the combinations in
        // scratch.
        for (std::int32_t j = 0; j < recoveryCount; ++j) {
            std::uint8_t* dst = recoveryRows[j]->data;
            for (std::int32_t b = 0; b < batch; ++b) {
                // Loaded afresh for each recovery row, since the loop below doubles the entries in
                // place.
                const std::uint8_t e =
                    coefficient(*recoveryRows[j], *normalRows[first + b], k, matrix, matrixStride);
                elements[static_cast<std::size_t>(b)] = e == 1 ? 0 : e; // element 1 went in whole
            }
            for (int t = 0; t < 8; ++t) {
                std::int32_t count = 0;
                for (std::int32_t b = 0; b < batch; ++b) {
                    std::uint8_t& e = elements[static_cast<std::size_t>(b)];
                    // One nibble per table: e = 0x1A takes slot 10 (sub-blocks 1 and 3) of the low
                    // table and slot 1 (sub-block 4) of the high one.
                    const unsigned lo = e & 15u;
                    const unsigned hi = e >> 4u;
                    if (lo != 0) {
                        sources[count++] = tables[static_cast<std::size_t>(2 * b)].slot[lo];
                    }
                    if (hi != 0) {
                        sources[count++] = tables[static_cast<std::size_t>(2 * b + 1)].slot[hi];
                    }
                    e = doubled[e];
                }
                // count is at most two per row of the batch, and 0 when all its elements are 0 or
                // 1.
                kernels.xorAccumulate(dst + t * subBytes, sources, count, subBytes);
            }
        }
    }
}

} // namespace recovery
