/*
 * Checks how packet headers and reset data are decoded, from raw bytes to a filled PacketRecord.
 * Fixed byte vectors first pin down both the test builder and the parser, so that later tests can
 * make their packets with the builder. A packet goes through decodeHeader and then
 * fillPacketRecord, which needs the decoded header; parseHeader and buildPacketRecord take the
 * same route but also report failures to an instance's status and log. Truncated input is copied
 * to heap blocks of its own size, and two reset packets are written by hand as a check that does
 * not depend on the builder.
 */
#include <bit>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "net/header_parser.h"
#include "net/packet_header.h"
#include "net/packet_record.h"
#include "support/net/packet_builder.h"
#include "support/net/test_instance.h"

using nettest::Bytes;
using nettest::fromHex;
using nettest::HeaderFields;

namespace {

// Floats are compared by their bits, so a result that is one rounding step off fails, and so does
// -0.0 where 0.0 is expected.
uint32_t bitsOf(float f)
{
    return std::bit_cast<uint32_t>(f);
}

// The 11-bit code is scaled to 0..1 and then squared: 1023 gives about 0.4998, squared about
// 0.2498. The result is compared bit for bit, so the order of these float operations matters.
float expectedGain(uint32_t code)
{
    const float g = static_cast<float>(code) / 2047.0f;
    return g * g;
}

// ---- header layouts ---------------------------------------------------------

struct HeaderVector {
    const char* name;
    // Holds the header alone, with no payload. The truncation test expects every shorter cut to be
    // too small, so a trailing extra byte here would make it fail.
    const char* hex;
    HeaderFields fields; // what the bytes carry
    int32_t length;
};

// Leaves the flags, the extras and the gain at their defaults; the helpers below take such a value
// and switch single parts on.
HeaderFields fields(uint8_t version, uint32_t ts, uint16_t dur)
{
    HeaderFields f;
    f.version = version;
    f.timestamp = ts;
    f.duration = dur;
    return f;
}

// Both values have the top bit of their width set (17 and 20 bits), so a field read one bit too
// narrow or shifted shows up. With pilotOn and hasExtras, byte 1 becomes 0x03.
HeaderFields withExtras(HeaderFields f)
{
    f.pilotOn = true;
    f.hasExtras = true;
    f.extra17 = 0x1ABCD;
    f.extra20 = 0x80000;
    return f;
}

HeaderFields withGain(HeaderFields f, uint32_t code)
{
    f.hasGain = true;
    f.gainCode = code;
    return f;
}

// Fills both extras to their full width, so a bit that leaks into a neighbouring field changes the
// timestamp or duration. pilotOn stays off, so byte 1 is 0x01.
HeaderFields extrasAllOnes(HeaderFields f)
{
    f.hasExtras = true;
    f.extra17 = 0x1FFFF;
    f.extra20 = 0xFFFFF;
    return f;
}

// Byte 1 = 1011 01 1 plus the timestamp's top bit: recovery, twoHalves,
// noQuad, padding count 1, pilotOn.
HeaderFields everyFlag(HeaderFields f)
{
    // The reset flag is not among them; FlagBitsOfByteOne covers it.
    f.recovery = true;
    f.twoHalves = true;
    f.noQuad = true;
    f.paddingSize = 1;
    f.pilotOn = true;
    return f;
}

// The fixed vectors were computed apart from the builder and the parser, by
// placing each field at the bit offsets the wire format gives for its layout.
const HeaderVector kVectors[] = {
    {"v0_spec_example", "00 00 00 00 00 02 01 00", fields(0, 1, 128), 8},
    {"v1_spec_example", "01 00 00 00 01 00 08 00", fields(1, 256, 2048), 8},
    {"v2_extras", "02 03 d5 e6 c0 00 06 f5 6d f7 78 3f c0", withExtras(fields(2, 0xDEADBEEF, 2040)), 13},
    {"v3_plain", "03 00 09 1a 2b 3c 03 fc 00", fields(3, 0x12345678, 2040), 9},
    {"v3_gain", "03 00 bf f1 23 45 67 80 7f 80", withGain(fields(3, 0x12345678, 2040), 1023), 10},
    {"v3_extras_gain", "03 03 d5 e6 c0 00 05 ff ef 56 df 77 83 fc 00",
     withGain(withExtras(fields(3, 0xDEADBEEF, 2040)), 1023), 15},
    {"v3_extras", "03 03 d5 e6 c0 00 03 7a b6 fb bc 1f e0", withExtras(fields(3, 0xDEADBEEF, 2040)), 13},
    {"v1_extras_all_ones", "01 01 ff ff ff ff fe 57 f5 d5 f0 3f c0", extrasAllOnes(fields(1, 0xCAFEBABE, 2040)), 13},
    {"v0_every_flag", "00 b7 bd 5b 7d df 57 9a", everyFlag(fields(0, 0xDEADBEEF, 0xABCD)), 8},
};

// Runs each vector through two tests: one decodes it whole, the other cuts it at each shorter
// length.
class HeaderVectors : public ::testing::TestWithParam<HeaderVector> {};

TEST_P(HeaderVectors, DecodeToTheirFieldsAndTheBuilderAgrees)
{
    const HeaderVector& v = GetParam();
    const Bytes bytes = fromHex(v.hex);
    // The builder is held against the fixed bytes, and the parser below reads those same bytes and
    // not the builder's output. An error that both share therefore cannot cancel out.
    EXPECT_EQ(nettest::toHex(nettest::buildHeader(v.fields)), nettest::toHex(bytes)) << "builder";

    TRP::Header h;
    ASSERT_EQ(TRP::decodeHeader(bytes.data(), static_cast<uint32_t>(bytes.size()), h), TRP::HeaderStatus::Ok);
    EXPECT_EQ(h.version, v.fields.version);
    EXPECT_EQ(h.timestamp, v.fields.timestamp);
    EXPECT_EQ(h.duration, v.fields.duration);
    EXPECT_EQ(h.headerLength, v.length);
    EXPECT_EQ(h.pilotOn, v.fields.pilotOn);
    EXPECT_EQ(h.recovery, v.fields.recovery);
    EXPECT_EQ(h.reset, v.fields.reset);
    EXPECT_EQ(h.twoHalves, v.fields.twoHalves);
    EXPECT_EQ(h.noQuad, v.fields.noQuad);
    EXPECT_EQ(h.paddingSize, v.fields.paddingSize);
    EXPECT_EQ(h.hasExtras, v.fields.hasExtras);
    // The expected value below knows just the two codes the vectors use, 0x80000 and 0xFFFFF. A
    // vector with another extra20 needs its own expected float here.
    if (v.fields.hasExtras) {
        EXPECT_EQ(h.extraValue17, v.fields.extra17);
        // 0x80000 gives 32768.03125f and 0xFFFFF exactly 65536.0f.
        EXPECT_EQ(bitsOf(h.extraValue20), bitsOf(v.fields.extra20 == 0x80000 ? 32768.03125f : 65536.0f));
    } else {
        // Without extras, a fresh Header must still read zero in both values.
        EXPECT_EQ(h.extraValue17, 0u);
        EXPECT_EQ(bitsOf(h.extraValue20), bitsOf(0.0f));
    }
    // A header that carries no gain must read as 1.0, which differs from a transmitted code 0,
    // whose gain is 0.0.
    EXPECT_EQ(bitsOf(h.gain), bitsOf(v.fields.hasGain ? expectedGain(v.fields.gainCode) : 1.0f));
}

TEST_P(HeaderVectors, EveryTruncationIsRefusedWithoutReadingPastTheEnd)
{
    const Bytes bytes = fromHex(GetParam().hex);
    // The cuts run up to one byte short of the full header. For the 15-byte layout, cuts 8 to 14
    // already hold the flags that ask for more, so the parser has to work out the needed length
    // before it reads on.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        // An exact-size heap copy, so AddressSanitizer sees any over-read.
        auto* copy = new uint8_t[cut == 0 ? 1 : cut];
        std::memcpy(copy, bytes.data(), cut);
        TRP::Header h;
        EXPECT_EQ(TRP::decodeHeader(copy, static_cast<uint32_t>(cut), h), TRP::HeaderStatus::TooSmall) << cut;
        // A refused header must report length 0, so that a caller cannot step over bytes that were
        // never there.
        EXPECT_EQ(h.headerLength, 0);
        delete[] copy;
    }
}

// The vector's name becomes part of the test name, so it must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, HeaderVectors, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PacketHeader, EveryLayoutRoundTripsThroughTheBuilder)
{
    struct Layout {
        uint8_t version;
        bool extras;
        bool gain;
        int32_t length;
    };
    // The lengths follow from the bits, rounded up to bytes. Version 1 has 8 version, 8 flag, 32
    // timestamp and 16 duration bits, which make 8 bytes; extras add 17 + 20 bits: 101 bits, 13
    // bytes. Version 3 adds a gain flag: 65 bits, 9 bytes. With an 11-bit gain it has 76 bits, 10
    // bytes; with extras and gain 113 bits, 15 bytes.
    const Layout layouts[] = {{0, false, false, 8}, {1, false, false, 8}, {1, true, false, 13},
                              {2, false, false, 8}, {2, true, false, 13}, {3, false, false, 9},
                              {3, false, true, 10}, {3, true, false, 13}, {3, true, true, 15}};
    // A fixed seed makes each run use the same values, so a failure can be repeated. The generator
    // relies on unsigned 32-bit wrap-around.
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (const Layout& layout : layouts) {
        for (int round = 0; round < 50; ++round) {
            HeaderFields f = fields(layout.version, next(), static_cast<uint16_t>(next()));
            f.pilotOn = (next() & 1) != 0;
            f.hasExtras = layout.extras;
            // The extras and the gain code are set even where the layout has none. The size check
            // below then shows that the builder leaves them out unless their flag is on.
            f.extra17 = next() & 0x1FFFF;
            f.extra20 = next() & 0xFFFFF;
            f.hasGain = layout.gain;
            f.gainCode = next() & 0x7FF;
            const Bytes bytes = nettest::buildHeader(f);
            ASSERT_EQ(bytes.size(), static_cast<size_t>(layout.length));
            TRP::Header h;
            ASSERT_EQ(TRP::decodeHeader(bytes.data(), static_cast<uint32_t>(bytes.size()), h), TRP::HeaderStatus::Ok);
            EXPECT_EQ(h.headerLength, layout.length);
            EXPECT_EQ(h.timestamp, f.timestamp);
            EXPECT_EQ(h.duration, f.duration);
            EXPECT_EQ(h.pilotOn, f.pilotOn);
            if (layout.extras) {
                EXPECT_EQ(h.extraValue17, f.extra17);
                // The code is scaled from 0..1048575 to 0..65536, dividing before multiplying; the
                // comparison is exact, so the expected value has to keep that order.
                EXPECT_EQ(bitsOf(h.extraValue20), bitsOf(static_cast<float>(f.extra20) / 1048575.0f * 65536.0f));
            }
            EXPECT_EQ(bitsOf(h.gain), bitsOf(layout.gain ? expectedGain(f.gainCode) : 1.0f));
        }
    }
}

TEST(PacketHeader, FlagBitsOfByteOne)
{
    HeaderFields f = fields(2, 7, 2040);
    f.reset = true;
    f.twoHalves = true;
    f.noQuad = true;
    f.paddingSize = 3;
    const Bytes bytes = nettest::buildHeader(f);
    // 0x7C is 0 1 1 1 11 0 0 from the top bit down: recovery off, reset, twoHalves and noQuad on,
    // padding count 3, then pilotOn and the extras flag off.
    EXPECT_EQ(bytes[1], 0x7C);
    TRP::Header h;
    ASSERT_EQ(TRP::decodeHeader(bytes.data(), 8, h), TRP::HeaderStatus::Ok);
    EXPECT_TRUE(h.reset);
    EXPECT_TRUE(h.twoHalves);
    EXPECT_TRUE(h.noQuad);
    EXPECT_EQ(h.paddingSize, 3);
    EXPECT_FALSE(h.pilotOn);
    EXPECT_FALSE(h.hasExtras);
}

TEST(PacketHeader, VersionZeroKeepsTheGivenExtrasAndUsesBitZeroAsTimestampMsb)
{
    // Version 0 has no extras flag: bit 0 of byte 1 is the timestamp's top bit, so every later
    // field sits one bit earlier. In "00 00 00 00 00 02 01 00" the timestamp ends in the top seven
    // bits of 0x02, which gives 1. The duration starts at that byte's last bit and gives 128.
    const Bytes bytes = nettest::buildHeader(fields(0, 0x80000001, 0xFFFF));
    EXPECT_EQ(bytes[1] & 1, 1);
    TRP::Header h;
    h.hasExtras = true; // given values survive in version 0
    h.extraValue17 = 99;
    ASSERT_EQ(TRP::decodeHeader(bytes.data(), 8, h), TRP::HeaderStatus::Ok);
    EXPECT_EQ(h.timestamp, 0x80000001u);
    EXPECT_EQ(h.duration, 0xFFFFu);
    // Version 0 carries nothing about extras, so decoding must leave what the caller had put
    // there. The timestamp's top bit is set in this packet and must not be taken for the extras
    // flag or clear it.
    EXPECT_TRUE(h.hasExtras);
    EXPECT_EQ(h.extraValue17, 99u);
}

TEST(PacketHeader, GainCodesAtTheirEnds)
{
    // Code 1 is the smallest step above silence, (1/2047) squared, about 2.4e-7; it must not be
    // rounded to zero.
    for (uint32_t code : {0u, 1u, 2047u}) {
        const Bytes bytes = nettest::buildHeader(withGain(fields(3, 5, 2040), code));
        TRP::Header h;
        ASSERT_EQ(TRP::decodeHeader(bytes.data(), static_cast<uint32_t>(bytes.size()), h), TRP::HeaderStatus::Ok);
        EXPECT_EQ(bitsOf(h.gain), bitsOf(expectedGain(code))) << code;
    }
    TRP::Header h;
    // The loop compares with the formula; these two compare with plain constants, so a mistake in
    // expectedGain itself would show at both ends.
    const Bytes full = nettest::buildHeader(withGain(fields(3, 5, 2040), 2047));
    TRP::decodeHeader(full.data(), static_cast<uint32_t>(full.size()), h);
    EXPECT_EQ(bitsOf(h.gain), bitsOf(1.0f));
    const Bytes none = nettest::buildHeader(withGain(fields(3, 5, 2040), 0));
    TRP::decodeHeader(none.data(), static_cast<uint32_t>(none.size()), h);
    EXPECT_EQ(bitsOf(h.gain), bitsOf(0.0f));
}

TEST(PacketHeader, DatagramsLongerThanASlotAreRefused)
{
    // One byte over the limit of 4096. The same buffer is then offered with length 4096, so the
    // length alone decides between refusal and success.
    Bytes big = nettest::buildPacket(fields(1, 1, 2040), Bytes(4097 - 8, 0));
    ASSERT_EQ(big.size(), 4097u);
    TRP::Header h;
    EXPECT_EQ(TRP::decodeHeader(big.data(), 4097, h), TRP::HeaderStatus::Oversized);
    EXPECT_EQ(TRP::decodeHeader(big.data(), 4096, h), TRP::HeaderStatus::Ok);
}

// ---- reports ---------------------------------------------------------------

TEST(PacketHeaderReports, TooSmallGivesStatusMessageAndLogLine)
{
    nettest::TestInstance instance;
    const Bytes bytes = fromHex("01 00 00 00 01 00 08");
    TRP::Header h;
    EXPECT_FALSE(TRP::parseHeader(bytes.data(), 7, h, false, instance.config()));
    EXPECT_EQ(h.headerLength, 0);
    EXPECT_EQ(instance.statusCount("Bitstream error - decoding failed. Check the log for details"), 1u);
    const StatusMessage message = instance.config().statusMessages.slot(0);
    EXPECT_EQ(message.type, kStatusError);
    EXPECT_EQ(message.key, kKeyPlain);
    // The status line: local-time prefix "yyyy/mm/dd hh:mm:ss ", then the text.
    EXPECT_EQ(std::string(message.text).substr(20), "Bitstream error - decoding failed. Check the log for details");
    const auto& log = instance.flushedLog();
    // An ASSERT, because the loop below checks only lines that it finds and would pass without
    // checking anything if the line were absent.
    ASSERT_EQ(log.count("Invalid packet received - too small for valid header! Received 7 bytes"), 1u);
    for (const auto& entry : log.lines()) {
        if (entry.text.find("too small for valid header") != std::string::npos) {
            EXPECT_EQ(entry.level, QuillLogger::kError);
        }
    }
}

TEST(PacketHeaderReports, ShorterThanItsOwnHeaderGetsTheTooSmallReport)
{
    nettest::TestInstance instance;
    // Ten bytes pass the 8-byte minimum, but byte 1 announces extras and the gain flag is set too,
    // so the layout needs 15. The report is the same as for a datagram below the minimum.
    const Bytes bytes = fromHex("03 03 d5 e6 c0 00 05 ff ef 56"); // 15-byte layout cut to 10
    TRP::Header h;
    EXPECT_FALSE(TRP::parseHeader(bytes.data(), 10, h, false, instance.config()));
    EXPECT_EQ(instance.flushedLog().count("too small for valid header! Received 10 bytes"), 1u);
}

TEST(PacketHeaderReports, NewerVersionsAreRefusedAndShownPlusOne)
{
    struct Case {
        int version;
        const char* shown;
        bool recovered;
    };
    // 4 is the first version refused. 255 checks that the added one is not done in eight bits,
    // where it would be shown as 0; the stored lastWrongVersion stays the raw number.
    for (const Case& c : {Case{4, "5", false}, Case{255, "256", true}}) {
        nettest::TestInstance instance;
        // Only the version byte is changed in an otherwise valid version 1 header, so nothing but
        // the version can cause the refusal.
        Bytes bytes = fromHex("01 00 00 00 01 00 08 00");
        bytes[0] = static_cast<uint8_t>(c.version);
        TRP::Header h;
        EXPECT_FALSE(TRP::parseHeader(bytes.data(), 8, h, c.recovered, instance.config()));
        EXPECT_EQ(instance.status().lastWrongVersion.load(), c.version);
        const std::string line = std::string("Packet received is from a newer version of Quillmux! Packet version is ")
            + c.shown + ". Cannot decode. (Recovered: " + (c.recovered ? "true" : "false") + ")";
        const auto& log = instance.flushedLog();
        EXPECT_EQ(log.count(line), 1u) << c.version;
        for (const auto& entry : log.lines()) {
            if (entry.text.find(line) != std::string::npos) {
                EXPECT_EQ(entry.level, QuillLogger::kError);
            }
        }
    }
}

// ---- reset data and the packet record ---------------------------------------

nettest::ResetFields numberedBlock()
{
    // The bytes count from 1 to 41, so none is zero and each tells its own position: a shifted
    // copy or a byte cleared by mistake shows at once. Byte 4 holds 5, which has none of the flag
    // bits 0x40, 0x20 and 0x10 set.
    nettest::ResetFields reset;
    for (size_t i = 0; i < reset.block.size(); ++i)
        reset.block[i] = static_cast<uint8_t>(i + 1);
    return reset;
}

// Sets the flag that announces reset data. The data itself follows the header and comes from the
// ResetFields given to buildPacket.
HeaderFields resetHeader(uint8_t version)
{
    HeaderFields f = fields(version, 0x01020304, 2040);
    f.reset = true;
    return f;
}

// Decodes the header and then fills the record, with the fixed arrival time 123 and port 8854 that
// NormalPacketCarriesHeaderAndPayload looks for. The header check is an EXPECT because ASSERT
// macros cannot be used in a function that returns a value.
TRP::RecordStatus fill(const Bytes& packet, PacketRecord& record)
{
    TRP::Header h;
    EXPECT_EQ(TRP::decodeHeader(packet.data(), static_cast<uint32_t>(packet.size()), h), TRP::HeaderStatus::Ok);
    return TRP::fillPacketRecord(packet.data(), static_cast<uint32_t>(packet.size()), h, false, 123, 8854, record);
}

TEST(PacketRecord, NormalPacketCarriesHeaderAndPayload)
{
    HeaderFields f = withGain(withExtras(fields(3, 0xDEADBEEF, 2040)), 1023);
    f.twoHalves = true;
    const Bytes payload = nettest::rampPayload(100, 7);
    const Bytes packet = nettest::buildPacket(f, payload);
    auto record = std::make_unique<PacketRecord>();
    // The record is made dirty on purpose. Past the 100 payload bytes the rest of the buffer must
    // read zero, so no bytes of an earlier packet remain.
    std::memset(record->payload, 0xEE, sizeof record->payload); // left-overs must be cleared
    ASSERT_EQ(fill(packet, *record), TRP::RecordStatus::Ok);
    EXPECT_EQ(record->version, 3);
    EXPECT_EQ(record->headerLength, 15);
    // The offset counts from the end of the header, not from the start of the packet: it is 0
    // without reset data although the header takes 15 bytes.
    EXPECT_EQ(record->payloadOffset, 0);
    EXPECT_EQ(record->payloadLength, 100);
    EXPECT_EQ(record->timestamp.value(), 0xDEADBEEFu);
    EXPECT_EQ(record->duration, 2040);
    EXPECT_TRUE(record->twoHalves);
    EXPECT_TRUE(record->pilotOn);
    EXPECT_TRUE(record->hasExtras);
    EXPECT_EQ(record->extraValue17, 0x1ABCDu);
    EXPECT_EQ(bitsOf(record->gain), bitsOf(expectedGain(1023)));
    EXPECT_FALSE(record->reset);
    EXPECT_FALSE(record->recovered);
    EXPECT_EQ(record->arrivalTime, 123);
    EXPECT_EQ(record->port, 8854);
    EXPECT_FALSE(record->rateExtension);
    // Without the step-floor option the factor reads 1 and the budget 0.
    EXPECT_EQ(record->floorFactor, 1);
    EXPECT_EQ(record->budgetBitrate, 0u);
    EXPECT_EQ(std::memcmp(record->payload, payload.data(), payload.size()), 0);
    for (size_t i = payload.size(); i < sizeof record->payload; ++i)
        ASSERT_EQ(record->payload[i], 0) << i;
    for (uint8_t b : record->resetBlock)
        EXPECT_EQ(b, 0);
}

TEST(PacketRecord, EmptyPayloadOfTheVersionZeroExample)
{
    const Bytes packet = fromHex("00 00 00 00 00 02 01 00");
    auto record = std::make_unique<PacketRecord>();
    ASSERT_EQ(fill(packet, *record), TRP::RecordStatus::Ok);
    EXPECT_EQ(record->payloadLength, 0);
    EXPECT_EQ(record->timestamp.value(), 1u);
    EXPECT_EQ(record->duration, 128);
}

TEST(PacketRecord, CompactResetBlockOfVersionThree)
{
    nettest::ResetFields reset = numberedBlock();
    reset.compact = true;
    const Bytes packet = nettest::buildPacket(resetHeader(3), nettest::rampPayload(10), reset);
    auto record = std::make_unique<PacketRecord>();
    ASSERT_EQ(fill(packet, *record), TRP::RecordStatus::Ok);
    // The compact form leaves out 8 of the 41 block bytes: 17 + 14 + 2 = 33 travel. The parser
    // must put them back at their full-block positions and fill the gaps with zeros.
    EXPECT_EQ(record->payloadOffset, 33);
    EXPECT_EQ(record->payloadLength, 10);
    const auto expected = nettest::expectedResetBlock(reset, 3);
    EXPECT_EQ(std::memcmp(record->resetBlock, expected.data(), 41), 0);
    for (int i : {17, 18, 19, 20, 35, 36, 37, 38})
        EXPECT_EQ(record->resetBlock[i], 0) << i;
    EXPECT_EQ(record->resetBlock[21], 22); // wire byte 17 is block byte 21
    EXPECT_EQ(record->resetBlock[40], 41);
}

TEST(PacketRecord, SameFlagInVersionTwoSendsTheFullBlock)
{
    nettest::ResetFields reset = numberedBlock();
    // Asks for the compact form in a version that does not have it. The bit still travels in block
    // byte 4, but all 41 bytes follow, so a parser that looked at the bit alone would start the
    // payload 8 bytes early.
    reset.compact = true;
    const Bytes packet = nettest::buildPacket(resetHeader(2), nettest::rampPayload(10), reset);
    auto record = std::make_unique<PacketRecord>();
    ASSERT_EQ(fill(packet, *record), TRP::RecordStatus::Ok);
    EXPECT_EQ(record->payloadOffset, 41);
    EXPECT_EQ(record->resetBlock[17], 18);
    EXPECT_EQ(record->resetBlock[4] & 0x40, 0x40);
}

// Pairs the one-byte code on the wire with the factor it stands for.
struct StepFloorCase {
    uint8_t code;
    // Needs more than a signed 16-bit field, as code 255 expands to 56832.
    int32_t expanded;
};

class StepFloorCodes : public ::testing::TestWithParam<StepFloorCase> {};

// Checks the expansion twice, directly and through a whole packet. The option adds three bytes
// right after the block, the code and a 16-bit rate, so the payload starts at 41 + 3 = 44.
TEST_P(StepFloorCodes, ExpandAndTravelWithTheRateOption)
{
    EXPECT_EQ(TRP::expandStepFloorCode(GetParam().code), GetParam().expanded);
    nettest::ResetFields reset = numberedBlock();
    reset.stepFloor = nettest::StepFloorOption{GetParam().code, 0xA1B2};
    const Bytes packet = nettest::buildPacket(resetHeader(1), nettest::rampPayload(4), reset);
    auto record = std::make_unique<PacketRecord>();
    ASSERT_EQ(fill(packet, *record), TRP::RecordStatus::Ok);
    EXPECT_TRUE(record->rateExtension);
    EXPECT_EQ(record->floorFactor, GetParam().expanded);
    EXPECT_EQ(record->budgetBitrate, 0xA1B2u);
    EXPECT_EQ(record->payloadOffset, 44);
    EXPECT_EQ(record->payloadLength, 4);
}

// Code 32 still stands for itself, while 33 already gives 34 and 48 gives 64, two per code.
// Between 176 and 255 the value grows by 40448 over 79 codes, which is 512 per code.
INSTANTIATE_TEST_SUITE_P(Table, StepFloorCodes,
                         ::testing::Values(StepFloorCase{0, 0}, StepFloorCase{32, 32}, StepFloorCase{33, 34},
                                           StepFloorCase{48, 64}, StepFloorCase{100, 640},
                                           StepFloorCase{176, 16384}, StepFloorCase{255, 56832}));

TEST(PacketRecord, AttachedDataIsSkipped)
{
    // With 0 bytes attached the two-byte length field is still sent, so the offset is 33 + 3 + 2 =
    // 38. 300 does not fit in one byte and so needs both bytes of the length.
    for (size_t n : {size_t{0}, size_t{5}, size_t{300}}) {
        nettest::ResetFields reset = numberedBlock();
        reset.compact = true;
        reset.stepFloor = nettest::StepFloorOption{33, 1};
        reset.attached = Bytes(n, 0xAB);
        const Bytes payload = nettest::rampPayload(20, 100);
        const Bytes packet = nettest::buildPacket(resetHeader(3), payload, reset);
        auto record = std::make_unique<PacketRecord>();
        ASSERT_EQ(fill(packet, *record), TRP::RecordStatus::Ok) << n;
        EXPECT_EQ(record->payloadOffset, static_cast<int32_t>(33 + 3 + 2 + n));
        EXPECT_EQ(record->payloadLength, 20);
        EXPECT_EQ(std::memcmp(record->payload, payload.data(), payload.size()), 0);
    }
}

TEST(PacketRecord, ResetDataCutAnywhereIsRefusedWithoutOverRead)
{
    nettest::ResetFields reset = numberedBlock();
    reset.stepFloor = nettest::StepFloorOption{200, 7};
    reset.attached = Bytes(9, 0x55);
    const Bytes packet = nettest::buildPacket(resetHeader(1), {}, reset);
    const size_t full = packet.size(); // 8 + 41 + 3 + 2 + 9, no payload
    // The cuts start at 8, where the version 1 header is complete: decoding it succeeds and the
    // refusal must come from the record. The block ends at 49, the option at 52, the length field
    // at 54 and the attached data at 63, so the cuts fall inside each of these parts.
    for (size_t cut = 8; cut < full; ++cut) {
        auto* copy = new uint8_t[cut];
        std::memcpy(copy, packet.data(), cut);
        TRP::Header h;
        ASSERT_EQ(TRP::decodeHeader(copy, static_cast<uint32_t>(cut), h), TRP::HeaderStatus::Ok);
        auto record = std::make_unique<PacketRecord>();
        EXPECT_EQ(TRP::fillPacketRecord(copy, static_cast<uint32_t>(cut), h, false, 0, 1, *record),
                  TRP::RecordStatus::ResetDataShort)
            << cut;
        delete[] copy;
    }
    // The uncut packet is the counter-check: reset data that ends exactly at the packet's end is
    // accepted, with an empty payload.
    auto record = std::make_unique<PacketRecord>();
    EXPECT_EQ(fill(packet, *record), TRP::RecordStatus::Ok);
    EXPECT_EQ(record->payloadLength, 0);
}

TEST(PacketRecord, AttachedLengthBeyondTheDatagramIsRefusedWithAReport)
{
    nettest::TestInstance instance;
    nettest::ResetFields reset = numberedBlock();
    reset.attached = Bytes(4, 0);
    Bytes packet = nettest::buildPacket(resetHeader(2), nettest::rampPayload(50), reset);
    // The length field follows the 8-byte header and the 41-byte block. Only 54 bytes remain after
    // it, 4 attached and 50 of payload, far fewer than the 65535 now claimed.
    packet[8 + 41] = 0xFF; // length 65535, little-endian
    packet[8 + 42] = 0xFF;
    TRP::Header h;
    // The header is intact and must parse; only building the record may fail. The reporting
    // functions are used here because the test looks at the status and the log.
    ASSERT_TRUE(TRP::parseHeader(packet.data(), static_cast<uint32_t>(packet.size()), h, false, instance.config()));
    auto record = std::make_unique<PacketRecord>();
    EXPECT_FALSE(TRP::buildPacketRecord(packet.data(), static_cast<uint32_t>(packet.size()), h, false, 0, 1, *record,
                                        instance.config()));
    EXPECT_EQ(instance.statusCount("Bitstream error - decoding failed"), 1u);
    EXPECT_EQ(instance.flushedLog().count("reset data runs past the end of the packet"), 1u);
}

TEST(PacketRecord, FullSizeDatagramFillsThePayload)
{
    // 4096 less the 8-byte header of version 1 is 4088, the largest payload checked here; the
    // record's buffer must hold it whole.
    const Bytes payload = nettest::rampPayload(4096 - 8, 3);
    const Bytes packet = nettest::buildPacket(fields(1, 9, 2040), payload);
    auto record = std::make_unique<PacketRecord>();
    ASSERT_EQ(fill(packet, *record), TRP::RecordStatus::Ok);
    EXPECT_EQ(record->payloadLength, 4088);
    EXPECT_EQ(std::memcmp(record->payload, payload.data(), payload.size()), 0);
}

// Reset packets written out byte by byte from the wire format (not by the
// builder), so that builder and parser cannot share a misreading of the
// block forms, the option's byte order or the attached-data length.
TEST(PacketRecord, HandWrittenCompactResetPacketOfVersionThree)
{
    // Header: v3, reset, no extras, no gain, timestamp 0x01020304, duration
    // 2040. Block bytes are i + 1 with byte 4 = 0x70 (compact, step-floor
    // option, attached data); the compact form leaves out block bytes 17-20
    // and 35-38. Option: code 176, rate option 0x1234. Attached: LE length 3.
    const Bytes packet = fromHex("03 40 00 81 01 82 03 fc 00"
                                 "01 02 03 04 70 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11"
                                 "16 17 18 19 1a 1b 1c 1d 1e 1f 20 21 22 23"
                                 "28 29"
                                 "b0 12 34"
                                 "03 00 aa bb cc"
                                 "de ad");
    nettest::ResetFields reset = numberedBlock();
    // The numbering puts 5 here, while the hand-written packet has exactly 0x70.
    reset.block[4] = 0; // the builder sets the three flag bits
    reset.compact = true;
    reset.stepFloor = nettest::StepFloorOption{176, 0x1234};
    reset.attached = Bytes{0xaa, 0xbb, 0xcc};
    EXPECT_EQ(nettest::toHex(nettest::buildPacket(resetHeader(3), Bytes{0xde, 0xad}, reset)), nettest::toHex(packet))
        << "builder";

    auto record = std::make_unique<PacketRecord>();
    ASSERT_EQ(fill(packet, *record), TRP::RecordStatus::Ok);
    EXPECT_TRUE(record->reset);
    EXPECT_EQ(record->timestamp.value(), 0x01020304u);
    EXPECT_EQ(record->duration, 2040);
    EXPECT_EQ(record->headerLength, 9);
    // The sum is 41, the same as a full block with no option and no attached data. The offset
    // alone therefore does not prove that the compact form was read; the payload and block checks
    // below do.
    EXPECT_EQ(record->payloadOffset, 33 + 3 + 2 + 3);
    EXPECT_EQ(record->payloadLength, 2);
    EXPECT_EQ(record->payload[0], 0xde);
    EXPECT_EQ(record->payload[1], 0xad);
    EXPECT_EQ(record->payload[2], 0x00);
    EXPECT_TRUE(record->rateExtension);
    EXPECT_EQ(record->floorFactor, 16384);
    EXPECT_EQ(record->budgetBitrate, 0x1234u);
    // Left-out bytes must read zero, and byte 39 must follow with its own value 40, which shows
    // that the last two wire bytes went to the block's end.
    for (int i = 0; i < 41; ++i) {
        const bool leftOut = (i >= 17 && i <= 20) || (i >= 35 && i <= 38);
        const int expected = i == 4 ? 0x70 : leftOut ? 0 : i + 1;
        EXPECT_EQ(record->resetBlock[i], expected) << i;
    }
}

TEST(PacketRecord, HandWrittenFullResetPacketWithLongAttachedData)
{
    // Header: v1, reset and pilotOn, timestamp 0xABCDEF, duration 1920. Block
    // bytes 0x80 + i with byte 4 = 0x50: bit 6 (which compacts only in
    // version 3) and attached data. Attached length 258, little-endian
    // (0x02 0x01): read big-endian it would be 513 and run past the end.
    Bytes packet = fromHex("01 42 00 ab cd ef 07 80"
                           "80 81 82 83 50 85 86 87 88 89 8a 8b 8c 8d 8e 8f 90 91 92 93 94"
                           "95 96 97 98 99 9a 9b 9c 9d 9e 9f a0 a1 a2 a3 a4 a5 a6 a7 a8"
                           "02 01");
    // The filler 0x77 differs from the three payload bytes, so a payload that starts too early or
    // too late shows in the checks of payload[0] and payload[2].
    packet.insert(packet.end(), 258, 0x77);
    packet.insert(packet.end(), {0x01, 0x02, 0x03});

    auto record = std::make_unique<PacketRecord>();
    ASSERT_EQ(fill(packet, *record), TRP::RecordStatus::Ok);
    EXPECT_TRUE(record->pilotOn);
    EXPECT_EQ(record->timestamp.value(), 0xABCDEFu);
    EXPECT_EQ(record->duration, 1920);
    EXPECT_EQ(record->payloadOffset, 41 + 2 + 258);
    EXPECT_EQ(record->payloadLength, 3);
    EXPECT_EQ(record->payload[0], 0x01);
    EXPECT_EQ(record->payload[2], 0x03);
    // Bit 0x20 of block byte 4 is clear, so no option is present and the attached length follows
    // the block directly.
    EXPECT_FALSE(record->rateExtension);
    EXPECT_EQ(record->floorFactor, 1);
    // All 41 bytes must arrive unchanged, including 17-20 and 35-38, which the compact form would
    // have dropped.
    for (int i = 0; i < 41; ++i)
        EXPECT_EQ(record->resetBlock[i], i == 4 ? 0x50 : 0x80 + i) << i;
}

TEST(RecoveryHeaderBuilder, ElevenBytesWithTheRecoveryBit)
{
    // Version 3, timestamp 0x12345678 from byte 1 bit 6, duration 2040, row
    // 2, k 10, m 4, then 7 unused bits; placed by hand at their offsets.
    const Bytes header = nettest::buildRecoveryHeader(3, 0x12345678, 2040, 2, 10, 4);
    // Byte 1 is 0x89: the recovery bit, then the timestamp's first seven bits. Each later field
    // starts one bit into its byte: duration ends in the top bit of byte 7, and 0x01 with the top
    // bit of 0x05 gives row 2. In the same way 0x05 gives k 10 and 0x02 gives m 4. That makes 81
    // bits, and 7 unused ones fill 11 bytes.
    EXPECT_EQ(nettest::toHex(header), "03891a2b3c03fc01050200");
}

} // namespace
