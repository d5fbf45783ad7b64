// Decoding cost of each stream version: one iteration decodes one second of
// a stream (94 packets of 2,040 output samples at 192 kHz, the first a reset
// packet) through the block decoder into the store. With process CPU time
// (the worker thread included), the time per iteration is the codec's CPU
// milliseconds per second of audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "codec/block_decoder.h"
#include "status/instance_config.h"
#include "support/codec/closed_loop_encoder.h"

namespace {

void decodeOneSecond(benchmark::State& state, int32_t version, uint32_t bitrate)
{
    constexpr int kPackets = 94; // 94 x 2,040 samples = 0.999 s
    codec_test::StreamSettings settings;
    settings.version = version;
    settings.bitrate = bitrate;
    codec_test::ClosedLoopEncoder encoder(settings, 5);
    const uint32_t k = encoder.samplesPerPacket();
    std::vector<std::unique_ptr<PacketRecord>> packets;
    std::vector<float> a(k), b(k), c(k);
    for (int p = 0; p < kPackets; ++p) {
        for (uint32_t i = 0; i < k; ++i) {
            const double t = (p * k + i) / 38'400.0;
            a[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 440 * t) + 0.1 * std::sin(2 * M_PI * 3'100 * t));
            b[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 660 * t + 1.0));
            c[i] = static_cast<float>(0.05 * std::sin(2 * M_PI * 1'000 * t));
        }
        packets.push_back(encoder.encode(a.data(), b.data(), c.data(), p == 0));
    }

    QuillmuxInstanceConfig config;
    codec::DecodedAudioStore store(400'000);
    codec::QuillmuxBlockDecoder decoder(config, store);
    auto context = std::make_unique<DecodingContext>();
    codec::SamplePlanes taken(10'240);
    for (auto _ : state) {
        *context = DecodingContext();
        context->isFree = false;
        context->expectedTimestamp = packets[0]->timestamp;
        decoder.processResetPacket(*packets[0], *context);
        for (int p = 1; p < kPackets; ++p)
            decoder.decodePacket(*packets[static_cast<size_t>(p)], *context);
        state.PauseTiming();
        if (context->errorLatched)
            state.SkipWithError("the stream did not decode");
        store.clear();
        state.ResumeTiming();
    }
    state.SetLabel("time per iteration = CPU ms per second of audio");
}

} // namespace

BENCHMARK_CAPTURE(decodeOneSecond, version0_320kbit, 0, 320)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeOneSecond, version1_320kbit, 1, 320)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeOneSecond, version2_320kbit, 2, 320)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decodeOneSecond, version3_320kbit, 3, 320)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
