/*
 * Checks that a packet padded out to a full row can have its length read back from the row alone.
 * Each good case builds a packet, pads it with the reference code, checks the row's layout, and
 * then expects restoredPacketLength to return the original length and padNormalRow to produce the
 * same row. The bad cases feed hand-written rows to restoredPacketLength and expect -1.
 */
#include "recovery/row_padding.h"

#include "support/recovery/reference_code.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace recovery {
namespace {

using test::Row;

// The length must be at least 2, because byte 1 is written unconditionally.
Row packetOf(std::size_t length)
{
    Row packet(length);
    for (std::size_t i = 0; i < length; ++i) {
        packet[i] = static_cast<std::uint8_t>(0xA0 + i * 7);
    }
    // Bits 3-2 start at zero, so the N found there later comes from the padding: 0xA7 becomes
    // 0xA3.
    packet[1] &= static_cast<std::uint8_t>(~0x0Cu);
    return packet;
}

struct PaddingCase {
    std::size_t rowBytes;
    std::size_t length;
    unsigned lengthBytes;           // N written into byte 1 bits 3-2
    std::vector<std::uint8_t> tail; // the last bytes of the row
};

// The published padding examples, and the length read back from each row.
TEST(RowPaddingTest, PaddedRowsGiveTheirPacketLengthBack)
{
    // The tail is P = B - L, high byte first: 1200 - 900 = 300 = 0x012C. 745 and 744 sit on either
    // side of the step from one length byte (P = 255) to two (P = 256).
    const std::vector<PaddingCase> cases = {
        {1200, 1000, 1, {0xC8}},   {1200, 900, 2, {0x01, 0x2C}}, {1200, 1199, 1, {0x01}}, {1200, 1200, 0, {}},
        {1000, 999, 1, {0x01}},    {1000, 745, 1, {0xFF}},       {1000, 744, 2, {0x01, 0x00}},
        {1000, 1000, 0, {}},       {8, 2, 1, {0x06}},
    };
    for (const PaddingCase& c : cases) {
        const std::string context = "B " + std::to_string(c.rowBytes) + " L " + std::to_string(c.length);
        const Row packet = packetOf(c.length);
        const Row row = test::padNormalPacket(packet, c.rowBytes);
        ASSERT_EQ(row.size(), c.rowBytes) << context;
        EXPECT_EQ((row[1] >> 2) & 3u, c.lengthBytes) << context;
        EXPECT_TRUE(std::equal(c.tail.begin(), c.tail.end(), row.end() - static_cast<std::ptrdiff_t>(c.tail.size())))
            << context;
        for (std::size_t i = c.length; i + c.tail.size() < c.rowBytes; ++i) {
            ASSERT_EQ(row[i], 0) << context << " byte " << i;
        }
        EXPECT_EQ(restoredPacketLength(row.data(), static_cast<std::uint32_t>(row.size())),
                  static_cast<std::int32_t>(c.length))
            << context;
        // The decoder's own padding of a stored copy gives the same row.
        Row stored(c.rowBytes, 0x5A);
        // The rest of the row still holds 0x5A, so the rows match only if padNormalRow writes the
        // zeros itself.
        std::copy(packet.begin(), packet.end(), stored.begin());
        padNormalRow(stored.data(), static_cast<std::uint32_t>(c.length), static_cast<std::uint32_t>(c.rowBytes));
        EXPECT_EQ(stored, row) << context;
    }
}

struct BadRowCase {
    std::string name;
    std::vector<std::uint8_t> row;
};

// A corrupt or foreign rebuilt row never yields a length beyond the row.
TEST(RowPaddingTest, RowsThatCannotHoldAPaddedPacketAreRefused)
{
    // Byte 1 selects N: 0x04 is 1, 0x08 is 2 and 0x0C is 3. With B = 8, P = 7 would leave a
    // one-byte packet.
    const std::vector<BadRowCase> cases = {
        {"N = 3 is never written", {0x00, 0x0C, 0, 0, 0, 0, 0, 0x01}},
        {"P larger than the row", {0x00, 0x04, 0, 0, 0, 0, 0, 0x09}},
        {"P leaves no room for byte 1", {0x00, 0x04, 0, 0, 0, 0, 0, 0x07}},
        {"two length bytes with a huge P", {0x00, 0x08, 0, 0, 0, 0, 0xFF, 0xFF}},
        {"N = 1 with P = 0", {0x00, 0x04, 0, 0, 0, 0, 0, 0x00}},
        {"N = 2 with P = 1 cannot hold its own length bytes", {0x00, 0x08, 0, 0, 0, 0, 0x00, 0x01}},
        {"a row too short for byte 1", {0x00}},
    };
    for (const BadRowCase& c : cases) {
        EXPECT_EQ(restoredPacketLength(c.row.data(), static_cast<std::uint32_t>(c.row.size())), -1) << c.name;
    }
    const std::vector<std::uint8_t> shortest = {0x00, 0x04, 0, 0, 0, 0, 0, 0x06};
    EXPECT_EQ(restoredPacketLength(shortest.data(), 8), 2) << "P = B - 2 leaves the two-byte packet";
    EXPECT_EQ(restoredPacketLength(shortest.data(), 0), -1);
}

} // namespace
} // namespace recovery
