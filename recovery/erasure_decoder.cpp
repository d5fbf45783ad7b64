#include "recovery/erasure_decoder.h"

#include "recovery/bit_matrix_solve.h"
#include "recovery/cauchy_code.h"
#include "recovery/gf256.h"
#include "recovery/normal_row_elimination.h"
#include "recovery/xor_kernels.h"

#include <algorithm>

namespace recovery {
namespace {

// From this many missing rows on, the windowed routines pay for their tables.
constexpr std::int32_t kWindowedThreshold = 5;

// The given rows sorted into normal and recovery rows, and the missing rows.
// Only the first normalCount, recoveryCount and recoveryCount entries are
// written and read, so nothing is cleared beforehand.
struct GivenRows {
    std::array<ErasureBlock*, kMaxBlockRows> normal;
    std::array<ErasureBlock*, kMaxBlockRows> recovery;
    std::array<std::uint8_t, kMaxBlockRows> missing;
    std::int32_t normalCount = 0;
    std::int32_t recoveryCount = 0;
};

// Sorts the k given rows; false when a row number is out of range or given
// twice (the system would be wrong or read outside the code's matrix).
bool sortGivenRows(std::int32_t k, std::int32_t m, ErasureBlock* blocks, GivenRows& given)
{
    std::array<bool, kMaxBlockRows> seen;
    std::fill_n(seen.begin(), k + m, false);
    for (std::int32_t i = 0; i < k; ++i) {
        ErasureBlock& entry = blocks[i];
        if (entry.row >= k + m || seen[entry.row]) {
            return false;
        }
        seen[entry.row] = true;
        if (entry.row < k) {
            given.normal[static_cast<std::size_t>(given.normalCount++)] = &entry;
        } else {
            given.recovery[static_cast<std::size_t>(given.recoveryCount++)] = &entry;
        }
    }
    std::int32_t found = 0;
    for (std::int32_t row = 0; row < k && found < given.recoveryCount; ++row) {
        if (!seen[static_cast<std::size_t>(row)]) {
            given.missing[static_cast<std::size_t>(found++)] = static_cast<std::uint8_t>(row);
        }
    }
    return true;
}

struct StoredRows {
    const std::uint8_t* matrix;
    std::int32_t stride;
};

// The stored rows of the code for this k and m (row 0, all ones, is
// implicit). For m >= 7 only the rows of the given recovery rows are
// computed, into their places in the work area.
StoredRows selectStoredRows(ErasureWorkArea& work, std::int32_t k, std::int32_t m, const GivenRows& given)
{
    const CauchyConstants& code = cauchyConstants();
    if (m < kFirstComputedM) {
        return {code.smallTable(m), CauchyConstants::smallTableStride(m)};
    }
    for (std::int32_t i = 0; i < given.recoveryCount; ++i) {
        const std::int32_t recoveryIndex = given.recovery[static_cast<std::size_t>(i)]->row - k;
        if (recoveryIndex > 0) {
            computeCauchyRow(k, m, recoveryIndex,
                             work.matrixRows.data() + static_cast<std::ptrdiff_t>(recoveryIndex - 1) * k);
        }
    }
    return {work.matrixRows.data(), k};
}

// Writes the 8n x 8n bit matrix of the recovery rows against the missing
// rows and renames each recovery entry to the missing row it will hold.
void expandBitMatrix(GivenRows& given, std::int32_t k, const StoredRows& stored, std::uint64_t* bitMatrix,
                     std::int32_t words)
{
    const std::int32_t n = given.recoveryCount;
    const std::uint8_t* doubled = gf256MulTable() + 2 * 256;
    for (std::int32_t i = 0; i < n; ++i) {
        ErasureBlock& entry = *given.recovery[static_cast<std::size_t>(i)];
        std::uint64_t* bitRows = bitMatrix + static_cast<std::ptrdiff_t>(8 * i) * words;
        const std::int32_t recoveryIndex = entry.row - k;
        if (recoveryIndex == 0) {
            for (int r = 0; r < 8; ++r) {
                for (std::int32_t w = 0; w < words; ++w) {
                    bitRows[r * words + w] = std::uint64_t{0x0101010101010101} << r;
                }
            }
        } else {
            const std::uint8_t* elements =
                stored.matrix + static_cast<std::ptrdiff_t>(recoveryIndex - 1) * stored.stride;
            for (std::int32_t g = 0; g < words; ++g) {
                std::array<std::uint64_t, 8> word{};
                for (std::int32_t p = 8 * g; p < n && p < 8 * g + 8; ++p) {
                    unsigned y = elements[given.missing[static_cast<std::size_t>(p)]];
                    for (int r = 0; r < 8; ++r) {
                        word[static_cast<std::size_t>(r)] |= std::uint64_t{y} << (8 * (p - 8 * g));
                        y = doubled[y];
                    }
                }
                for (int r = 0; r < 8; ++r) {
                    bitRows[r * words + g] = word[static_cast<std::size_t>(r)];
                }
            }
        }
        entry.row = given.missing[static_cast<std::size_t>(i)];
    }
}

} // namespace

void decodeSingleParity(std::int32_t k, ErasureBlock* blocks, std::int32_t blockBytes)
{
    if (k <= 0) {
        return;
    }
    ErasureBlock* target = nullptr;
    for (std::int32_t i = 0; i < k && target == nullptr; ++i) {
        if (blocks[i].row >= k) {
            target = &blocks[i];
        }
    }
    if (target == nullptr) {
        return;
    }
    std::array<bool, kMaxBlockRows> present;
    std::fill_n(present.begin(), k, false);
    XorAccumulator sum(target->data, blockBytes, xorKernels());
    for (std::int32_t i = 0; i < k; ++i) {
        ErasureBlock& entry = blocks[i];
        if (&entry == target) {
            continue;
        }
        if (entry.row < k) {
            present[entry.row] = true;
        }
        sum.add(entry.data);
    }
    sum.flush();
    std::int32_t missing = 0;
    while (missing < k && present[static_cast<std::size_t>(missing)]) {
        ++missing;
    }
    target->row = static_cast<std::uint8_t>(missing);
}

std::int32_t decodeErasures(ErasureWorkArea& work, std::int32_t k, std::int32_t m, ErasureBlock* blocks,
                            std::int32_t blockBytes)
{
    if (static_cast<std::uint32_t>(blockBytes) > work.maxBlockBytes) {
        return -1;
    }
    // Counts come from the wire: refuse impossible ones before any table or
    // the caller's array is indexed by them.
    if (k < 1 || m < 1 || k + m > kMaxBlockRows) {
        return -1;
    }
    if (k == 1) {
        // A one-row block's recovery rows are copies of that row.
        blocks[0].row = 0;
        return 0;
    }
    if (m == 1) {
        decodeSingleParity(k, blocks, blockBytes);
        return 0;
    }

    GivenRows given;
    if (!sortGivenRows(k, m, blocks, given)) {
        return -1;
    }
    const std::int32_t n = given.recoveryCount;
    if (n == 0) {
        return 0;
    }
    if (blockBytes % 8 != 0) {
        return -1;
    }
    if (n == 1 && given.recovery[0]->row == k) {
        // One row lost and the parity row given, the common case: the lost
        // row is the parity row XOR the k - 1 received ones.
        ErasureBlock& target = *given.recovery[0];
        {
            XorAccumulator sum(target.data, blockBytes, xorKernels());
            for (std::int32_t i = 0; i < given.normalCount; ++i) {
                sum.add(given.normal[static_cast<std::size_t>(i)]->data);
            }
        }
        target.row = given.missing[0];
        return 0;
    }
    gf256Init();
    const std::int32_t subBytes = blockBytes / 8;
    const bool windowed = n >= kWindowedThreshold;

    WindowTablePair tables;
    if (windowed) {
        tables.bindScratch(work.scratch.data(), subBytes);
    }
    const StoredRows stored = selectStoredRows(work, k, m, given);

    if (given.normalCount > 0) {
        if (windowed) {
            eliminateNormalRowsWindowed(given.normal.data(), given.normalCount, given.recovery.data(), n,
                                        stored.matrix, stored.stride, subBytes, work.scratch.data());
        } else {
            eliminateNormalRowsSmall(given.normal.data(), given.normalCount, given.recovery.data(), n, stored.matrix,
                                     stored.stride, subBytes);
        }
    }

    const std::int32_t words = (8 * n + 63) / 64;
    std::uint64_t* bitMatrix = work.bitMatrix.data();
    expandBitMatrix(given, k, stored, bitMatrix, words);

    if (windowed) {
        triangulateBitMatrixWindowed(n, given.recovery.data(), bitMatrix, words, subBytes, tables);
        backSubstituteWindowed(n, given.recovery.data(), bitMatrix, words, subBytes, tables);
    } else {
        triangulateBitMatrix(n, given.recovery.data(), bitMatrix, words, subBytes);
        backSubstitute(n, given.recovery.data(), bitMatrix, words, subBytes);
    }
    return 0;
}

} // namespace recovery
