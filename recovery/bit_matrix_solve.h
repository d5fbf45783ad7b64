#pragma once
// Solving the GF(2) system of a decode in place on the recovery rows' data.
//
// The bit matrix has 8n bit rows of W 64-bit words; bit row t starts at word
// t * W and column u is bit u % 64 of word u / 64. Bit row t stands for data
// sub-block D[t] = sub-block t % 8 of rows[t / 8]; column u for the sought
// sub-block u. Row t says: D[t] = XOR of the sought sub-blocks whose bits are
// set. When a solve is done D[t] holds the value of column t.
//
// A singular system is not detected (a column without a pivot is passed
// over); the code's matrices never produce one.
#include "recovery/erasure_block.h"

#include <cstdint>

namespace recovery {

// Small case (up to four missing rows): Gaussian elimination with row
// exchanges that clears below the diagonal; the bits are factorised first and
// the recorded row additions then reach the data in one pass per sub-block.
// Followed by backSubstitute.
void triangulateBitMatrix(std::int32_t n, ErasureBlock* const* rows, std::uint64_t* bitMatrix, std::int32_t words,
                          std::int32_t subBytes);

// Back substitution: reads only the bits above the diagonal and takes every
// diagonal bit as set; each sub-block takes all its terms in one pass.
void backSubstitute(std::int32_t n, ErasureBlock* const* rows, const std::uint64_t* bitMatrix, std::int32_t words,
                    std::int32_t subBytes);

// Large case, first half: LU factorisation over GF(2) with whole-row
// exchanges (data sub-blocks follow the exchanges, nothing is XORed into the
// data), multipliers kept below the diagonal; then the forward substitution
// with that lower factor, eight columns at a time through the window tables
// for all but the last three row groups, which go one column at a time.
void triangulateBitMatrixWindowed(std::int32_t n, ErasureBlock* const* rows, std::uint64_t* bitMatrix,
                                  std::int32_t words, std::int32_t subBytes, WindowTablePair& tables);

// The two phases of triangulateBitMatrixWindowed, exposed for testing.
void factorBitMatrix(std::int32_t n, ErasureBlock* const* rows, std::uint64_t* bitMatrix, std::int32_t words,
                     std::int32_t subBytes);
void forwardSubstituteWindowed(std::int32_t n, ErasureBlock* const* rows, const std::uint64_t* bitMatrix,
                               std::int32_t words, std::int32_t subBytes, WindowTablePair& tables);

// Large case, second half: back substitution four columns at a time through
// the window tables for row groups n-1 .. 3, then bit-serial over columns
// 23 .. 1. Here table 0 serves the high half (sub-blocks 4-7), table 1 the low.
void backSubstituteWindowed(std::int32_t n, ErasureBlock* const* rows, const std::uint64_t* bitMatrix,
                            std::int32_t words, std::int32_t subBytes, WindowTablePair& tables);

} // namespace recovery
