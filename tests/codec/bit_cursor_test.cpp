// The shared bit cursor: most significant bit first, fields across bytes,
// and no read ever leaving the buffer it was given.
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
