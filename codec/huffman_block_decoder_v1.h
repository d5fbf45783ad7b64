#pragma once
// Entropy decoding of the channel blocks of stream-format versions 1 to 3.
//
// A block carries a short histogram of magnitude buckets; both ends turn it
// into the same Huffman tree (leaf weights interpolated across each bucket,
// ties broken by insertion order), and the block's values follow as prefix
// codes. Two symbols carry extra bits: the escapes (+-255, followed by a raw
// magnitude of `escapeWidth` bits) and the zero-run symbol (256, followed by a
// unary count k that stands for F(k+5) zeros).
//
// Everything lives inside the object (node pool, queue, code book), so a
// block decodes without allocating. One object serves every block of every
// version 1-3 stream on the packet process thread.
#include <array>
#include <cstdint>
#include <span>

#include "codec/bit_cursor.h"
#include "codec/codec_reporter.h"
#include "codec/huffman_tree.h"

namespace codec {

class HuffmanBlockDecoderV1 {
public:
    static constexpr uint32_t kMaxHistogramEntries = 256;
    static constexpr uint32_t kNodePoolSize = 1025;
    static constexpr int32_t kEscapeSymbol = 255;
    static constexpr int32_t kZeroRunSymbol = 256;
    static constexpr uint32_t kMaxEscapeWidth = 32;
    // Largest magnitude a histogram bucket can cover.
    static constexpr int32_t kMaxBucketMagnitude = 254;

    explicit HuffmanBlockDecoderV1(CodecReporter reporter = {});
    HuffmanBlockDecoderV1(const HuffmanBlockDecoderV1&) = delete;
    HuffmanBlockDecoderV1& operator=(const HuffmanBlockDecoderV1&) = delete;

    // Set by the reset handling from the bitrate set-up: the width of an
    // escape's raw magnitude. Values above 32 are clamped to 32.
    void setEscapeWidth(uint32_t width) { escapeWidth_ = width < kMaxEscapeWidth ? width : kMaxEscapeWidth; }
    uint32_t escapeWidth() const { return escapeWidth_; }

    // Decodes one block of `valueCount` values from `data` (`size` bytes up
    // to the end of the payload) into `out`. Returns the values written; less
    // than `valueCount` means a damaged block (already reported). `bytesUsed`
    // gets the whole bytes the block occupied (never more than `size`), 0
    // when the header or the tree failed. `bitrate` is the stream's rate in
    // kbit/s as the caller holds it (doubled in half-rate mode); `version`
    // picks 3-bit (versions 1, 2) or 4-bit (version 3) histogram fields.
    uint32_t decodeBlock(const uint8_t* data, uint32_t size, uint32_t valueCount, int32_t* out,
                         uint32_t& bytesUsed, uint32_t bitrate, uint32_t version);

    // --- The tree layer; decodeBlock drives it, tests and the fuzz target
    // --- reach it directly.

    // Clears the histogram, then writes entries 0..size-1 (at most 256) and
    // the escape entry.
    void setHistogram(std::span<const uint32_t> entries, uint32_t escapeEntry);

    // Builds the tree of the current histogram over `entryCount` buckets with
    // the bucket layout of `turnoverBasis`. Returns the root, or null after a
    // failure (logged). The tree stays valid until the next build.
    const HuffmanNode* buildTree(uint32_t entryCount, int32_t turnoverBasis);

    // Decodes one symbol at the cursor. `bitLimit` is the number of bits of
    // the data from the block's first byte; `bitsUsed` the caller's running
    // bit count, advanced by every bit read. For the zero-run symbol `value`
    // is 256 and `zeroRun` is set; otherwise `zeroRun` is left alone.
    bool decodeSymbol(uint32_t bitLimit, uint32_t& bitsUsed, int32_t& value, bool& zeroRun,
                      const HuffmanNode* root);

    // decodeBlock reads codes of up to 8 bits through a table built with the
    // tree; off, every code walks the tree (tests compare the two).
    void useCodeTable(bool use) { useCodeTable_ = use; }

    // Places the cursor for decodeSymbol() (tests, fuzzing).
    void placeCursor(const uint8_t* data, uint32_t size, uint32_t byteIndex = 0, uint32_t bitIndex = 0)
    {
        cursor_.place(data, size, byteIndex, bitIndex);
    }

    // Code of a symbol in the current tree ({0, 0}: the symbol has no leaf).
    PrefixCode codeOf(int32_t symbol) const { return tree_.codeOf(symbol); }

    // T = max(2, floor(max(basis, 0) / 64) - 2): buckets 0..T hold one
    // magnitude each, wider buckets follow the Fibonacci sequence.
    static int32_t turnoverPoint(int32_t turnoverBasis);

    // Zeros that a zero-run symbol with unary count k stands for: F(k+5).
    // Counts above kMaxZeroRunCount are treated as kMaxZeroRunCount, which
    // already fills any block a caller can ask for.
    static uint32_t zeroRunLength(uint32_t unaryCount);
    static constexpr uint32_t kMaxZeroRunCount = 40;

private:
    uint32_t finishBlock(uint32_t& bytesUsed, uint32_t written);
    // The value of a decoded leaf: an escape reads its magnitude here.
    void finishSymbol(int32_t symbol, uint32_t& bitsUsed, int32_t& value, bool& zeroRun);
    void reportCountMismatch(uint32_t valueCount, uint32_t written, uint32_t bytesUsed, uint32_t size);

    CodecReporter reporter_;
    uint32_t escapeWidth_ = 0;
    uint32_t escapeEntry_ = 0;
    std::array<uint32_t, kMaxHistogramEntries> histogram_{};
    BitCursor cursor_;
    CodeTree<kNodePoolSize, 513> tree_; // symbol s at code slot s + 255
    HuffmanNodeQueue queue_;
    CodeTable table_; // of the last tree built
    bool useCodeTable_ = true;
};

} // namespace codec
