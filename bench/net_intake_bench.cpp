// Packets per second through the receiver's intake with packet recovery on:
// a protected stream (blocks of k = 8 normal and m = 3 recovery packets,
// one normal packet lost per block) handed to the intake as the process
// thread would, with a decoder that only advances its contexts. Also the
// memory the whole receiver takes at its production capacities.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "net/quillmux_receiver.h"
#include "platform/clock.h"
#include "status/instance_config.h"
#include "support/recovery/protected_stream.h"

namespace {

class AdvancingDecoder final : public PacketDecoder {
public:
    void processResetPacket(const PacketRecord& record, DecodingContext& context) override { advance(record, context); }
    void decodePacket(const PacketRecord& record, DecodingContext& context) override { advance(record, context); }

    size_t decoded = 0;

private:
    void advance(const PacketRecord& record, DecodingContext& context)
    {
        context.expectedTimestamp = record.timestamp.plus(static_cast<uint64_t>(record.duration));
        ++decoded;
    }
};

class IdlePlayout final : public PlayoutSide {
public:
    bool hasBufferedOutput() const override { return false; }
    void blocksDecoded() override {}
    void streamMoved(Timestamp timestamp) override { current = timestamp.value(); }
    void decodingStopped() override {}
    Timestamp currentTimestamp() const override { return Timestamp(current.load()); }
    std::atomic<uint64_t> current{0};
};

struct Datagram {
    std::vector<uint8_t> bytes;
    uint32_t blockStart;
};

constexpr int k = 8, m = 3;
constexpr uint32_t kStart = 1'000'000;

std::vector<Datagram> protectedStream(int blocks)
{
    std::vector<Datagram> stream;
    for (int b = 0; b < blocks; ++b) {
        const uint32_t start = kStart + static_cast<uint32_t>(b * k * 2040);
        const auto block = recovery::test::makeProtectedBlock(start, 2040, k, m, static_cast<uint32_t>(b + 1), 600, b == 0);
        const int lost = b == 0 ? -1 : b % k;
        for (int i = 0; i < k; ++i)
            if (i != lost)
                stream.push_back({block.normal[static_cast<size_t>(i)], start});
        stream.push_back({block.recovery[static_cast<size_t>(b % m)], start});
    }
    return stream;
}

size_t heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void BM_IntakeWithRecovery(benchmark::State& state)
{
    QuillmuxInstanceConfig config;
    AdvancingDecoder decoder;
    IdlePlayout playout;
    ReceiverOptions options;
    options.intake.watchdogThread = false;
    auto receiver = std::make_unique<QuillmuxReceiver>(config, decoder, playout, options);
    receiver->startIntake();
    const std::vector<Datagram> stream = protectedStream(256);
    size_t packets = 0;
    bool first = true;
    for (auto _ : state) {
        if (!first) {
            state.PauseTiming();
            receiver->moveTimestampRange(kStart); // replays the same stretch from a clean position
            state.ResumeTiming();
        }
        first = false;
        for (const Datagram& datagram : stream) {
            playout.current = datagram.blockStart; // as the worker advances
            receiver->handlePacket(datagram.bytes.data(), static_cast<uint32_t>(datagram.bytes.size()),
                                   platform::steadyNowNs(), 5000);
        }
        packets += stream.size();
    }
    // Every normal packet, received or rebuilt, must have been decoded.
    if (decoder.decoded != static_cast<size_t>(state.iterations()) * 256 * k)
        state.SkipWithError(("packets were lost on the way to the decoder: " + std::to_string(decoder.decoded) + " of " + std::to_string(static_cast<size_t>(state.iterations()) * 256 * k)).c_str());
    state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    // A stream of 2040-sample packets carries about 94 normal and 35
    // recovery packets a second at this block shape.
    state.counters["cpu_ms_per_stream_s"] = benchmark::Counter(
        static_cast<double>(packets) / (129.0 * 1000.0), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_IntakeWithRecovery)->Unit(benchmark::kMillisecond);

// The receiver at production sizes: 1024 contexts, 1024 retry records,
// 1024 datagram slots, the recovery pools (1024 blocks, 2 x 4,275 slots).
void BM_ReceiverMemory(benchmark::State& state)
{
    constexpr double kBudgetMiB = 96.0;
    QuillmuxInstanceConfig config;
    AdvancingDecoder decoder;
    IdlePlayout playout;
    double mib = 0;
    for (auto _ : state) {
        const size_t before = heapInUse();
        auto receiver = std::make_unique<QuillmuxReceiver>(config, decoder, playout);
        mib = static_cast<double>(heapInUse() - before) / (1024.0 * 1024.0);
        benchmark::DoNotOptimize(receiver.get());
    }
    state.counters["receiver_MiB"] = mib;
    if (mib > kBudgetMiB)
        state.SkipWithError("the receiver exceeds its memory budget of 96 MiB");
}
BENCHMARK(BM_ReceiverMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
