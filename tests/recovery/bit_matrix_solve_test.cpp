/*
 * Checks the bit-level linear solver in two ways: against slow reference loops, and by multiplying
 * a known X by a random matrix and solving back to it. A system of n elements has 8n bit rows, and
 * each bit row goes with one sub-block of data, so a row exchange has to move both.
 * factorBitMatrix runs before the forward pass and leaves its multipliers in the matrix; the
 * triangulate functions change matrix and data together and run before the back pass. The windowed
 * functions also need a WindowTablePair bound to the scratch of an ErasureWorkArea that outlives
 * the call.
 */
#include "recovery/bit_matrix_solve.h"

#include "recovery/erasure_decoder.h"
#include "support/recovery/reference_solve.h"

#include "support/recovery/kernel_variants.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace recovery {
namespace {

// Each test runs once per XOR kernel variant.
class BitMatrixSolveTest : public test::KernelVariantTest {};
QUILL_FOR_EVERY_KERNEL_VARIANT(BitMatrixSolveTest);

using test::BitMatrix;
using test::RowSet;

struct SolveCase {
    int n;
    std::int32_t subBytes;
    int offset;
};

// An element takes 8 bits of a row, so n = 8 fills one 64-bit word and n = 9 needs 72 bits, hence
// a second word. The sizes run from a single byte to 512, on both sides of 128.
const std::vector<SolveCase> kSolveCases = {
    {1, 1, 0},  {2, 3, 1},  {3, 4, 0},   {4, 7, 5},   {5, 8, 0},    {6, 1, 3},   {7, 12, 2},
    {8, 5, 0},  {9, 3, 7},  {10, 2, 1},  {11, 6, 0},  {12, 9, 4},   {16, 1, 0},  {17, 2, 9},
    {24, 1, 1}, {33, 2, 0}, {5, 125, 1}, {6, 128, 0}, {5, 129, 11}, {7, 512, 3},
};

// Element 2's eight bit rows: every pivot of columns 0..6 is found in row 7.
TEST_P(BitMatrixSolveTest, FactorisationOfElementTwoExchangesRowsAndSubBlocks)
{
    BitMatrix matrix(1, 1);
    const std::uint64_t rows[8] = {0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x87};
    std::copy(std::begin(rows), std::end(rows), matrix.data.begin());
    RowSet data(1, 1);
    // Each one-byte sub-block is tagged with its own bit row number, so the exchanges can be read
    // straight off the data afterwards.
    for (int b = 0; b < 8; ++b) {
        data.rows()[0]->data[b] = static_cast<std::uint8_t>(b);
    }
    factorBitMatrix(1, data.rows(), matrix.data.data(), 1, 1);
    // Bit 0 is set only in 0x87, so rows 0 and 7 change places and 0x02 lands in row 7, where
    // column 1 finds its pivot, and so on down to column 6. No row below a pivot has that column's
    // bit, so the result is a pure rotation without any XOR.
    EXPECT_EQ(matrix.data, (std::vector<std::uint64_t>{0x87, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80}));
    EXPECT_EQ(data.bytes(), (std::vector<std::uint8_t>{7, 0, 1, 2, 3, 4, 5, 6}));
}

// Element 3: pivots on the diagonal, only row 7 is reduced and keeps its
// multipliers (bit 1 cleared by the column-0 reduction, bit 7 the diagonal).
TEST_P(BitMatrixSolveTest, FactorisationOfElementThreeKeepsMultipliers)
{
    BitMatrix matrix(1, 1);
    const std::uint64_t rows[8] = {0x03, 0x06, 0x0C, 0x18, 0x30, 0x60, 0xC0, 0x07};
    std::copy(std::begin(rows), std::end(rows), matrix.data.begin());
    RowSet data(1, 2);
    std::mt19937 rng(20);
    data.fillRandom(rng);
    const auto before = data.bytes();
    factorBitMatrix(1, data.rows(), matrix.data.data(), 1, 2);
    // Row 7 starts as 0x07. Column 0 adds the pivot's bits above the diagonal, 0x07 ^ 0x02 = 0x05,
    // and leaves bit 0 as the multiplier. Column 1 finds its bit clear and is skipped. Columns 2
    // to 6 then give 0x0D, 0x1D, 0x3D, 0x7D and 0xFD.
    EXPECT_EQ(matrix.data, (std::vector<std::uint64_t>{0x03, 0x06, 0x0C, 0x18, 0x30, 0x60, 0xC0, 0xFD}));
    EXPECT_EQ(data.bytes(), before) << "factorisation never XORs data";
}

TEST_P(BitMatrixSolveTest, WindowedForwardSubstitutionEqualsThePlainLoop)
{
    std::mt19937 rng(21);
    auto work = std::make_unique<ErasureWorkArea>();
    for (const SolveCase& c : kSolveCases) {
        BitMatrix matrix = test::randomInvertibleBitMatrix(c.n, rng);
        RowSet data(c.n, c.subBytes, c.offset);
        data.fillRandom(rng);
        factorBitMatrix(c.n, data.rows(), matrix.data.data(), matrix.words, c.subBytes);
        const BitMatrix factored = matrix;

        // Taken after the factorisation, which may exchange sub-blocks along with the rows: both
        // forward passes have to start from the same order.
        RowSet expected = data;
        test::referenceForwardSubstitute(factored, expected);

        WindowTablePair tables;
        // The tables are bound again for each case because their slots lie subBytes apart: with 3
        // bytes the second table starts at scratch byte 11 * 3 = 33, with 512 at byte 5,632.
        tables.bindScratch(work->scratch.data(), c.subBytes);
        forwardSubstituteWindowed(c.n, data.rows(), matrix.data.data(), matrix.words, c.subBytes, tables);
        EXPECT_EQ(data.bytes(), expected.bytes()) << "n = " << c.n << ", S = " << c.subBytes;
        EXPECT_EQ(matrix.data, factored.data) << "the forward pass only reads the matrix";
    }
}

// Any bits at all above the diagonal; the bits on and below it must not matter.
TEST_P(BitMatrixSolveTest, WindowedBackSubstitutionEqualsTheBitSerialLoop)
{
    std::mt19937 rng(22);
    auto work = std::make_unique<ErasureWorkArea>();
    for (const SolveCase& c : kSolveCases) {
        // The matrix need not be invertible, since the result is compared with the reference loop
        // and not with a known solution. Its random diagonal is ignored, so both passes must treat
        // it as all ones.
        const BitMatrix matrix = test::randomBitMatrix(c.n, rng);
        RowSet data(c.n, c.subBytes, c.offset);
        data.fillRandom(rng);
        RowSet expected = data;
        test::referenceBackSubstitute(matrix, expected);

        WindowTablePair tables;
        tables.bindScratch(work->scratch.data(), c.subBytes);
        backSubstituteWindowed(c.n, data.rows(), matrix.data.data(), matrix.words, c.subBytes, tables);
        EXPECT_EQ(data.bytes(), expected.bytes()) << "n = " << c.n << ", S = " << c.subBytes;
    }
}

// D = A X for a random invertible A: both solve paths give back X, whatever
// pivots the matrix needs (also across row groups, which the code's own
// matrices never need).
TEST_P(BitMatrixSolveTest, BothSolvePathsSolveRandomInvertibleSystems)
{
    std::mt19937 rng(23);
    auto work = std::make_unique<ErasureWorkArea>();
    std::vector<SolveCase> cases = kSolveCases;
    cases.push_back({128, 1, 1}); // the largest system: 1,024 bit rows of 16 words
    for (const SolveCase& c : cases) {
        const BitMatrix matrix = test::randomInvertibleBitMatrix(c.n, rng);
        RowSet unknowns(c.n, c.subBytes, c.offset);
        unknowns.fillRandom(rng);
        RowSet rhs(c.n, c.subBytes, c.offset);
        // An invertible matrix makes X the one solution of this product, so the solved data can be
        // compared byte for byte with the unknowns.
        test::multiply(matrix, unknowns, rhs);

        RowSet windowedData = rhs;
        BitMatrix windowedMatrix = matrix;
        WindowTablePair tables;
        tables.bindScratch(work->scratch.data(), c.subBytes);
        triangulateBitMatrixWindowed(c.n, windowedData.rows(), windowedMatrix.data.data(), windowedMatrix.words,
                                     c.subBytes, tables);
        backSubstituteWindowed(c.n, windowedData.rows(), windowedMatrix.data.data(), windowedMatrix.words, c.subBytes,
                               tables);
        EXPECT_EQ(windowedData.bytes(), unknowns.bytes()) << "windowed, n = " << c.n;

        // The limit drops only the 128-element system added above; the largest of the shared cases
        // has 33 elements.
        if (c.n <= 40) {
            RowSet plainData = rhs;
            BitMatrix plainMatrix = matrix;
            triangulateBitMatrix(c.n, plainData.rows(), plainMatrix.data.data(), plainMatrix.words, c.subBytes);
            backSubstitute(c.n, plainData.rows(), plainMatrix.data.data(), plainMatrix.words, c.subBytes);
            EXPECT_EQ(plainData.bytes(), unknowns.bytes()) << "plain, n = " << c.n;
            // Unlike factorBitMatrix, which keeps multipliers below the diagonal, the plain
            // triangulation must leave zeros there and a one on each diagonal bit.
            for (int r = 0; r < plainMatrix.bitRows; ++r) {
                for (int q = 0; q < r; ++q) {
                    ASSERT_FALSE(plainMatrix.get(r, q)) << "plain triangulation clears below the diagonal";
                }
                ASSERT_TRUE(plainMatrix.get(r, r));
            }
        }
    }
}

} // namespace
} // namespace recovery

namespace recovery {
namespace {

// A singular system (a column with no bit at all) is passed over: both paths
// still run to the end and touch nothing but the rows' own sub-blocks.
TEST_P(BitMatrixSolveTest, SingularSystemsAreSolvedWithoutHarm)
{
    std::mt19937 rng(24);
    auto work = std::make_unique<ErasureWorkArea>();
    for (int n : {2, 5, 9}) {
        BitMatrix matrix = test::randomBitMatrix(n, rng);
        // With bit 3 clear in every row, no exchange or XOR of rows can bring it back, so column 3
        // can never get a pivot. The solved bytes have no meaning here and are not compared.
        for (int r = 0; r < matrix.bitRows; ++r) {
            matrix.set(r, 3, false);
        }
        RowSet data(n, 3, 1);
        data.fillRandom(rng);
        RowSet plain = data;
        BitMatrix plainMatrix = matrix;
        triangulateBitMatrix(n, plain.rows(), plainMatrix.data.data(), plainMatrix.words, 3);
        backSubstitute(n, plain.rows(), plainMatrix.data.data(), plainMatrix.words, 3);
        EXPECT_FALSE(plainMatrix.get(3, 3)) << "no pivot, no diagonal bit";

        WindowTablePair tables;
        tables.bindScratch(work->scratch.data(), 3);
        triangulateBitMatrixWindowed(n, data.rows(), matrix.data.data(), matrix.words, 3, tables);
        backSubstituteWindowed(n, data.rows(), matrix.data.data(), matrix.words, 3, tables);
        EXPECT_FALSE(matrix.get(3, 3));
    }
}

} // namespace
} // namespace recovery
