// The shared bit cursor: most significant bit first, fields across bytes,
// and no read ever leaving the buffer it was given.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "codec/bit_cursor.h"

using codec::BitCursor;

TEST(BitCursor, ReadsMostSignificantBitFirstAcrossBytes)
{
    const uint8_t data[] = {0b10110010, 0b01111111};
    BitCursor cursor;
    cursor.place(data, 2);
    EXPECT_EQ(cursor.readBit(), 1u);
    EXPECT_EQ(cursor.readBits(5), 0b01100u);
    EXPECT_EQ(cursor.bitPosition(), 6u);
    EXPECT_EQ(cursor.readBits(8), 0b10011111u); // last 2 bits of byte 0, first 6 of byte 1
    EXPECT_EQ(cursor.byteIndex(), 1u);
    EXPECT_EQ(cursor.bitIndex(), 6u);
    EXPECT_EQ(cursor.bytesTouched(), 2u);
    EXPECT_EQ(cursor.readBits(0), 0u);
}

TEST(BitCursor, BitsPastTheEndReadAsZeroWithoutTouchingMemory)
{
    // A buffer of exactly one byte (ASan would see a read of the next one).
    std::vector<uint8_t> data = {0xFF};
    BitCursor cursor;
    cursor.place(data.data(), 1, 0, 4);
    EXPECT_EQ(cursor.readBits(12), 0b111100000000u);
    EXPECT_EQ(cursor.bitPosition(), 16u); // the position still counts what was asked for
    EXPECT_EQ(cursor.bytesTouched(), 2u);
    EXPECT_EQ(cursor.bytesUsedWithin(), 1u);
    cursor.place(nullptr, 100);
    EXPECT_EQ(cursor.readBits(32), 0u);
    EXPECT_EQ(cursor.bytesUsedWithin(), 0u);
}

// A unary count read a byte at a time takes the same bits as the bit-by-bit
// loop: long runs across bytes, a limit inside a run, runs reaching past the
// end of the buffer (read as 0s, so they stop there).
TEST(BitCursor, UnaryCountReadsTheBitsTheBitLoopReads)
{
    std::mt19937 rng(36);
    for (int trial = 0; trial < 5000; ++trial) {
        const size_t size = std::uniform_int_distribution<size_t>(1, 9)(rng);
        std::vector<uint8_t> data(size);
        const int onesPercent = trial % 3 == 0 ? 50 : 97;
        for (auto& byte : data)
            for (int bit = 7; bit >= 0; --bit)
                if (std::uniform_int_distribution<int>(0, 99)(rng) < onesPercent)
                    byte |= static_cast<uint8_t>(1u << bit);
        const uint32_t start = std::uniform_int_distribution<uint32_t>(0, 8 * static_cast<uint32_t>(size))(rng);
        const uint32_t maxBits = std::uniform_int_distribution<uint32_t>(0, 80)(rng);

        BitCursor bitwise;
        bitwise.place(data.data(), static_cast<uint32_t>(size), start / 8, start % 8);
        uint32_t expectedOnes = 0, expectedConsumed = 0;
        while (expectedConsumed < maxBits) {
            ++expectedConsumed;
            if (bitwise.readBit() == 0)
                break;
            ++expectedOnes;
        }

        BitCursor cursor;
        cursor.place(data.data(), static_cast<uint32_t>(size), start / 8, start % 8);
        uint32_t consumed = 99;
        ASSERT_EQ(cursor.readOnes(maxBits, consumed), expectedOnes) << "trial " << trial;
        ASSERT_EQ(consumed, expectedConsumed) << "trial " << trial;
        ASSERT_EQ(cursor.bitPosition(), bitwise.bitPosition()) << "trial " << trial;
    }
}
