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
#include "player/carrier_table.h"
#include "player/cpu_features.h"
#include "player/mpx_modulator.h"
#include "player/rds_generator.h"
#include "player/morebits_filter.h"
#include "player/rds_shaper.h"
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
    player::RdsGenerator rds(config.packetErrors);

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

// The modulator's spectral stages alone, per frame, in both forms each:
// the band limit of two zero-stuffed planes (0: each through its real
// transforms, 1: processPair, one complex transform at N = 1024) and the
// shaping of an RDS frame (0: forward and inverse transform, 1: sum of
// shaped pulses).
namespace {

void BM_PlanePairBandLimit(benchmark::State& state)
{
    benchsupport::useFftPlans();
    player::setCpuFeatures(player::detectCpuFeatures());
    const auto n = static_cast<uint32_t>(state.range(0));
    QuillmuxInstanceConfig config;
    player::MorebitsFilter filter(n, 192000, config.logger(), config.statusMessages, player::PlaneScale::timesLength);
    player::AlignedBuffer<float> left(n, 0.0f), right(n, 0.0f), a(n), b(n);
    for (uint32_t i = 0; i < n; i += 5) {
        left[i] = static_cast<float>(0.5 * std::sin(0.0327 * i));
        right[i] = static_cast<float>(0.4 * std::sin(0.0818 * i + 1.0));
    }
    for (auto _ : state) {
        std::copy(left.begin(), left.end(), a.begin());
        std::copy(right.begin(), right.end(), b.begin());
        if (state.range(1) == 0) {
            filter.process(a.data(), nullptr, 0.0f, 0.0f, 0.0f);
            filter.process(b.data(), nullptr, 0.0f, 0.0f, 0.0f);
        } else {
            filter.processPair(a.data(), b.data());
        }
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
    }
}
BENCHMARK(BM_PlanePairBandLimit)->ArgsProduct({{1024, 8192}, {0, 1}})->Unit(benchmark::kMicrosecond);

void BM_RdsShaping(benchmark::State& state)
{
    benchsupport::useFftPlans();
    player::setCpuFeatures(player::detectCpuFeatures());
    const auto f = static_cast<uint32_t>(state.range(0));
    QuillmuxInstanceConfig config;
    player::RdsGenerator rds(config.packetErrors);
    codec::RdsBlockData bits;
    bits.bitCount = 24;
    std::vector<float> impulses, chunk(player::RdsGenerator::kChunkLength);
    for (uint64_t ts = 0; impulses.size() < 2 * f; ts += kBlock) {
        for (uint32_t i = 0; i < 24; ++i)
            bits.setBit(i, (i * 7 + ts / kBlock) % 3 == 0);
        rds.generate(bits, 0.045f, ts, kBlock);
        uint64_t at = 0;
        const uint32_t n = rds.read(chunk.data(), &at);
        impulses.insert(impulses.end(), chunk.begin(), chunk.begin() + n);
    }
    // Transforms: one non-zero sample more than the sum takes, placed where a
    // zero was.
    player::RdsShaper shaper(f, 192000);
    if (state.range(1) == 0)
        for (uint32_t i = 0, added = 0; i < f && added <= shaper.maxPulses(); ++i)
            if (impulses[i] == 0.0f && i % 3 == 0) {
                impulses[i] = 1e-3f;
                ++added;
            }
    player::AlignedBuffer<float> frame(2 * f);
    for (auto _ : state) {
        std::copy(impulses.begin(), impulses.begin() + 2 * f, frame.begin());
        shaper.shape(frame.data());
        benchmark::DoNotOptimize(frame.data());
    }
    state.counters["pulses"] = shaper.lastSummedPulses() ? 1 : 0;
}
// F = 8192 sums no pulses: its frames hold too many.
BENCHMARK(BM_RdsShaping)->Args({1024, 0})->Args({1024, 1})->Args({8192, 0})->Unit(benchmark::kMicrosecond);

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
