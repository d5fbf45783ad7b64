#pragma once
// Entropy decoding of the channel and quad blocks of stream-format version 0.
//
// A block starts with at most sixteen 4-bit histogram entries. Both ends build
// the same code from a fixed leaf list: every magnitude up to the turnover
// point M has leaves of its own (weight 1 beyond the histogram, weighted by it
// inside), and two escape symbols +-(M+1) carry larger magnitudes as
// `escapeWidth` raw bits. Quad blocks follow every 0 with a unary count k
// that adds 2^(k-1) zeros.
//
// M and the escape width follow the stream's bitrate and are set by the
// version-0 reset handling. The leaf list holds 512 leaves: 2M + 3 of them
// (0, +-1..+-M and the two escapes) fit up to M = 254, so at 544 to 576
// kbit/s (M = 256) no tree can be built. This decoder does not enlarge the
// list for those rates: no tree shape for them is defined by the format, and
// guessing one would risk putting noise on air. The reset handling refuses
// such streams once, at their reset packet (kMaxDirectRange).
#include <array>
#include <cstdint>

#include "codec/bit_cursor.h"
#include "codec/codec_reporter.h"
#include "codec/huffman_tree.h"
#include "codec/legacy_levels.h"

namespace codec {

class HuffmanBlockDecoder {
public:
    static constexpr uint32_t kMaxHistogramEntries = 16;
    static constexpr uint32_t kNodeCapacity = 724;
    static constexpr uint32_t kMaxEscapeWidth = 32;
    // Unary counts above this add as many zeros as this one (2^31), which
    // already fills any block; the rest of the count is still consumed.
    static constexpr uint32_t kMaxQuadRunCount = 32;
    static constexpr int32_t kMaxTurnoverPoint = 65536;
    // The largest turnover point whose leaves fit the leaf list.
    static constexpr int32_t kMaxDirectRange = (static_cast<int32_t>(SortedList::kCapacity) - 3) / 2;

    explicit HuffmanBlockDecoder(CodecReporter reporter = {});
    HuffmanBlockDecoder(const HuffmanBlockDecoder&) = delete;
    HuffmanBlockDecoder& operator=(const HuffmanBlockDecoder&) = delete;

    // Turnover point M (magnitudes with leaves of their own) and the raw
    // magnitude width of an escape; set for every version-0 reset.
    void configure(int32_t turnoverPoint, uint32_t escapeWidth);
    void configure(const LegacyEscapeRange& range) { configure(range.maxDirect, static_cast<uint32_t>(range.rawBits)); }

    int32_t turnoverPoint() const { return turnoverPoint_; }
    int32_t positiveEscape() const { return positiveEscape_; }
    int32_t negativeEscape() const { return negativeEscape_; }
    uint32_t escapeWidth() const { return escapeWidth_; }

    // Main channel block: `valueCount` values into `out`. Returns the values
    // written; less than `valueCount` means a damaged block (reported).
    // `bytesUsed`: whole bytes occupied, never more than `size`; 0 when the
    // histogram failed.
    uint32_t decodeBlock(const uint8_t* data, uint32_t size, uint32_t valueCount, int32_t* out, uint32_t& bytesUsed);
    // Quad block: as decodeBlock, with a unary zero-run count after every 0
    // that does not complete the block.
    uint32_t decodeQuadBlock(const uint8_t* data, uint32_t size, uint32_t valueCount, int32_t* out,
                             uint32_t& bytesUsed);

    // Reads the header at `data` (never past `size` bytes: missing bits read
    // as 0) and builds the tree. True when the tree is built; the cursor then
    // stands right after the last histogram entry.
    bool readHistogram(const uint8_t* data, uint32_t size);

    const HuffmanNode* root() const { return root_; }

    // Decoding reads codes of up to 8 bits through a table built with the
    // tree; off, every code walks the tree (tests compare the two).
    void useCodeTable(bool use) { useCodeTable_ = use; }

    uint32_t nodesUsed() const { return tree_.nodesUsed(); }
    // Code of a symbol in the current tree ({0, 0}: no leaf).
    PrefixCode codeOf(int32_t symbol) const { return tree_.codeOf(symbol); }

    // Marks every leaf under `node` and records its code; the tree builder
    // took every node from the pool with the mark clear.
    void markLeaves(HuffmanNode* node, PrefixCode prefix) { tree_.markLeaves(node, prefix, false); }

private:
    uint32_t decode(const uint8_t* data, uint32_t size, uint32_t valueCount, int32_t* out, uint32_t& bytesUsed,
                    bool quad);

    CodecReporter reporter_;
    int32_t turnoverPoint_ = 0;
    int32_t positiveEscape_ = 0;
    int32_t negativeEscape_ = 0;
    int32_t codeTableOffset_ = 0;
    std::array<uint64_t, kMaxHistogramEntries> histogram_{};
    HuffmanNode* root_ = nullptr;
    CodeTable table_; // of the tree at root_
    bool useCodeTable_ = true;
    CodeTree<kNodeCapacity, kNodeCapacity> tree_;
    BitCursor cursor_;
    uint32_t escapeWidth_ = 0;
    SortedList leafList_;
};

} // namespace codec
