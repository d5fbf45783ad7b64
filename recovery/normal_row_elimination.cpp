#include "recovery/normal_row_elimination.h"

#include "recovery/gf256.h"
#include "recovery/xor_kernels.h"

namespace recovery {
namespace {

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
    const std::int32_t k = normalCount + recoveryCount;
    const std::uint8_t* doubled = gf256MulTable() + 2 * 256;
    for (std::int32_t j = 0; j < recoveryCount; ++j) {
        std::uint8_t* dst = recoveryRows[j]->data;
        for (std::int32_t i = 0; i < normalCount; ++i) {
            const std::uint8_t* src = normalRows[i]->data;
            std::uint8_t e = coefficient(*recoveryRows[j], *normalRows[i], k, matrix, matrixStride);
            if (e == 1) {
                xorInto(dst, src, 8 * subBytes);
                continue;
            }
            for (int q = 0; q < 8; ++q) {
                for (int l = 0; l < 8; ++l) {
                    if ((e >> l) & 1) {
                        xorInto(dst + q * subBytes, src + l * subBytes, subBytes);
                    }
                }
                e = doubled[e];
            }
        }
    }
}

void eliminateNormalRowsWindowed(ErasureBlock* const* normalRows, std::int32_t normalCount,
                                 ErasureBlock* const* recoveryRows, std::int32_t recoveryCount,
                                 const std::uint8_t* matrix, std::int32_t matrixStride, std::int32_t subBytes,
                                 WindowTablePair& tables)
{
    if (normalCount <= 0) {
        return;
    }
    const std::int32_t k = normalCount + recoveryCount;
    const std::uint8_t* doubled = gf256MulTable() + 2 * 256;
    XorWindowTable& low = tables.table[0];
    XorWindowTable& high = tables.table[1];
    for (std::int32_t i = 0; i < normalCount; ++i) {
        std::uint8_t* src = normalRows[i]->data;
        low.bindSources(src, 0, subBytes);
        low.fillCombinations(subBytes);
        high.bindSources(src, 1, subBytes);
        high.fillCombinations(subBytes);
        for (std::int32_t j = 0; j < recoveryCount; ++j) {
            std::uint8_t* dst = recoveryRows[j]->data;
            std::uint8_t e = coefficient(*recoveryRows[j], *normalRows[i], k, matrix, matrixStride);
            if (e == 1) {
                xorInto(dst, src, 8 * subBytes);
                continue;
            }
            for (int b = 0; b < 8; ++b) {
                const unsigned lo = e & 15u;
                const unsigned hi = e >> 4;
                std::uint8_t* out = dst + b * subBytes;
                if (lo != 0 && hi != 0) {
                    xorInto2(out, low.slot[lo], high.slot[hi], subBytes);
                } else if (lo != 0) {
                    xorInto(out, low.slot[lo], subBytes);
                } else if (hi != 0) {
                    xorInto(out, high.slot[hi], subBytes);
                }
                e = doubled[e];
            }
        }
    }
}

} // namespace recovery
