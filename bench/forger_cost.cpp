#include "forger_cost.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "platform/clock.h"
#include "support/net/receiver_fakes.h"
#include "support/recovery/reference_code.h"

namespace benchsupport {

namespace {

constexpr int32_t kPort = 5000;
// A run whose CPU time passes this share of a core over kStreamSeconds is
// far over its budget: it stops there, so that one iteration stays short
// whatever the forger forces.
constexpr double kCutShortCores = 0.25;
// Runs alone and beside the forger, in turns, in the one iteration of each
// benchmark: the least of a few is the figure, however briefly the
// benchmarks run. One iteration whatever the minimum time asks: every run
// starts and stops a receiver's logger thread, which takes up to a tenth
// of a second of wall time (it naps while idle).
constexpr int kPairs = 5;

// Decodes only the stream's own packets (as the codec would refuse junk
// that recovery rebuilt from forged rows) and records which it got; a run
// of packets tried decodes as far as they are the stream's own, from a
// reset packet on.
class StandInDecoder final : public RunDecoder {
public:
    using RunDecoder::RunDecoder;

    void processResetPacket(const PacketRecord& record, DecodingContext& context) override
    {
        context.errorLatched = !record.reset || !take(record, context);
    }
    void decodePacket(const PacketRecord& record, DecodingContext& context) override
    {
        if (!context.errorLatched && !take(record, context))
            context.errorLatched = true;
    }
    uint32_t tryStream(const PacketRecord* const* packets, uint32_t count, DecodingContext& /*context*/) override
    {
        uint32_t decodes = 0;
        while (decodes < count && (decodes > 0 || packets[0]->reset) && isOwn(*packets[decodes]))
            ++decodes;
        return tried(decodes, count);
    }

private:
    bool isOwn(const PacketRecord& record) const
    {
        const int place = placeOf(record);
        return place >= 0 && carriesOwn(record, place);
    }
    bool take(const PacketRecord& record, DecodingContext& context)
    {
        const int place = placeOf(record);
        if (place < 0)
            return false;
        if (!carriesOwn(record, place)) {
            ++forgedDecoded;
            return false;
        }
        context.expectedTimestamp = record.timestamp.plus(static_cast<uint64_t>(record.duration));
        decoded[static_cast<size_t>(place)] = true;
        return true;
    }
};

// The playout side of a run: the worker's position as the test sets it,
// and the decoded blocks the decoder keeps, dropped as the program's
// playout side drops them.
class RunPlayout final : public nettest::FakePlayout {
public:
    explicit RunPlayout(RunDecoder& decoder) : decoder_(decoder) {}
    void streamMoved(Timestamp timestamp) override
    {
        decoder_.dropDecodedBlocks();
        FakePlayout::streamMoved(timestamp);
    }
    void decodingStopped() override
    {
        decoder_.dropDecodedBlocks();
        FakePlayout::decodingStopped();
    }

private:
    RunDecoder& decoder_;
};

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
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

struct RunResult {
    double cpuSeconds = 0;
    double streamSeconds = 0; // carried (less than the whole when cut short)
    bool cutShort = false;
    uint64_t decodes = 0;
    uint64_t tries = 0;
    int lost = 0;
    int lostUnrebuilt = 0;
    int undecoded = 0;
    int forgedDecoded = 0;
};

// One run of the stream (and the forger's datagrams) through a fresh
// receiver; only the sending is timed.
class IntakeRun {
public:
    IntakeRun(const Stream& stream, DecoderMaker makeDecoder)
        : stream_(stream), decoder_(makeDecoder(stream, config_)), playout_(*decoder_)
    {
        platform::installSteadyClock(&clock_);
        ReceiverOptions options;
        options.intake.watchdogThread = false;
        receiver_ = std::make_unique<QuillmuxReceiver>(config_, *decoder_, playout_, options);
        receiver_->startIntake();
    }
    ~IntakeRun()
    {
        receiver_.reset();
        platform::installSteadyClock(nullptr);
    }
    IntakeRun(const IntakeRun&) = delete;
    IntakeRun& operator=(const IntakeRun&) = delete;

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
        result.tries = decoder_->tries;
        for (int i = 0; i < kPackets; ++i) {
            const bool decoded = decoder_->decoded[static_cast<size_t>(i)];
            result.undecoded += decoded ? 0 : 1;
            if (stream_.lost[static_cast<size_t>(i)]) {
                ++result.lost;
                result.lostUnrebuilt += decoded ? 0 : 1;
            }
        }
        result.forgedDecoded = decoder_->forgedDecoded;
        return result;
    }

private:
    // The playout side as the receiver worker runs it: once the stream
    // decodes, its position follows the stream's packets one decoder delay
    // after they came.
    void followPlayout(int64_t nowNs)
    {
        const bool playing = decoder_->decoded[0];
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
    std::unique_ptr<RunDecoder> decoder_;
    RunPlayout playout_;
    std::unique_ptr<QuillmuxReceiver> receiver_;
};

RunResult runOnce(const Stream& stream, DecoderMaker makeDecoder, const std::vector<const Datagram*>& order)
{
    IntakeRun run(stream, makeDecoder);
    return run.play(order);
}

// The least CPU a run cost, over the stream seconds it carried, and the
// worst of what the runs that carried the whole stream left undone.
struct Tally {
    double core = std::numeric_limits<double>::infinity();
    double streamSeconds = 0; // of the run cut short, or the last
    bool cutShort = false;
    uint64_t decodes = 0;
    uint64_t tries = 0;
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
        tries = std::max(tries, run.tries);
        if (run.cutShort)
            return; // the rest of the stream never came
        lost = std::max(lost, run.lost);
        lostUnrebuilt = std::max(lostUnrebuilt, run.lostUnrebuilt);
        undecoded = std::max(undecoded, run.undecoded);
        forgedDecoded = std::max(forgedDecoded, run.forgedDecoded);
    }
};

} // namespace

uint32_t timestampOf(int packet) { return kStart + static_cast<uint32_t>(packet) * kD; }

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

int streamPlaceAt(int64_t atNs) { return static_cast<int>((atNs - kClockStart) / kPacketNs); }

Stream makeStream(const std::function<PacketBody(int)>& body)
{
    Stream stream;
    std::mt19937 lossRandom(7);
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
        PacketBody packet = body(i);
        stream.packets.push_back(nettest::buildPacket(streamFields(i), packet.payload, packet.reset));
        stream.payloads.push_back(std::move(packet.payload));
        const int64_t atNs = kClockStart + i * kPacketNs;
        const bool lost = lose(i != 0);
        stream.lost[static_cast<size_t>(i)] = lost;
        stream.datagrams.push_back({stream.packets.back(), atNs, lost});

        if (i % kK == kK - 1) {
            const int first = i - (kK - 1);
            size_t longest = 0;
            for (int j = first; j <= i; ++j)
                longest = std::max(longest, stream.packets[static_cast<size_t>(j)].size());
            const size_t rowBytes = (longest + 7) / 8 * 8;
            stream.rowBytes.push_back(rowBytes);
            std::vector<recovery::test::Row> rows;
            for (int j = first; j <= i; ++j)
                rows.push_back(recovery::test::padNormalPacket(stream.packets[static_cast<size_t>(j)], rowBytes));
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

const Stream& randomPayloadStream()
{
    static const Stream stream = [] {
        std::mt19937 random(11);
        return makeStream([&](int) {
            PacketBody packet;
            packet.payload.resize(300 + random() % 300);
            for (uint8_t& b : packet.payload)
                b = static_cast<uint8_t>(random());
            for (uint8_t& b : packet.reset.block)
                b = static_cast<uint8_t>(random());
            return packet;
        });
    }();
    return stream;
}

int RunDecoder::placeOf(const PacketRecord& record)
{
    const uint32_t offset = static_cast<uint32_t>(record.timestamp.value()) - kStart;
    if (offset % kD != 0 || offset / kD >= static_cast<uint32_t>(kPackets) || record.duration != kD)
        return -1;
    return static_cast<int>(offset / kD);
}

bool RunDecoder::carriesOwn(const PacketRecord& record, int place) const
{
    const Bytes& own = stream_.payloads[static_cast<size_t>(place)];
    return own.size() == static_cast<size_t>(record.payloadLength)
        && std::memcmp(own.data(), record.payload, own.size()) == 0;
}

uint32_t RunDecoder::tried(uint32_t decodes, uint32_t count)
{
    tries += decodes < count ? decodes + 1 : count;
    return decodes;
}

std::unique_ptr<RunDecoder> makeStandInDecoder(const Stream& stream, QuillmuxInstanceConfig& /*config*/)
{
    return std::make_unique<StandInDecoder>(stream);
}

void measure(benchmark::State& state, const Stream& stream, const std::vector<Datagram>& forged,
             DecoderMaker makeDecoder)
{
    const std::vector<const Datagram*> healthyOrder = arrivalOrder(stream, {});
    const std::vector<const Datagram*> forgedOrder = arrivalOrder(stream, forged);

    Tally healthy, attacked;
    for (auto _ : state) {
        double leastForgedCpu = std::numeric_limits<double>::infinity();
        // A run cut short is far over its budget already: no more of them.
        for (int pair = 0; pair < kPairs && !healthy.cutShort && !attacked.cutShort; ++pair) {
            const RunResult alone = runOnce(stream, makeDecoder, healthyOrder);
            const RunResult beside = runOnce(stream, makeDecoder, forgedOrder);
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
    state.counters["tries"] = static_cast<double>(attacked.tries);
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
    std::snprintf(text, sizeof text, " (decodes %llu beside the forger, %llu alone; tries %llu)",
                  static_cast<unsigned long long>(attacked.decodes), static_cast<unsigned long long>(healthy.decodes),
                  static_cast<unsigned long long>(attacked.tries));
    failures += text;
    state.SkipWithError(failures.c_str());
}

void oneRunTimedByItself(benchmark::internal::Benchmark* b)
{
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

} // namespace benchsupport
