// What the sound-card callback pays to feed the web scope: one hook call per
// block of 1,024 samples, into a history with and without waiting requests'
// events (nobody waits here, so no system call is made).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "web/sample_history.h"
#include "web/sample_hook.h"

namespace {

void BM_SampleHookBlock(benchmark::State& state)
{
    auto history = std::make_shared<web::SampleHistory>(state.range(0) != 0);
    web::InterfaceSampleHook hook(history);
    std::vector<float> block(1024);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<float>(i) / 2048.0f - 0.25f;
    for (auto _ : state) {
        hook.onSamples(block.data(), 1024);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_SampleHookBlock)->Arg(0)->Arg(1)->ArgName("events");

} // namespace
