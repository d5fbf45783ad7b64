/*
 * Turns one packed block into signed integers. A small histogram at the front is expanded into
 * leaf weights, the weights are merged into a prefix-code tree, and the rest of the block is read
 * as codes of that tree. The tree follows purely from the histogram, the escape entry and the
 * bucket layout, so a change to weights, rounding or push order changes the codes. The cursor and
 * a running bit position advance side by side, and the position detects the end of the data. The
 * escape width persists between blocks and must be set before a block with escapes is decoded.
 */
#include "codec/huffman_block_decoder_v1.h"

#include <algorithm>
#include <cstdlib>

namespace codec {

namespace {

// Histogram fields are 3 bits wide in versions 1 and 2, 4 bits from version 3 on.
uint32_t histogramFieldWidth(uint32_t version)
{
    return version < 3 ? 3u : 4u;
}

// F(1) .. F(kMaxZeroRunCount + 5), F(1) = F(2) = 1.
constexpr std::array<uint32_t, HuffmanBlockDecoderV1::kMaxZeroRunCount + 6> makeFibonacci()
{
    // Index 0 stays 0 and the last index is 45. F(45) = 1134903170 fits 32 bits; F(48) would be
    // the first to wrap, which limits how far kMaxZeroRunCount can grow.
    std::array<uint32_t, HuffmanBlockDecoderV1::kMaxZeroRunCount + 6> f{};
    f[1] = 1;
    f[2] = 1;
    for (size_t i = 3; i < f.size(); ++i)
        f[i] = f[i - 1] + f[i - 2];
    return f;
}
constexpr auto kFibonacci = makeFibonacci();

// Far beyond any payload (4 KB); bounds the bit positions to 32 bits.
constexpr uint32_t kMaxBlockBytes = UINT32_MAX / 8;

// Bucket widths saturate far above any magnitude: a bucket past 254 is cut anyway.
constexpr int64_t kWidthCeiling = int64_t{1} << 20;

} // namespace

HuffmanBlockDecoderV1::HuffmanBlockDecoderV1(CodecReporter reporter) : reporter_(reporter) {}

int32_t HuffmanBlockDecoderV1::turnoverPoint(int32_t turnoverBasis)
{
    const int32_t basis = std::max(turnoverBasis, 0);
    // Integer division makes steps of 64: 320 gives 3 and 512 gives 6, while anything below 320
    // ends at the minimum of 2.
    return std::max(2, basis / 64 - 2);
}

uint32_t HuffmanBlockDecoderV1::zeroRunLength(uint32_t unaryCount)
{
    // Without the cap a long unary count would index past the table. Count 0 stands for F(5) = 5
    // zeros, count 1 for F(6) = 8.
    return kFibonacci[std::min(unaryCount, kMaxZeroRunCount) + 5];
}

void HuffmanBlockDecoderV1::setHistogram(std::span<const uint32_t> entries, uint32_t escapeEntry)
{
    histogram_.fill(0);
    // Surplus entries are dropped; missing ones stay 0 from the fill and count as empty buckets.
    const size_t count = std::min<size_t>(entries.size(), kMaxHistogramEntries);
    std::copy_n(entries.begin(), count, histogram_.begin());
    escapeEntry_ = escapeEntry;
}

const HuffmanNode* HuffmanBlockDecoderV1::buildTree(uint32_t entryCount, int32_t turnoverBasis)
{
    queue_.clear();
    tree_.clear(kEscapeSymbol);
    // Numbers the pushes and so settles ties: the escapes, the zero run, then rising magnitudes
    // with +m ahead of -m. Another push order would give equal weights other codes.
    uint32_t order = 0;
    bool leftOut = false;

    auto pushLeaf = [&](int32_t symbol, int64_t weight) {
        // An interpolated weight can come out as 0; it is raised to 1 and the symbol keeps its
        // leaf.
        const auto clamped = static_cast<uint32_t>(std::clamp<int64_t>(weight, 1, UINT32_MAX));
        queue_.push(WeightedNode{clamped, tree_.newNode(symbol), order++});
    };

    if (escapeEntry_ != 0) {
        const int64_t weight = 1024 * int64_t{escapeEntry_} - 512;
        pushLeaf(+kEscapeSymbol, weight);
        pushLeaf(-kEscapeSymbol, weight);
    }
    // Pushed unconditionally, so the final pop finds an entry even for an all-zero histogram,
    // whose tree is this single leaf.
    pushLeaf(kZeroRunSymbol, 1);

    // Widths: 1 up to bucket T, then each the sum of the two before.
    const int64_t turnover = turnoverPoint(turnoverBasis);
    std::array<int64_t, kMaxHistogramEntries + 1> width{};
    width[0] = 1;
    // For T = 2 the widths run 1, 1, 1, 2, 3, 5, so bucket 3 holds magnitudes 3 and 4, and bucket
    // 4 holds 5 to 7.
    for (size_t i = 0; i + 1 < width.size(); ++i) {
        const int64_t next = static_cast<int64_t>(i) < turnover ? width[i] : width[i] + (i > 0 ? width[i - 1] : 0);
        width[i + 1] = std::min(next, kWidthCeiling);
    }

    int64_t firstMagnitude = 0;
    int64_t previousLevel = 0; // the previous bucket's level per magnitude, 0 after an empty one
    for (uint32_t i = 0; i < entryCount && i < kMaxHistogramEntries && firstMagnitude <= kMaxBucketMagnitude; ++i) {
        const int64_t w = width[i];
        const int64_t h = histogram_[i];
        // Cut at 254 because 255 is the escape symbol and must not get a second leaf.
        const int64_t lastMagnitude = std::min<int64_t>(firstMagnitude + w - 1, kMaxBucketMagnitude);
        if (h == 0) {
            previousLevel = 0;
            firstMagnitude += w;
            continue;
        }
        const int64_t level = 1024 * h - 512;
        const int64_t perMagnitude = level / w;
        int64_t next = 0;
        // An empty neighbour counts as level 0. decodeBlock zeroes the histogram before filling
        // it, so the entry behind the last one sent reads as empty.
        if (i < 253 && histogram_[i + 1] > 0)
            next = (1024 * int64_t{histogram_[i + 1]} - 512) / width[i + 1];
        const int64_t p = previousLevel;
        // The weights lean towards the neighbours by at most half the smaller jump. Take bucket 4
        // for T = 2 with h = 1 and empty neighbours: level 512, perMagnitude 170, d 85, both
        // clamped ends 85, half 1, slopeOut 42. Magnitudes 5, 6 and 7 then weigh 85, 170 - 42 =
        // 128 and 170 - 84 = 86.
        const int64_t d = std::min(std::llabs(perMagnitude - next), std::llabs(p - perMagnitude)) / 2;
        const int64_t pClamped = std::clamp(p, perMagnitude - d, perMagnitude + d);
        const int64_t nClamped = std::clamp(next, perMagnitude - d, perMagnitude + d);
        const int64_t half = w / 2;
        const int64_t slopeIn = (pClamped - perMagnitude) / std::max<int64_t>(1, half);
        const int64_t slopeOut = (perMagnitude - nClamped) / std::max<int64_t>(1, w - half);

        for (int64_t m = firstMagnitude; m <= lastMagnitude; ++m) {
            const int64_t j = m - firstMagnitude;
            int64_t q = level;
            if (w != 1)
                q = j < half ? pClamped - std::min(slopeIn * j, pClamped) : perMagnitude - std::min(slopeOut * j, perMagnitude);
            if (m == 0) {
                // Zero has no sign, so its one leaf carries twice the level instead of sharing it
                // between a signed pair.
                if (queue_.size() + 1 < HuffmanNodeQueue::kCapacity)
                    pushLeaf(0, 2048 * h - 1024);
                else
                    leftOut = true;
            } else if (queue_.size() + 2 < HuffmanNodeQueue::kCapacity) {
                pushLeaf(static_cast<int32_t>(m), q);
                pushLeaf(-static_cast<int32_t>(m), q);
            } else {
                leftOut = true;
            }
        }
        previousLevel = perMagnitude;
        firstMagnitude += w;
    }

    if (leftOut) {
        // Otherwise the previous tree's codes would still answer look-ups after this failure.
        table_.clear();
        reporter_.log(QuillLogger::kError, "SortedList exceeded capacity");
        return nullptr;
    }

    while (queue_.size() > 1) {
        const WeightedNode first = queue_.pop();
        const WeightedNode second = queue_.pop();
        // There are at most 512 leaves (two escapes, the zero run, zero and 254 signed pairs).
        // With 511 merges that makes 1023 nodes, which the pool of 1025 can hold.
        HuffmanNode* inner = tree_.newNode(0);
        inner->child0 = first.node;
        inner->child1 = second.node;
        // Added in 64 bits and saturated: a wrapped sum would be small and break the queue's rule
        // that merges arrive in rising weight.
        const uint64_t sum = uint64_t{first.weight} + second.weight;
        queue_.push(WeightedNode{static_cast<uint32_t>(std::clamp<uint64_t>(sum, 1, UINT32_MAX)), inner, order++});
    }
    HuffmanNode* root = queue_.pop().node;
    tree_.markLeaves(root, PrefixCode{}, true);
    table_.build(root);
    return root;
}

// Reads a bit before any test, so the caller must have at least one bit left before bitLimit.
bool HuffmanBlockDecoderV1::decodeSymbol(uint32_t bitLimit, uint32_t& bitsUsed, int32_t& value, bool& zeroRun,
                                         const HuffmanNode* root)
{
    const HuffmanNode* node = root;
    for (;;) {
        const uint32_t bit = cursor_.readBit();
        ++bitsUsed;
        if (!node->child0)
            break; // a root that is a leaf: the bit is spent whatever its value
        node = bit ? node->child1 : node->child0;
        if (!node) {
            reporter_.postBitstreamError();
            reporter_.log(QuillLogger::kError, "Failed to decode node");
            return false;
        }
        if (bitsUsed >= bitLimit || !node->child0)
            break;
    }
    // Still at an inner node: the data ended in the middle of a code.
    if (node->child0) {
        reporter_.log(QuillLogger::kError, "Undecipherable code encountered");
        return false;
    }

    finishSymbol(node->symbol, bitsUsed, value, zeroRun);
    return true;
}

void HuffmanBlockDecoderV1::finishSymbol(int32_t symbol, uint32_t& bitsUsed, int32_t& value, bool& zeroRun)
{
    value = symbol;
    if (symbol == kZeroRunSymbol) {
        zeroRun = true;
    } else if (symbol == kEscapeSymbol || symbol == -kEscapeSymbol) {
        // Bits past the payload read as 0; the caller sees the overrun in bitsUsed.
        const uint32_t magnitude = cursor_.readBits(escapeWidth_);
        bitsUsed += escapeWidth_;
        // Negated as unsigned, because a magnitude of 0x80000000 would overflow when negated as
        // int32_t.
        value = symbol > 0 ? static_cast<int32_t>(magnitude) : static_cast<int32_t>(0u - magnitude);
    }
}

uint32_t HuffmanBlockDecoderV1::finishBlock(uint32_t& bytesUsed, uint32_t written)
{
    bytesUsed = cursor_.bytesUsedWithin();
    return written;
}

void HuffmanBlockDecoderV1::reportCountMismatch(uint32_t valueCount, uint32_t written, uint32_t bytesUsed, uint32_t size)
{
    reporter_.postBitstreamError();
    reporter_.log(QuillLogger::kError, "Expected {} samples, but decoded {} [used {} bytes of {} available]", valueCount,
                  written, bytesUsed, size);
}

uint32_t HuffmanBlockDecoderV1::decodeBlock(const uint8_t* data, uint32_t size, uint32_t valueCount, int32_t* out,
                                            uint32_t& bytesUsed, uint32_t bitrate, uint32_t version)
{
    const uint32_t fieldWidth = histogramFieldWidth(version);
    bytesUsed = 0;
    // A null pointer becomes an empty block, which the header test rejects before data[0] is read.
    if (!data)
        size = 0;
    size = std::min(size, kMaxBlockBytes); // keeps 8 x size within 32 bits
    // The header test counts one byte per entry plus two, whatever the field width.
    if (size == 0 || size < uint32_t{data[0]} + 3) {
        reporter_.postBitstreamError();
        reporter_.log(QuillLogger::kError, "Failed to read histogram, discarding data block");
        return 0;
    }

    histogram_.fill(0);
    cursor_.place(data, size, 1, 0);
    // Between 1 and 256, so the loop stays inside histogram_.
    const uint32_t entryCount = uint32_t{data[0]} + 1;
    for (uint32_t i = 0; i < entryCount; ++i)
        histogram_[i] = cursor_.readBits(fieldWidth);
    escapeEntry_ = cursor_.readBits(fieldWidth);

    const int32_t basis = static_cast<int32_t>(std::min<uint32_t>(bitrate, INT32_MAX));
    const HuffmanNode* root = buildTree(entryCount, basis);
    if (!root) {
        reporter_.postBitstreamError();
        reporter_.log(QuillLogger::kError, "Failed to build decoding tree");
        return 0;
    }

    const uint32_t limit = size * 8;
    uint32_t position = cursor_.bitPosition();
    uint32_t written = 0;
    while (position < limit) {
        int32_t value = 0;
        bool zeroRun = false;
        // A code that ends within the data is read from the table in one
        // step; anything else walks the tree, which reports what is wrong.
        const CodeTable::Entry& entry = table_.at(cursor_.peekByte());
        if (useCodeTable_ && entry.length != 0 && position + entry.length <= limit) {
            // Cursor and position must move by the same amount, or the end-of-data tests no longer
            // match what is read.
            cursor_.skip(entry.length);
            position += entry.length;
            finishSymbol(entry.symbol, position, value, zeroRun);
        } else if (!decodeSymbol(limit, position, value, zeroRun, root)) {
            return finishBlock(bytesUsed, written);
        }
        if (position > limit)
            break; // an escape magnitude ran past the payload: the value is not there
        if (!zeroRun) {
            if (written < valueCount)
                out[written] = value;
            ++written;
            if (written >= valueCount)
                return finishBlock(bytesUsed, written);
            continue;
        }
        // The whole unary count is consumed, however long; only the run length saturates.
        uint32_t consumed = 0;
        // The overrun test above leaves position at or below limit, so this subtraction cannot
        // wrap.
        const uint32_t count = cursor_.readOnes(limit - position, consumed);
        position += consumed;
        const uint32_t run = zeroRunLength(count);
        // A run is cut where the output is full: 8 zeros with 3 places left write 3 and end the
        // block without an error.
        for (uint32_t i = 0; i < run; ++i) {
            if (written < valueCount)
                out[written] = 0;
            ++written;
            if (written >= valueCount)
                return finishBlock(bytesUsed, written);
        }
    }

    // Sets bytesUsed before the mismatch report, which prints it.
    finishBlock(bytesUsed, written);
    if (written != valueCount)
        reportCountMismatch(valueCount, written, bytesUsed, size);
    return written;
}

} // namespace codec
