// The RDS section of a payload: lengths, flags, phase, bits, and both
// failures, from hand-built sections and test-encoder round trips.
#include <bit>
#include <cstring>
#include <string>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "codec/rds_data_decoder.h"
#include "support/codec/capture.h"
#include "support/codec/entropy_encoder.h"

using codec::RdsBlockData;
using codec::RdsDataDecoder;
using namespace codec_test;

namespace {

// Keeps the return value together with both output arguments of one decodeRdsData call, so a test
// can still check the byte count and the record after a failure.
struct RdsResult {
    bool ok;
    uint32_t used;
    RdsBlockData data;
};

// Empty input goes in as a null pointer with size 0. The byte count starts at 0 and the record is
// new for each call, so anything carried over from an earlier section could only come from the
// decoder object itself.
RdsResult decodeSection(RdsDataDecoder& decoder, const std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> payload(bytes); // exact size: overreads show under ASan
    RdsResult r{false, 0, {}};
    r.ok = decoder.decodeRdsData(payload.empty() ? nullptr : payload.data(), static_cast<uint32_t>(payload.size()),
                                 r.used, r.data);
    return r;
}

// The phase is compared by its bytes, so 0.0 and -0.0 count as different. The bit storage is
// compared whole, not just up to bitCount, so a stray padding bit makes two records unequal.
bool sameRecord(const RdsBlockData& a, const RdsBlockData& b)
{
    return a.bits == b.bits && a.bitCount == b.bitCount && std::memcmp(&a.bitPhase, &b.bitPhase, sizeof(float)) == 0 &&
           a.phaseFlag7 == b.phaseFlag7 && a.phaseFlag6 == b.phaseFlag6;
}

} // namespace

TEST(RdsDataDecoder, SectionLengthsByBitCount)
{
    // A section is 3 header bytes plus the bits rounded up to whole bytes: 57 bits need 8 bytes,
    // so 3 + 8 = 11, and 63 bits still fit in the same 11. The counts sit on both sides of the
    // byte boundaries.
    const std::vector<std::pair<uint32_t, uint32_t>> cases = {{0, 3}, {1, 4}, {8, 4}, {9, 5}, {16, 5}, {57, 11}, {63, 11}};
    std::mt19937 rng(1);
    RdsDataDecoder decoder;
    for (const auto& [n, length] : cases) {
        EXPECT_EQ(RdsDataDecoder::sectionLength(n), length);
        std::vector<bool> bits(n);
        for (size_t i = 0; i < n; ++i)
            bits[i] = rng() & 1;
        // Asks for padding bits of 1, so a decoder that stored whole bytes would fail the last
        // loop. With n = 9, seven bits of the final byte are padding.
        auto bytes = encodeRdsSection(false, true, 0x1234, bits, /*paddingFill=*/1);
        ASSERT_EQ(bytes.size(), length);
        bytes.push_back(0xAB); // the next section, left alone
        const auto r = decodeSection(decoder, bytes);
        ASSERT_TRUE(r.ok) << "n " << n;
        EXPECT_EQ(r.used, length);
        EXPECT_EQ(r.data.bitCount, n);
        for (uint32_t i = 0; i < n; ++i)
            EXPECT_EQ(r.data.bit(i), bits[i]) << "n " << n << " bit " << i;
        for (uint32_t i = n; i < RdsBlockData::kBitCapacity; ++i)
            EXPECT_FALSE(r.data.bit(i)); // padding never enters the record
    }
}

TEST(RdsDataDecoder, OneBitTakesOnlyTheTopBitOfByte3)
{
    RdsDataDecoder decoder;
    // 0x7F is 0 followed by seven ones. The one data bit is therefore 0, and reading from the low
    // end, or keeping the padding, would give a 1.
    const auto r = decodeSection(decoder, {0x01, 0x00, 0x00, 0x7F});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.used, 4u);
    EXPECT_EQ(r.data.bitCount, 1u);
    EXPECT_FALSE(r.data.bit(0));
    EXPECT_EQ(r.data.bits[0], 0u);
}

TEST(RdsDataDecoder, SixtyThreeBitsFillBytes3To10)
{
    RdsDataDecoder decoder;
    // 0x3F leaves both flags clear and sets all six count bits, the largest count the field can
    // hold. The 63 bits take seven whole bytes and the upper seven bits of the eighth.
    std::vector<uint8_t> bytes = {0x3F, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const auto r = decodeSection(decoder, bytes);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.used, 11u);
    EXPECT_EQ(r.data.bitCount, 63u);
    EXPECT_EQ(r.data.bits[0], (uint64_t{1} << 63) - 1); // bit 0 of byte 10 is padding
    EXPECT_EQ(r.data.bits[1], 0u);
    EXPECT_FALSE(r.data.phaseFlag7);
    EXPECT_FALSE(r.data.phaseFlag6);
}

TEST(RdsDataDecoder, FlagsAndPhase)
{
    RdsDataDecoder decoder;
    struct Case {
        std::vector<uint8_t> head;
        bool flag7, flag6;
        float phase;
    };
    // The phase is bytes 1 and 2, high byte first, divided by 65536: 0x8000 gives 32768 / 65536 =
    // 0.5, and 0xFFFF gives 65535 / 65536. A 16-bit integer over a power of two is exact in float,
    // which is why the check below can compare bit patterns.
    const std::vector<Case> cases = {
        {{0xC0, 0x80, 0x00}, true, true, 0.5f},
        {{0x80, 0xFF, 0xFF}, true, false, 0.9999847412109375f},
        {{0x40, 0x00, 0x01}, false, true, 0.0000152587890625f},
        {{0x00, 0x00, 0x00}, false, false, 0.0f},
    };
    for (const auto& c : cases) {
        const auto r = decodeSection(decoder, c.head);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.used, 3u);
        EXPECT_EQ(r.data.bitCount, 0u);
        EXPECT_EQ(r.data.phaseFlag7, c.flag7);
        EXPECT_EQ(r.data.phaseFlag6, c.flag6);
        EXPECT_EQ(std::bit_cast<uint32_t>(r.data.bitPhase), std::bit_cast<uint32_t>(c.phase));
    }
    // 0xC5: both flags and n = 5.
    const auto r = decodeSection(decoder, {0xC5, 0x00, 0x00, 0xA8});
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.data.phaseFlag7 && r.data.phaseFlag6);
    EXPECT_EQ(r.data.bitCount, 5u);
    EXPECT_EQ(r.data.bits[0], 0b10101u); // 1 0 1 0 1 in transmission order, bit 0 first
}

TEST(RdsDataDecoder, BitsKeepTransmissionOrder)
{
    // 11 bits, 1100 0000 101: the first bit sent (bit 7 of byte 3) is bit 0.
    RdsDataDecoder decoder;
    // 0xBF is 101 followed by five ones of padding. Bits 0, 1, 8 and 10 end up set, which is 1 + 2
    // + 256 + 1024 = 1283. The pattern differs when reversed, unlike the 10101 of the flags test,
    // so a wrong bit order shows here.
    const auto r = decodeSection(decoder, {0x0B, 0x00, 0x00, 0xC0, 0xBF});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.used, 5u);
    EXPECT_EQ(r.data.bitCount, 11u);
    EXPECT_EQ(r.data.bits[0], 0b10100000011u);
}

TEST(RdsDataDecoder, NotEnoughBytes)
{
    for (uint32_t available : {0u, 1u, 2u}) {
        CapturedReports reports;
        RdsDataDecoder decoder(reports.reporter());
        // The first byte would announce 5 bits, but the three header bytes are not complete, so
        // nothing may be consumed and the report gives the number of bytes received.
        std::vector<uint8_t> bytes(available, 0x05);
        const auto r = decodeSection(decoder, bytes);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.used, 0u);
        EXPECT_EQ(reports.status().bitstreamErrors(), 1);
        EXPECT_EQ(reports.texts(QuillLogger::kError),
                  std::vector<std::string>{"Error decoding RDS: not enough bytes, received " + std::to_string(available)});
    }
}

TEST(RdsDataDecoder, ByteMismatch)
{
    // n = 20 needs 6 bytes; with 3 or 5 available the section is cut.
    for (const auto& [available, used] : std::vector<std::pair<uint32_t, uint32_t>>{{3, 3}, {5, 5}}) {
        CapturedReports reports;
        RdsDataDecoder decoder(reports.reporter());
        // With 0xFF everywhere after the count, a phase or data bit stored before the length check
        // would show up in the record.
        std::vector<uint8_t> bytes(available, 0xFF);
        bytes[0] = 20;
        const auto r = decodeSection(decoder, bytes);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.used, used);
        EXPECT_TRUE(sameRecord(r.data, RdsBlockData{})); // the cleared record stays cleared
        EXPECT_EQ(reports.status().bitstreamErrors(), 1);
        EXPECT_EQ(reports.texts(QuillLogger::kError),
                  std::vector<std::string>{"Error decoding RDS data, byte mismatch (expected 6 bytes, used " +
                                           std::to_string(used) + ")"});
    }
}

TEST(RdsDataDecoder, SecondSectionHoldsOnlyItsOwnBits)
{
    RdsDataDecoder decoder;
    // Forty ones come before a three-bit section, so bits left over in the decoder would appear
    // above bit 2 of the second record.
    auto first = decodeSection(decoder, encodeRdsSection(true, false, 7, std::vector<bool>(40, true)));
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.data.bits[0], (uint64_t{1} << 40) - 1);
    auto second = decodeSection(decoder, encodeRdsSection(false, false, 9, {true, false, true}));
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(second.data.bitCount, 3u);
    EXPECT_EQ(second.data.bits[0], 0b101u);
}

TEST(RdsDataDecoder, RandomRoundTrips)
{
    std::mt19937 rng(63);
    RdsDataDecoder decoder;
    for (int trial = 0; trial < 2000; ++trial) {
        // Gives 0 to 63, the whole range of the six-bit count, including sections without data
        // bytes.
        const uint32_t n = rng() % 64;
        std::vector<bool> bits(n);
        RdsBlockData expected;
        for (uint32_t i = 0; i < n; ++i) {
            bits[i] = rng() & 1;
            expected.setBit(i, bits[i]);
        }
        expected.bitCount = n;
        const auto phase = static_cast<uint16_t>(rng());
        // This division is exact, so the bytewise phase comparison in sameRecord needs no
        // tolerance.
        expected.bitPhase = static_cast<float>(phase) / 65536.0f;
        expected.phaseFlag7 = rng() & 1;
        expected.phaseFlag6 = rng() & 1;
        auto bytes = encodeRdsSection(expected.phaseFlag7, expected.phaseFlag6, phase, bits, rng() & 1);
        const size_t length = bytes.size();
        // Up to three random bytes follow the section. The decoder must still report only the
        // section's own length as used.
        for (uint32_t extra = rng() % 4; extra > 0; --extra)
            bytes.push_back(static_cast<uint8_t>(rng()));
        const auto r = decodeSection(decoder, bytes);
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.used, length);
        ASSERT_TRUE(sameRecord(r.data, expected)) << "trial " << trial;
    }
}
