// Time per decode of the erasure decoder for the block shapes a stream
// meets, with the first rows of the block lost and with rows lost at random.
// The row contents do not change the work done (every step depends only on
// which rows are missing), so random rows serve.
#include "recovery/erasure_decoder.h"
#include "recovery/gf256.h"
#include "recovery/xor_kernels.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <utility>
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

struct Shape {
    int k;
    int m;
    int rowBytes;
    std::vector<std::int64_t> lost;
};

const std::vector<Shape> kShapes = {
    {96, 24, 1024, {1, 4, 12, 24}}, {200, 56, 1024, {56}}, {32, 8, 4080, {1, 4, 8}},
    {10, 4, 2048, {1, 4}},          {8, 3, 400, {1, 3}},   {128, 128, 4080, {128}},
};

std::string shapeName(const Shape& shape, Loss loss)
{
    return "BM_RecoveryDecode_k" + std::to_string(shape.k) + "_m" + std::to_string(shape.m) + "_" +
           std::to_string(shape.rowBytes) + (loss == Loss::FirstRows ? "B_firstLost" : "B_randomLost");
}

// Every shape with the XOR kernels the processor's best; then, under their
// own names, with every other variant it runs, which is what processors
// without the best one get.
const bool kRegistered = [] {
    for (const Shape& shape : kShapes) {
        for (Loss loss : {Loss::FirstRows, Loss::RandomRows}) {
            benchmark::RegisterBenchmark(shapeName(shape, loss).c_str(), [shape, loss](benchmark::State& state) {
                decodeBlock(state, shape.k, shape.m, shape.rowBytes, loss);
            })->ArgsProduct({shape.lost});
        }
    }
    const recovery::XorKernelVariant best = recovery::bestXorKernelVariant();
    const std::pair<recovery::XorKernelVariant, const char*> others[] = {
        {recovery::XorKernelVariant::Avx2, "_avx2"}, {recovery::XorKernelVariant::Portable, "_portable"}};
    for (const auto& [variant, suffix] : others) {
        if (variant == best || !recovery::xorKernelVariantSupported(variant)) {
            continue;
        }
        for (const Shape& shape : kShapes) {
            for (Loss loss : {Loss::FirstRows, Loss::RandomRows}) {
                const auto run = [shape, loss, variant = variant, best](benchmark::State& state) {
                    (void)recovery::selectXorKernelVariant(variant);
                    decodeBlock(state, shape.k, shape.m, shape.rowBytes, loss);
                    (void)recovery::selectXorKernelVariant(best);
                };
                benchmark::RegisterBenchmark((shapeName(shape, loss) + suffix).c_str(), run)->ArgsProduct({shape.lost});
            }
        }
    }
    return true;
}();

} // namespace
