#pragma once
// The erasure decoder of a redundancy block: given any k of its k + m rows it
// rebuilds the missing normal rows in place, each in the buffer of one of the
// given recovery rows. All work on row data is XOR of whole sub-blocks; the
// GF(256) tables serve only the matrix elements.
#include "recovery/erasure_block.h"
#include "platform/aligned_new.h"

#include <array>
#include <cstdint>

namespace recovery {

// Working memory of the decoder, allocated once by its owner so that no
// decode allocates. One work area serves one decode at a time.
struct ErasureWorkArea : platform::AlignedNew<ErasureWorkArea> {
    static constexpr std::uint32_t kMaxBlockBytes = 4096;
    static constexpr std::int32_t kScratchBytes = kScratchTablePairs * 22 * (kMaxBlockBytes / 8); // 90,112
    static constexpr std::size_t kMatrixRowsBytes = 65536;
    static constexpr std::size_t kBitMatrixWords = 522240 / 8; // 8 x 255 bit rows of 32 words

    // Stored Cauchy rows computed for m >= 7: m - 1 rows of k bytes.
    alignas(64) std::array<std::uint8_t, kMatrixRowsBytes> matrixRows{};
    alignas(64) std::array<std::uint64_t, kBitMatrixWords> bitMatrix{};
    // The 22 combination sub-blocks of each of the kScratchTablePairs window table pairs.
    alignas(64) std::array<std::uint8_t, kScratchBytes> scratch{};
    std::uint32_t maxBlockBytes = kMaxBlockBytes;
    std::int32_t scratchBytes = kScratchBytes;
};

// Decodes one block. `blocks` holds the k given rows (only the first k
// entries are read). Returns 0 when the normal rows are complete (also when
// nothing was missing) and -1 when the block is refused, in which case
// nothing at all was written.
//
// After 0: with k == 1 entry 0 carries row 0 unchanged; otherwise the i-th
// given recovery entry (in the given order) holds the i-th smallest missing
// normal row, in all blockBytes bytes, and its row field names it. Given
// normal entries are unchanged.
//
// Refused: blockBytes above 4096 (or negative); k or m below 1 or k + m above
// 256 (tested before anything is indexed by them); a row number of k + m or
// more, or the same row given twice; with a missing row, blockBytes not a
// multiple of 8.
std::int32_t decodeErasures(ErasureWorkArea& work, std::int32_t k, std::int32_t m, ErasureBlock* blocks,
                            std::int32_t blockBytes);

// m == 1: the one recovery row is the XOR of all normal rows, so the missing
// row is that row XOR the k - 1 others. Takes any blockBytes.
void decodeSingleParity(std::int32_t k, ErasureBlock* blocks, std::int32_t blockBytes);

} // namespace recovery
