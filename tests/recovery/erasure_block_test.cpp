#include "recovery/erasure_block.h"

#include "recovery/erasure_decoder.h"
#include "support/recovery/reference_solve.h"

#include "support/recovery/kernel_variants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace recovery {
namespace {

// Each test runs once per XOR kernel variant.
class XorWindowTableTest : public test::KernelVariantTest {};
QUILL_FOR_EVERY_KERNEL_VARIANT(XorWindowTableTest);

using test::RowSet;

std::vector<std::uint8_t> bytesAt(const std::uint8_t* p, std::int32_t count) { return {p, p + count}; }

// XOR of the sub-blocks 4 * window + j of the row for the set bits j of v.
std::vector<std::uint8_t> combination(const RowSet& row, int window, unsigned v)
{
    std::vector<std::uint8_t> out(static_cast<std::size_t>(row.subBytes()), 0);
    for (int j = 0; j < 4; ++j) {
        if ((v >> j) & 1u) {
            const std::uint8_t* sub = row.subBlock(4 * window + j);
            for (std::size_t b = 0; b < out.size(); ++b) {
                out[b] ^= sub[b];
            }
        }
    }
    return out;
}

// A filled pair names every selection of a row's sub-blocks with at most two
// slots: the combination slots live at their fixed scratch places, hold the
// named XORs (slot 13: sub-blocks 4w, 4w + 2, 4w + 3; a row-pass byte 0x5A
// reads slot 10 of table 0, sub-blocks 1 and 3, and slot 5 of table 1,
// sub-blocks 4 and 6), a refill forgets the previous row, and nothing outside
// the 22 scratch sub-blocks or in the source row is written.
TEST_P(XorWindowTableTest, FilledPairHoldsEveryCombinationAtItsScratchPlace)
{
    constexpr std::size_t kGuard = 16;
    std::mt19937 rng(40);
    for (std::int32_t subBytes : {1, 3, 127, 512}) {
        std::vector<std::uint8_t> scratch(kGuard + ErasureWorkArea::kScratchBytes + kGuard);
        for (auto& b : scratch) {
            b = static_cast<std::uint8_t>(rng());
        }
        const std::vector<std::uint8_t> scratchBefore = scratch;
        std::uint8_t* scratchStart = scratch.data() + kGuard;

        WindowTablePair pair;
        pair.bindScratch(scratchStart, subBytes);
        const int combinationSlots[] = {3, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15};
        for (int t = 0; t < 2; ++t) {
            EXPECT_EQ(pair.table[static_cast<std::size_t>(t)].slot[0], nullptr);
            for (int i = 0; i < 11; ++i) {
                EXPECT_EQ(pair.table[static_cast<std::size_t>(t)].slot[static_cast<std::size_t>(combinationSlots[i])],
                          scratchStart + (11 * t + i) * subBytes)
                    << "table " << t << " slot " << combinationSlots[i];
            }
        }

        for (int fill = 0; fill < 2; ++fill) { // the second fill must forget the first row
            RowSet row(1, subBytes, 1 + fill);
            row.fillRandom(rng);
            const auto rowBefore = row.bytes();
            for (int w = 0; w < 2; ++w) {
                XorWindowTable& table = pair.table[static_cast<std::size_t>(w)];
                table.bindSources(row.rows()[0]->data, w, subBytes);
                table.fillCombinations(subBytes);
            }
            for (int w = 0; w < 2; ++w) {
                const XorWindowTable& table = pair.table[static_cast<std::size_t>(w)];
                for (int j = 0; j < 4; ++j) {
                    EXPECT_EQ(table.slot[1u << j], row.subBlock(4 * w + j)) << "direct slots point into the row";
                }
                for (unsigned v = 1; v < 16; ++v) {
                    ASSERT_EQ(bytesAt(table.slot[v], subBytes), combination(row, w, v))
                        << "S " << subBytes << " table " << w << " slot " << v;
                }
            }
            EXPECT_EQ(bytesAt(pair.table[0].slot[13], subBytes), combination(row, 0, 0b1101));
            std::vector<std::uint8_t> selected(static_cast<std::size_t>(subBytes));
            for (std::int32_t b = 0; b < subBytes; ++b) {
                selected[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(
                    row.subBlock(1)[b] ^ row.subBlock(3)[b] ^ row.subBlock(4)[b] ^ row.subBlock(6)[b]);
            }
            std::vector<std::uint8_t> read(static_cast<std::size_t>(subBytes));
            const unsigned v = 0x5A;
            for (std::int32_t b = 0; b < subBytes; ++b) {
                read[static_cast<std::size_t>(b)] =
                    static_cast<std::uint8_t>(pair.table[0].slot[v & 15u][b] ^ pair.table[1].slot[v >> 4][b]);
            }
            EXPECT_EQ(read, selected) << "0x5A names sub-blocks 1, 3, 4 and 6";
            EXPECT_EQ(row.bytes(), rowBefore) << "the fill only reads the row";
        }
        const std::size_t used = 22 * static_cast<std::size_t>(subBytes);
        EXPECT_TRUE(std::equal(scratch.begin(), scratch.begin() + kGuard, scratchBefore.begin()));
        EXPECT_TRUE(std::equal(scratch.begin() + static_cast<std::ptrdiff_t>(kGuard + used), scratch.end(),
                               scratchBefore.begin() + static_cast<std::ptrdiff_t>(kGuard + used)))
            << "S " << subBytes << ": nothing past the 22 sub-blocks is written";
    }
}

} // namespace
} // namespace recovery
