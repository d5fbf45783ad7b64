/*
 * Rebuilds a Huffman code from each block's small histogram and decodes the block's values with
 * it. Both public decode calls share one path: the header fills a weight-ordered leaf list, pairs
 * of leaves are merged into a tree, and the payload is then read through a byte table or by
 * walking that tree. The turnover point and escape width set by configure() shape the tree, so
 * they must be in place before a block is decoded.
 */
#include "codec/huffman_block_decoder.h"

#include <algorithm>

namespace codec {

HuffmanBlockDecoder::HuffmanBlockDecoder(CodecReporter reporter) : reporter_(reporter) {}

void HuffmanBlockDecoder::configure(int32_t turnoverPoint, uint32_t escapeWidth)
{
    // Any M past 255 already fails every build (the leaf list holds 512); the
    // bound only keeps M + 1 and the code-table offsets far from overflow.
    turnoverPoint_ = std::clamp(turnoverPoint, 0, kMaxTurnoverPoint);
    // The escapes take the first magnitude without a leaf of its own: with M = 15 they are the
    // symbols 16 and -16.
    positiveEscape_ = turnoverPoint_ + 1;
    negativeEscape_ = -(turnoverPoint_ + 1);
    codeTableOffset_ = turnoverPoint_ + 1;
    escapeWidth_ = std::min(escapeWidth, kMaxEscapeWidth);
}

bool HuffmanBlockDecoder::readHistogram(const uint8_t* data, uint32_t size)
{
    histogram_.fill(0);
    root_ = nullptr;
    cursor_.place(data, size);
    const uint32_t entryCount = cursor_.readBits(4) + 1;
    for (uint32_t i = 0; i < entryCount; ++i)
        histogram_[i] = cursor_.readBits(4);

    leafList_.clear();
    tree_.clear(codeTableOffset_);

    // Rows 1 to 3 arrive in ascending weight and are appended as they come.
    auto appendLeaf = [&](int32_t symbol, uint32_t weight) {
        HuffmanNode* node = tree_.newNode(symbol);
        return node && leafList_.append(WeightedNode{weight, node, 0});
    };
    // The leaves enter in a fixed order, because the order among equal weights can change the
    // codes. With M = 5 and 3 entries, the weight 1 leaves are +-3, +-4, +-5 and the escapes +-6;
    // then come 0, +-1 and +-2, 13 leaves in all.
    const auto entries = static_cast<int32_t>(entryCount);
    for (int32_t k = entries; k <= turnoverPoint_; ++k) {
        if (!appendLeaf(k, 1) || !appendLeaf(-k, 1))
            return false;
    }
    if (!appendLeaf(positiveEscape_, 1) || !appendLeaf(negativeEscape_, 1))
        return false;
    // An entry of 0 still gets weight 1, so its symbol keeps a code.
    if (!appendLeaf(0, histogram_[0] ? static_cast<uint32_t>(2000 * histogram_[0]) : 1u))
        return false;

    for (int32_t i = 1; i < entries; ++i) {
        const uint64_t h = histogram_[static_cast<size_t>(i)];
        const uint32_t weight = h ? static_cast<uint32_t>(1000 * h) : 1u;
        for (const int32_t symbol : {i, -i}) {
            HuffmanNode* node = tree_.newNode(symbol);
            if (!node || !leafList_.insertSorted(WeightedNode{weight, node, 0})) {
                reporter_.log(QuillLogger::kError, "SortedList exceeded capacity");
                return false;
            }
        }
        // A histogram entry past M would collide with an escape: with M = 2, entry 3 has the same
        // symbol as the positive escape. The header is refused even if that entry is 0.
        if (i > turnoverPoint_) {
            reporter_.postBitstreamError();
            reporter_.log(QuillLogger::kError, "Histogram size exceeded turnover point");
            return false;
        }
    }

    // The two lightest nodes become one, the first popped on bit 0 and the second on bit 1, until
    // only the root is left.
    while (leafList_.count() > 1) {
        const WeightedNode first = leafList_.popFront();
        const WeightedNode second = leafList_.popFront();
        HuffmanNode* inner = tree_.newNode(0);
        if (!inner) {
            reporter_.log(QuillLogger::kError, "SortedList exceeded capacity");
            return false;
        }
        inner->child0 = first.node;
        inner->child1 = second.node;
        // Added in 64 bits and clamped, so a large sum cannot wrap to a small weight. Two entries
        // were just popped, so the list has room for the new one.
        const uint64_t sum = uint64_t{first.weight} + second.weight;
        leafList_.insertSorted(WeightedNode{static_cast<uint32_t>(std::clamp<uint64_t>(sum, 1, UINT32_MAX)), inner, 0});
    }
    HuffmanNode* top = leafList_.popFront().node;
    // The walk never tests the root itself: a tree must branch at the top.
    if (!top->child0)
        return false;
    markLeaves(top, PrefixCode{});
    table_.build(top);
    // Set last, so root_ is non-null only for a finished tree.
    root_ = top;
    return true;
}

uint32_t HuffmanBlockDecoder::decodeBlock(const uint8_t* data, uint32_t size, uint32_t valueCount, int32_t* out,
                                          uint32_t& bytesUsed)
{
    return decode(data, size, valueCount, out, bytesUsed, false);
}

uint32_t HuffmanBlockDecoder::decodeQuadBlock(const uint8_t* data, uint32_t size, uint32_t valueCount, int32_t* out,
                                              uint32_t& bytesUsed)
{
    return decode(data, size, valueCount, out, bytesUsed, true);
}

uint32_t HuffmanBlockDecoder::decode(const uint8_t* data, uint32_t size, uint32_t valueCount, int32_t* out,
                                     uint32_t& bytesUsed, bool quad)
{
    bytesUsed = 0;
    // With size 0 the header reads as zeros and the loop below never starts, so nothing is
    // written.
    if (!data)
        size = 0;
    size = std::min(size, UINT32_MAX / 8); // keeps 8 x size within 32 bits (payloads are 4 KB)
    if (!readHistogram(data, size)) {
        reporter_.postBitstreamError();
        reporter_.log(QuillLogger::kError, "Failed to read histogram, discarding data block");
        return 0;
    }

    const uint32_t limit = size * 8;
    uint32_t written = 0;
    auto put = [&](int32_t value) {
        if (written < valueCount)
            out[written] = value;
        ++written;
        return written >= valueCount;
    };

    while (cursor_.bitPosition() < limit) {
        int32_t value = 0;
        // A code that ends within the data is read from the table in one
        // step; anything else walks the tree, which reports what is wrong.
        const CodeTable::Entry& entry = table_.at(cursor_.peekByte());
        // With 2 bits left, a 3-bit table match would include bits past the payload, so it goes to
        // the tree walk, which stops at the limit.
        if (useCodeTable_ && entry.length != 0 && cursor_.bitPosition() + entry.length <= limit) {
            cursor_.skip(entry.length);
            value = entry.symbol;
        } else {
            const HuffmanNode* node = root_;
            do {
                node = cursor_.readBit() ? node->child1 : node->child0;
                // A leaf reached exactly at the limit is still valid; only an inner node there
                // means a truncated code.
                if (!node || (!node->isLeaf && cursor_.bitPosition() >= limit)) {
                    reporter_.log(QuillLogger::kError, "Undecipherable code encountered");
                    bytesUsed = cursor_.bytesUsedWithin();
                    return written;
                }
            } while (!node->isLeaf);
            value = node->symbol;
        }

        if (value == positiveEscape_ || value == negativeEscape_) {
            const uint32_t magnitude = cursor_.readBits(escapeWidth_);
            if (cursor_.bitPosition() > limit)
                break; // the magnitude ran past the payload: the value is not there
            // The escape gives the sign and the raw bits the magnitude: 300 after the negative
            // escape is -300. Negating as unsigned avoids signed overflow for 32-bit magnitudes.
            value = value > 0 ? static_cast<int32_t>(magnitude) : static_cast<int32_t>(0u - magnitude);
        }
        if (put(value)) {
            bytesUsed = cursor_.bytesUsedWithin();
            return written;
        }
        // This tests the final value, so an escape with magnitude 0 is also followed by a run
        // count.
        if (quad && value == 0) {
            const uint32_t position = cursor_.bitPosition();
            uint32_t consumed = 0;
            const uint32_t count =
                std::min(cursor_.readOnes(position < limit ? limit - position : 0, consumed), kMaxQuadRunCount);
            // Three ones add 1 << 2 = 4 zeros to the one already stored, and no ones add none. The
            // cap of 32 keeps the shift at 31 or less.
            const uint32_t run = count ? (1u << (count - 1)) : 0u;
            for (uint32_t i = 0; i < run; ++i) {
                if (put(0)) {
                    bytesUsed = cursor_.bytesUsedWithin();
                    return written;
                }
            }
        }
    }

    bytesUsed = cursor_.bytesUsedWithin();
    // Complete blocks return from inside the loop, so a mismatch here means that the payload ran
    // out first.
    if (written != valueCount) {
        reporter_.postBitstreamError();
        reporter_.log(QuillLogger::kError, "Expected {} samples, but decoded {} [used {} bytes of {} available]",
                      valueCount, written, bytesUsed, size);
    }
    return written;
}

} // namespace codec
