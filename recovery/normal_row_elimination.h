#pragma once
// Removal of the received normal rows from the recovery rows: afterwards each
// recovery row holds only what the missing normal rows contribute to it.
//
// The coefficient of recovery row R for normal row col is 1 when R's row is k
// (the all-ones parity row, which is not stored), else
// matrix[(R.row - k - 1) * matrixStride + col]. A coefficient e acts on a row
// as the 8 x 8 bit matrix whose row q is the byte e * 2^q: destination
// sub-block q takes every source sub-block l whose bit l is set in it.
// k is normalCount + recoveryCount. Only the recovery rows' bytes change.
#include "recovery/erasure_block.h"

#include <cstdint>

namespace recovery {

// One sub-block XOR per set bit; used for up to four missing rows.
void eliminateNormalRowsSmall(ErasureBlock* const* normalRows, std::int32_t normalCount,
                              ErasureBlock* const* recoveryRows, std::int32_t recoveryCount,
                              const std::uint8_t* matrix, std::int32_t matrixStride, std::int32_t subBytes);

// Same bytes through the window tables: the 22 combinations of the halves of
// kScratchTablePairs normal rows at a time are built into scratch (room for
// that many table pairs), then each destination sub-block takes at most two
// of them per row, all rows of the batch in one pass.
void eliminateNormalRowsWindowed(ErasureBlock* const* normalRows, std::int32_t normalCount,
                                 ErasureBlock* const* recoveryRows, std::int32_t recoveryCount,
                                 const std::uint8_t* matrix, std::int32_t matrixStride, std::int32_t subBytes,
                                 std::uint8_t* scratch);

} // namespace recovery
