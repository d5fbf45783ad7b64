// CPU time of one sound-card callback of the stream-synchronised output:
// speed count, speed monitor, player read, drift resampling and output
// corrections, for the JACK period of 1,024 frames (5.3 ms at 192 kHz) and
// the ALSA period of 4,096 frames. "ms_per_s" is the CPU time per second of
// output.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "audio_out/stream_synced_soundcard_output.h"
#include "status/instance_config.h"
#include "support/audio_out/player_feed.h"

namespace {

void BM_StreamSyncedCallback(benchmark::State& state)
{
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
    auto output = std::make_unique<audio_out::StreamSyncedSoundcardOutput>(&stream, playerObject, &config, 4096);
    std::vector<float> out(frames);
    int64_t now = 0;
    const auto period = static_cast<int64_t>(static_cast<double>(frames) / 192000.0 * 1e9);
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

} // namespace
