// Entropy decoding of stream version 0: the fixed leaf list, main and quad
// blocks, the leaf-marking pass, the failures, and round trips through the
// test encoder for every turnover point up to 128.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/huffman_block_decoder.h"
#include "support/codec/capture.h"
#include "support/codec/entropy_encoder.h"

using codec::HuffmanBlockDecoder;
using codec::HuffmanNode;
using namespace codec_test;

namespace {

// Feeds hand-made or encoder-made blocks to the decoder and compares what comes back. A block
// carries only its histogram, so the turnover point M and the escape width have to be set with
// configure first, and the test encoder has to be given the same two numbers. Whole blocks go
// through one helper that returns count, bytes used and values together; the tree tests stop after
// readHistogram and look at codes and nodes. Where messages matter, the decoder gets a reporter,
// and its error lines are checked apart from its status count.
struct DecodeResult {
    // The decoder's return value, not capped, so a count above the one asked for still shows.
    uint32_t count;
    // Whole bytes, a partly read last byte included: 33 bits count as 5 bytes.
    uint32_t bytesUsed;
    std::vector<int32_t> values;
};

// Runs one block through the main or the quad decoder. The decoder must be configured beforehand;
// it can be reused, because each block brings its own histogram.
DecodeResult decode(HuffmanBlockDecoder& decoder, const std::vector<uint8_t>& bytes, uint32_t valueCount, bool quad)
{
    std::vector<uint8_t> payload(bytes); // exact size: overreads show under ASan
    // At least one element, so that out.data() points at real storage even for a count of 0. The
    // filler makes a value that was counted but not written fail the comparison.
    std::vector<int32_t> out(std::max<uint32_t>(valueCount, 1), 0x7EADBEEF);
    DecodeResult r{};
    // An empty payload is passed as a null pointer with size 0, so the decoder has to cope with
    // that pair.
    const uint8_t* data = payload.empty() ? nullptr : payload.data();
    const auto size = static_cast<uint32_t>(payload.size());
    r.count = quad ? decoder.decodeQuadBlock(data, size, valueCount, out.data(), r.bytesUsed)
                   : decoder.decodeBlock(data, size, valueCount, out.data(), r.bytesUsed);
    // Drops the filler behind the decoded values. The min keeps a count above valueCount from
    // adding zeros that were never decoded.
    out.resize(std::min(r.count, valueCount));
    r.values = out;
    return r;
}

// Gives the code as text, so that length and leading zeros are compared too: "00" and "0" differ,
// although both have the value 0.
std::string codeOf(const HuffmanBlockDecoder& decoder, int32_t symbol)
{
    const auto code = decoder.codeOf(symbol);
    return codeString(code.bits, code.length);
}

// With M = 2 the values 0, 1, -1 and 2 have leaves of their own. 9 lies beyond M and needs the
// escape: the code of +3, then the magnitude in 4 bits.
const std::vector<int32_t> kExampleValues = {0, 1, -1, 0, 2, 9};

} // namespace

TEST(HuffmanV0Tree, WorkedExampleCodes)
{
    HuffmanBlockDecoder decoder;
    decoder.configure(2, 4);
    // The header takes 4 bits for E - 1 and 4 for each entry, 12 bits here. The last four bits of
    // the second byte are not part of it.
    const uint8_t header[] = {0x12, 0x10}; // E = 2, h = {2, 1}
    ASSERT_TRUE(decoder.readHistogram(header, 2));
    EXPECT_EQ(codeOf(decoder, 0), "1");
    EXPECT_EQ(codeOf(decoder, -1), "00");
    EXPECT_EQ(codeOf(decoder, 1), "011");
    EXPECT_EQ(codeOf(decoder, 2), "01000");
    EXPECT_EQ(codeOf(decoder, -2), "01001");
    EXPECT_EQ(codeOf(decoder, 3), "01010");
    EXPECT_EQ(codeOf(decoder, -3), "01011");

    // Builds the same tree a second way from the reference leaf list. The size check comes first,
    // since a book with symbols missing would otherwise pass the loop: 2 * 2 + 3 = 7.
    const CodeBook book = buildReferenceCode(referenceLeavesV0({2, 1}, 2));
    ASSERT_EQ(book.size(), 7u);
    for (const auto& [symbol, code] : book)
        EXPECT_EQ(codeString(code.bits, code.length), codeOf(decoder, symbol)) << "symbol " << symbol;
}

TEST(HuffmanV0Block, WorkedExampleBlocks)
{
    HuffmanBlockDecoder decoder;
    decoder.configure(2, 4);
    struct Case {
        std::vector<uint8_t> bytes;
        bool quad;
        std::vector<int32_t> values;
        uint32_t bytesUsed;
    };
    // All three start with the 12 header bits 12 1. The first goes on 1, 011, 00, 1, 01000, 01010
    // 1001, which is 33 bits or 5 bytes. The second puts a 0 bit after each zero's code, a run
    // count of k = 0 that adds nothing, and comes to 35 bits. The third reads 1, then 1110 for k =
    // 3, which adds 4 zeros to the first one, then 011 for the 1.
    const std::vector<Case> cases = {
        {{0x12, 0x1B, 0x28, 0x54, 0x80}, false, kExampleValues, 5},
        {{0x12, 0x19, 0x92, 0x15, 0x20}, true, kExampleValues, 5},
        {{0x12, 0x1F, 0x30}, true, {0, 0, 0, 0, 0, 1}, 3},
    };
    for (const auto& c : cases) {
        const auto r = decode(decoder, c.bytes, 6, c.quad);
        EXPECT_EQ(r.count, 6u);
        EXPECT_EQ(r.values, c.values);
        EXPECT_EQ(r.bytesUsed, c.bytesUsed);

        // The test encoder writes the same bytes for the same values.
        EncoderOptionsV0 options;
        options.quad = c.quad;
        // M, width and histogram must repeat those of the decoder and of the header 12 1, or the
        // bytes could not match.
        const auto encoded = encodeBlockV0(c.values, 2, 4, {2, 1}, options);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(*encoded, c.bytes);
    }
}

TEST(HuffmanV0Tree, AnyHistogramBuildsACompleteTree)
{
    HuffmanBlockDecoder decoder;
    for (int32_t m : {1, 4, 15, 128}) {
        decoder.configure(m, 8);
        // E goes no higher than M + 1, the largest size that fits the turnover point, nor above
        // 16, the most a 4-bit field can give. For M = 1 that leaves 1 and 2.
        for (uint32_t entries = 1; entries <= std::min<uint32_t>(16, static_cast<uint32_t>(m) + 1); ++entries) {
            // Nine bytes hold even the longest header: 4 + 16 * 4 = 68 bits. Entries of 0 must
            // still leave each symbol a code.
            const uint8_t zeros[] = {static_cast<uint8_t>((entries - 1) << 4), 0, 0, 0, 0, 0, 0, 0, 0};
            ASSERT_TRUE(decoder.readHistogram(zeros, sizeof zeros)) << "M " << m << " E " << entries;
            // 2M + 3 leaves, 2M + 2 inner nodes; every symbol -M-1..M+1 has a leaf.
            EXPECT_EQ(decoder.nodesUsed(), static_cast<uint32_t>(4 * m + 5));
            for (int32_t s = -m - 1; s <= m + 1; ++s)
                EXPECT_NE(decoder.codeOf(s).length, 0u) << "M " << m << " symbol " << s;
        }
    }
}

TEST(HuffmanV0Tree, LeafMarksBelongToTheCurrentTreeOnly)
{
    HuffmanBlockDecoder decoder;
    // Three leaves by hand: only they are marked, the two inner nodes are not.
    HuffmanNode a, b, c, inner, root;
    inner.child0 = &a;
    inner.child1 = &b;
    root.child0 = &inner;
    root.child1 = &c;
    // The second argument is the code to start from. Empty here, so the lengths checked below are
    // plain depths: 1 for c, 2 for a and b.
    decoder.markLeaves(&root, {});
    EXPECT_TRUE(a.isLeaf && b.isLeaf && c.isLeaf);
    EXPECT_FALSE(inner.isLeaf || root.isLeaf);
    EXPECT_EQ(c.code.length, 1u);
    EXPECT_EQ(a.code.length, 2u);
    // A node without a left child is a leaf even when it is the one passed in.
    HuffmanNode lone;
    decoder.markLeaves(&lone, {});
    EXPECT_TRUE(lone.isLeaf);

    // A big tree, then a small one in the same pool: count the marks by walking.
    const uint8_t header[] = {0x00, 0x00};
    // M = 128 takes 4 * 128 + 5 = 517 nodes, the M = 1 tree after it only 9. Marks left over from
    // the first build would show up on inner nodes of the second, and nodesUsed must start again
    // from zero.
    decoder.configure(128, 10);
    ASSERT_TRUE(decoder.readHistogram(header, 2));
    decoder.configure(1, 5);
    ASSERT_TRUE(decoder.readHistogram(header, 2));
    int leaves = 0, inners = 0;
    std::vector<const HuffmanNode*> stack{decoder.root()};
    while (!stack.empty()) {
        const HuffmanNode* n = stack.back();
        stack.pop_back();
        if (n->child0) {
            EXPECT_FALSE(n->isLeaf);
            ++inners;
            // Both children are pushed unchecked, because an inner node of a finished tree has
            // two.
            stack.push_back(n->child0);
            stack.push_back(n->child1);
        } else {
            EXPECT_TRUE(n->isLeaf);
            ++leaves;
        }
    }
    EXPECT_EQ(leaves, 5);
    EXPECT_EQ(inners, 4);
    EXPECT_EQ(decoder.nodesUsed(), 9u);
}

TEST(HuffmanV0Block, HistogramFailures)
{
    struct Case {
        const char* name;
        int32_t turnover;
        uint8_t byte0;
        std::vector<std::string> errors;
        int statusMessages;
    };
    // The status count and the error lines are separate. An oversized histogram raises a status
    // message of its own besides the one for the discarded block, while the SortedList line is
    // only logged, so those cases stay at 1. For M = 2, 0x30 means E = 4, one entry more than M +
    // 1 allows.
    const std::vector<Case> cases = {
        {"E - 1 = M + 1", 2, 0x30, {"Histogram size exceeded turnover point", "Failed to read histogram, discarding data block"}, 2},
        {"M 256, E 1", 256, 0x00, {"Failed to read histogram, discarding data block"}, 1},
        {"M 256, E 2", 256, 0x10, {"Failed to read histogram, discarding data block"}, 1},
        {"M 256, E 3", 256, 0x20, {"SortedList exceeded capacity", "Failed to read histogram, discarding data block"}, 1},
        {"M 256, E 16", 256, 0xF0, {"SortedList exceeded capacity", "Failed to read histogram, discarding data block"}, 1},
    };
    for (const auto& c : cases) {
        CapturedReports reports;
        HuffmanBlockDecoder decoder(reports.reporter());
        decoder.configure(c.turnover, 11);
        // Ten bytes cover the 68 header bits of E = 16, so none of these cases fails for lack of
        // data.
        const auto r = decode(decoder, {c.byte0, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}, 4, false);
        EXPECT_EQ(r.count, 0u) << c.name;
        EXPECT_EQ(r.bytesUsed, 0u) << c.name;
        EXPECT_EQ(reports.status().bitstreamErrors(), c.statusMessages) << c.name;
        EXPECT_EQ(reports.texts(QuillLogger::kError), c.errors) << c.name;
    }
    // E = M + 1 has no leaves of row 1 but builds.
    HuffmanBlockDecoder decoder;
    decoder.configure(2, 4);
    // 0x21 gives E = 3 with entries 1, 1, 0: just inside the limit that 0x30 breaks above.
    const uint8_t header[] = {0x21, 0x10};
    EXPECT_TRUE(decoder.readHistogram(header, 2));
}

TEST(HuffmanV0Block, HeaderLongerThanThePayload)
{
    CapturedReports reports;
    HuffmanBlockDecoder decoder(reports.reporter());
    decoder.configure(16, 8);
    // 16 entries need 68 header bits; one byte is all there is.
    const auto r = decode(decoder, {0xF1}, 3, false);
    EXPECT_EQ(r.count, 0u);
    EXPECT_LE(r.bytesUsed, 1u);
    EXPECT_EQ(reports.status().bitstreamErrors(), 1);
    EXPECT_EQ(reports.texts(QuillLogger::kError),
              std::vector<std::string>{"Expected 3 samples, but decoded 0 [used 1 bytes of 1 available]"});
}

TEST(HuffmanV0Block, CodeCutByTheEndIsUndecipherable)
{
    CapturedReports reports;
    HuffmanBlockDecoder decoder(reports.reporter());
    decoder.configure(2, 4);
    // Header 12 1, then "1" (0), "1" (0), "01" stops inside +1/+-2/+-3.
    const auto r = decode(decoder, {0x12, 0x1D}, 6, false);
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(reports.status().bitstreamErrors(), 0);
    EXPECT_EQ(reports.texts(QuillLogger::kError), std::vector<std::string>{"Undecipherable code encountered"});
}

TEST(HuffmanV0Block, EscapeRunningPastThePayloadEndsTheBlockShort)
{
    CapturedReports reports;
    HuffmanBlockDecoder decoder(reports.reporter());
    decoder.configure(2, 11);
    // Header 12 1, "1" (0), "01010" (+3 escape), then only 2 of 11 magnitude bits.
    const auto r = decode(decoder, {0x12, 0x1A, 0x83}, 3, false);
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.bytesUsed, 3u);
    EXPECT_EQ(reports.status().bitstreamErrors(), 1);
    EXPECT_EQ(reports.texts(QuillLogger::kError),
              std::vector<std::string>{"Expected 3 samples, but decoded 1 [used 3 bytes of 3 available]"});
}

TEST(HuffmanV0Block, QuadRuns)
{
    HuffmanBlockDecoder decoder;
    decoder.configure(2, 4);

    // An escape of magnitude 0 is a 0 and is followed by a count as well.
    EncoderOptionsV0 escaped;
    escaped.quad = true;
    escaped.escapeZeros = true;
    const std::vector<int32_t> values = {0, 0, 0, 1};
    auto encoded = encodeBlockV0(values, 2, 4, {2, 1}, escaped);
    ASSERT_TRUE(encoded);
    auto r = decode(decoder, *encoded, 4, true);
    EXPECT_EQ(r.values, values);
    EXPECT_EQ(r.bytesUsed, encoded->size());

    // k = 12 writes 2048 zeros: "1" then twelve 1-bits and a 0.
    BitWriter w;
    w.writeBits(0x12, 8);
    w.writeBits(0x1, 4);
    w.writeBit(1);
    w.writeUnary(12);
    w.padToByte();
    // The count is 2049 because the 0 that opens the run is a value itself, followed by the 2048
    // of k = 12.
    r = decode(decoder, w.bytes(), 2049, true);
    EXPECT_EQ(r.count, 2049u);
    EXPECT_EQ(r.values, std::vector<int32_t>(2049, 0));

    // A unary count that runs to the end of a 4 KB payload fills the block
    // without overflowing the run length.
    std::vector<uint8_t> ones(4000, 0xFF);
    ones[0] = 0x12;
    ones[1] = 0x1F; // h1 = 1, then "1" (0) and 1-bits from there on
    // Nearly 32,000 one-bits make up k here. The run length grows by doubling, so it has to be
    // limited long before that, and the run is cut at the 2048 values asked for.
    r = decode(decoder, ones, 2048, true);
    EXPECT_EQ(r.count, 2048u);
    EXPECT_EQ(r.values, std::vector<int32_t>(2048, 0));

    // The main block has no runs: the 0 is followed directly by the next code.
    r = decode(decoder, {0x12, 0x1F, 0x30}, 3, false);
    EXPECT_EQ(r.values, (std::vector<int32_t>{0, 0, 0}));
}

TEST(HuffmanV0Block, ConfiguredFromTheLegacyEscapeRange)
{
    HuffmanBlockDecoder decoder;
    decoder.configure(codec::LegacyEscapeRange{16, 17, -17, 9});
    EXPECT_EQ(decoder.turnoverPoint(), 16);
    EXPECT_EQ(decoder.positiveEscape(), 17);
    EXPECT_EQ(decoder.negativeEscape(), -17);
    EXPECT_EQ(decoder.escapeWidth(), 9u);
    // Absurd settings stay defined and fail to build instead of overflowing.
    decoder.configure(INT32_MAX, 1000);
    EXPECT_EQ(decoder.escapeWidth(), 32u);
    const uint8_t header[] = {0x00, 0x00};
    EXPECT_FALSE(decoder.readHistogram(header, 2));
}

TEST(HuffmanV0RoundTrip, EveryTurnoverPointUpTo128)
{
    std::mt19937 rng(128);
    HuffmanBlockDecoder decoder;
    int blocks = 0;
    for (int32_t m = 1; m <= 128; ++m) {
        const uint32_t escapeWidth = std::uniform_int_distribution<uint32_t>(5, 11)(rng);
        decoder.configure(m, escapeWidth);
        for (int trial = 0; trial < 8; ++trial) {
            const bool quad = trial % 2 == 1;
            // At most M + 1 entries, since a larger histogram is refused.
            const uint32_t entries = std::uniform_int_distribution<uint32_t>(1, std::min(16, m + 1))(rng);
            std::vector<uint32_t> histogram(entries);
            for (auto& h : histogram)
                h = std::uniform_int_distribution<uint32_t>(0, 15)(rng);
            const uint32_t count = trial == 7 ? 2048 : std::uniform_int_distribution<uint32_t>(1, 600)(rng);
            std::vector<int32_t> values;
            std::uniform_real_distribution<double> u(0.0, 1.0);
            while (values.size() < count) {
                const double pick = u(rng);
                if (quad && pick < 0.2) {
                    const auto run = std::uniform_int_distribution<size_t>(1, 300)(rng);
                    // The run is cut to the room left, so the loop ends with exactly count values.
                    values.insert(values.end(), std::min(run, count - values.size()), 0);
                    continue;
                }
                // Magnitudes up to M have leaves, so they may be wider than the escape: 128 with a
                // width of 5 is fine. Those above M come only from the first branch, which stays
                // below 2^escapeWidth and so fits the escape bits.
                int32_t magnitude = pick < 0.3 ? std::uniform_int_distribution<int32_t>(0, (1 << escapeWidth) - 1)(rng)
                                               : std::uniform_int_distribution<int32_t>(0, m)(rng);
                values.push_back(u(rng) < 0.5 ? -magnitude : magnitude);
            }
            EncoderOptionsV0 options;
            options.quad = quad;
            // Trial 3 is odd and therefore a quad block, so escaped zeros meet run counts here.
            options.escapeZeros = trial == 3;
            options.paddingFill = trial % 3 == 0;
            const auto encoded = encodeBlockV0(values, m, escapeWidth, histogram, options);
            ASSERT_TRUE(encoded) << "M " << m << " trial " << trial;
            std::vector<uint8_t> payload = *encoded;
            // Adds 0 to 2 random bytes behind the block. bytesUsed must still equal the encoded
            // size, which shows that the decoder stops by count and does not take in what follows.
            for (int t = 0; t < trial % 3; ++t)
                payload.push_back(static_cast<uint8_t>(rng()));
            const auto r = decode(decoder, payload, count, quad);
            ASSERT_EQ(r.count, count) << "M " << m << " trial " << trial;
            ASSERT_EQ(r.values, values) << "M " << m << " trial " << trial;
            ASSERT_EQ(r.bytesUsed, encoded->size()) << "M " << m << " trial " << trial;
            ++blocks;
        }
    }
    // Shows that no combination was skipped: 1024 blocks.
    EXPECT_EQ(blocks, 128 * 8);
}

// Codes of up to 8 bits come from a table, the rest from the tree walk: on
// random and cut-short blocks, plain and quad, both give the same values,
// bytes and reports.
TEST(HuffmanV0Block, CodeTableDecodesAsTheTreeWalk)
{
    std::mt19937 rng(2930);
    std::vector<std::string> allErrors;
    // Batches small enough that the log queue (256 lines) never drops one.
    for (int batch = 0; batch < 8; ++batch) {
        CapturedReports walkReports;
        CapturedReports tableReports;
        HuffmanBlockDecoder walker(walkReports.reporter());
        HuffmanBlockDecoder tabled(tableReports.reporter());
        // The only difference between the two decoders. It is set once and has to last through
        // every configure below.
        walker.useCodeTable(false);
        for (int trial = 0; trial < 50; ++trial) {
            // Small turnover points are frequent, so random headers often ask for more than M + 1
            // entries and the failure path is compared as well.
            const int32_t turnover = std::uniform_int_distribution<int32_t>(0, trial % 3 == 0 ? 128 : 20)(rng);
            const uint32_t escapeWidth = std::uniform_int_distribution<uint32_t>(0, 24)(rng);
            walker.configure(turnover, escapeWidth);
            tabled.configure(turnover, escapeWidth);
            std::vector<uint8_t> payload(std::uniform_int_distribution<size_t>(1, 300)(rng));
            for (auto& byte : payload)
                byte = static_cast<uint8_t>(rng());
            const uint32_t count = std::uniform_int_distribution<uint32_t>(1, 600)(rng);
            const bool quad = trial % 2 == 1;
            // The first pass decodes the whole payload, the other three a random prefix, which may
            // be empty. That makes 200 blocks for each reporter in a batch.
            for (int cut = 0; cut < 4; ++cut) {
                std::vector<uint8_t> piece = payload;
                if (cut > 0)
                    piece.resize(std::uniform_int_distribution<size_t>(0, payload.size())(rng));
                const DecodeResult walk = decode(walker, piece, count, quad);
                const DecodeResult table = decode(tabled, piece, count, quad);
                ASSERT_EQ(table.count, walk.count) << "batch " << batch << " trial " << trial << " cut " << cut;
                ASSERT_EQ(table.bytesUsed, walk.bytesUsed) << "batch " << batch << " trial " << trial;
                ASSERT_EQ(table.values, walk.values) << "batch " << batch << " trial " << trial << " cut " << cut;
            }
        }
        EXPECT_EQ(tableReports.status().bitstreamErrors(), walkReports.status().bitstreamErrors());
        const auto walkErrors = walkReports.texts(QuillLogger::kError);
        // Compares text and order of the lines, so both ways must fail at the same block for the
        // same reason.
        ASSERT_EQ(tableReports.texts(QuillLogger::kError), walkErrors) << "batch " << batch;
        allErrors.insert(allErrors.end(), walkErrors.begin(), walkErrors.end());
    }
    // The cases that matter were met: codes cut by the end, short blocks.
    const auto seen = [&](const std::string& start) {
        // rfind from position 0 is a test for the start of the text; the "Expected" lines go on
        // with numbers that vary. Without these checks the comparison could pass on blocks that
        // never reached the two endings.
        return std::count_if(allErrors.begin(), allErrors.end(),
                             [&](const std::string& text) { return text.rfind(start, 0) == 0; });
    };
    EXPECT_GT(seen("Undecipherable code"), 0);
    EXPECT_GT(seen("Expected "), 0);
}
