#include "recovery/normal_row_elimination.h"

#include "recovery/erasure_decoder.h"
#include "support/recovery/reference_code.h"
#include "support/recovery/reference_solve.h"

#include "support/recovery/kernel_variants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <numeric>
#include <random>

namespace recovery {
namespace {

// Each test runs once per XOR kernel variant.
class NormalRowEliminationTest : public test::KernelVariantTest {};
QUILL_FOR_EVERY_KERNEL_VARIANT(NormalRowEliminationTest);

using test::RowSet;

// A system of received normal rows and given recovery rows with a random
// stored-row matrix; the expected result comes from the reference encoder's
// bit-matrix action, independent of both routines under test.
struct EliminationCase {
    int normalCount;
    int recoveryCount;
    std::int32_t subBytes;
    int offset;
};

struct EliminationFixture {
    int k;
    int m;
    RowSet normal;
    RowSet recovery;
    std::vector<std::uint8_t> matrix;
    int stride;
    std::vector<ErasureBlock*> normalList;
    std::vector<ErasureBlock*> recoveryList;

    EliminationFixture(const EliminationCase& c, std::mt19937& rng)
        : k(c.normalCount + c.recoveryCount), m(c.recoveryCount + 3), normal(c.normalCount, c.subBytes, c.offset),
          recovery(c.recoveryCount, c.subBytes, (c.offset + 5) % 16), stride(k + 2)
    {
        normal.fillRandom(rng);
        recovery.fillRandom(rng);
        matrix.resize(static_cast<std::size_t>((m - 1) * stride));
        for (auto& e : matrix) {
            e = static_cast<std::uint8_t>(1 + rng() % 255);
        }
        matrix[0] = 1; // a stored element of 1 takes the whole-row path
        // Normal rows get distinct row numbers below k in a shuffled order;
        // recovery rows distinct numbers k .. k + m - 1, the parity row among them.
        std::vector<int> normalRowNumbers(static_cast<std::size_t>(k));
        std::iota(normalRowNumbers.begin(), normalRowNumbers.end(), 0);
        std::shuffle(normalRowNumbers.begin(), normalRowNumbers.end(), rng);
        std::vector<int> recoveryRowNumbers(static_cast<std::size_t>(m));
        std::iota(recoveryRowNumbers.begin(), recoveryRowNumbers.end(), k);
        std::shuffle(recoveryRowNumbers.begin(), recoveryRowNumbers.end(), rng);
        for (int i = 0; i < c.normalCount; ++i) {
            normal.rows()[i]->row = static_cast<std::uint8_t>(normalRowNumbers[static_cast<std::size_t>(i)]);
            normalList.push_back(normal.rows()[i]);
        }
        for (int i = 0; i < c.recoveryCount; ++i) {
            recovery.rows()[i]->row = static_cast<std::uint8_t>(recoveryRowNumbers[static_cast<std::size_t>(i)]);
            recoveryList.push_back(recovery.rows()[i]);
        }
    }

    std::uint8_t coefficient(const ErasureBlock& r, const ErasureBlock& n) const
    {
        return r.row == k ? 1 : matrix[static_cast<std::size_t>((r.row - k - 1) * stride + n.row)];
    }

    std::vector<std::uint8_t> expected() const
    {
        RowSet result = recovery;
        const std::size_t rowBytes = 8 * static_cast<std::size_t>(recovery.subBytes());
        for (int j = 0; j < recovery.count(); ++j) {
            for (const ErasureBlock* n : normalList) {
                test::refApplyElement(coefficient(*recoveryList[static_cast<std::size_t>(j)], *n), n->data,
                                      result.rows()[j]->data, rowBytes);
            }
        }
        return result.bytes();
    }
};

TEST_P(NormalRowEliminationTest, SmallAndWindowedEqualTheBitMatrixDefinition)
{
    std::mt19937 rng(10);
    auto work = std::make_unique<ErasureWorkArea>();
    const std::vector<EliminationCase> cases = {
        {1, 1, 1, 0},   {3, 2, 3, 1},   {2, 4, 4, 3},    {5, 5, 7, 2},    {1, 6, 8, 0},   {7, 5, 12, 9},
        {4, 9, 125, 1}, {6, 5, 127, 0}, {3, 7, 128, 15}, {8, 6, 129, 4},  {2, 5, 200, 7}, {5, 8, 512, 1},
        {9, 5, 16, 2},  {19, 6, 40, 5}, // more normal rows than one batch of window tables
    };
    for (const EliminationCase& c : cases) {
        EliminationFixture fixture(c, rng);
        const auto expected = fixture.expected();
        const auto normalBefore = fixture.normal.bytes();

        RowSet small = fixture.recovery;
        std::vector<ErasureBlock*> smallList(small.rows(), small.rows() + small.count());
        eliminateNormalRowsSmall(fixture.normalList.data(), c.normalCount, smallList.data(), c.recoveryCount,
                                 fixture.matrix.data(), fixture.stride, c.subBytes);
        EXPECT_EQ(small.bytes(), expected) << "small, S = " << c.subBytes;

        // The windowed form with its lists in another order gives the same bytes.
        RowSet windowed = fixture.recovery;
        std::vector<ErasureBlock*> windowedList(windowed.rows(), windowed.rows() + windowed.count());
        std::reverse(windowedList.begin(), windowedList.end());
        std::vector<ErasureBlock*> normalList = fixture.normalList;
        std::reverse(normalList.begin(), normalList.end());
        eliminateNormalRowsWindowed(normalList.data(), c.normalCount, windowedList.data(), c.recoveryCount,
                                    fixture.matrix.data(), fixture.stride, c.subBytes, work->scratch.data());
        EXPECT_EQ(windowed.bytes(), expected) << "windowed, S = " << c.subBytes;
        EXPECT_EQ(fixture.normal.bytes(), normalBefore) << "normal rows are only read";
    }
}

// Every element against the definition: covers coefficients whose nibbles
// are zero in some bit rows (0x10, 0x03, ...) and the worked example 0x53.
TEST_P(NormalRowEliminationTest, EveryElementActsAsItsBitMatrix)
{
    std::mt19937 rng(11);
    auto work = std::make_unique<ErasureWorkArea>();
    const std::int32_t subBytes = 5;
    for (unsigned e = 1; e < 256; ++e) {
        RowSet normal(1, subBytes, 1);
        RowSet recovery(1, subBytes, 2);
        normal.fillRandom(rng);
        recovery.fillRandom(rng);
        normal.rows()[0]->row = 0;
        recovery.rows()[0]->row = 3; // k = 1 + 1: row k + 1 reads stored row 0
        const std::uint8_t matrix[1] = {static_cast<std::uint8_t>(e)};
        RowSet expected = recovery;
        test::refApplyElement(static_cast<std::uint8_t>(e), normal.rows()[0]->data, expected.rows()[0]->data, 40);

        RowSet small = recovery;
        eliminateNormalRowsSmall(normal.rows(), 1, small.rows(), 1, matrix, 1, subBytes);
        ASSERT_EQ(small.bytes(), expected.bytes()) << "small, e = " << e;

        RowSet windowed = recovery;
        eliminateNormalRowsWindowed(normal.rows(), 1, windowed.rows(), 1, matrix, 1, subBytes, work->scratch.data());
        ASSERT_EQ(windowed.bytes(), expected.bytes()) << "windowed, e = " << e;
    }
}

TEST_P(NormalRowEliminationTest, ElementTwoShiftsSubBlocksAndFoldsTheTop)
{
    const std::int32_t subBytes = 1;
    RowSet normal(1, subBytes);
    RowSet recovery(1, subBytes);
    for (int b = 0; b < 8; ++b) {
        normal.rows()[0]->data[b] = static_cast<std::uint8_t>(1u << b); // sub-block b is bit b
    }
    normal.rows()[0]->row = 0;
    recovery.rows()[0]->row = 3;
    const std::uint8_t matrix[1] = {2};
    eliminateNormalRowsSmall(normal.rows(), 1, recovery.rows(), 1, matrix, 1, subBytes);
    const std::uint8_t* out = recovery.rows()[0]->data;
    for (int t = 0; t < 7; ++t) {
        EXPECT_EQ(out[t], 1u << (t + 1)) << "sub-block " << t << " takes sub-block " << t + 1;
    }
    EXPECT_EQ(out[7], 0x01 | 0x02 | 0x04 | 0x80) << "0x87: sub-blocks 0, 1, 2 and 7";
}

TEST_P(NormalRowEliminationTest, NothingHappensWithoutRows)
{
    std::mt19937 rng(12);
    auto work = std::make_unique<ErasureWorkArea>();
    RowSet normal(2, 8);
    RowSet recovery(5, 8);
    normal.fillRandom(rng);
    recovery.fillRandom(rng);
    for (int i = 0; i < 5; ++i) {
        recovery.rows()[i]->row = static_cast<std::uint8_t>(7 + i);
    }
    const auto before = recovery.bytes();
    const std::uint8_t matrix[64] = {3};
    eliminateNormalRowsSmall(normal.rows(), 0, recovery.rows(), 5, matrix, 8, 8);
    eliminateNormalRowsWindowed(normal.rows(), 0, recovery.rows(), 5, matrix, 8, 8, work->scratch.data());
    eliminateNormalRowsWindowed(normal.rows(), 2, recovery.rows(), 0, matrix, 8, 8, work->scratch.data());
    EXPECT_EQ(recovery.bytes(), before);
}

} // namespace
} // namespace recovery

namespace recovery {
namespace {

struct ElementWalk {
    std::uint8_t element;
    // For each destination sub-block whose sources are published, the set of
    // source sub-blocks it receives as a bit mask; -1 where none is given.
    std::array<int, 8> sources;
};

// The published walks of single elements through the 8 x 8 bit matrix,
// independent of the reference encoder: a transposed matrix or a wrong
// doubling would pass every round trip through an encoder that shares the
// mistake, but not these.
TEST_P(NormalRowEliminationTest, PublishedElementWalksSelectTheirSubBlocks)
{
    const std::vector<ElementWalk> walks = {
        {0x02, {0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x87}},
        {0x03, {0x03, 0x06, 0x0C, 0x18, 0x30, 0x60, 0xC0, 0x07}},
        {0x10, {0x10, 0x20, 0x40, 0x80, 0x87, -1, -1, -1}},
        {0x53, {0x53, 0xA6, -1, -1, -1, -1, -1, -1}},
    };
    auto work = std::make_unique<ErasureWorkArea>();
    const std::int32_t subBytes = 3;
    for (const ElementWalk& walk : walks) {
        // Every byte of source sub-block l is the bit l, so each destination
        // byte is the mask of the sub-blocks XORed into it.
        RowSet normal(1, subBytes, 3);
        for (int l = 0; l < 8; ++l) {
            std::fill_n(normal.subBlock(l), subBytes, static_cast<std::uint8_t>(1u << l));
        }
        normal.rows()[0]->row = 0;
        const std::uint8_t matrix[1] = {walk.element};
        for (bool windowed : {false, true}) {
            RowSet recovery(1, subBytes, 6);
            recovery.rows()[0]->row = 3; // k = 2: row k + 1 reads stored row 0, column 0
            if (windowed) {
                eliminateNormalRowsWindowed(normal.rows(), 1, recovery.rows(), 1, matrix, 1, subBytes,
                                            work->scratch.data());
            } else {
                eliminateNormalRowsSmall(normal.rows(), 1, recovery.rows(), 1, matrix, 1, subBytes);
            }
            for (int t = 0; t < 8; ++t) {
                if (walk.sources[static_cast<std::size_t>(t)] < 0) {
                    continue;
                }
                for (std::int32_t b = 0; b < subBytes; ++b) {
                    EXPECT_EQ(recovery.subBlock(t)[b], walk.sources[static_cast<std::size_t>(t)])
                        << "e = " << int{walk.element} << (windowed ? " windowed" : " small") << ", sub-block " << t;
                }
            }
        }
    }
}

} // namespace
} // namespace recovery
