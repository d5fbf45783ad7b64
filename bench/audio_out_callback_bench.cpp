// CPU time of one sound-card callback of the stream-synchronised output:
// speed count, speed monitor, player read, drift resampling and output
// corrections, for the JACK period of 1,024 frames (5.3 ms at 192 kHz) and
// the ALSA period of 4,096 frames. "ms_per_s" is the CPU time per second of
// output.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "audio_out/resample.h"
#include "audio_out/soundcard_speed_counter.h"
#include "audio_out/stream_synced_soundcard_output.h"
#include "player/cpu_features.h"
#include "status/instance_config.h"
#include "support/audio_out/player_feed.h"

namespace {

void BM_StreamSyncedCallback(benchmark::State& state)
{
    player::setCpuFeatures(player::detectCpuFeatures()); // as the program does before it builds its player
    const auto frames = static_cast<unsigned long>(state.range(0));
    const bool tilt = state.range(1) != 0;
    QuillmuxInstanceConfig config;
    config.fmoutputtiltOn = tilt;
    config.fmoutputtiltRc = 0.5f;
    auto playerObject = std::make_shared<player::QuillmuxPlayer>(config, 192000, 400000);
    playerObject->incomingSpeed.store(1.00003);
    testing_support::PlayerFeed feed(playerObject, true);
    feed.prime();
    testing_support::ManualStream stream(1, 192000);
    // A short speed window, so the card's speed is known after a few
    // callbacks: from then on the resampler steps by the stream's 30 ppm
    // as on a running station (a new fraction every frame), not by exactly 1.
    auto output = std::make_unique<audio_out::StreamSyncedSoundcardOutput>(&stream, playerObject, &config, 8);
    std::vector<float> out(frames);
    int64_t now = 0;
    const auto period = static_cast<int64_t>(static_cast<double>(frames) / 192000.0 * 1e9);
    for (int i = 0; i < audio_out::SoundcardSpeedCounter::kCallbacksToSkip + 64; ++i) {
        now += period;
        stream.run(out.data(), frames, now);
    }
    if (output->speedMonitor().driftResampler().resample().step() == 1.0f)
        state.SkipWithError("the resampler steps by exactly 1: the card's speed was not measured");
    for (auto _ : state) {
        now += period;
        stream.run(out.data(), frames, now);
        benchmark::DoNotOptimize(out.data());
    }
    // Audio seconds (in thousands) per iteration, inverted into CPU ms per
    // audio second.
    state.counters["ms_per_s"] = benchmark::Counter(static_cast<double>(frames) / 192000.0 / 1000.0,
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_StreamSyncedCallback)
    ->ArgsProduct({{1024, 4096}, {0, 1}})
    ->ArgNames({"frames", "tilt"})
    ->Unit(benchmark::kMicrosecond);

// One callback with no stream: the output buffer generates pilot and the
// drift resampler runs at a step of exactly 1, the idle program's whole
// audio work. "ms_per_s" as above.
void BM_IdleCallback(benchmark::State& state)
{
    player::setCpuFeatures(player::detectCpuFeatures()); // as the program does before it builds its player
    const auto frames = static_cast<unsigned long>(state.range(0));
    QuillmuxInstanceConfig config;
    auto playerObject = std::make_shared<player::QuillmuxPlayer>(config, 192000, 400000);
    playerObject->streamReset(0.08f, false);
    testing_support::ManualStream stream(1, 192000);
    auto output = std::make_unique<audio_out::StreamSyncedSoundcardOutput>(&stream, playerObject, &config, 4096);
    std::vector<float> out(frames);
    int64_t now = 0;
    const auto period = static_cast<int64_t>(static_cast<double>(frames) / 192000.0 * 1e9);
    for (auto _ : state) {
        now += period;
        stream.run(out.data(), frames, now);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ms_per_s"] = benchmark::Counter(static_cast<double>(frames) / 192000.0 / 1000.0,
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_IdleCallback)->Arg(1024)->Arg(4096)->ArgName("frames")->Unit(benchmark::kMicrosecond);

// The drift resampler's share of one callback while the card and the stream
// differ in speed (a new fraction every frame, so no tap weights are kept):
// 1,024 mono frames read at a step of 1 + 30 ppm (decimating: cutoff below 1)
// or 1 - 30 ppm, with each kernel. "ms_per_s" as above.
void BM_DriftResampleRead(benchmark::State& state)
{
    constexpr int32_t kFrames = 1024;
    auto tables = std::make_unique<audio_out::ResampleTables>();
    audio_out::Resample resample(*tables);
    resample.design(6);
    const float ratio = state.range(0) != 0 ? 1.00003f : 0.99997f;
    const auto kernel = static_cast<audio_out::ResampleKernel>(state.range(1));
    audio_out::chooseResampleKernel(kernel);
    if (audio_out::resampleKernelInUse() != kernel) {
        state.SkipWithError("this processor lacks the kernel");
        audio_out::chooseResampleKernel(audio_out::ResampleKernel::avx512);
        return;
    }
    resample.setRates(192000.0f, 192000.0f / ratio);
    std::vector<float> in(kFrames + 64);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<float>((i * 7919) % 2000) / 1000.0f - 1.0f;
    std::vector<float> out(kFrames);
    for (auto _ : state) {
        // Keep the ring about one callback ahead of the read.
        const auto ahead = (resample.writePos() - static_cast<int32_t>(resample.readPos())) & audio_out::Resample::kRingMask;
        resample.write(in.data(), ahead < 2 * kFrames ? kFrames + 64 : kFrames, 1);
        benchmark::DoNotOptimize(resample.read(out.data(), kFrames, 1));
        benchmark::DoNotOptimize(out.data());
    }
    audio_out::chooseResampleKernel(audio_out::ResampleKernel::avx512); // the widest again
    state.counters["ms_per_s"] = benchmark::Counter(static_cast<double>(kFrames) / 192000.0 / 1000.0,
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
// kernel: 0 portable, 1 AVX2, 2 AVX-512.
BENCHMARK(BM_DriftResampleRead)
    ->ArgsProduct({{1, 0}, {0, 1, 2}})
    ->ArgNames({"faster", "kernel"})
    ->Unit(benchmark::kMicrosecond);

} // namespace
