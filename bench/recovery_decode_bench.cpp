// Decode throughput of the erasure decoder for typical block shapes, in bytes
// of rebuilt rows per second. The row contents do not change the work done
// (every step depends only on which rows are missing), so random rows serve.
#include "recovery/erasure_decoder.h"
#include "recovery/gf256.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace {

void decodeBlock(benchmark::State& state, int k, int m, int rowBytes)
{
    const int lost = static_cast<int>(state.range(0));
    recovery::gf256Init();
    auto work = std::make_unique<recovery::ErasureWorkArea>();
    std::mt19937 rng(7);
    std::vector<std::vector<std::uint8_t>> buffers(static_cast<std::size_t>(k),
                                                   std::vector<std::uint8_t>(static_cast<std::size_t>(rowBytes)));
    for (auto& buffer : buffers) {
        for (auto& b : buffer) {
            b = static_cast<std::uint8_t>(rng());
        }
    }
    // Missing rows spread over the block; the first `lost` recovery rows
    // (the parity row among them) stand in for them, given last as the
    // redundancy store lists them.
    std::vector<bool> missing(static_cast<std::size_t>(k), false);
    for (int i = 0; i < lost; ++i) {
        missing[static_cast<std::size_t>(i * k / lost)] = true;
    }
    std::vector<std::uint8_t> givenRows;
    for (int row = 0; row < k; ++row) {
        if (!missing[static_cast<std::size_t>(row)]) {
            givenRows.push_back(static_cast<std::uint8_t>(row));
        }
    }
    for (int j = 0; j < lost; ++j) {
        givenRows.push_back(static_cast<std::uint8_t>(k + j));
    }
    std::vector<recovery::ErasureBlock> entries(static_cast<std::size_t>(k));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].data = buffers[i].data();
    }

    for (auto _ : state) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            entries[i].row = givenRows[i];
        }
        const int result = recovery::decodeErasures(*work, k, m, entries.data(), rowBytes);
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(lost) * rowBytes);
    state.counters["lost"] = lost;
}

void BM_RecoveryDecode_k96_m24_1024B(benchmark::State& state) { decodeBlock(state, 96, 24, 1024); }
BENCHMARK(BM_RecoveryDecode_k96_m24_1024B)->DenseRange(1, 24, 1);

void BM_RecoveryDecode_k200_m56_1024B(benchmark::State& state) { decodeBlock(state, 200, 56, 1024); }
BENCHMARK(BM_RecoveryDecode_k200_m56_1024B)->Arg(56);

void BM_RecoveryDecode_k128_m128_4080B(benchmark::State& state) { decodeBlock(state, 128, 128, 4080); }
BENCHMARK(BM_RecoveryDecode_k128_m128_4080B)->Arg(128);

} // namespace
