/*
 * Checks the constants and generated rows of the Cauchy erasure code against known bytes, an
 * independent reference implementation and whole-list fingerprints. For m of 2 to 6 the rows come
 * from fixed tables, built from per-m scales and columns; for m of 7 to 254 computeCauchyRows
 * makes them from a column list. Both layouts leave out code row 0, so code row i is stored at
 * index i - 1. An element has the form y / (x ^ y) in the byte field, times a row scale in the
 * fixed tables, which is why x and y values must never coincide.
 */
#include "recovery/cauchy_code.h"

#include "support/recovery/reference_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <span>
#include <vector>

namespace recovery {
namespace {

// Takes ints so that the tables below can be written as plain literals. The conversion to bytes is
// silent, so a value above 255 would be cut to its low 8 bits.
std::vector<std::uint8_t> bytesOf(std::initializer_list<int> values)
{
    return std::vector<std::uint8_t>(values.begin(), values.end());
}

// storedRow counts from 0 and stands for code row storedRow + 1, so it must stay below m - 1. For
// m = 3, stored row 1 is code row 2 and starts one stride into the table. The count is not checked
// against the end of the row.
std::vector<std::uint8_t> storedRowPrefix(int m, int storedRow, std::size_t count)
{
    const std::uint8_t* row = cauchyConstants().smallTable(m) + storedRow * CauchyConstants::smallTableStride(m);
    return std::vector<std::uint8_t>(row, row + count);
}

struct StoredRowCase {
    int m;
    int storedRow;
    std::vector<std::uint8_t> prefix;
};

TEST(CauchyCodeTest, StoredRowsOfTheFixedTablesBeginWithThePublishedBytes)
{
    // An m has m - 1 stored rows, so the cases for m = 2 to 6 add up to 1 + 2 + 3 + 4 + 5 = 15
    // rows.
    const std::vector<StoredRowCase> cases = {
        {2, 0, bytesOf({0x01, 0xc3, 0x02, 0x04, 0xa2, 0x51, 0x08, 0xc2, 0x03, 0x61, 0x06, 0xa3, 0x05, 0x0a, 0x0c, 0x14})},
        {3, 0, bytesOf({0x04, 0x10, 0x51, 0x06, 0x05, 0x50, 0xa2, 0x53, 0x08, 0xeb, 0x30, 0xa3, 0x09, 0xb2, 0xc3, 0x21})},
        {3, 1, bytesOf({0x10, 0x04, 0x06, 0x51, 0x50, 0x05, 0x53, 0xa2, 0xb2, 0x30, 0xeb, 0x09, 0xa3, 0x08, 0x21, 0xc3})},
        {4, 0, bytesOf({0xc3, 0x02, 0x01, 0x41, 0x95, 0x63, 0x22, 0x51, 0x10, 0xa3, 0xba, 0x48, 0xe0, 0xf3, 0x56, 0x94})},
        {4, 1, bytesOf({0xa7, 0x06, 0x16, 0xeb, 0x01, 0x60, 0xa3, 0x8a, 0xc6, 0xf1, 0x08, 0xa0, 0xfb, 0x61, 0x50, 0xa2})},
        {4, 2, bytesOf({0x51, 0x9a, 0xc0, 0x04, 0x02, 0xa2, 0x92, 0x22, 0x49, 0xa3, 0xe6, 0xba, 0x01, 0x2e, 0xc2, 0xb6})},
        {5, 0, bytesOf({0x51, 0xe3, 0xb2, 0xab, 0x04, 0x18, 0x2e, 0x65, 0x43, 0xf3, 0x53, 0x0a, 0xc3, 0x60, 0xc2, 0xa2})},
        {5, 1, bytesOf({0xe5, 0x04, 0x20, 0xa2, 0xe3, 0xd5, 0x0a, 0x66, 0x30, 0x2c, 0x0c, 0x2e, 0x0b, 0x06, 0x0e, 0xab})},
        {5, 2, bytesOf({0x30, 0x40, 0x08, 0x51, 0xe3, 0xa2, 0x58, 0x50, 0xa6, 0x14, 0x86, 0x61, 0x8b, 0x25, 0xc6, 0x8c})},
        {5, 3, bytesOf({0x51, 0x08, 0x10, 0xe9, 0x70, 0x19, 0x28, 0x01, 0x12, 0x65, 0x48, 0x62, 0xd1, 0xb7, 0xa8, 0x0c})},
        {6, 0, bytesOf({0x78, 0x03, 0xc1, 0x16, 0x10, 0x57, 0x02, 0xe9, 0x06, 0xef, 0x0a, 0x65, 0x14, 0x41, 0xc3, 0xb3})},
        {6, 1, bytesOf({0x51, 0xa2, 0xa8, 0xb2, 0x61, 0xc2, 0x08, 0x04, 0x23, 0x98, 0x5d, 0x18, 0x19, 0x0a, 0x8b, 0xf3})},
        {6, 2, bytesOf({0xc3, 0x30, 0x42, 0x40, 0x61, 0x29, 0x66, 0x47, 0xc9, 0x06, 0xc2, 0x64, 0x08, 0x0f, 0xe3, 0x13})},
        {6, 3, bytesOf({0x30, 0x8c, 0xc7, 0x08, 0x6d, 0xc6, 0x20, 0xe3, 0x0c, 0xa5, 0xc5, 0xa2, 0x48, 0x61, 0x84, 0x14})},
        {6, 4, bytesOf({0xd1, 0x45, 0x01, 0x50, 0x0e, 0xc2, 0xbb, 0xeb, 0x12, 0x02, 0x17, 0xf2, 0x56, 0x55, 0x0c, 0xe7})},
    };
    for (const StoredRowCase& c : cases) {
        EXPECT_EQ(storedRowPrefix(c.m, c.storedRow, c.prefix.size()), c.prefix)
            << "m = " << c.m << ", stored row " << c.storedRow;
    }
}

TEST(CauchyCodeTest, FixedTablesMatchTheFormulaAndHoldTheirProperties)
{
    for (int m = 2; m <= 6; ++m) {
        const test::ReferenceCode code(m);
        const int stride = CauchyConstants::smallTableStride(m);
        const std::uint8_t* table = cauchyConstants().smallTable(m);
        for (int i = 1; i < m; ++i) {
            for (int j = 0; j < stride; ++j) {
                ASSERT_EQ(table[(i - 1) * stride + j], code.element(i, j)) << "m " << m << " i " << i << " j " << j;
            }
        }
        // x_0 = 0, x_1..x_(m-1) and the 256 - m column values are every byte once.
        std::set<int> values = {0};
        for (int i = 1; i < m; ++i) {
            values.insert(cauchyX[static_cast<std::size_t>(i - 1)]);
        }
        for (std::uint8_t y : cauchySmallColumns(m)) {
            values.insert(y);
        }
        // The set received 1 + (m - 1) + (256 - m) = 256 values, so a size of 256 proves that
        // there are no duplicates. That keeps x ^ y from being zero, which would make an element a
        // division by zero.
        EXPECT_EQ(values.size(), 256u) << "m = " << m;
    }

    // The m = 2 row holds every non-zero byte except 3f.
    std::set<int> row(cauchyConstants().smallTable(2), cauchyConstants().smallTable(2) + 254);
    // With 254 entries, all different, and 0 and 3f ruled out, every other byte must occur once.
    // The quotient y / (x ^ y) is never 1 because x is not 0, so the one non-zero byte the row
    // lacks is its own scale.
    EXPECT_EQ(row.size(), 254u);
    EXPECT_EQ(row.count(0), 0u);
    EXPECT_EQ(row.count(0x3f), 0u);
}

TEST(CauchyCodeTest, EachFixedScaleIsALightestScaleForItsRow)
{
    for (int m = 2; m <= 6; ++m) {
        const auto scales = cauchySmallScales(m);
        const auto columns = cauchySmallColumns(m);
        for (int i = 1; i < m; ++i) {
            const std::uint8_t x = cauchyX[static_cast<std::size_t>(i - 1)];
            auto rowWeight = [&](std::uint8_t scale) {
                int total = 0;
                for (std::uint8_t y : columns) {
                    // The weight of an element is the number of ones in its 8 x 8 bit matrix,
                    // which sets how many XORs it costs. The row weight sums this over all columns
                    // of the table.
                    total += test::refBitWeight(test::refMul(scale, test::refDiv(y, static_cast<std::uint8_t>(x ^ y))));
                }
                return total;
            };
            int lightest = rowWeight(1);
            // The counter is an unsigned int because a byte would wrap from 255 to 0 and never end
            // the loop. Scale 0 is left out: it would have weight 0 but turn the whole row into
            // zeros.
            for (unsigned s = 2; s < 256; ++s) {
                lightest = std::min(lightest, rowWeight(static_cast<std::uint8_t>(s)));
            }
            // Weights are compared, not scales, as several scales may share the lowest weight.
            EXPECT_EQ(rowWeight(scales[static_cast<std::size_t>(i - 1)]), lightest) << "m " << m << " row " << i;
        }
    }
}

TEST(CauchyCodeTest, ColumnListsMatchPublishedValuesAndTheRule)
{
    const CauchyConstants& code = cauchyConstants();
    const auto list7 = code.columnList(7);
    EXPECT_EQ(std::vector<std::uint8_t>(list7.begin(), list7.begin() + 16),
              bytesOf({0x58, 0x31, 0x1b, 0x07, 0xa6, 0x76, 0x15, 0x2d, 0x60, 0x8e, 0x29, 0x86, 0xe5, 0xd3, 0xc4, 0x2f}));
    const auto list8 = code.columnList(8);
    EXPECT_EQ(std::vector<std::uint8_t>(list8.begin(), list8.begin() + 16),
              bytesOf({0x58, 0x07, 0x76, 0x1b, 0x2a, 0xa6, 0x31, 0x90, 0x86, 0x0f, 0x60, 0x2d, 0x80, 0xca, 0x2c, 0xc1}));
    const auto list254 = code.columnList(254);
    ASSERT_EQ(list254.size(), 1u);
    EXPECT_EQ(list254[0], 0x15);

    std::size_t total = 0;
    for (int m = 7; m <= 254; ++m) {
        const auto list = code.columnList(m);
        total += list.size();
        const auto expected = test::refColumnList(m);
        ASSERT_EQ(std::vector<std::uint8_t>(list.begin(), list.end()), expected) << "m = " << m;
    }
    // The total equals 248 + 247 + ... + 1 = 248 * 249 / 2, as when the list of m holds 255 - m
    // values: 248 for m = 7 and a single one for m = 254.
    EXPECT_EQ(total, 30876u);
}

TEST(CauchyCodeTest, InverseTableInvertsEveryNonZeroByte)
{
    const CauchyConstants& code = cauchyConstants();
    // Zero has no inverse; its table entry is fixed at 0, and the loop below therefore starts at
    // 1.
    EXPECT_EQ(code.inverse[0], 0);
    for (unsigned a = 1; a < 256; ++a) {
        EXPECT_EQ(test::refMul(static_cast<std::uint8_t>(a), code.inverse[a]), 1) << a;
    }
}

TEST(CauchyCodeTest, BitWeightCountsTheElementsBitMatrix)
{
    // Multiplying by 1 is the identity, whose bit matrix has one bit in each of its 8 rows.
    EXPECT_EQ(bitWeight(1), 8);
    for (unsigned e = 0; e < 256; ++e) {
        EXPECT_EQ(bitWeight(static_cast<std::uint8_t>(e)), test::refBitWeight(static_cast<std::uint8_t>(e))) << e;
    }
}

} // namespace
} // namespace recovery

namespace recovery {
namespace {

TEST(CauchyCodeTest, ComputedRowsForSevenRecoveryRowsAndFourColumns)
{
    // Six rows for m = 7, since row 0 is not written, each of k = 4 bytes and stored one after
    // another. Row 3 starts at (3 - 1) * 4 = 8, where the expected bytes have 0x04.
    std::vector<std::uint8_t> rows(6 * 4);
    computeCauchyRows(4, 7, rows.data());
    EXPECT_EQ(rows, bytesOf({0x02, 0x9e, 0x05, 0x34, 0xc3, 0xc1, 0x4f, 0x50, 0x04, 0x4b, 0x03, 0x65,
                             0xa2, 0x61, 0x73, 0x40, 0x51, 0x49, 0xf2, 0xc2, 0x08, 0x0b, 0xc1, 0x75}));
}

TEST(CauchyCodeTest, ComputedRowsMatchTheFormulaAtTheEdgesOfTheRange)
{
    struct Shape {
        int k;
        int m;
    };
    // The last four shapes have k + m = 256, the largest block, and m = 7 is the lowest m whose
    // rows are computed. Shape 249 + 7 asks for the most columns that this m allows.
    for (const Shape shape : {Shape{2, 7}, Shape{40, 9}, Shape{200, 56}, Shape{128, 128}, Shape{2, 254}, Shape{249, 7}}) {
        std::vector<std::uint8_t> rows(static_cast<std::size_t>((shape.m - 1) * shape.k));
        computeCauchyRows(shape.k, shape.m, rows.data());
        const test::ReferenceCode code(shape.m);
        for (int i = 1; i < shape.m; ++i) {
            for (int j = 0; j < shape.k; ++j) {
                ASSERT_EQ(rows[static_cast<std::size_t>((i - 1) * shape.k + j)], code.element(i, j))
                    << "k " << shape.k << " m " << shape.m << " i " << i << " j " << j;
            }
        }
    }
    // m = 254, k = 2: column 1 uses the single list value 15.
    std::vector<std::uint8_t> rows(253 * 2);
    computeCauchyRows(2, 254, rows.data());
    const std::uint8_t x1 = cauchyX[0];
    // Index 1 is row 1, column 1. The expected value is the bare quotient y / (x ^ y), with no row
    // scale in it.
    EXPECT_EQ(rows[1], test::refDiv(0x15, static_cast<std::uint8_t>(x1 ^ 0x15)));
}

} // namespace
} // namespace recovery

namespace recovery {
namespace {

// The fixed tables put their lightest columns first, so a block with fewer
// normal rows than columns uses the cheapest elements.
TEST(CauchyCodeTest, FixedTableColumnsStandInAscendingWeight)
{
    for (int m = 2; m <= 6; ++m) {
        const int stride = CauchyConstants::smallTableStride(m);
        const std::uint8_t* table = cauchyConstants().smallTable(m);
        int previous = 0;
        for (int j = 0; j < stride; ++j) {
            int weight = 0;
            for (int i = 0; i < m - 1; ++i) {
                weight += test::refBitWeight(table[i * stride + j]);
            }
            // Weights are summed down the column over all stored rows, and equal neighbours are
            // allowed. The order holds for the column as a whole, not for each row by itself.
            ASSERT_GE(weight, previous) << "m " << m << " column " << j;
            previous = weight;
        }
    }
}

} // namespace
} // namespace recovery

namespace recovery {
namespace {

// The FNV-1a hash: XOR the byte in, then multiply, with the unsigned product wrapping modulo 2^64.
// Passing an earlier result as the hash continues it, as if both ranges were one, so the order of
// bytes and of ranges matters.
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes, std::uint64_t hash = 0xcbf29ce484222325u)
{
    for (std::uint8_t b : bytes) {
        hash = (hash ^ b) * 0x100000001b3u;
    }
    return hash;
}

// The encoder and the test encoder share the transcribed lists, so a typo in
// one of them past the published 16-byte prefixes would round-trip cleanly
// and still fail against every real sender. These fingerprints were taken
// from the published lists by a separate transcription, not from this code.
TEST(CauchyCodeTest, WholeListsMatchFingerprintsOfThePublishedLists)
{
    EXPECT_EQ(fnv1a64(cauchyX), 0x57ff7747c0d2da7eu) << "x_1 .. x_254";
    const std::uint64_t smallListPrints[] = {0xe001f53040d2908eu, 0xe3f45ceff57a4dc6u, 0x03b46f5dd7684529u,
                                             0x160d8e2ce2ff4685u, 0x98d57b9296e80e05u};
    for (int m = 2; m <= 6; ++m) {
        const std::uint64_t scales = fnv1a64(cauchySmallScales(m));
        // The scales are hashed first and their result seeds the hash of the columns; swapping the
        // two would give another print. The array starts at m = 2, hence the index m - 2.
        EXPECT_EQ(fnv1a64(cauchySmallColumns(m), scales), smallListPrints[m - 2]) << "scales and columns of m = " << m;
    }
    // This covers the storage as one run of bytes, so moving rows within it changes the print even
    // if each row is still right.
    EXPECT_EQ(fnv1a64(cauchyConstants().smallTables), 0xe6821bda74aa975au) << "stored rows of m = 2 .. 6";
    EXPECT_EQ(fnv1a64(cauchyConstants().columnLists), 0x905bc550741e189bu) << "column lists of m = 7 .. 254";
}

} // namespace
} // namespace recovery
