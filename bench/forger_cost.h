#pragma once
// What a forger's datagrams cost the packet thread, and what they cost the
// stream: a healthy protected stream through the receiver's intake at its
// own pace (synthetic arrival times, the playout position one decoder delay
// behind), once alone and once beside the forger. The forged-traffic
// benchmarks share it; each builds its forger's datagrams and measures them.
//
// The stream: 2,040-sample packets at 192 kHz, a reset packet every 94,
// blocks of 8 normal and 3 recovery packets, 2 % of its datagrams lost
// (never more in a block than its recovery repairs). Its payloads are one
// of two kinds, each with the decoder that judges them:
//   random bytes, judged by a stand-in decoder that takes the stream's own
//     bytes at their place and nothing else (as the codec would refuse
//     junk), at next to no cost of its own;
//   encoded audio, decoded by the codec (the benchmark that builds such a
//     stream makes the decoder).
//
// Counters:
//   core_healthy, core_forged: process CPU time of a run over the stream
//     seconds it carried (a fraction of one core), the least of kPairs runs
//     alone and beside the forger, taken in turns (the least is the one a
//     busy machine disturbed least);
//     core_above: core_forged - core_healthy;
//   decodes_healthy, decodes_forged: erasure decodes packet recovery ran;
//   tries: packets the decoder tried beside the forger (up to the first
//     that failed in each run it was asked to try): a held stream proves
//     itself so before it may take over;
//   lost, lost_unrebuilt: the stream's normal packets lost on the way, and
//     those of them the decoder never got;
//   undecoded: the stream's packets the decoder never got at all (one lost
//     for good costs those after it up to the next reset packet);
//   forged_decoded: payloads the stream never sent that the decoder got:
//     the stand-in counts those in one of the stream's places (every loss
//     is one recovery repairs, so the stream's copy or recovery's could
//     fill each), the codec every packet it decoded that is not the
//     stream's own at its place;
//   forged_sent: the forger's datagrams;
//   stream_s: the stream seconds a forged run carried.
// The benchmark fails (reports an error) when core_above passes
// kBudgetCores, when a run leaves a lost packet unrebuilt or a stream packet
// undecoded or a forged payload decoded (alone or beside the forger), or
// when a run passes kCutShortCores (five times the budget): it stops there,
// so that one iteration stays short whatever the forger forces, and the
// packets it never sent count for nothing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "net/quillmux_receiver.h"
#include "status/instance_config.h"
#include "support/net/packet_builder.h"

namespace benchsupport {

using nettest::Bytes;

constexpr uint32_t kRate = 192'000;
constexpr uint16_t kD = 2040;
constexpr int kK = 8;
constexpr int kM = 3;
constexpr int kResetEvery = 94;
constexpr double kStreamSeconds = 5.0;
constexpr int kPackets = static_cast<int>(kStreamSeconds * kRate / kD) / kK * kK; // whole blocks
constexpr int kBlocks = kPackets / kK;
constexpr uint32_t kStart = 50'000'000;
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kPacketNs = int64_t{kD} * kSecond / kRate; // 10.625 ms, exact
constexpr int64_t kClockStart = 1000 * kSecond;
// What a forger may cost above the same stream without it.
constexpr double kBudgetCores = 0.05;

uint32_t timestampOf(int packet);

// The header fields of the stream's packet `i`.
nettest::HeaderFields streamFields(int i);

// The stream's packet on the grid at `atNs`: the last one that came.
int streamPlaceAt(int64_t atNs);

struct Datagram {
    Bytes bytes;
    int64_t atNs;
    bool lost; // on the way: never sent
};

// What the stream's packet carries after its header: a reset packet's
// reset block, and the payload.
struct PacketBody {
    nettest::ResetFields reset;
    Bytes payload;
};

struct Stream {
    std::vector<Bytes> packets;  // each normal packet as sent
    std::vector<Bytes> payloads; // of each normal packet
    std::vector<Datagram> datagrams; // in sending order
    std::vector<bool> lost;      // normal packets the network lost
    std::vector<size_t> rowBytes; // of each block's recovery rows
};

// The stream with `body(i)` in its packet `i` (called in the packets'
// order), its recovery packets and its losses (fixed seeds).
Stream makeStream(const std::function<PacketBody(int)>& body);

// The stream of random payloads, 300 to 600 bytes (built once).
const Stream& randomPayloadStream();

// Calls `forge(atNs, random)` at `perSecond` times a second of stream time
// over the stream's time.
template <typename Forge>
void atForgerTimes(int perSecond, uint32_t seed, Forge forge)
{
    if (perSecond <= 0)
        return;
    std::mt19937 random(seed);
    const int64_t intervalNs = kSecond / perSecond;
    for (int64_t atNs = kClockStart + intervalNs / 2; atNs < kClockStart + kPackets * kPacketNs; atNs += intervalNs)
        forge(atNs, random);
}

// A forger's datagrams at `perSecond` a second of stream time over the
// stream's time, each `forge(atNs, random)`.
template <typename Forge>
std::vector<Datagram> forgedDatagrams(int perSecond, uint32_t seed, Forge forge)
{
    std::vector<Datagram> forged;
    atForgerTimes(perSecond, seed,
                  [&](int64_t atNs, std::mt19937& random) { forged.push_back({forge(atNs, random), atNs, false}); });
    return forged;
}

// The decoder behind the receiver in one run, and what it got.
class RunDecoder : public PacketDecoder {
public:
    explicit RunDecoder(const Stream& stream) : decoded(kPackets, false), stream_(stream) {}
    // The playout side dropped the decoded blocks (the stream moved, or
    // decoding stopped).
    virtual void dropDecodedBlocks() {}

    std::vector<bool> decoded; // the stream's packets it got, by place
    int forgedDecoded = 0;
    uint64_t tries = 0; // packets tried as a held stream's proof

protected:
    // The stream's place the record stands in (the stream's duration at a
    // timestamp on its grid), or -1.
    static int placeOf(const PacketRecord& record);
    // The record carries the stream's own payload of `place`.
    bool carriesOwn(const PacketRecord& record, int place) const;
    // A run of `count` packets was tried and the first `decodes` decoded:
    // counts those the decoder tried (up to the first that failed) and
    // returns `decodes`.
    uint32_t tried(uint32_t decodes, uint32_t count);

    const Stream& stream_;
};

// Makes the decoder of one run; `config` is the receiver's, and outlives it.
using DecoderMaker = std::unique_ptr<RunDecoder> (*)(const Stream& stream, QuillmuxInstanceConfig& config);

// The stand-in decoder of the random-payload stream.
std::unique_ptr<RunDecoder> makeStandInDecoder(const Stream& stream, QuillmuxInstanceConfig& config);

// Runs `stream` alone and beside the forged datagrams in turns, each run
// decoded by a fresh `makeDecoder`'s, sets the counters, and reports an
// error naming each figure over its limit.
void measure(benchmark::State& state, const Stream& stream, const std::vector<Datagram>& forged,
             DecoderMaker makeDecoder);

// One iteration for each set of arguments, timed as measure() sets it (the
// least CPU time of a run beside the forger), in milliseconds.
void oneRunTimedByItself(benchmark::internal::Benchmark* b);

} // namespace benchsupport
