// Cost of the test tone on the sound-card callback thread: one read of a
// hop of the 8192-sample buffer (one refill each), per tone mode. The square
// below 4.8 kHz sums its harmonics near every zero crossing; 385 Hz is the
// costliest setting (most harmonics while the sum is still taken).
#include <vector>

#include <benchmark/benchmark.h>

#include "logging/logger.h"
#include "fft_plans.h"
#include "player/generated_tone_buffer.h"
#include "player/real_fft.h"

namespace {

void BM_ToneRefill(benchmark::State& state)
{
    benchsupport::useFftPlans();
    RunningSettings settings;
    QuillLogger::Logger logger;
    settings.fmoutputtiltToneOn = true;
    settings.fmoutputtiltToneSquare = static_cast<int32_t>(state.range(0));
    settings.fmoutputtiltToneFreq = static_cast<float>(state.range(1));
    settings.fmCalibrateHightiltOn = state.range(2) != 0;
    settings.fmCalibrateHightiltRc = 5.0f;
    player::GeneratedToneBuffer buffer(settings, logger, 8192, 192000);
    std::vector<float> out(7680);
    for (auto _ : state) {
        buffer.read(out.data(), 7680);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 7680);
}
// {mode, frequency Hz, high tilt correction on}
BENCHMARK(BM_ToneRefill)
    ->Args({0, 400, 0})
    ->Args({0, 400, 1})
    ->Args({1, 385, 0})
    ->Args({1, 1000, 0})
    ->Args({11, 0, 0})
    ->Args({9, 400, 0})
    ->Unit(benchmark::kMicrosecond);

} // namespace
