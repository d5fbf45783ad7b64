// The version-3 main channels' edge correlations and sliding step, and the
// versions 1-2 main channels' correlations, in each vector form the
// processor runs (the decoder takes the widest).
#include <memory>
#include <random>

#include <benchmark/benchmark.h>

#include "codec/linear_predictor.h"

namespace {

// The kernel a benchmark runs, chosen for its run and the earlier choice put
// back after it.
class KernelInUse {
public:
    explicit KernelInUse(codec::CorrelationKernel kernel)
        : saved_(codec::correlationKernelInUse()), kernel_(kernel)
    {
        codec::chooseCorrelationKernel(kernel);
    }
    ~KernelInUse() { codec::chooseCorrelationKernel(saved_); }
    KernelInUse(const KernelInUse&) = delete;
    KernelInUse& operator=(const KernelInUse&) = delete;
    bool available() const { return codec::correlationKernelInUse() == kernel_; }

private:
    codec::CorrelationKernel saved_;
    codec::CorrelationKernel kernel_;
};

void slidingStep(benchmark::State& state, codec::CorrelationKernel kernel)
{
    const KernelInUse choice(kernel);
    if (!choice.available()) {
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
}
BENCHMARK_CAPTURE(slidingStep, avx2, codec::CorrelationKernel::avx2);
BENCHMARK_CAPTURE(slidingStep, avx512, codec::CorrelationKernel::avx512);

// The versions 1-2 main channels' sixteen sums over the 128-entry buffer.
void mainCorrelations(benchmark::State& state, codec::CorrelationKernel kernel)
{
    const KernelInUse choice(kernel);
    if (!choice.available()) {
        state.SkipWithError("this processor lacks the form");
        return;
    }
    auto predictor = std::make_unique<codec::MainPredictorDouble>();
    std::mt19937 rng(37);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (uint32_t i = 0; i < 128; ++i)
        predictor->buffer[i] = unit(rng);
    double r[16];
    for (auto _ : state) {
        codec::vectorMainCorrelations(predictor->buffer, r);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK_CAPTURE(mainCorrelations, avx2, codec::CorrelationKernel::avx2);
BENCHMARK_CAPTURE(mainCorrelations, avx512, codec::CorrelationKernel::avx512);

} // namespace
