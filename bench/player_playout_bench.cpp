// Cost of the playout end per second of stream (192,000 samples): the output
// stage moving 4096-sample chunks from a modulator into the MPX output buffer
// (receiver worker) and the sound card reading it back in 1024-sample
// callbacks through the player's read path. One iteration is one second of
// stream, so the time per iteration is the CPU per second of stream.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "fft_plans.h"
#include "player/quillmux_player.h"
#include "player/real_fft.h"
#include "support/player/player_instance.h"

namespace {

struct SteadyModulator {
    uint32_t readOutput(float* composite, float* phase, uint64_t* timestamp, uint32_t maxCount)
    {
        for (uint32_t i = 0; i < maxCount; ++i) {
            composite[i] = 0.1f;
            phase[i] = 0.5f;
        }
        *timestamp = next;
        next += maxCount;
        return maxCount;
    }
    uint64_t next = 0;
    bool streamReset = false;
    float pilotLevel = 0.09f;
};

void BM_PlayoutSecondOfStream(benchmark::State& state)
{
    benchsupport::useFftPlans();
    playertest::PlayerInstance instance;
    auto player = std::make_unique<player::QuillmuxPlayer>(instance.config());
    SteadyModulator modulator;
    std::vector<float> out(1024);
    player->outputBuffer().moveRead(0);
    player->readSamples(out.data(), 0);
    // Prime one delay of stream so the reader plays from the stream.
    for (int i = 0; i < 47; ++i)
        player->outputStage(modulator, player::OutputStage::kShortFade);
    for (auto _ : state) {
        uint32_t written = 0;
        uint32_t read = 0;
        while (read < 192000) {
            if (written <= read) {
                player->outputStage(modulator, player::OutputStage::kShortFade);
                written += 4096;
            }
            player->readSamples(out.data(), 1024);
            read += 1024;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 192000);
}
BENCHMARK(BM_PlayoutSecondOfStream)->Unit(benchmark::kMillisecond);

} // namespace
