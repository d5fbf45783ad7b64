#pragma once
// Test-only entropy encoders: the sender's side of the channel blocks of
// versions 1 to 3 and 0 and of the RDS section, built on the independent code
// construction of reference_huffman.h. They write exactly the bits the
// decoders must read back; the round-trip suites here and the closed-loop
// codec tests build their payloads with them.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "support/codec/bit_writer.h"
#include "support/codec/reference_huffman.h"

namespace codec_test {

inline void writeCode(BitWriter& writer, const ReferenceCode& code)
{
    writer.writeBits(code.bits, code.length);
}

inline uint64_t fibonacci(uint32_t n)
{
    uint64_t a = 0, b = 1; // F(0), F(1)
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t next = a + b;
        a = b;
        b = next;
    }
    return a;
}

// ---------------------------------------------------------------------------
// Versions 1 to 3
// ---------------------------------------------------------------------------

struct BlockLayoutV1 {
    std::vector<uint32_t> histogram; // E entries (1 to 256), each below 2^w
    uint32_t escapeEntry = 0;
};

struct EncoderOptionsV1 {
    bool useZeroRuns = true;
    // Zeros cut from a run by the end of the block cost nothing: let the last
    // run overshoot the block's end.
    bool overshootLastRun = true;
    uint32_t paddingFill = 0; // value of the padding bits
};

// Encodes `values` as one block. Empty when a value cannot be coded with this
// layout (no leaf and no usable escape).
inline std::optional<std::vector<uint8_t>> encodeBlockV1(std::span<const int32_t> values, uint32_t version,
                                                         int32_t turnoverBasis, uint32_t escapeWidth,
                                                         const BlockLayoutV1& layout, const EncoderOptionsV1& options = {})
{
    const uint32_t fieldWidth = version < 3 ? 3u : 4u;
    if (layout.histogram.empty() || layout.histogram.size() > 256)
        return std::nullopt;
    BitWriter writer;
    writer.writeBits(layout.histogram.size() - 1, 8);
    for (uint32_t h : layout.histogram)
        writer.writeBits(h, fieldWidth);
    writer.writeBits(layout.escapeEntry, fieldWidth);

    const CodeBook book = buildReferenceCode(referenceLeavesV1(layout.histogram, layout.escapeEntry, turnoverBasis));
    auto leaf = [&](int32_t symbol) -> const ReferenceCode* {
        const auto it = book.find(symbol);
        return it == book.end() ? nullptr : &it->second;
    };
    auto writeEscape = [&](int32_t value) {
        const uint64_t magnitude = value < 0 ? uint64_t{0} - static_cast<int64_t>(value) : static_cast<uint64_t>(value);
        const ReferenceCode* code = leaf(value < 0 ? -255 : 255);
        if (!code || (escapeWidth < 64 && magnitude >> escapeWidth) != 0)
            return false;
        writeCode(writer, *code);
        writer.writeBits(magnitude, escapeWidth);
        return true;
    };

    size_t i = 0;
    while (i < values.size()) {
        const int32_t v = values[i];
        if (v == 0 && options.useZeroRuns) {
            size_t zeros = 0;
            while (i + zeros < values.size() && values[i + zeros] == 0)
                ++zeros;
            const bool reachesEnd = i + zeros == values.size();
            uint32_t k = 0;
            bool run = false;
            if (reachesEnd && options.overshootLastRun) {
                while (fibonacci(k + 5) < zeros && k < 40)
                    ++k;
                run = zeros >= 1 && (zeros >= 5 || !leaf(0));
            } else if (zeros >= 5) {
                while (fibonacci(k + 6) <= zeros)
                    ++k;
                run = true;
            }
            if (run) {
                writeCode(writer, *leaf(256));
                writer.writeUnary(k);
                i += std::min<size_t>(zeros, fibonacci(k + 5));
                continue;
            }
        }
        if (v >= -254 && v <= 254 && leaf(v))
            writeCode(writer, *leaf(v));
        else if (!writeEscape(v))
            return std::nullopt;
        ++i;
    }
    writer.padToByte(options.paddingFill);
    return writer.bytes();
}

// A layout under which every value of `values` can be coded: buckets with
// values get a weight from their share (1 to 2^w - 1); some are left empty at
// random (their values then go through the escapes), and the escape entry is
// set whenever a value needs it (the caller keeps escaped magnitudes below
// 2^escapeWidth). Values beyond 254 need escapes anyway.
inline BlockLayoutV1 chooseLayoutV1(std::span<const int32_t> values, uint32_t version, int32_t turnoverBasis,
                                    uint32_t escapeWidth, std::mt19937& rng, double emptyBucketChance = 0.15,
                                    uint32_t extraEntries = 0)
{
    const uint32_t maxEntry = version < 3 ? 7u : 15u;
    const auto buckets = referenceBuckets(256, turnoverBasis);
    std::vector<uint64_t> counts(buckets.size(), 0);
    auto bucketOf = [&](uint32_t magnitude) {
        for (size_t b = 0; b < buckets.size(); ++b)
            if (static_cast<int32_t>(magnitude) <= buckets[b].lastMagnitude)
                return b;
        return buckets.size();
    };
    uint64_t largest = 1;
    size_t lastUsed = 0;
    for (int32_t v : values) {
        const uint32_t m = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
        if (m > 254)
            continue;
        const size_t b = bucketOf(m);
        largest = std::max(largest, ++counts[b]);
        lastUsed = std::max(lastUsed, b);
    }
    BlockLayoutV1 layout;
    const size_t entries = std::min<size_t>(lastUsed + 1 + extraEntries, 256);
    layout.histogram.assign(entries, 0);
    std::bernoulli_distribution empty(emptyBucketChance);
    std::uniform_int_distribution<uint32_t> anyWeight(0, maxEntry);
    bool needsEscape = false;
    for (size_t b = 0; b < entries; ++b) {
        const uint64_t c = b < counts.size() ? counts[b] : 0;
        if (c == 0) {
            layout.histogram[b] = anyWeight(rng) / 2; // unused buckets may still carry weight
            continue;
        }
        // Only a bucket whose magnitudes an escape can carry may go without leaves.
        const bool escapable = escapeWidth >= 32 || (uint64_t{1} << escapeWidth) > static_cast<uint64_t>(buckets[b].lastMagnitude);
        if (escapable && empty(rng)) {
            needsEscape = true;
            continue;
        }
        layout.histogram[b] = static_cast<uint32_t>(std::max<uint64_t>(1, (c * maxEntry + largest - 1) / largest));
    }
    for (int32_t v : values)
        if (v > 254 || v < -254)
            needsEscape = true;
    std::uniform_int_distribution<uint32_t> escapeWeight(needsEscape ? 1 : 0, maxEntry);
    layout.escapeEntry = escapeWeight(rng);
    return layout;
}

// ---------------------------------------------------------------------------
// Version 0
// ---------------------------------------------------------------------------

struct EncoderOptionsV0 {
    bool quad = false;           // quad block: a unary zero-run count after every 0
    bool overshootLastRun = true;
    bool escapeZeros = false;    // send zeros as an escape with magnitude 0
    uint32_t paddingFill = 0;
};

inline std::optional<std::vector<uint8_t>> encodeBlockV0(std::span<const int32_t> values, int32_t turnoverPoint,
                                                         uint32_t escapeWidth, const std::vector<uint32_t>& histogram,
                                                         const EncoderOptionsV0& options = {})
{
    if (histogram.empty() || histogram.size() > 16)
        return std::nullopt;
    BitWriter writer;
    writer.writeBits(histogram.size() - 1, 4);
    for (uint32_t h : histogram)
        writer.writeBits(h, 4);
    const CodeBook book = buildReferenceCode(referenceLeavesV0(histogram, turnoverPoint));
    const int32_t escape = turnoverPoint + 1;

    size_t i = 0;
    while (i < values.size()) {
        const int32_t v = values[i];
        const uint64_t magnitude = v < 0 ? uint64_t{0} - static_cast<int64_t>(v) : static_cast<uint64_t>(v);
        const bool direct = magnitude <= static_cast<uint64_t>(turnoverPoint) && !(v == 0 && options.escapeZeros);
        if (direct) {
            writeCode(writer, book.at(v));
        } else {
            if ((magnitude >> escapeWidth) != 0)
                return std::nullopt;
            writeCode(writer, book.at(v < 0 ? -escape : escape));
            writer.writeBits(magnitude, escapeWidth);
        }
        ++i;
        if (!options.quad || v != 0 || i == values.size())
            continue;
        size_t zeros = 0;
        while (i + zeros < values.size() && values[i + zeros] == 0)
            ++zeros;
        uint32_t k = 0;
        if (zeros > 0 && i + zeros == values.size() && options.overshootLastRun) {
            k = 1;
            while ((uint64_t{1} << (k - 1)) < zeros)
                ++k;
        } else {
            while ((uint64_t{1} << k) <= zeros) // 2^(k) more zeros still fit: a longer count
                ++k;
        }
        writer.writeUnary(k);
        if (k)
            i += std::min<size_t>(zeros, size_t{1} << (k - 1));
    }
    writer.padToByte(options.paddingFill);
    return writer.bytes();
}

// ---------------------------------------------------------------------------
// RDS section
// ---------------------------------------------------------------------------

inline std::vector<uint8_t> encodeRdsSection(bool phaseFlag7, bool phaseFlag6, uint16_t bitPhase,
                                             const std::vector<bool>& bits, uint32_t paddingFill = 0)
{
    BitWriter writer;
    writer.writeBit(phaseFlag7);
    writer.writeBit(phaseFlag6);
    writer.writeBits(bits.size() & 0x3F, 6);
    writer.writeBits(bitPhase, 16);
    for (bool b : bits)
        writer.writeBit(b);
    writer.padToByte(paddingFill);
    return writer.bytes();
}

} // namespace codec_test
