// Time per decode of the erasure decoder for the block shapes a stream
// meets, with the first rows of the block lost and with rows lost at random.
// The row contents do not change the work done (every step depends only on
// which rows are missing), so random rows serve.
#include "recovery/erasure_decoder.h"
#include "recovery/gf256.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace {

enum class Loss { FirstRows, RandomRows };

void decodeBlock(benchmark::State& state, int k, int m, int rowBytes, Loss loss)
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
    std::vector<int> order(static_cast<std::size_t>(k));
    std::iota(order.begin(), order.end(), 0);
    if (loss == Loss::RandomRows) {
        std::shuffle(order.begin(), order.end(), rng);
    }
    std::vector<bool> missing(static_cast<std::size_t>(k), false);
    for (int i = 0; i < lost; ++i) {
        missing[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])] = true;
    }
    // The received normal rows ascending, then the first `lost` recovery rows
    // (the parity row among them), as the redundancy store lists them.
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

#define RECOVERY_DECODE_BENCH(k, m, bytes, ...)                                                                      \
    void BM_RecoveryDecode_k##k##_m##m##_##bytes##B_firstLost(benchmark::State& state)                               \
    {                                                                                                                \
        decodeBlock(state, k, m, bytes, Loss::FirstRows);                                                            \
    }                                                                                                                \
    BENCHMARK(BM_RecoveryDecode_k##k##_m##m##_##bytes##B_firstLost)->ArgsProduct({{__VA_ARGS__}});                    \
    void BM_RecoveryDecode_k##k##_m##m##_##bytes##B_randomLost(benchmark::State& state)                              \
    {                                                                                                                \
        decodeBlock(state, k, m, bytes, Loss::RandomRows);                                                           \
    }                                                                                                                \
    BENCHMARK(BM_RecoveryDecode_k##k##_m##m##_##bytes##B_randomLost)->ArgsProduct({{__VA_ARGS__}})

RECOVERY_DECODE_BENCH(96, 24, 1024, 1, 4, 12, 24);
RECOVERY_DECODE_BENCH(200, 56, 1024, 56);
RECOVERY_DECODE_BENCH(32, 8, 4080, 1, 4, 8);
RECOVERY_DECODE_BENCH(10, 4, 2048, 1, 4);
RECOVERY_DECODE_BENCH(8, 3, 400, 1, 3);
RECOVERY_DECODE_BENCH(128, 128, 4080, 128);

} // namespace
