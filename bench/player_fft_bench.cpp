// Time per real transform for every order the player and its neighbours use.
// Each iteration runs one forward and one inverse; "per_transform" is the
// time of one of them.
#include <cstdlib>
#include <random>

#include <benchmark/benchmark.h>

#include "fft_plans.h"
#include "player/aligned_buffer.h"
#include "player/real_fft.h"

namespace {

void BM_RealFftPair(benchmark::State& state)
{
    benchsupport::useFftPlans();
    const int order = static_cast<int>(state.range(0));
    player::AlignedBuffer<float> data(player::spectrumFloats(order));
    std::mt19937 rng(order);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (auto& v : data)
        v = dist(rng);
    for (auto _ : state) {
        player::forwardFftInPlace(order, data.data());
        player::inverseFftInPlace(order, data.data());
        benchmark::DoNotOptimize(data.data());
    }
    // Seconds per single transform (two per iteration).
    state.counters["per_transform"] =
        benchmark::Counter(2, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RealFftPair)->DenseRange(player::kMinFftOrder, player::kMaxFftOrder)->Unit(benchmark::kMicrosecond);

void BM_RealFftOutOfPlacePair(benchmark::State& state)
{
    benchsupport::useFftPlans();
    const int order = static_cast<int>(state.range(0));
    player::AlignedBuffer<float> samples(player::fftLength(order), 0.5f);
    player::AlignedBuffer<float> spectrum(player::spectrumFloats(order));
    for (auto _ : state) {
        player::forwardFft(order, samples.data(), spectrum.data());
        player::inverseFft(order, spectrum.data(), samples.data());
        benchmark::DoNotOptimize(samples.data());
    }
}
BENCHMARK(BM_RealFftOutOfPlacePair)->DenseRange(10, 15)->Unit(benchmark::kMicrosecond);

// One transform of each kind the frame steps use, by order: 0 forward out of
// place, 1 forward in place, 2 inverse preserving its spectrum, 3 inverse
// using its spectrum as scratch, 4 inverse in place (each inverse left
// unscaled where that form exists, as the modulator runs it). The spectrum
// is refreshed by a copy before each scratch or in-place inverse; the copy
// is timed too and is the same for all.
void BM_RealFftKind(benchmark::State& state)
{
    benchsupport::useFftPlans();
    const int order = static_cast<int>(state.range(0));
    const int kind = static_cast<int>(state.range(1));
    const uint32_t n = player::fftLength(order);
    player::AlignedBuffer<float> samples(player::spectrumFloats(order));
    player::AlignedBuffer<float> spectrum(player::spectrumFloats(order));
    player::AlignedBuffer<float> scratch(player::spectrumFloats(order));
    std::mt19937 rng(order);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (uint32_t i = 0; i < n; ++i)
        samples[i] = dist(rng);
    player::forwardFft(order, samples.data(), spectrum.data());
    for (auto _ : state) {
        std::copy(spectrum.begin(), spectrum.end(), scratch.begin());
        switch (kind) {
        case 0:
            player::forwardFft(order, samples.data(), scratch.data());
            break;
        case 1:
            player::forwardFftInPlace(order, scratch.data());
            break;
        case 2:
            player::inverseFftUnscaled(order, spectrum.data(), samples.data());
            break;
        case 3:
            player::inverseFftUsingSpectrumUnscaled(order, scratch.data(), samples.data());
            break;
        default:
            player::inverseFftInPlace(order, scratch.data());
            break;
        }
        benchmark::DoNotOptimize(samples.data());
        benchmark::DoNotOptimize(scratch.data());
    }
}
BENCHMARK(BM_RealFftKind)->ArgsProduct({{10, 11, 12, 13, 15}, {0, 1, 2, 3, 4}})->Unit(benchmark::kMicrosecond);

// What the plans add to the start-up: estimated, or read from the wisdom file
// that QUILLMUX_FFT_WISDOM names. Run it alone (--benchmark_filter=FftSetup):
// behind another benchmark's plans it would only share them.
void BM_FftSetup(benchmark::State& state)
{
    if (player::realFftReady(player::kMaxFftOrder)) {
        state.SkipWithError("plans already made by another benchmark: run this one alone");
        return;
    }
    const char* wisdom = std::getenv("QUILLMUX_FFT_WISDOM");
    for (auto _ : state) {
        player::RealFftSetup setup(wisdom != nullptr ? wisdom : "");
        benchmark::DoNotOptimize(&setup);
    }
}
BENCHMARK(BM_FftSetup)->Unit(benchmark::kMillisecond);

} // namespace
