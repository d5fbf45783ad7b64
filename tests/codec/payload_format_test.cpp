// The payload layout: the quantities of a packet, the main-block layout by
// version and flags, and a whole payload taken apart section by section with
// the section decoders, as the packet decoding will.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "codec/huffman_block_decoder.h"
#include "codec/huffman_block_decoder_v1.h"
#include "codec/payload_format.h"
#include "codec/rds_data_decoder.h"
#include "support/codec/entropy_encoder.h"
#include "support/codec/payload_builder.h"

using namespace codec;
using namespace codec_test;

TEST(PayloadFormat, SamplesPerChannel)
{
    // 192000 / 38400 divides exactly to 5, and this factor feeds the calls that follow, where 2040
    // samples give 2040 / 5 = 408 codes per channel.
    const uint32_t r = upsamplingFactor(192'000, 38'400);
    EXPECT_EQ(r, 5u);
    EXPECT_EQ(samplesPerChannel(2'040, r), 408u);
    EXPECT_EQ(samplesPerChannel(2'043, r), 408u); // the 3 samples beyond 5 x 408 are not coded
    // Four samples are fewer than one group of 5, so nothing is coded.
    EXPECT_EQ(samplesPerChannel(4, r), 0u);
    // 10240 / 5 = 2048 codes per channel, and two channels of that size exactly reach the
    // main-block limit.
    EXPECT_EQ(samplesPerChannel(10'240, r) * 2, kMaxMainBlockCodes);
    // A zero rate gives factor 0 instead of dividing by zero, and the next call must in turn
    // accept that factor.
    EXPECT_EQ(upsamplingFactor(192'000, 0), 0u);
    EXPECT_EQ(samplesPerChannel(100, 0), 0u);
}

TEST(PayloadFormat, PilotPhase)
{
    // The first pair reads the same in either byte order; only 0x80, 0x00 read as 0x8000 shows
    // that the high byte comes first.
    const uint8_t bytes[] = {0xFF, 0xFF, 0x80, 0x00};
    EXPECT_EQ(readPilotPhase(bytes), 0xFFFF);
    // Full scale has to be exactly 1. Dividing by 65536 would give a float just below it and fail
    // here.
    EXPECT_EQ(pilotPhaseFraction(readPilotPhase(bytes)), 1.0f);
    EXPECT_EQ(readPilotPhase(bytes + 2), 0x8000);
}

TEST(PayloadFormat, MainBlockLayoutByVersionAndFlags)
{
    struct Row {
        int32_t version;
        bool halfRate, twoHalves;
        uint32_t blocks, codesPerBlock;
        ChannelBRule rule;
    };
    // Blocks times codes per block is 2 when channel B has codes of its own and 1 when B is
    // derived from A. The rows also fix precedence: version 0 gives the same layout with or
    // without halfRate, and in version 3 halfRate wins over twoHalves.
    const std::vector<Row> rows = {
        {0, false, false, 1, 2, ChannelBRule::SecondHalf},  {0, true, false, 1, 2, ChannelBRule::SecondHalf},
        {0, true, true, 2, 1, ChannelBRule::APlusSecond},   {1, false, true, 2, 1, ChannelBRule::APlusSecond},
        {2, true, false, 1, 1, ChannelBRule::CopyOfA},      {3, true, true, 1, 1, ChannelBRule::TwiceA},
        {3, false, false, 1, 2, ChannelBRule::SecondHalf},
    };
    for (const auto& row : rows) {
        const auto layout = mainBlockLayout(row.version, row.halfRate, row.twoHalves);
        EXPECT_EQ(layout.blockCount, row.blocks) << "version " << row.version;
        EXPECT_EQ(layout.codesPerBlock, row.codesPerBlock) << "version " << row.version;
        EXPECT_EQ(layout.rule, row.rule) << "version " << row.version;
    }
    // The sum wraps around; plain signed addition would be undefined for this input.
    EXPECT_EQ(addCodes(INT32_MAX, 1), INT32_MIN);
    EXPECT_EQ(addCodes(-5, 3), -2);
}

TEST(PayloadFormat, WholePayloadDecodesSectionBySection)
{
    // Version 3, two halves, quad on: pilot, RDS, two main blocks, quad block,
    // each starting where the previous section ended, filling the payload.
    std::mt19937 rng(202);
    const uint32_t k = samplesPerChannel(2'040, 5);
    std::vector<int32_t> a(k), b(k), c(k);
    // b stays within 3 of a, so the differences are small, and c is zero for 40 of every 50
    // samples, which gives the quad block long zero runs.
    for (uint32_t i = 0; i < k; ++i) {
        a[i] = std::uniform_int_distribution<int32_t>(-40, 40)(rng);
        b[i] = a[i] + std::uniform_int_distribution<int32_t>(-3, 3)(rng);
        c[i] = i % 50 < 40 ? 0 : std::uniform_int_distribution<int32_t>(-2, 2)(rng);
    }
    const auto layout = mainBlockLayout(3, false, true);
    const auto blocks = mainBlockCodes(layout, a, b);
    PayloadSections sections;
    sections.pilotPhase = 0x4000;
    sections.rds = encodeRdsSection(true, false, 0x1234, std::vector<bool>(21, true));
    for (const auto& codes : blocks)
        sections.mainBlocks.push_back(*encodeBlockV1(codes, 3, 640, 9, chooseLayoutV1(codes, 3, 640, 9, rng)));
    sections.quadBlock = *encodeBlockV1(c, 3, 640, 9, chooseLayoutV1(c, 3, 640, 9, rng));
    const auto payload = assemblePayload(sections);

    uint32_t offset = kPilotPhaseBytes;
    EXPECT_EQ(readPilotPhase(payload.data()), 0x4000);
    RdsDataDecoder rds;
    RdsBlockData rdsData;
    uint32_t used = 0;
    ASSERT_TRUE(rds.decodeRdsData(payload.data() + offset, static_cast<uint32_t>(payload.size() - offset), used, rdsData));
    EXPECT_EQ(rdsData.bitCount, 21u);
    offset += used;

    HuffmanBlockDecoderV1 decoder;
    // The width must equal the 9 given to the encoder, just as 640 and 3 below repeat its other
    // arguments.
    decoder.setEscapeWidth(9);
    std::vector<int32_t> decodedA(k), difference(k), decodedC(k);
    // The outputs are listed in payload order, because each call starts where the bytes used by
    // the previous one ended.
    for (std::vector<int32_t>* out : {&decodedA, &difference, &decodedC}) {
        ASSERT_EQ(decoder.decodeBlock(payload.data() + offset, static_cast<uint32_t>(payload.size() - offset), k,
                                      out->data(), used, 640, 3),
                  k);
        offset += used;
    }
    // A section that reported one byte too many or too few would show up here.
    EXPECT_EQ(offset, payload.size());
    EXPECT_EQ(decodedA, a);
    for (uint32_t i = 0; i < k; ++i)
        ASSERT_EQ(addCodes(decodedA[i], difference[i]), b[i]);
    EXPECT_EQ(decodedC, c);
}
