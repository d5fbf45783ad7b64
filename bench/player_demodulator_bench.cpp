// Cost of the monitoring demodulator on the receiver worker: one second of
// composite (a stereo programme with pilot and RDS) fed in chunks of 4096 and
// drained as the monitoring feed does it, without and with de-emphasis. The
// time per iteration is the CPU per second of MPX.
#include <cmath>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "logging/logger.h"
#include "fft_plans.h"
#include "player/mpx_demodulator.h"
#include "player/real_fft.h"

namespace {

std::vector<float> stereoComposite(size_t count)
{
    std::vector<float> v(count);
    const double pi = 3.14159265358979323846;
    for (size_t n = 0; n < count; ++n) {
        const double t = static_cast<double>(n) / 192000.0;
        const double theta = 2.0 * pi * 19000.0 * t;
        const double a = 0.4 * std::sin(2.0 * pi * 1000.0 * t);
        const double b = 0.3 * std::sin(2.0 * pi * 440.0 * t);
        v[n] = static_cast<float>(0.5 * (a + b) + 0.5 * (a - b) * std::sin(2.0 * theta) + 0.09 * std::sin(theta) +
                                  0.05 * std::sin(2.0 * pi * 1187.5 * t) * std::sin(3.0 * theta));
    }
    return v;
}

void BM_DemodulateOneSecond(benchmark::State& state)
{
    benchsupport::useFftPlans();
    QuillLogger::Logger logger;
    auto demodulator = std::make_unique<player::MPXD>(logger);
    demodulator->setup(192000);
    demodulator->setDeemphasis(static_cast<player::DeemphasisMode>(state.range(0)));
    const std::vector<float> input = stereoComposite(192000);
    std::vector<player::DemodulatedFrame> records(4096);
    for (auto _ : state) {
        for (size_t at = 0; at < input.size(); at += 4096) {
            const uint32_t count = static_cast<uint32_t>(std::min<size_t>(4096, input.size() - at));
            demodulator->write(input.data() + at, count);
            while (demodulator->read(records.data(), 4096) != 0)
                benchmark::DoNotOptimize(records.data());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 192000);
}
// {de-emphasis mode: 0 none, 1 50 us}
BENCHMARK(BM_DemodulateOneSecond)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
