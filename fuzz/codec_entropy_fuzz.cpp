// Fuzz target for the decoders of coded payload sections: the channel blocks
// of versions 1 to 3, the channel and quad blocks of version 0 and the RDS
// section. Each input gets new decoders. Bit 7 of the first byte picks one
// of two modes:
//
// - raw: the rest of the first four bytes choose the decoder and its stream
//   parameters, the remaining bytes are the payload, in a buffer of exactly
//   their size. Checks the contracts callers rely on: never more bytes used
//   than available, never more values written than asked for.
// - round trip: the input describes values (or RDS bits) and the choices of
//   a sender; the test encoder writes the section and the decoder must return
//   exactly those values, using exactly the bytes written.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "codec/huffman_block_decoder.h"
#include "codec/huffman_block_decoder_v1.h"
#include "codec/rds_data_decoder.h"
#include "fuzz/fuzz_harness.h"
#include "support/codec/entropy_encoder.h"

namespace {

using fuzz::require;

constexpr uint32_t kMaxValues = 4096;

void decodeRaw(const uint8_t* data, size_t size)
{
    if (size < 4)
        return;
    const uint8_t selector = data[0] & 0x7F;
    const uint8_t parameter = data[1];
    const uint32_t valueCount = ((uint32_t{data[2]} << 8) | data[3]) % (kMaxValues + 1);
    fuzz::ExactCopy payload(data + 4, size - 4);
    const uint8_t* bytes = payload.size() == 0 ? nullptr : payload.data();
    const uint32_t available = payload.size32();

    // One guard value past the requested count shows any write beyond it.
    std::vector<int32_t> out(valueCount + 1, 0x5A5A5A5A);
    uint32_t used = 0;
    uint32_t written = 0;
    switch (selector % 4) {
    case 0: {
        auto decoder = std::make_unique<codec::HuffmanBlockDecoderV1>();
        decoder->setEscapeWidth(parameter % 33);
        const uint32_t version = 1 + (selector >> 2) % 3;
        const uint32_t bitrate = static_cast<uint32_t>(selector >> 4) * 137;
        written = decoder->decodeBlock(bytes, available, valueCount, out.data(), used, bitrate, version);
        require(written <= valueCount || (valueCount == 0 && written == 1), "no more values than asked for");
        break;
    }
    case 1:
    case 2: {
        auto decoder = std::make_unique<codec::HuffmanBlockDecoder>();
        decoder->configure(1 << ((selector >> 2) % 9), parameter % 33);
        written = selector % 4 == 1 ? decoder->decodeBlock(bytes, available, valueCount, out.data(), used)
                                    : decoder->decodeQuadBlock(bytes, available, valueCount, out.data(), used);
        require(written <= valueCount || (valueCount == 0 && written == 1), "no more values than asked for");
        break;
    }
    default: {
        codec::RdsDataDecoder rds;
        codec::RdsBlockData result;
        if (rds.decodeRdsData(bytes, available, used, result))
            require(result.bitCount <= 63, "at most 63 RDS bits");
        break;
    }
    }
    require(used <= available, "never more bytes used than available");
    require(out[valueCount] == 0x5A5A5A5A, "nothing written past the values asked for");
}

// Values as a sender produces them: runs of zeros, small values with a leaf
// of their own, and large ones that only an escape of `escapeWidth` bits
// carries.
std::vector<int32_t> valuesFrom(fuzz::InputReader& input, int32_t maxDirect, uint32_t escapeWidth)
{
    std::vector<int32_t> values;
    const uint32_t count = 1 + input.u16() % kMaxValues;
    const uint32_t escapeMask = escapeWidth >= 31 ? 0x7FFFFFFFu : (1u << escapeWidth) - 1;
    while (values.size() < count && !input.empty()) {
        const uint8_t kind = input.byte();
        const bool negative = (kind & 1) != 0;
        int32_t magnitude = 0;
        switch (kind >> 6) {
        case 0: { // a run of zeros
            const size_t run = std::min<size_t>(1 + ((kind >> 1) & 0x1F) * 23u, count - values.size());
            values.insert(values.end(), run, 0);
            continue;
        }
        case 1:
        case 2:
            magnitude = static_cast<int32_t>(input.byte() % (static_cast<uint32_t>(maxDirect) + 1));
            break;
        default:
            magnitude = static_cast<int32_t>(((uint32_t{input.u16()} << 8 | input.byte()) & escapeMask));
            break;
        }
        values.push_back(negative ? -magnitude : magnitude);
    }
    return values;
}

// The encoded block followed by whatever the payload holds next.
std::vector<uint8_t> withTrailingBytes(const std::vector<uint8_t>& block, fuzz::InputReader& input, size_t atLeast)
{
    std::vector<uint8_t> payload = block;
    const size_t trailing = input.byte() % 4;
    while (payload.size() < block.size() + trailing || payload.size() < atLeast)
        payload.push_back(input.byte());
    return payload;
}

void roundTripV1(fuzz::InputReader& input, uint8_t selector)
{
    const uint32_t version = 1 + selector % 3;
    const int32_t basis = static_cast<int32_t>(input.u16() % 20000);
    const uint32_t escapeWidth = 1 + input.byte() % 24;
    const uint8_t choices = input.byte();
    std::mt19937 rng(input.byte());
    const int32_t maxDirect = codec_test::referenceBuckets(256, basis).back().lastMagnitude;
    const std::vector<int32_t> values = valuesFrom(input, std::min(maxDirect, 254), escapeWidth);
    if (values.empty())
        return;

    codec_test::EncoderOptionsV1 options;
    options.useZeroRuns = (choices & 1) != 0;
    options.overshootLastRun = (choices & 2) != 0;
    options.paddingFill = (choices >> 2) & 1;
    const codec_test::BlockLayoutV1 layout =
        codec_test::chooseLayoutV1(values, version, basis, escapeWidth, rng, ((choices >> 3) & 3) * 0.15, choices >> 5);
    const auto encoded = codec_test::encodeBlockV1(values, version, basis, escapeWidth, layout, options);
    if (!encoded)
        return; // a layout the sender cannot use for these values
    const fuzz::ExactCopy payload(withTrailingBytes(*encoded, input, layout.histogram.size() + 2));

    auto decoder = std::make_unique<codec::HuffmanBlockDecoderV1>();
    decoder->setEscapeWidth(escapeWidth);
    std::vector<int32_t> out(values.size());
    uint32_t used = 0;
    const auto count = static_cast<uint32_t>(values.size());
    require(decoder->decodeBlock(payload.data(), payload.size32(), count, out.data(), used,
                                 static_cast<uint32_t>(basis), version) == count,
            "every value of a version 1-3 block decodes");
    require(out == values, "version 1-3 values as encoded");
    require(used == encoded->size(), "version 1-3 block uses the bytes written");
}

void roundTripV0(fuzz::InputReader& input, uint8_t selector)
{
    const bool quad = (selector & 1) != 0;
    const int32_t turnover = 1 + input.byte() % 128;
    const uint32_t escapeWidth = 1 + input.byte() % 24;
    const uint8_t choices = input.byte();
    const uint32_t entries = 1 + choices % static_cast<uint32_t>(std::min(16, turnover + 1));
    std::vector<uint32_t> histogram(entries);
    for (size_t i = 0; i < entries; i += 2) {
        const uint8_t b = input.byte();
        histogram[i] = b >> 4;
        if (i + 1 < entries)
            histogram[i + 1] = b & 15;
    }
    const std::vector<int32_t> values = valuesFrom(input, turnover, escapeWidth);
    if (values.empty())
        return;

    codec_test::EncoderOptionsV0 options;
    options.quad = quad;
    options.overshootLastRun = (selector & 2) != 0;
    options.escapeZeros = (selector & 4) != 0;
    options.paddingFill = (selector >> 3) & 1;
    const auto encoded = codec_test::encodeBlockV0(values, turnover, escapeWidth, histogram, options);
    if (!encoded)
        return;
    const fuzz::ExactCopy payload(withTrailingBytes(*encoded, input, 0));

    auto decoder = std::make_unique<codec::HuffmanBlockDecoder>();
    decoder->configure(turnover, escapeWidth);
    std::vector<int32_t> out(values.size());
    uint32_t used = 0;
    const auto count = static_cast<uint32_t>(values.size());
    const uint32_t written = quad ? decoder->decodeQuadBlock(payload.data(), payload.size32(), count, out.data(), used)
                                  : decoder->decodeBlock(payload.data(), payload.size32(), count, out.data(), used);
    require(written == count, "every value of a version 0 block decodes");
    require(out == values, "version 0 values as encoded");
    require(used == encoded->size(), "version 0 block uses the bytes written");
}

void roundTripRds(fuzz::InputReader& input, uint8_t selector)
{
    const uint32_t bitCount = input.byte() % 64;
    const uint16_t phase = input.u16();
    std::vector<bool> bits(bitCount);
    for (uint32_t i = 0; i < bitCount; i += 8) {
        const uint8_t b = input.byte();
        for (uint32_t j = 0; j < 8 && i + j < bitCount; ++j)
            bits[i + j] = ((b >> j) & 1) != 0;
    }
    const bool flag7 = (selector & 1) != 0;
    const bool flag6 = (selector & 2) != 0;
    const auto encoded = codec_test::encodeRdsSection(flag7, flag6, phase, bits, (selector >> 2) & 1);
    const fuzz::ExactCopy payload(withTrailingBytes(encoded, input, 0));

    codec::RdsDataDecoder decoder;
    codec::RdsBlockData result;
    uint32_t used = 0;
    require(decoder.decodeRdsData(payload.data(), payload.size32(), used, result), "an encoded RDS section decodes");
    require(used == encoded.size(), "RDS section uses the bytes written");
    require(result.bitCount == bitCount && result.phaseFlag7 == flag7 && result.phaseFlag6 == flag6,
            "RDS count and flags as encoded");
    require(result.bitPhase == static_cast<float>(phase) / 65536.0f, "RDS bit phase as encoded");
    for (uint32_t i = 0; i < codec::RdsBlockData::kBitCapacity; ++i)
        require(result.bit(i) == (i < bitCount && bits[i]), "RDS bits as encoded");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    if ((data[0] & 0x80) == 0) {
        decodeRaw(data, size);
        return 0;
    }
    fuzz::InputReader input(data, size);
    const uint8_t selector = input.byte() & 0x7F;
    switch (selector % 3) {
    case 0:
        roundTripV1(input, selector / 3);
        break;
    case 1:
        roundTripV0(input, selector / 3);
        break;
    default:
        roundTripRds(input, selector / 3);
        break;
    }
    return 0;
}
