// The version-3 main channels' edge correlations and sliding step in each
// vector form the processor runs (the decoder takes the widest).
#include <memory>
#include <random>

#include <benchmark/benchmark.h>

#include "codec/linear_predictor.h"

namespace {

void slidingStep(benchmark::State& state, codec::EdgeKernel kernel)
{
    const codec::EdgeKernel saved = codec::edgeKernelInUse();
    codec::chooseEdgeKernel(kernel);
    if (codec::edgeKernelInUse() != kernel) {
        codec::chooseEdgeKernel(saved);
        state.SkipWithError("this processor lacks the form");
        return;
    }
    auto predictor = std::make_unique<codec::MainPredictorFloat>();
    std::mt19937 rng(36);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (uint32_t i = 0; i < 320; ++i)
        predictor->buffer[i] = unit(rng);
    double running[16] = {};
    float r[12];
    for (auto _ : state) {
        codec::vectorSlidingCorrelations(predictor->buffer, running, r);
        benchmark::DoNotOptimize(r);
    }
    codec::chooseEdgeKernel(saved);
}
BENCHMARK_CAPTURE(slidingStep, avx2, codec::EdgeKernel::avx2);
BENCHMARK_CAPTURE(slidingStep, avx512, codec::EdgeKernel::avx512);

} // namespace
