/*
 * Checks how a recovery packet is recognised and how its 11-byte header is parsed. Fixed hex
 * vectors go through recognition, then parsing, and the packet builder must turn the expected
 * fields back into the same hex, which ties both directions to one layout. Datagrams of one or two
 * bytes cover the cases where recognition and parsing disagree or both have too little to read.
 */
#include "recovery/recovery_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/net/packet_builder.h"

namespace recovery {
namespace {

struct HeaderVector {
    std::string name;
    std::string hex; // worked out bit by bit from the layout
    RecoveryHeader expected;
};

TEST(RecoveryHeaderTest, ParsesFieldsThatStartOneBitIntoTheirBytes)
{
    // The top bit of byte 1 marks a recovery packet, which shifts the later fields by one bit. In
    // the second vector, row takes the low seven bits of 0x08 and the top bit of 0xe4, giving
    // 00010001 = 17; k follows as 1100100 and 0, which is 200.
    const std::vector<HeaderVector> vectors = {
        {"all zero", "0080000000000000000000", {0, 0, 0, 0, 0, 0, 11}},
        {"v2 k200 m56", "0283ade68a83fc08e41c00", {2, 123456789, 2040, 17, 200, 56, 11}},
        {"timestamp all ones", "03ffffffff83fc02810380", {3, 0xFFFFFFFFu, 2040, 5, 2, 7, 11}},
    };
    for (const HeaderVector& v : vectors) {
        const nettest::Bytes bytes = nettest::fromHex(v.hex);
        ASSERT_TRUE(isRecoveryPacket(bytes.data(), static_cast<std::uint32_t>(bytes.size()))) << v.name;
        RecoveryHeader header;
        ASSERT_TRUE(parseRecoveryHeader(bytes.data(), static_cast<std::uint32_t>(bytes.size()), header)) << v.name;
        EXPECT_EQ(header.version, v.expected.version) << v.name;
        EXPECT_EQ(header.timestamp, v.expected.timestamp) << v.name;
        EXPECT_EQ(header.duration, v.expected.duration) << v.name;
        EXPECT_EQ(header.row, v.expected.row) << v.name;
        EXPECT_EQ(header.k, v.expected.k) << v.name;
        EXPECT_EQ(header.m, v.expected.m) << v.name;
        EXPECT_EQ(header.headerLength, 11) << v.name;
        // The test builder writes the same bytes from the same fields.
        EXPECT_EQ(nettest::toHex(nettest::buildRecoveryHeader(v.expected.version,
                                                               static_cast<uint32_t>(v.expected.timestamp),
                                                               static_cast<uint16_t>(v.expected.duration),
                                                               v.expected.row, v.expected.k, v.expected.m)),
                  v.hex)
            << v.name;
    }
}

TEST(RecoveryHeaderTest, ShortDatagramsAreRefusedOrAreNormalPackets)
{
    const uint8_t two[] = {0x00, 0x80};
    RecoveryHeader header;
    header.k = 9;
    // Recognition needs just two bytes, so a true result does not promise a complete header.
    EXPECT_TRUE(isRecoveryPacket(two, 2));
    EXPECT_FALSE(parseRecoveryHeader(two, 2, header));
    EXPECT_EQ(header.version, 255);
    // A refused parse leaves the caller's earlier k in place.
    EXPECT_EQ(header.k, 9);
    const uint8_t one[] = {0xFF};
    // The marker sits in the second byte, so a lone 0xFF cannot qualify.
    EXPECT_FALSE(isRecoveryPacket(one, 1));
    // 0x7F sets every bit except the marker.
    const uint8_t normal[] = {0x02, 0x7F};
    EXPECT_FALSE(isRecoveryPacket(normal, 2));
}

} // namespace
} // namespace recovery
