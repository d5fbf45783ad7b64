/*
 * Pins down GF(256) arithmetic and its product, quotient, log and power tables, first against
 * fixed values and then over the whole range. Products are compared with a reference
 * multiplication from the test support code, and quotients are then checked against those
 * products, so the second check rests on the first. The last test requires table addresses to
 * survive repeated initialisation.
 */
#include "recovery/gf256.h"

#include "support/recovery/reference_code.h"

#include <gtest/gtest.h>

namespace recovery {
namespace {

TEST(Gf256Test, PublishedProductsQuotientsAndLogarithms)
{
    // Doubling 0x80 gives 0x100, and reducing by 0x187 leaves 0x87.
    EXPECT_EQ(gf256Mul(2, 0x80), 0x87);
    EXPECT_EQ(gf256Mul(3, 7), 9);
    EXPECT_EQ(gf256Mul(2, 0xC3), 1);
    // Rows are divisors and columns dividends, so row 2, column 1 holds 1 / 2.
    EXPECT_EQ(gf256DivTable()[2 * 256 + 1], 0xC3); // inverse of 2
    EXPECT_EQ(gf256DivTable()[7 * 256 + 1], 0x5A); // inverse of 7

    EXPECT_EQ(gf256LogTable[2], 1);
    EXPECT_EQ(gf256LogTable[3], 99);
    EXPECT_EQ(gf256LogTable[135], 8);
    EXPECT_EQ(gf256LogTable[255], 183);
    EXPECT_EQ(gf256LogTable[1], 255);
    // Logs of nonzero elements sum to at most 255 + 255 = 510, so 512 for zero puts a sum with a
    // zero factor past the last nonzero power.
    EXPECT_EQ(gf256LogTable[0], 512);

    const std::uint8_t firstPowers[] = {1, 2, 4, 8, 16, 32, 64, 128, 135, 137};
    for (std::size_t i = 0; i < std::size(firstPowers); ++i) {
        EXPECT_EQ(gf256ExpTable[i], firstPowers[i]) << i;
    }
    EXPECT_EQ(gf256ExpTable[254], 195);
    EXPECT_EQ(gf256ExpTable[255], 1);
    EXPECT_EQ(gf256ExpTable[510], 1);
    for (std::size_t i = 511; i < gf256ExpTable.size(); ++i) {
        ASSERT_EQ(gf256ExpTable[i], 0) << i;
    }
}

TEST(Gf256Test, EveryProductMatchesCarryLessMultiplication)
{
    const std::uint8_t* mul = gf256MulTable();
    for (unsigned a = 0; a < 256; ++a) {
        for (unsigned b = 0; b < 256; ++b) {
            const auto x = static_cast<std::uint8_t>(a);
            const auto y = static_cast<std::uint8_t>(b);
            ASSERT_EQ(mul[a * 256 + b], test::refMul(x, y)) << a << " * " << b;
        }
    }
}

TEST(Gf256Test, DivisionUndoesMultiplicationAndZeroRowsAreZero)
{
    const std::uint8_t* div = gf256DivTable();
    for (unsigned y = 0; y < 256; ++y) {
        EXPECT_EQ(div[y], 0) << "division by zero yields 0";
        EXPECT_EQ(div[y * 256], 0) << "0 / d is 0";
        EXPECT_EQ(div[256 + y], y) << "y / 1";
    }
    for (unsigned d = 1; d < 256; ++d) {
        EXPECT_EQ(div[d * 256 + d], 1);
        for (unsigned y = 0; y < 256; ++y) {
            const std::uint8_t product = gf256Mul(static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(y));
            // Multiplying by a nonzero d permutes the 256 values, so the inner loop reaches each
            // entry of row d.
            ASSERT_EQ(div[d * 256 + product], y) << d << ", " << y;
        }
    }
}

TEST(Gf256Test, TablesStayPutAcrossCalls)
{
    const std::uint8_t* mul = gf256MulTable();
    const std::uint8_t* div = gf256DivTable();
    gf256Init();
    gf256Init();
    EXPECT_EQ(gf256MulTable(), mul);
    EXPECT_EQ(gf256DivTable(), div);
}

} // namespace
} // namespace recovery
