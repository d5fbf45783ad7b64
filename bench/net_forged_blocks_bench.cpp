// The work forged recovery packets force on the packet thread, and what
// they cost the stream: a healthy protected stream through the receiver's
// intake at its own pace (synthetic arrival times, the playout position one
// decoder delay behind), once alone and once beside a forger.
//
// The stream: 2,040-sample packets at 192 kHz, a reset packet every 94,
// blocks of 8 normal and 3 recovery packets, 2 % of its datagrams lost
// (never more in a block than its recovery repairs).
// The forgers, each at a few rates (forged packets a second):
//   large shape (BM_ForgedRecoveryBlocks): blocks that start on the
//     stream's packet grid (beside the stream's own block starts) with the
//     stream's duration, a large k and m, 4,080-byte rows of random bytes,
//     one row fewer than m, opened where the stream has just got to, so the
//     stream's packets still to come land in them one by one and each may
//     make recovery try the block again;
//   own shape off the grid (BM_ForgedOwnShapeOffGrid): blocks of the
//     stream's k, m, duration and row size that start on its packet grid 1
//     to 7 packets after one of its block starts (each overlaps two of the
//     stream's blocks), 1 to 20 blocks ahead of the stream, rows 0, 1 and 2
//     of random bytes;
//   own shape, other row sizes (BM_ForgedOwnShapeOtherRowBytes): rows of
//     random bytes with the stream's k, m and duration at the start of the
//     stream's block whose recovery packets come next, before them, 8 to
//     512 bytes longer than the block's own (four sizes);
//   normal packets ahead (BM_ForgedNormalPacketsAhead): the stream's header
//     and duration for the place on its packet grid 0.3 s after the
//     forger's time, random payloads as long as the stream's packet there:
//     a copy that came ahead of the stream, standing for the stream's own.
//
// Counters:
//   core_healthy, core_forged: process CPU time of a run over the stream
//     seconds it carried (a fraction of one core), the least of kPairs runs
//     alone and beside the forger, taken in turns (the least is the one a
//     busy machine disturbed least);
//     core_above: core_forged - core_healthy;
//   decodes_healthy, decodes_forged: erasure decodes packet recovery ran;
//   lost, lost_unrebuilt: the stream's normal packets lost on the way, and
//     those of them the decoder never got;
//   undecoded: the stream's packets the decoder never got at all (one lost
//     for good costs those after it up to the next reset packet);
//   forged_decoded: payloads the stream never sent that the decoder got in
//     one of the stream's places (every loss is one recovery repairs, so
//     the stream's copy or recovery's could fill each);
//   stream_s: the stream seconds a forged run carried.
// The benchmark fails (reports an error) when core_above passes
// kBudgetCores, when a run leaves a lost packet unrebuilt or a stream packet
// undecoded or a forged payload decoded (alone or beside the forger), or
// when a run passes
// kCutShortCores (five times the budget): it stops there, so that one
// iteration stays short whatever recovery spends, and the packets it never
// sent count for nothing.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <limits>
#include <random>
#include <string>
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
constexpr int kBlocks = kPackets / kK;
constexpr uint32_t kStart = 50'000'000;
constexpr int32_t kPort = 5000;
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kPacketNs = int64_t{kD} * kSecond / kRate; // 10.625 ms, exact
constexpr int64_t kClockStart = 1000 * kSecond;
constexpr uint32_t kForgedRowBytes = 4080;
// What forged recovery packets may cost above the same stream without them.
constexpr double kBudgetCores = 0.05;
// Runs alone and beside the forger, in turns, in the one iteration of each
// benchmark: the least of a few is the figure, however briefly the
// benchmarks run. One iteration whatever the minimum time asks: every run
// starts and stops a receiver's logger thread, which takes up to a tenth
// of a second of wall time (it naps while idle).
constexpr int kPairs = 5;
// The own-shape forger's rows are this much longer than the block's own.
constexpr std::array<size_t, 4> kOtherRowBytes{8, 16, 32, 512};

uint32_t timestampOf(int packet) { return kStart + static_cast<uint32_t>(packet) * kD; }

// The header fields of the stream's packet `i`.
nettest::HeaderFields streamFields(int i)
{
    nettest::HeaderFields f;
    f.version = 3;
    f.reset = i % kResetEvery == 0;
    f.pilotOn = true;
    f.timestamp = timestampOf(i);
    f.duration = kD;
    return f;
}

struct Datagram {
    Bytes bytes;
    int64_t atNs;
    bool lost; // on the way: never sent
};

struct Stream {
    std::vector<Bytes> payloads; // of each normal packet
    std::vector<Datagram> datagrams; // in sending order
    std::vector<bool> lost;      // normal packets the network lost
    std::vector<size_t> rowBytes; // of each block's recovery rows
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
        const nettest::HeaderFields f = streamFields(i);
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
            stream.rowBytes.push_back(rowBytes);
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

// A recovery packet of the stream's version with `rowBytes` random bytes.
Bytes forgedPacket(uint32_t start, int row, int k, int m, size_t rowBytes, std::mt19937& random)
{
    Bytes bytes = nettest::buildRecoveryHeader(3, start, kD, static_cast<uint8_t>(row), static_cast<uint8_t>(k),
                                               static_cast<uint8_t>(m));
    const size_t header = bytes.size();
    bytes.resize(header + rowBytes);
    for (size_t b = header; b < bytes.size(); ++b)
        bytes[b] = static_cast<uint8_t>(random());
    return bytes;
}

// A forged block of one shape: where it starts and how long its rows are.
struct ForgedBlock {
    uint32_t start = 0;
    size_t rowBytes = 0;
};

// A forger's datagrams at `perSecond` a second of stream time over the
// stream's time, each `forge(atNs, random)`.
template <typename Forge>
std::vector<Datagram> forgedDatagrams(int perSecond, uint32_t seed, Forge forge)
{
    std::vector<Datagram> forged;
    if (perSecond <= 0)
        return forged;
    std::mt19937 random(seed);
    const int64_t intervalNs = kSecond / perSecond;
    for (int64_t atNs = kClockStart + intervalNs / 2; atNs < kClockStart + kPackets * kPacketNs; atNs += intervalNs)
        forged.push_back({forge(atNs, random), atNs, false});
    return forged;
}

// A forger's datagrams at `perSecond` a second of stream time: `rows` rows
// of random bytes in a row for each block that `next(atNs, random)` opens
// when the previous one has them all, then the next block.
template <typename NextBlock>
std::vector<Datagram> forgedBlockDatagrams(int perSecond, int k, int m, int rows, uint32_t seed, NextBlock next)
{
    int row = rows; // opens a block at the first one
    ForgedBlock block;
    return forgedDatagrams(perSecond, seed, [&](int64_t atNs, std::mt19937& random) {
        if (row == rows) {
            block = next(atNs, random);
            row = 0;
        }
        return forgedPacket(block.start, row++, k, m, block.rowBytes, random);
    });
}

// The large-shape forger's: blocks of shape k, m, each opened at the stream
// packet that came last (or the one before, where that starts one of the
// stream's own blocks), given m - 1 rows.
std::vector<Datagram> largeShapeDatagrams(int perSecond, int k, int m)
{
    return forgedBlockDatagrams(perSecond, k, m, m - 1, 23, [](int64_t atNs, std::mt19937&) {
        int packet = static_cast<int>((atNs - kClockStart) / kPacketNs);
        if (packet % kK == 0)
            packet = std::max(packet - 1, 1);
        return ForgedBlock{timestampOf(packet), kForgedRowBytes};
    });
}

// The off-grid forger's: blocks of the stream's shape that start 1 to 7
// packets after one of the stream's block starts, 1 to 20 blocks ahead of
// the block the stream is in, with rows as long as the longer of the two
// stream blocks they overlap (the last one's past the stream's end); rows
// 0, 1 and 2.
std::vector<Datagram> offGridDatagrams(const Stream& stream, int perSecond)
{
    const auto rowBytesOf = [&](int block) {
        return stream.rowBytes[static_cast<size_t>(std::min(block, kBlocks - 1))];
    };
    return forgedBlockDatagrams(perSecond, kK, kM, kM, 29, [&](int64_t atNs, std::mt19937& random) {
        const int streamBlock = static_cast<int>((atNs - kClockStart) / kPacketNs) / kK;
        const int block = streamBlock + 1 + static_cast<int>(random() % 20);
        const uint32_t start = timestampOf(block * kK + 1 + static_cast<int>(random() % (kK - 1)));
        return ForgedBlock{start, std::max(rowBytesOf(block), rowBytesOf(block + 1))};
    });
}

// The normal-packets-ahead forger's: for the place on the stream's packet
// grid 0.3 s after the forger's time (its reset packets' places too), the
// stream's header there as a normal packet's, and random bytes as long as
// the stream's payload there (past the stream's end, as its last).
std::vector<Datagram> normalAheadDatagrams(const Stream& stream, int perSecond)
{
    constexpr int64_t kAheadNs = 300'000'000;
    return forgedDatagrams(perSecond, 37, [&](int64_t atNs, std::mt19937& random) {
        const int place = static_cast<int>((atNs - kClockStart + kAheadNs + kPacketNs - 1) / kPacketNs);
        nettest::HeaderFields fields = streamFields(place);
        fields.reset = false;
        Bytes payload(stream.payloads[static_cast<size_t>(std::min(place, kPackets - 1))].size());
        for (uint8_t& b : payload)
            b = static_cast<uint8_t>(random());
        return nettest::buildPacket(fields, payload);
    });
}

// The other-row-size forger's datagrams at `perSecond` a second: each for
// the stream's block whose recovery packets come next (they go with its
// last normal packet; the forger's go first at equal times), its start and
// shape, with rows longer than its own by each of kOtherRowBytes in turn,
// rows 0, 1 and 2 in turn.
std::vector<Datagram> otherRowBytesDatagrams(const Stream& stream, int perSecond)
{
    std::vector<Datagram> forged;
    std::mt19937 random(31);
    const int64_t intervalNs = kSecond / perSecond;
    const int64_t blockNs = kK * kPacketNs;
    const int64_t lastPacketNs = (kK - 1) * kPacketNs;
    size_t sent = 0;
    for (int64_t atNs = kClockStart + intervalNs / 2;; atNs += intervalNs, ++sent) {
        const int64_t sinceStart = atNs - kClockStart;
        const int block = sinceStart <= lastPacketNs
            ? 0
            : static_cast<int>((sinceStart - lastPacketNs + blockNs - 1) / blockNs);
        if (block >= kBlocks)
            break;
        const size_t rowBytes
            = stream.rowBytes[static_cast<size_t>(block)] + kOtherRowBytes[sent % kOtherRowBytes.size()];
        const int row = static_cast<int>(sent / kOtherRowBytes.size() % kM);
        forged.push_back({forgedPacket(timestampOf(block * kK), row, kK, kM, rowBytes, random), atNs, false});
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
    int forgedDecoded = 0; // payloads the stream never sent, in one of its places

private:
    bool take(const PacketRecord& record, DecodingContext& context)
    {
        const uint32_t offset = static_cast<uint32_t>(record.timestamp.value()) - kStart;
        const size_t packet = offset / kD;
        if (offset % kD != 0 || packet >= stream_.payloads.size() || record.duration != kD)
            return false;
        const Bytes& own = stream_.payloads[packet];
        if (own.size() != static_cast<size_t>(record.payloadLength)
            || std::memcmp(own.data(), record.payload, own.size()) != 0) {
            ++forgedDecoded;
            return false;
        }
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
    int forgedDecoded = 0;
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
        result.forgedDecoded = decoder_.forgedDecoded;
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

// The least CPU a run cost, over the stream seconds it carried, and the
// worst of what the runs that carried the whole stream left undone.
struct Tally {
    double core = std::numeric_limits<double>::infinity();
    double streamSeconds = 0; // of the run cut short, or the last
    bool cutShort = false;
    uint64_t decodes = 0;
    int lost = 0;
    int lostUnrebuilt = 0;
    int undecoded = 0;
    int forgedDecoded = 0;

    void add(const RunResult& run)
    {
        core = std::min(core, run.cpuSeconds / run.streamSeconds);
        if (!cutShort)
            streamSeconds = run.streamSeconds;
        cutShort = cutShort || run.cutShort;
        decodes = std::max(decodes, run.decodes);
        if (run.cutShort)
            return; // the rest of the stream never came
        lost = std::max(lost, run.lost);
        lostUnrebuilt = std::max(lostUnrebuilt, run.lostUnrebuilt);
        undecoded = std::max(undecoded, run.undecoded);
        forgedDecoded = std::max(forgedDecoded, run.forgedDecoded);
    }
};

// Runs the stream alone and beside the forged datagrams in turns, sets the
// counters, and reports an error naming each figure over its limit.
void measure(benchmark::State& state, const std::vector<Datagram>& forged)
{
    const Stream& stream = theStream();
    const std::vector<const Datagram*> healthyOrder = arrivalOrder(stream, {});
    const std::vector<const Datagram*> forgedOrder = arrivalOrder(stream, forged);

    Tally healthy, attacked;
    for (auto _ : state) {
        double leastForgedCpu = std::numeric_limits<double>::infinity();
        // A run cut short is far over its budget already: no more of them.
        for (int pair = 0; pair < kPairs && !healthy.cutShort && !attacked.cutShort; ++pair) {
            const RunResult alone = runOnce(stream, healthyOrder);
            const RunResult beside = runOnce(stream, forgedOrder);
            healthy.add(alone);
            attacked.add(beside);
            leastForgedCpu = std::min(leastForgedCpu, beside.cpuSeconds);
        }
        state.SetIterationTime(leastForgedCpu);
    }
    const double coreAbove = attacked.core - healthy.core;
    state.counters["core_healthy"] = healthy.core;
    state.counters["core_forged"] = attacked.core;
    state.counters["core_above"] = coreAbove;
    state.counters["decodes_healthy"] = static_cast<double>(healthy.decodes);
    state.counters["decodes_forged"] = static_cast<double>(attacked.decodes);
    state.counters["stream_s"] = attacked.streamSeconds;
    state.counters["forged_sent"] = static_cast<double>(forged.size());
    state.counters["lost"] = attacked.lost;
    state.counters["lost_unrebuilt"] = attacked.lostUnrebuilt;
    state.counters["undecoded"] = attacked.undecoded;
    state.counters["forged_decoded"] = attacked.forgedDecoded;

    std::string failures;
    char text[256];
    const auto fail = [&] {
        if (!failures.empty())
            failures += "; ";
        failures += text;
    };
    if (healthy.cutShort || attacked.cutShort) {
        std::snprintf(text, sizeof text, "cut short after %.2f s of stream: core %.3f (limit %.2f)",
                      attacked.cutShort ? attacked.streamSeconds : healthy.streamSeconds,
                      attacked.cutShort ? attacked.core : healthy.core, kCutShortCores);
        fail();
    } else if (coreAbove > kBudgetCores) {
        std::snprintf(text, sizeof text,
                      "core_above %.4f over its budget of %.2f (core %.4f beside the forger, %.4f alone)", coreAbove,
                      kBudgetCores, attacked.core, healthy.core);
        fail();
    }
    if (healthy.lostUnrebuilt > 0 || attacked.lostUnrebuilt > 0) {
        std::snprintf(text, sizeof text, "lost_unrebuilt %d of %d lost beside the forger, %d alone (limit 0)",
                      attacked.lostUnrebuilt, attacked.lost, healthy.lostUnrebuilt);
        fail();
    }
    if (healthy.undecoded > 0 || attacked.undecoded > 0) {
        std::snprintf(text, sizeof text, "undecoded %d of %d packets beside the forger, %d alone (limit 0)",
                      attacked.undecoded, kPackets, healthy.undecoded);
        fail();
    }
    if (healthy.forgedDecoded > 0 || attacked.forgedDecoded > 0) {
        std::snprintf(text, sizeof text, "forged_decoded %d beside the forger, %d alone (limit 0)",
                      attacked.forgedDecoded, healthy.forgedDecoded);
        fail();
    }
    if (failures.empty())
        return;
    std::snprintf(text, sizeof text, " (decodes %llu beside the forger, %llu alone)",
                  static_cast<unsigned long long>(attacked.decodes), static_cast<unsigned long long>(healthy.decodes));
    failures += text;
    state.SkipWithError(failures.c_str());
}

// One iteration for each set of arguments, timed as measure() sets it (the
// least CPU time of a run beside the forger), in milliseconds.
void oneRunTimedByItself(benchmark::internal::Benchmark* b)
{
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

// A forger of datagrams in the stream's own shape: its runs at 100 and 1,000
// forged datagrams a second, after any other rates it was given.
void atTheForgersRates(benchmark::internal::Benchmark* b)
{
    b->ArgName("forged_per_s")->Arg(100)->Arg(1000);
    oneRunTimedByItself(b);
}

// Args: forged datagrams a second, their blocks' k and m.
void BM_ForgedRecoveryBlocks(benchmark::State& state)
{
    measure(state, largeShapeDatagrams(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                                       static_cast<int>(state.range(2))));
}
BENCHMARK(BM_ForgedRecoveryBlocks)
    ->ArgNames({"forged_per_s", "k", "m"})
    ->Args({0, 0, 0})
    ->Args({100, 160, 96})
    ->Args({1000, 160, 96})
    ->Args({100, 64, 64})
    ->Args({1000, 64, 64})
    ->Apply(oneRunTimedByItself);

// Arg: forged datagrams a second.
void BM_ForgedOwnShapeOffGrid(benchmark::State& state)
{
    measure(state, offGridDatagrams(theStream(), static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ForgedOwnShapeOffGrid)->Arg(10)->Apply(atTheForgersRates);

// Arg: forged datagrams a second.
void BM_ForgedOwnShapeOtherRowBytes(benchmark::State& state)
{
    measure(state, otherRowBytesDatagrams(theStream(), static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ForgedOwnShapeOtherRowBytes)->Apply(atTheForgersRates);

// Arg: forged datagrams a second.
void BM_ForgedNormalPacketsAhead(benchmark::State& state)
{
    measure(state, normalAheadDatagrams(theStream(), static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ForgedNormalPacketsAhead)->Apply(atTheForgersRates);

} // namespace
