// The work forged recovery packets force on the packet thread, and what
// they cost the stream: the random-payload stream of forger_cost.h (its
// shape, counters and failures are told there) alone and beside each
// forger, at a few rates (forged packets a second):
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
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "forger_cost.h"
#include "support/net/packet_builder.h"

namespace {

using namespace benchsupport;

constexpr uint32_t kForgedRowBytes = 4080;
// The own-shape forger's rows are this much longer than the block's own.
constexpr std::array<size_t, 4> kOtherRowBytes{8, 16, 32, 512};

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
        int packet = streamPlaceAt(atNs);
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
        const int streamBlock = streamPlaceAt(atNs) / kK;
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

// The forger's datagrams beside the random-payload stream, judged by the
// stand-in decoder.
void measureBeside(benchmark::State& state, const std::vector<Datagram>& forged)
{
    benchsupport::measure(state, randomPayloadStream(), forged, makeStandInDecoder);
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
    measureBeside(state, largeShapeDatagrams(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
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
    measureBeside(state, offGridDatagrams(randomPayloadStream(), static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ForgedOwnShapeOffGrid)->Arg(10)->Apply(atTheForgersRates);

// Arg: forged datagrams a second.
void BM_ForgedOwnShapeOtherRowBytes(benchmark::State& state)
{
    measureBeside(state, otherRowBytesDatagrams(randomPayloadStream(), static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ForgedOwnShapeOtherRowBytes)->Apply(atTheForgersRates);

// Arg: forged datagrams a second.
void BM_ForgedNormalPacketsAhead(benchmark::State& state)
{
    measureBeside(state, normalAheadDatagrams(randomPayloadStream(), static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ForgedNormalPacketsAhead)->Apply(atTheForgersRates);

} // namespace
