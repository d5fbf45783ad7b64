// Entropy decoding of stream versions 1 to 3: the code tree built from a
// histogram, symbol decoding and the block layout around it.
//
// Evidence used: the worked examples of the stream format (trees and bytes),
// hand-built damaged blocks for every failure, and round trips through the
// test encoder, whose code book comes from an independently written builder.
#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/huffman_block_decoder_v1.h"
#include "support/codec/capture.h"
#include "support/codec/entropy_encoder.h"

using codec::HuffmanBlockDecoderV1;
using codec::HuffmanNode;
using namespace codec_test;

namespace {

std::string codeOf(const HuffmanBlockDecoderV1& decoder, int32_t symbol)
{
    const auto code = decoder.codeOf(symbol);
    return codeString(code.bits, code.length);
}

std::string referenceCodeOf(const CodeBook& book, int32_t symbol)
{
    const auto it = book.find(symbol);
    return it == book.end() ? std::string() : codeString(it->second.bits, it->second.length);
}

struct DecodeResult {
    uint32_t count;
    uint32_t bytesUsed;
    std::vector<int32_t> values;
};

DecodeResult decode(HuffmanBlockDecoderV1& decoder, const std::vector<uint8_t>& bytes, uint32_t valueCount,
                    uint32_t bitrate, uint32_t version)
{
    // An exact-size copy, so that any read past the payload shows under ASan.
    std::vector<uint8_t> payload(bytes);
    std::vector<int32_t> out(std::max<uint32_t>(valueCount, 1), 0x7EADBEEF);
    DecodeResult r{};
    r.count = decoder.decodeBlock(payload.empty() ? nullptr : payload.data(), static_cast<uint32_t>(payload.size()),
                                  valueCount, out.data(), r.bytesUsed, bitrate, version);
    out.resize(std::min(r.count, valueCount));
    r.values = out;
    return r;
}

} // namespace

TEST(HuffmanV1Tree, TurnoverPointFollowsTheBasis)
{
    const std::vector<std::pair<int32_t, int32_t>> cases = {
        {-1000, 2}, {-1, 2}, {0, 2}, {100, 2}, {319, 2}, {320, 3}, {576, 7}, {1000, 13}, {2000, 29}};
    for (const auto& [basis, expected] : cases)
        EXPECT_EQ(HuffmanBlockDecoderV1::turnoverPoint(basis), expected) << "basis " << basis;
}

TEST(HuffmanV1Tree, BucketsOfBasis576EndCutAt254)
{
    // Buckets 0-7 single, then 8-9, 10-12, 13-17, 18-25, 26-38, 39-59, 60-93,
    // 94-148, 149-237 and 238-254 (cut).
    HuffmanBlockDecoderV1 decoder;
    std::vector<uint32_t> ones(17, 1);
    decoder.setHistogram(ones, 0);
    ASSERT_NE(decoder.buildTree(17, 576), nullptr);
    EXPECT_NE(decoder.codeOf(237).length, 0u);
    EXPECT_EQ(decoder.codeOf(238).length, 0u);

    ones.assign(18, 1);
    decoder.setHistogram(ones, 0);
    ASSERT_NE(decoder.buildTree(18, 576), nullptr);
    EXPECT_NE(decoder.codeOf(254).length, 0u);
    EXPECT_NE(decoder.codeOf(-254).length, 0u);
    EXPECT_EQ(decoder.codeOf(255).length, 0u); // no escape leaves without an escape entry

    const auto buckets = referenceBuckets(256, 576);
    ASSERT_EQ(buckets.size(), 18u);
    EXPECT_EQ(buckets[8].firstMagnitude, 8);
    EXPECT_EQ(buckets[8].lastMagnitude, 9);
    EXPECT_EQ(buckets[16].firstMagnitude, 149);
    EXPECT_EQ(buckets[16].lastMagnitude, 237);
    EXPECT_EQ(buckets[17].lastMagnitude, 254);
    EXPECT_EQ(buckets[17].width, 144); // the declared width, though cut to 17 magnitudes
}

TEST(HuffmanV1Tree, WorkedExampleBasis100)
{
    HuffmanBlockDecoderV1 decoder;
    const std::vector<uint32_t> histogram = {1, 1};
    decoder.setHistogram(histogram, 0);
    ASSERT_NE(decoder.buildTree(2, 100), nullptr);
    EXPECT_EQ(codeOf(decoder, 0), "0");
    EXPECT_EQ(codeOf(decoder, -1), "10");
    EXPECT_EQ(codeOf(decoder, 256), "110");
    EXPECT_EQ(codeOf(decoder, 1), "111");

    // Push order and weights: zero run (1), 0 (1024), +1 (512), -1 (512).
    const auto leaves = referenceLeavesV1(histogram, 0, 100);
    ASSERT_EQ(leaves.size(), 4u);
    const std::vector<std::pair<int32_t, uint64_t>> pushed = {{256, 1}, {0, 1024}, {1, 512}, {-1, 512}};
    for (size_t i = 0; i < pushed.size(); ++i) {
        EXPECT_EQ(leaves[i].symbol, pushed[i].first) << "push " << i;
        EXPECT_EQ(leaves[i].weight, pushed[i].second) << "push " << i;
    }
    const CodeBook book = buildReferenceCode(leaves);
    for (int32_t s : {0, -1, 1, 256})
        EXPECT_EQ(referenceCodeOf(book, s), codeOf(decoder, s)) << "symbol " << s;
}

TEST(HuffmanV1Tree, WorkedExampleBasis0WithEscapes)
{
    HuffmanBlockDecoderV1 decoder;
    const std::vector<uint32_t> histogram = {4, 3, 2, 2, 1};
    decoder.setHistogram(histogram, 1);
    ASSERT_NE(decoder.buildTree(5, 0), nullptr);
    EXPECT_EQ(codeOf(decoder, 0), "11");
    EXPECT_EQ(codeOf(decoder, -1), "100");
    EXPECT_EQ(codeOf(decoder, 1), "011");
    EXPECT_EQ(codeOf(decoder, 255), "01000");
    EXPECT_EQ(codeOf(decoder, -255), "01001");
    EXPECT_EQ(codeOf(decoder, -7), "0010000");
    EXPECT_EQ(codeOf(decoder, 256), "00100010");
    EXPECT_EQ(codeOf(decoder, 7), "00100011");

    // The leaf weights of the example, from the independent leaf list.
    const auto leaves = referenceLeavesV1(histogram, 1, 0);
    std::map<int32_t, uint64_t> weight;
    for (const auto& leaf : leaves)
        weight[leaf.symbol] = leaf.weight;
    const std::vector<std::pair<int32_t, uint64_t>> expected = {
        {255, 512}, {-255, 512}, {256, 1},  {0, 7168},  {1, 2560}, {-1, 2560}, {2, 1536}, {-2, 1536},
        {3, 1067},  {-3, 1067},  {4, 469},  {-4, 469},  {5, 255},  {-5, 255},  {6, 128},  {-6, 128},
        {7, 86},    {-7, 86}};
    ASSERT_EQ(leaves.size(), expected.size());
    for (const auto& [symbol, w] : expected)
        EXPECT_EQ(weight[symbol], w) << "symbol " << symbol;

    // Both builders agree on every symbol.
    const CodeBook book = buildReferenceCode(leaves);
    for (const auto& [symbol, code] : book)
        EXPECT_EQ(codeString(code.bits, code.length), codeOf(decoder, symbol)) << "symbol " << symbol;
}

// Leaf weights worked out by hand from the bucket rules, for the cases the
// format's own examples leave open: the previous level after an empty bucket,
// a negative entry slope, the second half's j counted from the bucket's
// start, and a bucket cut at 254 that keeps its declared width. The decoder's
// codes must equal those built from these weights.
TEST(HuffmanV1Tree, LeafWeightsWorkedByHand)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> histogram;
        int32_t basis;
        std::vector<std::pair<int32_t, uint64_t>> weights; // of +m (and -m alike)
    };
    std::vector<uint32_t> allFifteen(18, 15);
    const std::vector<Case> cases = {
        // T = 2. Bucket 3 (3-4) after the empty bucket 2 sees p = 0, not the 3,584 of bucket 1:
        // a 1,792, n 1,194, d 299, p' 1,493, n' 1,493.
        {"empty bucket before", {0, 4, 0, 4, 4}, 0, {{1, 3584}, {3, 1493}, {4, 1493}}},
        // Bucket 5 (8-12, w 5) after empty buckets: a 716, p = n = 0, d 358, p' = n' = 358,
        // half 2, s1 = -179 (raises the level at j = 1), s2 = 119 with j = 2, 3, 4.
        {"negative slope", {0, 0, 0, 0, 0, 4}, 0, {{8, 358}, {9, 537}, {10, 478}, {11, 359}, {12, 240}}},
        // T = 7, every entry 15 (level 14,848). Bucket 16 (149-237, w 89): a 166, p 269, n 103
        // (bucket 17 divided by its declared width 144), p' 197, n' 135, half 44, slopes 0.
        // Bucket 17 (238-254, cut to 17 magnitudes): a = 14,848 / 144 = 103, p 166, n 0,
        // p' 134, half 72: all 17 magnitudes lie in the first half.
        {"cut bucket", allFifteen, 576, {{149, 197}, {192, 197}, {193, 166}, {237, 166}, {238, 134}, {254, 134}}},
    };
    HuffmanBlockDecoderV1 decoder;
    for (const auto& c : cases) {
        const auto leaves = referenceLeavesV1(c.histogram, 0, c.basis);
        std::map<int32_t, uint64_t> weight;
        for (const auto& leaf : leaves)
            weight[leaf.symbol] = leaf.weight;
        for (const auto& [m, w] : c.weights) {
            EXPECT_EQ(weight[m], w) << c.name << " +" << m;
            EXPECT_EQ(weight[-m], w) << c.name << " -" << m;
        }
        decoder.setHistogram(c.histogram, 0);
        ASSERT_NE(decoder.buildTree(static_cast<uint32_t>(c.histogram.size()), c.basis), nullptr);
        const CodeBook book = buildReferenceCode(leaves);
        for (const auto& [symbol, code] : book)
            EXPECT_EQ(codeString(code.bits, code.length), codeOf(decoder, symbol)) << c.name << " symbol " << symbol;
    }
}

TEST(HuffmanV1Tree, EmptyBucketsHaveNoLeaves)
{
    HuffmanBlockDecoderV1 decoder;
    // Bucket 0 empty: no leaf for 0. Bucket 2 empty: none for +-2.
    decoder.setHistogram(std::vector<uint32_t>{0, 3, 0, 5}, 0);
    ASSERT_NE(decoder.buildTree(4, 0), nullptr);
    EXPECT_EQ(decoder.codeOf(0).length, 0u);
    EXPECT_EQ(decoder.codeOf(2).length, 0u);
    EXPECT_NE(decoder.codeOf(1).length, 0u);
    EXPECT_NE(decoder.codeOf(-4).length, 0u);

    // entryCount 0: only the escapes and the zero-run leaf.
    decoder.setHistogram(std::vector<uint32_t>{7}, 2);
    ASSERT_NE(decoder.buildTree(0, 0), nullptr);
    EXPECT_EQ(decoder.codeOf(0).length, 0u);
    EXPECT_NE(decoder.codeOf(255).length, 0u);
    EXPECT_NE(decoder.codeOf(256).length, 0u);
}

TEST(HuffmanV1Tree, IndependentBuilderAgreesOnRandomHistograms)
{
    std::mt19937 rng(11);
    HuffmanBlockDecoderV1 decoder;
    for (int trial = 0; trial < 400; ++trial) {
        const uint32_t entries = std::uniform_int_distribution<uint32_t>(0, 256)(rng);
        const uint32_t maxEntry = trial % 2 ? 15 : 7;
        std::vector<uint32_t> histogram(entries);
        for (auto& h : histogram)
            h = std::uniform_int_distribution<uint32_t>(0, maxEntry)(rng);
        const uint32_t escape = std::uniform_int_distribution<uint32_t>(0, maxEntry)(rng);
        const int32_t basis = std::uniform_int_distribution<int32_t>(-100, 20000)(rng);
        decoder.setHistogram(histogram, escape);
        ASSERT_NE(decoder.buildTree(entries, basis), nullptr);
        const CodeBook book = buildReferenceCode(referenceLeavesV1(histogram, escape, basis));
        for (const auto& [symbol, code] : book)
            ASSERT_EQ(codeString(code.bits, code.length), codeOf(decoder, symbol))
                << "trial " << trial << " symbol " << symbol << " basis " << basis << " entries " << entries;
    }
}

// The merge queue hands out entries as a min-heap on (weight, order) would,
// through a whole build, also where every weight ties and where the merged
// weights saturate at the top of the range.
TEST(HuffmanV1Tree, MergeQueuePopsInHeapOrderThroughABuild)
{
    struct Case {
        const char* name;
        uint32_t leaves;
        uint32_t lowest;
        uint32_t highest;
    };
    const Case cases[] = {
        {"all tied", 700, 5, 5},
        {"few distinct weights", 1025, 1, 4},
        {"wide spread", 513, 1, 1u << 30},
        {"saturating sums", 300, UINT32_MAX - 3, UINT32_MAX},
        {"one leaf", 1, 9, 9},
    };
    std::mt19937 rng(36);
    for (const Case& c : cases) {
        auto queue = std::make_unique<codec::HuffmanNodeQueue>();
        auto later = [](const codec::WeightedNode& a, const codec::WeightedNode& b) {
            return codec::HuffmanNodeQueue::comesOutLater(a, b);
        };
        std::priority_queue<codec::WeightedNode, std::vector<codec::WeightedNode>, decltype(later)> heap(later);
        uint32_t order = 0;
        for (uint32_t i = 0; i < c.leaves; ++i) {
            const codec::WeightedNode leaf{std::uniform_int_distribution<uint32_t>(c.lowest, c.highest)(rng), nullptr,
                                           order++};
            ASSERT_TRUE(queue->push(leaf)) << c.name;
            heap.push(leaf);
        }
        EXPECT_FALSE(c.leaves == codec::HuffmanNodeQueue::kCapacity && queue->push({1, nullptr, order}))
            << c.name << ": a full queue takes no more";
        auto popBoth = [&] {
            const codec::WeightedNode fromQueue = queue->pop();
            const codec::WeightedNode fromHeap = heap.top();
            heap.pop();
            EXPECT_EQ(fromQueue.order, fromHeap.order) << c.name;
            EXPECT_EQ(fromQueue.weight, fromHeap.weight) << c.name;
            return fromHeap;
        };
        while (heap.size() > 1) {
            ASSERT_EQ(queue->size(), heap.size()) << c.name;
            const uint64_t sum = uint64_t{popBoth().weight} + popBoth().weight;
            const codec::WeightedNode merged{static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX)), nullptr,
                                             order++};
            ASSERT_TRUE(queue->push(merged)) << c.name;
            heap.push(merged);
        }
        popBoth();
        EXPECT_EQ(queue->size(), 0u) << c.name;
    }
}

TEST(HuffmanV1Symbol, OneLeafTreeSpendsOneBitPerSymbol)
{
    HuffmanBlockDecoderV1 decoder;
    decoder.setHistogram(std::vector<uint32_t>{0, 0, 0}, 0);
    const HuffmanNode* root = decoder.buildTree(3, 320);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(codeOf(decoder, 256), "0");

    const uint8_t data[] = {0xA5};
    decoder.placeCursor(data, 1);
    uint32_t bits = 0;
    for (int i = 0; i < 8; ++i) {
        int32_t value = 0;
        bool zeroRun = false;
        ASSERT_TRUE(decoder.decodeSymbol(8, bits, value, zeroRun, root));
        EXPECT_TRUE(zeroRun);
        EXPECT_EQ(value, 256);
        EXPECT_EQ(bits, static_cast<uint32_t>(i + 1));
    }
}

TEST(HuffmanV1Symbol, EscapeMagnitudes)
{
    HuffmanBlockDecoderV1 decoder;
    decoder.setHistogram(std::vector<uint32_t>{4, 3, 2, 2, 1}, 1);
    const HuffmanNode* root = decoder.buildTree(5, 0);
    ASSERT_NE(root, nullptr);

    // Width 0: the escape gives 0 and reads nothing more. -255 is 01001.
    decoder.setEscapeWidth(0);
    const uint8_t minusEscape[] = {0x48}; // 01001 000
    decoder.placeCursor(minusEscape, 1);
    uint32_t bits = 0;
    int32_t value = 99;
    bool zeroRun = false;
    ASSERT_TRUE(decoder.decodeSymbol(8, bits, value, zeroRun, root));
    EXPECT_EQ(value, 0);
    EXPECT_EQ(bits, 5u);

    // Width 8 starting at bit 6 of a byte: the last 2 bits of that byte are
    // its top bits, the first 6 bits of the next byte below them. The cursor
    // starts at bit 1, so +255 (01000) ends at bit 5.
    decoder.setEscapeWidth(8);
    const uint8_t straddle[] = {0b00100010, 0b11010111};
    decoder.placeCursor(straddle, 2, 0, 1);
    bits = 1;
    value = 0;
    ASSERT_TRUE(decoder.decodeSymbol(16, bits, value, zeroRun, root));
    EXPECT_EQ(bits, 14u);
    EXPECT_EQ(value, 0b10110101);
    EXPECT_FALSE(zeroRun);
}

TEST(HuffmanV1Symbol, NullChildFailsWithStatusMessage)
{
    CapturedReports reports;
    HuffmanBlockDecoderV1 decoder(reports.reporter());
    HuffmanNode leaf;
    leaf.symbol = 3;
    leaf.isLeaf = true;
    HuffmanNode broken;
    broken.child0 = &leaf; // no child1: a 1-bit leads nowhere
    const uint8_t data[] = {0x80};
    decoder.placeCursor(data, 1);
    uint32_t bits = 0;
    int32_t value = 0;
    bool zeroRun = false;
    EXPECT_FALSE(decoder.decodeSymbol(8, bits, value, zeroRun, &broken));
    EXPECT_EQ(bits, 1u);
    EXPECT_EQ(reports.status().bitstreamErrors(), 1);
    EXPECT_EQ(reports.texts(QuillLogger::kError), std::vector<std::string>{"Failed to decode node"});
}

TEST(HuffmanV1Block, WorkedExampleBytes)
{
    HuffmanBlockDecoderV1 decoder;
    const auto r = decode(decoder, {0x01, 0x11, 0x0E, 0xB4}, 11, 100, 3);
    EXPECT_EQ(r.count, 11u);
    EXPECT_EQ(r.bytesUsed, 4u);
    EXPECT_EQ(r.values, (std::vector<int32_t>{1, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0}));

    // The test encoder writes the very same bytes for these values.
    const auto encoded = encodeBlockV1(r.values, 3, 100, 0, BlockLayoutV1{{1, 1}, 0});
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, (std::vector<uint8_t>{0x01, 0x11, 0x0E, 0xB4}));
}

TEST(HuffmanV1Block, StopsAtTheValueCountAndReportsBytesRead)
{
    HuffmanBlockDecoderV1 decoder;
    // Only three values wanted: +1, 0, -1 end in byte 3 (bit 2 of it).
    auto r = decode(decoder, {0x01, 0x11, 0x0E, 0xB4, 0xFF, 0xFF}, 3, 100, 3);
    EXPECT_EQ(r.count, 3u);
    EXPECT_EQ(r.bytesUsed, 4u);
    // A zero run cut at the count, after its unary count was read whole.
    r = decode(decoder, {0x01, 0x11, 0x0E, 0xB4, 0xFF}, 5, 100, 3);
    EXPECT_EQ(r.count, 5u);
    EXPECT_EQ(r.values, (std::vector<int32_t>{1, 0, -1, 0, 0}));
    EXPECT_EQ(r.bytesUsed, 4u);
}

TEST(HuffmanV1Block, FieldWidthFollowsTheVersion)
{
    // Versions 1 and 2 read 3-bit fields: E = 2, h = {1, 1}, escape 0 take 9
    // bits, so the codes start at bit 1 of byte 2: 0|111 0 10 1|10 10 0000.
    HuffmanBlockDecoderV1 decoder;
    const std::vector<uint8_t> bytes = {0x01, 0b00100100, 0b01110101, 0b10100000};
    for (uint32_t version : {1u, 2u}) {
        const auto r = decode(decoder, bytes, 11, 100, version);
        EXPECT_EQ(r.count, 11u) << "version " << version;
        EXPECT_EQ(r.values, (std::vector<int32_t>{1, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(r.bytesUsed, 4u);
    }
    const auto encoded = encodeBlockV1(std::vector<int32_t>{1, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 100, 0,
                                       BlockLayoutV1{{1, 1}, 0});
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, bytes);
}

TEST(HuffmanV1Block, ZeroRunOnTheLastBitReadsNoCount)
{
    // basis 100, {1,1}: nine codes "0", then the run code "110" on the very
    // last bits of the 4 bytes (the header needs E + 2 = 4 bytes anyway): no
    // unary bit is left, so k = 0 and the run gives five zeros.
    HuffmanBlockDecoderV1 decoder;
    const std::vector<uint8_t> bytes = {0x01, 0x11, 0x00, 0x06};
    auto r = decode(decoder, bytes, 14, 100, 3);
    EXPECT_EQ(r.count, 14u);
    EXPECT_EQ(r.bytesUsed, 4u);
    EXPECT_EQ(r.values, std::vector<int32_t>(14, 0));
    // The same run cut by a smaller count.
    r = decode(decoder, bytes, 12, 100, 3);
    EXPECT_EQ(r.count, 12u);
    EXPECT_EQ(r.bytesUsed, 4u);
}

TEST(HuffmanV1Block, LongUnaryCountFillsTheBlockWithoutOverflow)
{
    // One-leaf tree (all zero histogram, no escapes): the first bit is the run
    // symbol, then 1-bits all the way to the end of a 4 KB payload.
    HuffmanBlockDecoderV1 decoder;
    std::vector<uint8_t> bytes(4000, 0xFF);
    bytes[0] = 0x00; // E = 1
    bytes[1] = 0x00; // h0 = 0, escape 0
    auto r = decode(decoder, bytes, 4096, 320, 3);
    EXPECT_EQ(r.count, 4096u);
    EXPECT_EQ(r.values, std::vector<int32_t>(4096, 0));
    EXPECT_EQ(r.bytesUsed, 4000u);
    const std::vector<uint32_t> runs = {5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597, 2584, 4181};
    for (uint32_t k = 0; k < runs.size(); ++k)
        EXPECT_EQ(HuffmanBlockDecoderV1::zeroRunLength(k), runs[k]) << "k " << k;
    EXPECT_EQ(HuffmanBlockDecoderV1::zeroRunLength(1000), HuffmanBlockDecoderV1::zeroRunLength(40));
}

TEST(HuffmanV1Block, SilenceBlockOfRuns)
{
    // 408 zeros = run k=9 (377) + run k=4 (34, cut at the count).
    const std::vector<int32_t> zeros(408, 0);
    const auto encoded = encodeBlockV1(zeros, 3, 320, 0, BlockLayoutV1{{0}, 0});
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->size(), 4u); // 8 + 4 + 4 header bits, 1 + 10 + 1 + 5 code bits
    HuffmanBlockDecoderV1 decoder;
    const auto r = decode(decoder, *encoded, 408, 320, 3);
    EXPECT_EQ(r.count, 408u);
    EXPECT_EQ(r.values, zeros);
    EXPECT_EQ(r.bytesUsed, 4u);
}

TEST(HuffmanV1Block, ZeroValuesWantedStillReadsOneSymbolAndWritesNothing)
{
    // A packet shorter than one coded sample asks for no values. The block
    // still spends its first symbol, as the format reads it, and reports that
    // one value (the caller then refuses the packet); nothing is written.
    HuffmanBlockDecoderV1 decoder;
    std::vector<uint8_t> payload = {0x01, 0x11, 0x0E, 0xB4};
    int32_t guard = 12345;
    uint32_t used = 0;
    EXPECT_EQ(decoder.decodeBlock(payload.data(), 4, 0, &guard, used, 100, 3), 1u);
    EXPECT_EQ(guard, 12345);
    EXPECT_EQ(used, 3u); // header and the 3-bit code of +1
}

TEST(HuffmanV1Block, HeaderFailures)
{
    struct Case {
        std::vector<uint8_t> bytes;
        bool fails;
    };
    std::vector<Case> cases = {
        {{}, true},
        {{0x00, 0x00}, true},       // E = 1 needs 3 bytes
        {{0x00, 0x00, 0x00}, false}, // ...and 3 are enough
    };
    std::vector<uint8_t> big(257, 0);
    big[0] = 255; // 256 entries need 258 bytes, although 4-bit fields fill only 129
    cases.push_back({big, true});
    big.push_back(0);
    cases.push_back({big, false});

    for (const auto& c : cases) {
        CapturedReports reports;
        HuffmanBlockDecoderV1 decoder(reports.reporter());
        const auto r = decode(decoder, c.bytes, 1, 320, 3);
        const auto errors = reports.texts(QuillLogger::kError);
        const bool headerFailed =
            std::find(errors.begin(), errors.end(), "Failed to read histogram, discarding data block") != errors.end();
        EXPECT_EQ(headerFailed, c.fails) << "size " << c.bytes.size();
        if (c.fails) {
            EXPECT_EQ(r.count, 0u);
            EXPECT_EQ(r.bytesUsed, 0u);
            EXPECT_EQ(reports.status().bitstreamErrors(), 1);
        }
    }
}

TEST(HuffmanV1Block, TooFewBitsReportsTheCountMismatch)
{
    CapturedReports reports;
    HuffmanBlockDecoderV1 decoder(reports.reporter());
    const auto r = decode(decoder, {0x01, 0x11, 0x0E, 0xB4}, 20, 100, 3);
    // +1, 0, -1, eight zeros, then the padding bit decodes as one more 0.
    EXPECT_EQ(r.count, 12u);
    EXPECT_EQ(r.bytesUsed, 4u);
    EXPECT_EQ(r.values.size(), 12u);
    EXPECT_EQ(reports.status().bitstreamErrors(), 1);
    EXPECT_EQ(reports.texts(QuillLogger::kError),
              std::vector<std::string>{"Expected 20 samples, but decoded 12 [used 4 bytes of 4 available]"});
}

TEST(HuffmanV1Block, CodeCutByTheEndIsUndecipherable)
{
    CapturedReports reports;
    HuffmanBlockDecoderV1 decoder(reports.reporter());
    // Ten codes "0", then "11" ends at the limit inside the codes of +1 and the run.
    const auto r = decode(decoder, {0x01, 0x11, 0x00, 0x03}, 15, 100, 3);
    EXPECT_EQ(r.count, 10u);
    EXPECT_EQ(r.bytesUsed, 4u);
    EXPECT_EQ(reports.status().bitstreamErrors(), 0);
    EXPECT_EQ(reports.texts(QuillLogger::kError), std::vector<std::string>{"Undecipherable code encountered"});
}

TEST(HuffmanV1Block, EscapeRunningPastThePayloadEndsTheBlockShort)
{
    // basis 0, {4,3,2,2,1}, escape 1, width 12: "+255" = 01000 then 12 bits,
    // of which the payload holds only 3.
    CapturedReports reports;
    HuffmanBlockDecoderV1 decoder(reports.reporter());
    decoder.setEscapeWidth(12);
    BitWriter w;
    w.writeBits(4, 8);
    for (uint32_t h : {4, 3, 2, 2, 1, 1})
        w.writeBits(h, 4);
    for (int i = 0; i < 12; ++i)
        w.writeBits(0b11, 2); // 0 (the header needs 7 bytes in all)
    w.writeBits(0b01000, 5);  // +255
    w.writeBits(0b101, 3);    // first 3 of its 12 magnitude bits
    ASSERT_EQ(w.bitCount() % 8, 0u);
    const auto r = decode(decoder, w.bytes(), 14, 0, 3);
    EXPECT_EQ(r.count, 12u);
    EXPECT_EQ(r.values, std::vector<int32_t>(12, 0));
    EXPECT_LE(r.bytesUsed, w.bytes().size());
    EXPECT_EQ(reports.status().bitstreamErrors(), 1);
    const auto errors = reports.texts(QuillLogger::kError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Expected 14 samples, but decoded 12 [used 8 bytes of 8 available]");
}

// Round trips: random values, histograms of every size, escapes, zero runs
// and every turnover base, through the test encoder and back.
TEST(HuffmanV1RoundTrip, RandomBlocksDecodeToTheirValues)
{
    std::mt19937 rng(20260);
    HuffmanBlockDecoderV1 decoder;
    const std::vector<int32_t> bases = {-5, 0, 100, 319, 320, 576, 640, 1000, 2000, 16000};
    int blocks = 0;
    for (uint32_t version = 1; version <= 3; ++version) {
        const uint32_t maxEntry = version < 3 ? 7u : 15u;
        for (int32_t basis : bases) {
            for (uint32_t entries = 1; entries <= 256; ++entries) {
                const auto buckets = referenceBuckets(entries, basis);
                const int32_t maxDirect = buckets.back().lastMagnitude;
                const uint32_t escapeWidth = std::uniform_int_distribution<uint32_t>(5, 16)(rng);
                decoder.setEscapeWidth(escapeWidth);
                const uint32_t count = entries % 17 == 0 ? 4096 : std::uniform_int_distribution<uint32_t>(1, 500)(rng);

                std::vector<int32_t> values;
                std::uniform_real_distribution<double> u(0.0, 1.0);
                while (values.size() < count) {
                    const double pick = u(rng);
                    if (pick < 0.2) {
                        const auto run = std::uniform_int_distribution<size_t>(1, 700)(rng);
                        values.insert(values.end(), std::min(run, count - values.size()), 0);
                        continue;
                    }
                    int32_t magnitude;
                    if (pick < 0.25)
                        magnitude = std::uniform_int_distribution<int32_t>(0, (1 << escapeWidth) - 1)(rng);
                    else
                        magnitude = std::uniform_int_distribution<int32_t>(0, maxDirect)(rng) >>
                                    std::uniform_int_distribution<int32_t>(0, 6)(rng);
                    values.push_back(u(rng) < 0.5 ? -magnitude : magnitude);
                }

                BlockLayoutV1 layout = chooseLayoutV1(values, version, basis, escapeWidth, rng);
                layout.histogram.resize(entries, 0);
                for (size_t b = 0; b < layout.histogram.size(); ++b)
                    layout.histogram[b] = std::min(layout.histogram[b], maxEntry);
                layout.escapeEntry = std::max(layout.escapeEntry, 1u);
                EncoderOptionsV1 options;
                options.useZeroRuns = (entries % 3) != 0;
                options.paddingFill = entries % 2;
                const auto encoded = encodeBlockV1(values, version, basis, escapeWidth, layout, options);
                ASSERT_TRUE(encoded) << "version " << version << " basis " << basis << " entries " << entries;

                // Whatever follows in the payload; at least enough for the
                // header test, which counts E + 2 bytes from the block's start.
                std::vector<uint8_t> payload = *encoded;
                const size_t trailing = std::uniform_int_distribution<size_t>(0, 3)(rng);
                while (payload.size() < encoded->size() + trailing || payload.size() < entries + 2)
                    payload.push_back(static_cast<uint8_t>(rng()));
                const int32_t decodeBasis = basis < 0 ? 0 : basis; // negative bases lay out like 0
                const auto r = decode(decoder, payload, count, static_cast<uint32_t>(decodeBasis), version);
                ASSERT_EQ(r.count, count) << "version " << version << " basis " << basis << " entries " << entries;
                ASSERT_EQ(r.values, values) << "version " << version << " basis " << basis << " entries " << entries;
                ASSERT_EQ(r.bytesUsed, encoded->size());
                ++blocks;
            }
        }
    }
    EXPECT_EQ(blocks, 3 * 10 * 256);
}

TEST(HuffmanV1RoundTrip, SecondBlockStartsWhereTheFirstEnded)
{
    // Two halves back to back, as a main block sent in halves: the second
    // starts at the first one's bytesUsed, never inside it.
    std::mt19937 rng(5);
    HuffmanBlockDecoderV1 decoder;
    decoder.setEscapeWidth(10);
    std::vector<int32_t> first(300), second(300);
    for (auto& v : first)
        v = std::uniform_int_distribution<int32_t>(-20, 20)(rng);
    for (auto& v : second)
        v = std::uniform_int_distribution<int32_t>(-3, 3)(rng);
    const auto a = encodeBlockV1(first, 3, 640, 10, chooseLayoutV1(first, 3, 640, 10, rng));
    const auto b = encodeBlockV1(second, 3, 640, 10, chooseLayoutV1(second, 3, 640, 10, rng));
    ASSERT_TRUE(a && b);
    std::vector<uint8_t> payload = *a;
    payload.insert(payload.end(), b->begin(), b->end());

    std::vector<int32_t> out(300);
    uint32_t used = 0;
    ASSERT_EQ(decoder.decodeBlock(payload.data(), static_cast<uint32_t>(payload.size()), 300, out.data(), used, 640, 3),
              300u);
    EXPECT_EQ(out, first);
    ASSERT_EQ(used, a->size());
    uint32_t used2 = 0;
    ASSERT_EQ(decoder.decodeBlock(payload.data() + used, static_cast<uint32_t>(payload.size() - used), 300, out.data(),
                                  used2, 640, 3),
              300u);
    EXPECT_EQ(out, second);
    EXPECT_EQ(used + used2, payload.size());
}

// Codes of up to 8 bits come from a table, the rest from the tree walk: on
// random and cut-short blocks both give the same values, bytes and reports.
TEST(HuffmanV1Block, CodeTableDecodesAsTheTreeWalk)
{
    std::mt19937 rng(2929);
    const uint32_t bases[] = {0, 100, 320, 640, 2000};
    std::vector<std::string> allErrors;
    // Batches small enough that the log queue (256 lines) never drops one.
    for (int batch = 0; batch < 8; ++batch) {
        CapturedReports walkReports;
        CapturedReports tableReports;
        HuffmanBlockDecoderV1 walker(walkReports.reporter());
        HuffmanBlockDecoderV1 tabled(tableReports.reporter());
        walker.useCodeTable(false);
        for (int trial = 0; trial < 50; ++trial) {
            const uint32_t version = 1 + trial % 3;
            const uint32_t entries = std::uniform_int_distribution<uint32_t>(1, trial % 4 == 0 ? 200 : 24)(rng);
            std::vector<uint8_t> payload(entries + 2 + std::uniform_int_distribution<size_t>(0, 300)(rng));
            for (auto& byte : payload)
                byte = static_cast<uint8_t>(rng());
            payload[0] = static_cast<uint8_t>(entries - 1);
            const uint32_t count = std::uniform_int_distribution<uint32_t>(1, 600)(rng);
            const uint32_t basis = bases[trial % 5];
            const uint32_t escapeWidth = std::uniform_int_distribution<uint32_t>(0, 32)(rng);
            walker.setEscapeWidth(escapeWidth);
            tabled.setEscapeWidth(escapeWidth);
            for (int cut = 0; cut < 4; ++cut) {
                std::vector<uint8_t> piece = payload;
                if (cut > 0)
                    piece.resize(std::uniform_int_distribution<size_t>(0, payload.size())(rng));
                const DecodeResult walk = decode(walker, piece, count, basis, version);
                const DecodeResult table = decode(tabled, piece, count, basis, version);
                ASSERT_EQ(table.count, walk.count) << "batch " << batch << " trial " << trial << " cut " << cut;
                ASSERT_EQ(table.bytesUsed, walk.bytesUsed) << "batch " << batch << " trial " << trial;
                ASSERT_EQ(table.values, walk.values) << "batch " << batch << " trial " << trial << " cut " << cut;
            }
        }
        EXPECT_EQ(tableReports.status().bitstreamErrors(), walkReports.status().bitstreamErrors());
        const auto walkErrors = walkReports.texts(QuillLogger::kError);
        ASSERT_EQ(tableReports.texts(QuillLogger::kError), walkErrors) << "batch " << batch;
        allErrors.insert(allErrors.end(), walkErrors.begin(), walkErrors.end());
    }
    // The cases that matter were met: codes cut by the end, short blocks.
    const auto seen = [&](const std::string& start) {
        return std::count_if(allErrors.begin(), allErrors.end(),
                             [&](const std::string& text) { return text.rfind(start, 0) == 0; });
    };
    EXPECT_GT(seen("Undecipherable code"), 0);
    EXPECT_GT(seen("Expected "), 0);
    EXPECT_GT(seen("Failed to read histogram"), 0);
}
