// CPU per second of stream for the whole decoding chain, datagram to MPX
// output buffer, fed as fast as it goes: the receiver's intake (header,
// timestamp window, contexts), the block decoder, the decoded-audio store,
// the receiver worker, the modulator with its RDS input, the output stage
// and the output buffer; the sound card's reads drain the buffer (about
// 0.3 ms of the figure). One iteration is one second of stream (94 datagrams
// of 2040 samples); encoding the datagrams is not timed. Arguments: 0 for
// an ordinary stream (1024-sample modulator), 1 for an extended one (8192).
// BM_DecodeSecondOfStream times the receiving and decoding side alone.
#include <chrono>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "codec/block_decoder.h"
#include "net/quillmux_receiver.h"
#include "platform/clock.h"
#include "fft_plans.h"
#include "player/cpu_features.h"
#include "player/modulator_chain.h"
#include "player/real_fft.h"
#include "player/receiver_playout.h"
#include "player/receiver_worker.h"
#include "player/rds_generator.h"
#include "support/player/decoding_side.h"
#include "support/player/player_instance.h"
#include "support/player/stream_sender.h"

namespace {

using playertest::DecodingSide;

// stage: 0 the whole chain; 1 the receiving and decoding side alone (the
// blocks are taken from the store without playing them).
void runChain(benchmark::State& state, int stage)
{
    benchsupport::useFftPlans();
    // As the program does before it builds its player.
    player::setCpuFeatures(player::detectCpuFeatures());
    DecodingSide side;
    side.instance.config().qmuxDecoderDelay.store(1.0f);
    std::vector<float> card(4096);
    side.player->readSamples(card.data(), 0);
    codec_test::StreamSettings settings;
    settings.extended = state.range(0) != 0;
    playertest::StreamSender sender(settings);
    std::vector<std::vector<uint8_t>> datagrams(94);
    bool primed = false;
    codec::SamplePlanes planes(10240);
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& d : datagrams)
            d = sender.next();
        state.ResumeTiming();
        const int64_t arrival = platform::steadyNowNs();
        for (const auto& d : datagrams) {
            side.receiver.handlePacket(d.data(), static_cast<uint32_t>(d.size()), arrival, 9000);
            if (stage == 0) {
                side.worker.pumpOnce();
            } else {
                // The worker's part in the receiver's timing: the next position.
                codec::DecodedBlockInfo info;
                while (side.store.takeBlock(info, planes)) {
                    const Timestamp next(static_cast<uint32_t>(info.timestamp + info.sampleCount));
                    {
                        std::lock_guard lock(side.sync.positionMutex);
                        side.sync.nextTimestamp.store(next.value());
                    }
                    side.receiver.setPlayoutPosition(next);
                }
            }
        }
        if (stage != 0)
            continue;
        // The sound card takes a second, once the first second is buffered.
        if (primed)
            for (int i = 0; i < 47; ++i)
                side.player->readSamples(card.data(), 4080);
        primed = true;
    }
    state.counters["blocks"] = static_cast<double>(side.worker.blocksTaken());
}
void BM_ChainSecondOfStream(benchmark::State& state) { runChain(state, 0); }
void BM_DecodeSecondOfStream(benchmark::State& state) { runChain(state, 1); }
// Process CPU time: the decoder's second channel runs on its own thread.
BENCHMARK(BM_ChainSecondOfStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0)->MeasureProcessCPUTime();
BENCHMARK(BM_DecodeSecondOfStream)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(3.0)->MeasureProcessCPUTime();

} // namespace
