// CPU cost of the MPX modulator per second of audio, as the receiver worker
// drives it: decoded blocks of 3840 samples with stereo audio (planes
// zero-stuffed by 5), the RDS generator, the RDS chunks and the output read.
// One iteration is one second of stream (50 blocks at 192 kHz), so the
// reported time is milliseconds of CPU per second of audio.
// Arguments: frame size, extended stream (refinement and correction passes),
// high tilt correction on, peak level.
#include <cmath>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "codec/decoded_audio_store.h"
#include "fft_plans.h"
#include "player/cpu_features.h"
#include "player/mpx_modulator.h"
#include "player/rds_generator.h"
#include "player/real_fft.h"
#include "status/instance_config.h"

namespace {

constexpr uint32_t kBlock = 3840;
constexpr uint32_t kBlocksPerSecond = 50;
constexpr double kPi = 3.14159265358979323846;

template <uint32_t F>
void runModulator(benchmark::State& state)
{
    benchsupport::useFftPlans();
    // The vector forms the processor offers, as the program chooses them at start-up.
    player::setCpuFeatures(player::detectCpuFeatures());
    QuillmuxInstanceConfig config;
    config.extendedStreamType = state.range(0) != 0;
    config.fmCalibrateHightiltOn = state.range(1) != 0;
    config.fmCalibrateHightiltRc = 2.0f;
    const float peakLevel = static_cast<float>(state.range(2)) / 100.0f;
    auto modulator = std::make_unique<player::MPXModulator<F>>(config);
    player::RdsGenerator rds(config.logger());

    // One second of planes, reused every second (the tones repeat exactly).
    std::vector<codec::SamplePlanes> blocks;
    blocks.reserve(kBlocksPerSecond);
    for (uint32_t b = 0; b < kBlocksPerSecond; ++b) {
        blocks.emplace_back(kBlock);
        for (uint32_t i = 0; i < kBlock; i += 5) {
            const double t = static_cast<double>(b * kBlock + i) / 192000.0;
            blocks[b].plane(0)[i] = static_cast<float>(0.5 * std::sin(2 * kPi * 1000.0 * t));
            blocks[b].plane(1)[i] = static_cast<float>(0.4 * std::sin(2 * kPi * 2500.0 * t + 1.0));
            blocks[b].plane(3)[i] = 0.002f;
            blocks[b].plane(4)[i] = 0.002f;
        }
    }
    codec::RdsBlockData rdsData;
    rdsData.bitCount = 24;
    for (uint32_t i = 0; i < 24; ++i)
        rdsData.setBit(i, (i * 7) % 3 == 0);

    std::vector<float> chunk(4096), composite(4096), phase(4096);
    uint64_t ts = 0;
    for (auto _ : state) {
        for (uint32_t b = 0; b < kBlocksPerSecond; ++b) {
            const double cycles = 19000.0 * static_cast<double>(ts + kBlock) / 192000.0;
            modulator->pilotOn = true;
            modulator->processBlock(ts, blocks[b].plane(0), blocks[b].stride(), kBlock,
                                    cycles - std::floor(cycles), ts + kBlock, peakLevel);
            const double bits = static_cast<double>(ts + kBlock) * 1187.5 / 192000.0;
            rdsData.bitPhase = static_cast<float>(bits - std::floor(bits));
            rds.generate(rdsData, 0.045f, ts, kBlock);
            uint32_t n = 0;
            do {
                uint64_t chunkTs = 0;
                n = rds.read(chunk.data(), &chunkTs);
                modulator->writeRds(chunk.data(), n, chunkTs, peakLevel);
                uint64_t outTs = 0;
                while (modulator->readOutput(composite.data(), phase.data(), &outTs, 4096) > 0)
                    modulator->streamReset = false;
            } while (n == 4096);
            ts += kBlock;
        }
        benchmark::DoNotOptimize(composite.data());
    }
    state.counters["resets"] = static_cast<double>(modulator->resetCount);
}

void BM_Modulator1024(benchmark::State& state)
{
    runModulator<1024>(state);
}
void BM_Modulator8192(benchmark::State& state)
{
    runModulator<8192>(state);
}

// {extended, high tilt, peak level %}: 100 % leaves the peak control idle,
// 30 % makes it correct most frames.
BENCHMARK(BM_Modulator1024)->Args({0, 0, 100})->Args({0, 0, 30})->Args({0, 1, 100})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Modulator8192)
    ->Args({1, 0, 100})
    ->Args({1, 0, 30})
    ->Args({1, 1, 100})
    ->Args({0, 0, 100})
    ->Unit(benchmark::kMillisecond);

} // namespace

namespace {

// The four carriers of one decoded block (3840 phases) from the table, as the
// modulator takes them per block; quadrature: the 57 kHz carrier as cos 3θ.
void BM_CarrierFill(benchmark::State& state)
{
    player::setCpuFeatures(player::detectCpuFeatures());
    const bool quadrature = state.range(0) != 0;
    const player::CarrierTable table;
    std::vector<float> phases(kBlock), s1(kBlock), s2(kBlock), c57(kBlock), c2(kBlock);
    for (uint32_t i = 0; i < kBlock; ++i) {
        const double cycles = 19000.0 * i / 192000.0;
        phases[i] = static_cast<float>(cycles - std::floor(cycles));
    }
    for (auto _ : state) {
        table.fillCarriers(phases.data(), kBlock, quadrature, s1.data(), s2.data(), c57.data(), c2.data());
        benchmark::DoNotOptimize(s1.data());
        benchmark::DoNotOptimize(c57.data());
    }
}
BENCHMARK(BM_CarrierFill)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
