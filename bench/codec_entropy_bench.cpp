// Entropy-decoding speed, in code values per second, for blocks as streams
// carry them: a version-3 main block of 816 codes (a 2,040-sample packet)
// and a version-0 main block of the same size.
#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "codec/huffman_block_decoder.h"
#include "codec/huffman_block_decoder_v1.h"
#include "support/codec/entropy_encoder.h"

namespace {

// Roughly Laplacian codes of a predictive coder: mostly small, some zero
// runs in quiet stretches, now and then an escape.
std::vector<int32_t> typicalCodes(size_t count, int32_t scale, int32_t escapeLimit, uint32_t seed)
{
    // A generator of its own with a fixed seed, so every run of the benchmark decodes the same
    // codes.
    std::mt19937 rng(seed);
    std::exponential_distribution<double> magnitude(1.0 / scale);
    std::vector<int32_t> codes;
    while (codes.size() < count) {
        // About one draw in 40 starts a run of 6 to 25 zeros, cut to the room left so that the
        // result holds exactly `count` codes.
        if (rng() % 40 == 0) {
            codes.insert(codes.end(), std::min<size_t>(count - codes.size(), 6 + rng() % 20), 0);
            continue;
        }
        // The cast drops the fraction, so draws below 1 become further zeros, and the cap keeps
        // every code within +/-escapeLimit. At a limit of 127, a draw of 13.9 gives 13 and one of
        // 140 gives 127.
        const auto m = std::min(static_cast<int32_t>(magnitude(rng)), escapeLimit);
        codes.push_back(rng() & 1 ? m : -m);
    }
    return codes;
}

// Codes, layout and encoded block are made once before the timed loop, and one decoder serves all
// iterations, so only decodeBlock() is measured, on the same input each time.
void BM_DecodeVersion3Block(benchmark::State& state)
{
    constexpr uint32_t kCodes = 816;
    constexpr uint32_t kEscapeWidth = 7; // 320 kbit/s
    std::mt19937 rng(3);
    // The limit is (1 << 7) - 1 = 127, the largest magnitude that fits in the escape width's 7
    // bits.
    const auto codes = typicalCodes(kCodes, 6, (1 << kEscapeWidth) - 1, 3);
    const auto layout = codec_test::chooseLayoutV1(codes, 3, 320, kEscapeWidth, rng, 0.0);
    const auto block = codec_test::encodeBlockV1(codes, 3, 320, kEscapeWidth, layout).value();

    codec::HuffmanBlockDecoderV1 decoder;
    decoder.setEscapeWidth(kEscapeWidth);
    std::vector<int32_t> out(kCodes);
    for (auto _ : state) {
        uint32_t used = 0;
        const uint32_t n =
            decoder.decodeBlock(block.data(), static_cast<uint32_t>(block.size()), kCodes, out.data(), used, 320, 3);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out.data());
    }
    // Counting codes as items makes the reported item rate the code values decoded per second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCodes);
    // Taken from the block's size in whole bytes: 408 bytes would be 3,264 bits, or 4 bits per
    // code.
    state.counters["bits_per_code"] = static_cast<double>(block.size() * 8) / kCodes;
}
BENCHMARK(BM_DecodeVersion3Block);

void BM_DecodeVersion0Block(benchmark::State& state)
{
    constexpr uint32_t kCodes = 816;
    constexpr int32_t kTurnover = 16; // 288 to 351 kbit/s
    constexpr uint32_t kEscapeWidth = 8;
    const auto codes = typicalCodes(kCodes, 4, (1 << kEscapeWidth) - 1, 0);
    const std::vector<uint32_t> histogram = {15, 12, 9, 7, 5, 4, 3, 2, 2, 1, 1};
    const auto block = codec_test::encodeBlockV0(codes, kTurnover, kEscapeWidth, histogram).value();

    codec::HuffmanBlockDecoder decoder;
    // Turnover and escape width are set here once, not passed with each block as bitrate and
    // version are above; they must be the values the block was encoded with.
    decoder.configure(kTurnover, kEscapeWidth);
    std::vector<int32_t> out(kCodes);
    for (auto _ : state) {
        // Starts at 0 for each pass, so every iteration decodes from the same state of this
        // variable.
        uint32_t used = 0;
        const uint32_t n = decoder.decodeBlock(block.data(), static_cast<uint32_t>(block.size()), kCodes, out.data(), used);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kCodes);
}
BENCHMARK(BM_DecodeVersion0Block);

} // namespace
