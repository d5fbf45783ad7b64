// The work forged recovery blocks force on the packet thread: a healthy
// protected stream through the receiver's intake at its own pace (synthetic
// arrival times, the playout position one decoder delay behind), once alone
// and once beside a forger that sends recovery packets of the costliest
// shape that passes the header checks at 100 or 1,000 a second.
//
// The stream: 2,040-sample packets at 192 kHz, a reset packet every 94,
// blocks of 8 normal and 3 recovery packets, 2 % of its datagrams lost
// (never more in a block than its recovery repairs).
// The forger: blocks that start on the stream's packet grid (beside the
// stream's own block starts) with the stream's duration, a large k and m,
// 4,080-byte rows of random bytes, one row fewer than m, opened where the
// stream has just got to, so the stream's packets still to come land in
// them one by one and each may make recovery try the block again.
//
// Counters, per iteration of kStreamSeconds of stream:
//   core_healthy, core_forged: process CPU time of the run over the stream
//     seconds it carried (a fraction of one core); core_above: the forged
//     run's cost above the healthy one (the budget is 0.05);
//   decodes_healthy, decodes_forged: erasure decodes packet recovery ran;
//   lost, lost_unrebuilt: the stream's normal packets lost on the way, and
//     those of them the decoder never got (the run fails when any is left);
//   undecoded: the stream's packets the decoder never got at all;
//   stream_s: the stream seconds a forged run carried.
// A run over kCutShortCores (five times the budget) stops there and fails
// the benchmark; one with lost packets left unrebuilt fails it too; one
// above the budget is labelled "over budget".
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "net/quillmux_receiver.h"
#include "platform/clock.h"
#include "status/instance_config.h"
#include "support/net/packet_builder.h"
#include "support/net/receiver_fakes.h"
#include "support/recovery/reference_code.h"

namespace {

using nettest::Bytes;

constexpr uint32_t kRate = 192'000;
constexpr uint16_t kD = 2040;
constexpr int kK = 8;
constexpr int kM = 3;
constexpr int kResetEvery = 94;
constexpr double kStreamSeconds = 5.0;
// A run whose CPU time passes this share of a core over kStreamSeconds is
// far over its budget: it stops there, so that one iteration stays short
// whatever recovery spends.
constexpr double kCutShortCores = 0.25;
constexpr int kPackets = static_cast<int>(kStreamSeconds * kRate / kD) / kK * kK; // whole blocks
constexpr uint32_t kStart = 50'000'000;
constexpr int32_t kPort = 5000;
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kPacketNs = int64_t{kD} * kSecond / kRate; // 10.625 ms, exact
constexpr int64_t kClockStart = 1000 * kSecond;
constexpr uint32_t kForgedRowBytes = 4080;
// What forged recovery packets may cost above the same stream without them.
constexpr double kBudgetCores = 0.05;

uint32_t timestampOf(int packet) { return kStart + static_cast<uint32_t>(packet) * kD; }

struct Datagram {
    Bytes bytes;
    int64_t atNs;
    bool lost; // on the way: never sent
};

struct Stream {
    std::vector<Bytes> payloads; // of each normal packet
    std::vector<Datagram> datagrams; // in sending order
    std::vector<bool> lost;      // normal packets the network lost
};

// The healthy stream, the same in every run (fixed seeds).
Stream makeStream()
{
    Stream stream;
    std::mt19937 random(11);
    std::mt19937 lossRandom(7);
    std::vector<Bytes> packets;
    stream.lost.assign(kPackets, false);
    int lostInBlock = 0;
    auto lose = [&](bool mayLose) {
        if (!mayLose || lossRandom() % 50 != 0 || lostInBlock >= kM)
            return false;
        ++lostInBlock;
        return true;
    };
    for (int i = 0; i < kPackets; ++i) {
        if (i % kK == 0)
            lostInBlock = 0;
        nettest::HeaderFields f;
        f.version = 3;
        f.reset = i % kResetEvery == 0;
        f.pilotOn = true;
        f.timestamp = timestampOf(i);
        f.duration = kD;
        Bytes payload(300 + random() % 300);
        for (uint8_t& b : payload)
            b = static_cast<uint8_t>(random());
        nettest::ResetFields reset;
        for (uint8_t& b : reset.block)
            b = static_cast<uint8_t>(random());
        packets.push_back(nettest::buildPacket(f, payload, reset));
        stream.payloads.push_back(std::move(payload));
        const int64_t atNs = kClockStart + i * kPacketNs;
        const bool lost = lose(i != 0);
        stream.lost[static_cast<size_t>(i)] = lost;
        stream.datagrams.push_back({packets.back(), atNs, lost});

        if (i % kK == kK - 1) {
            const int first = i - (kK - 1);
            size_t longest = 0;
            for (int j = first; j <= i; ++j)
                longest = std::max(longest, packets[static_cast<size_t>(j)].size());
            const size_t rowBytes = (longest + 7) / 8 * 8;
            std::vector<recovery::test::Row> rows;
            for (int j = first; j <= i; ++j)
                rows.push_back(recovery::test::padNormalPacket(packets[static_cast<size_t>(j)], rowBytes));
            const auto parity = recovery::test::encodeBlock(rows, kM);
            for (int j = 0; j < kM; ++j) {
                Bytes bytes = nettest::buildRecoveryHeader(3, timestampOf(first), kD, static_cast<uint8_t>(j), kK, kM);
                bytes.insert(bytes.end(), parity[static_cast<size_t>(j)].begin(), parity[static_cast<size_t>(j)].end());
                stream.datagrams.push_back({std::move(bytes), atNs, lose(true)});
            }
        }
    }
    return stream;
}

const Stream& theStream()
{
    static const Stream stream = makeStream();
    return stream;
}

// The forger's datagrams at `perSecond` a second of stream time: blocks of
// shape k, m, each opened at the stream packet that came last (or the one
// before, where that starts one of the stream's own blocks), given m - 1
// rows of random bytes in a row, then the next block.
std::vector<Datagram> forgedDatagrams(int perSecond, int k, int m)
{
    std::vector<Datagram> forged;
    if (perSecond <= 0)
        return forged;
    std::mt19937 random(23);
    const int64_t intervalNs = kSecond / perSecond;
    int row = m - 1; // opens a block at the first one
    uint32_t start = 0;
    for (int64_t atNs = kClockStart + intervalNs / 2; atNs < kClockStart + kPackets * kPacketNs; atNs += intervalNs) {
        if (row == m - 1) {
            int packet = static_cast<int>((atNs - kClockStart) / kPacketNs);
            if (packet % kK == 0)
                packet = std::max(packet - 1, 1);
            start = timestampOf(packet);
            row = 0;
        }
        Bytes bytes = nettest::buildRecoveryHeader(3, start, kD, static_cast<uint8_t>(row), static_cast<uint8_t>(k),
                                                   static_cast<uint8_t>(m));
        const size_t header = bytes.size();
        bytes.resize(header + kForgedRowBytes);
        for (size_t b = header; b < bytes.size(); ++b)
            bytes[b] = static_cast<uint8_t>(random());
        forged.push_back({std::move(bytes), atNs, false});
        ++row;
    }
    return forged;
}

// The stream's and the forger's datagrams in the order they arrive (the
// forger's first at equal times).
std::vector<const Datagram*> arrivalOrder(const Stream& stream, const std::vector<Datagram>& forged)
{
    std::vector<const Datagram*> order;
    for (const Datagram& d : forged)
        order.push_back(&d);
    for (const Datagram& d : stream.datagrams)
        order.push_back(&d);
    std::stable_sort(order.begin(), order.end(),
                     [](const Datagram* a, const Datagram* b) { return a->atNs < b->atNs; });
    return order;
}

// Decodes only the stream's own packets (as the codec would refuse junk
// that recovery rebuilt from forged rows) and records which it got.
class StreamDecoder final : public PacketDecoder {
public:
    explicit StreamDecoder(const Stream& stream) : decoded(kPackets, false), stream_(stream) {}

    void processResetPacket(const PacketRecord& record, DecodingContext& context) override
    {
        context.errorLatched = !record.reset || !take(record, context);
    }
    void decodePacket(const PacketRecord& record, DecodingContext& context) override
    {
        if (!context.errorLatched && !take(record, context))
            context.errorLatched = true;
    }

    std::vector<bool> decoded;

private:
    bool take(const PacketRecord& record, DecodingContext& context)
    {
        const uint32_t offset = static_cast<uint32_t>(record.timestamp.value()) - kStart;
        const size_t packet = offset / kD;
        if (offset % kD != 0 || packet >= stream_.payloads.size() || record.duration != kD)
            return false;
        const Bytes& own = stream_.payloads[packet];
        if (own.size() != static_cast<size_t>(record.payloadLength)
            || std::memcmp(own.data(), record.payload, own.size()) != 0)
            return false;
        context.expectedTimestamp = record.timestamp.plus(static_cast<uint64_t>(record.duration));
        decoded[packet] = true;
        return true;
    }

    const Stream& stream_;
};

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct RunResult {
    double cpuSeconds = 0;
    double streamSeconds = 0; // carried (less than the whole when cut short)
    bool cutShort = false;
    uint64_t decodes = 0;
    int lost = 0;
    int lostUnrebuilt = 0;
    int undecoded = 0;
};

// One run of the stream (and the forger's datagrams) through a fresh
// receiver; only the sending is timed.
class IntakeRun {
public:
    explicit IntakeRun(const Stream& stream) : stream_(stream), decoder_(stream)
    {
        platform::installSteadyClock(&clock_);
        ReceiverOptions options;
        options.intake.watchdogThread = false;
        receiver_ = std::make_unique<QuillmuxReceiver>(config_, decoder_, playout_, options);
        receiver_->startIntake();
    }
    ~IntakeRun()
    {
        receiver_.reset();
        platform::installSteadyClock(nullptr);
    }

    RunResult play(const std::vector<const Datagram*>& order)
    {
        RunResult result;
        const double cap = kCutShortCores * kStreamSeconds;
        const double before = processCpuSeconds();
        int64_t lastNs = kClockStart;
        size_t sent = 0;
        for (const Datagram* d : order) {
            if (d->lost)
                continue;
            // The clock is read now and then: a read costs about as much as
            // a healthy packet's intake.
            if (++sent % 16 == 0 && processCpuSeconds() - before > cap) {
                result.cutShort = true;
                break;
            }
            clock_.set(d->atNs);
            followPlayout(d->atNs);
            receiver_->handlePacket(d->bytes.data(), static_cast<uint32_t>(d->bytes.size()), d->atNs, kPort);
            lastNs = d->atNs;
        }
        result.cpuSeconds = processCpuSeconds() - before;
        result.streamSeconds = result.cutShort ? static_cast<double>(lastNs - kClockStart + kPacketNs) * 1e-9
                                               : kPackets * static_cast<double>(kPacketNs) * 1e-9;
        result.decodes = receiver_->redundancyDecoder().decodesRun();
        for (int i = 0; i < kPackets; ++i) {
            const bool decoded = decoder_.decoded[static_cast<size_t>(i)];
            result.undecoded += decoded ? 0 : 1;
            if (stream_.lost[static_cast<size_t>(i)]) {
                ++result.lost;
                result.lostUnrebuilt += decoded ? 0 : 1;
            }
        }
        return result;
    }

private:
    // The playout side as the receiver worker runs it: once the stream
    // decodes, its position follows the stream's packets one decoder delay
    // after they came.
    void followPlayout(int64_t nowNs)
    {
        const bool playing = decoder_.decoded[0];
        playout_.buffered = playing;
        if (!playing)
            return;
        const auto delayNs = static_cast<int64_t>(static_cast<double>(config_.qmuxDecoderDelay.load()) * 1e9);
        const int64_t played = nowNs - kClockStart - delayNs;
        if (played < 0)
            return;
        const uint64_t schedule = timestampOf(static_cast<int>(played / kPacketNs));
        if (Timestamp::isBefore(Timestamp(playout_.current.load()), Timestamp(schedule)))
            playout_.current = schedule;
        receiver_->setPlayoutPosition(Timestamp(playout_.current.load()));
    }

    const Stream& stream_;
    platform::ManualSteadyClock clock_{kClockStart};
    QuillmuxInstanceConfig config_;
    nettest::FakePlayout playout_;
    StreamDecoder decoder_;
    std::unique_ptr<QuillmuxReceiver> receiver_;
};

RunResult runOnce(const Stream& stream, const std::vector<const Datagram*>& order)
{
    IntakeRun run(stream);
    return run.play(order);
}

// Args: forged datagrams a second, their blocks' k and m.
void BM_ForgedRecoveryBlocks(benchmark::State& state)
{
    const int perSecond = static_cast<int>(state.range(0));
    const int k = static_cast<int>(state.range(1));
    const int m = static_cast<int>(state.range(2));
    const Stream& stream = theStream();
    const std::vector<Datagram> forged = forgedDatagrams(perSecond, k, m);
    const std::vector<const Datagram*> healthyOrder = arrivalOrder(stream, {});
    const std::vector<const Datagram*> forgedOrder = arrivalOrder(stream, forged);

    RunResult healthy, attacked;
    double healthyCpu = 0, attackedCpu = 0, healthySeconds = 0, attackedSeconds = 0;
    double healthyDecodes = 0, attackedDecodes = 0;
    for (auto _ : state) {
        healthy = runOnce(stream, healthyOrder);
        attacked = runOnce(stream, forgedOrder);
        state.SetIterationTime(attacked.cpuSeconds);
        healthyCpu += healthy.cpuSeconds;
        attackedCpu += attacked.cpuSeconds;
        healthySeconds += healthy.streamSeconds;
        attackedSeconds += attacked.streamSeconds;
        healthyDecodes += static_cast<double>(healthy.decodes);
        attackedDecodes += static_cast<double>(attacked.decodes);
    }
    const double iterations = static_cast<double>(state.iterations());
    const double coreHealthy = healthyCpu / healthySeconds;
    const double coreForged = attackedCpu / attackedSeconds;
    state.counters["core_healthy"] = coreHealthy;
    state.counters["core_forged"] = coreForged;
    state.counters["core_above"] = coreForged - coreHealthy;
    state.counters["decodes_healthy"] = healthyDecodes / iterations;
    state.counters["decodes_forged"] = attackedDecodes / iterations;
    state.counters["stream_s"] = attackedSeconds / iterations;
    state.counters["forged_sent"] = static_cast<double>(forged.size());
    state.counters["lost"] = attacked.lost;
    state.counters["lost_unrebuilt"] = attacked.lostUnrebuilt;
    state.counters["undecoded"] = attacked.undecoded;
    if (coreForged - coreHealthy > kBudgetCores)
        state.SetLabel("over budget");
    char text[256];
    if (healthy.cutShort || attacked.cutShort) {
        std::snprintf(text, sizeof text,
                      "cut short after %.2f s of stream: %.3f of a core beside the forger (%.0f decodes), "
                      "%.4f alone",
                      attacked.streamSeconds, coreForged, attackedDecodes / iterations, coreHealthy);
        state.SkipWithError(text);
        return;
    }
    // Every run is the same, so the last one tells for all.
    if (healthy.lostUnrebuilt > 0 || attacked.lostUnrebuilt > 0) {
        std::snprintf(text, sizeof text,
                      "lost packets of the stream not rebuilt: %d of %d alone, %d of %d beside the forger "
                      "(core %.3f alone, %.3f beside it; %.0f decodes)",
                      healthy.lostUnrebuilt, healthy.lost, attacked.lostUnrebuilt, attacked.lost, coreHealthy,
                      coreForged, attackedDecodes / iterations);
        state.SkipWithError(text);
    }
}
BENCHMARK(BM_ForgedRecoveryBlocks)
    ->ArgNames({"forged_per_s", "k", "m"})
    ->Args({0, 0, 0})
    ->Args({100, 160, 96})
    ->Args({1000, 160, 96})
    ->Args({100, 64, 64})
    ->Args({1000, 64, 64})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
