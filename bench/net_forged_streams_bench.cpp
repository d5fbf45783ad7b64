// What forged new streams cost the packet thread while a stream plays, the
// codec's work included: a reset packet the playing stream does not explain
// starts a held stream (a restarted encoder's, perhaps), which proves itself
// by decoding before it may take over; a forger that sends reset packets
// with packets after them makes that proof run again and again.
//
// The stream is forger_cost.h's (its shape, counters and failures are told
// there) in encoded audio: the closed-loop test encoder's version 3 at
// 320 kbit/s, decoded by the codec's block decoder behind the adapter the
// program puts behind its receiver, into a decoded-audio store.
//
// The forger (BM_ForgedNewStreams), at 100 and 1,000 new streams a second:
// each a reset packet on the stream's packet grid with its duration, at a
// place taken in turn near the stream (0.2 to 0.5 s either side of the
// place it has got to), behind it and ahead of it (0.5 to 2 s) and far away
// (20 s to nearly 3 h either way), then the 4 packets on its grid after it,
// sent at an encoder's pace. Their bodies are random bytes as the stream's
// packets are laid out (decodable:0), or byte-for-byte copies of one of the
// stream's reset packets and the 4 after it but for their timestamps
// (decodable:1): they decode, the worst case for the proof.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "codec/block_decoder.h"
#include "codec/decoded_audio_store.h"
#include "forger_cost.h"
#include "player/receiver_playout.h"
#include "support/codec/closed_loop_encoder.h"
#include "support/net/packet_builder.h"

namespace {

using namespace benchsupport;

constexpr int kFollowers = 4;
// The stream's reset packets with kFollowers packets of the stream after
// them: the copies' sources.
constexpr int kCopySources = (kPackets - 1 - kFollowers) / kResetEvery + 1;
// Two seconds of the stream's samples: the store's ring (nothing takes the
// blocks out, and a block's place in the ring wraps).
constexpr uint32_t kStoreSlots = 2 * kRate;

// Packets of the stream in `seconds`, to the nearest.
constexpr int packetsIn(double seconds) { return static_cast<int>(seconds * kRate / kD + 0.5); }

// How far from the place the stream has got to a forged new stream starts
// (in packets), one range after the other. Nearer than the first, a forged
// packet comes first for one of the stream's places (before the stream's
// own, or before recovery rebuilds a lost one) where it may pass for the
// stream's own copy, which a clear stream plays: the cost of forged copies,
// not of held streams.
struct PlaceRange {
    int nearest;
    int farthest;
    bool behind;
    bool ahead;
};
constexpr std::array<PlaceRange, 4> kPlaces{{
    // Near: within the network's reach of the stream (half the decoder
    // delay), beyond how far ahead a copy may pass for its own.
    {packetsIn(0.2), packetsIn(0.5), true, true},
    // Behind and ahead, beyond the network's reach.
    {packetsIn(0.5) + 1, packetsIn(2.0), true, false},
    {packetsIn(0.5) + 1, packetsIn(2.0), false, true},
    // Far away, within half the timestamp circle either way.
    {packetsIn(20.0), 1'000'000, true, true},
}};

// The codec's block decoder as the program puts it behind its receiver,
// telling which packets decoded and counting the packets it tried.
class CodecDecoder final : public RunDecoder {
public:
    CodecDecoder(const Stream& stream, QuillmuxInstanceConfig& config)
        : RunDecoder(stream), store_(kStoreSlots), decoder_(config, store_), adapter_(decoder_)
    {
    }

    void processResetPacket(const PacketRecord& record, DecodingContext& context) override
    {
        const Timestamp before = context.expectedTimestamp;
        adapter_.processResetPacket(record, context);
        count(record, context, before);
    }
    void decodePacket(const PacketRecord& record, DecodingContext& context) override
    {
        const Timestamp before = context.expectedTimestamp;
        adapter_.decodePacket(record, context);
        count(record, context, before);
    }
    uint32_t tryStream(const PacketRecord* const* packets, uint32_t count, DecodingContext& context) override
    {
        return tried(adapter_.tryStream(packets, count, context), count);
    }
    void dropDecodedBlocks() override { store_.clear(); }

private:
    // A record decoded (its block stored) moves the context on past it: it
    // is the stream's own packet at its place, or one the stream never sent.
    void count(const PacketRecord& record, const DecodingContext& context, Timestamp before)
    {
        const Timestamp after = record.timestamp.plus(static_cast<uint64_t>(record.duration));
        if (context.errorLatched || context.expectedTimestamp == before || !(context.expectedTimestamp == after))
            return;
        const int place = placeOf(record);
        if (place >= 0 && carriesOwn(record, place))
            decoded[static_cast<size_t>(place)] = true;
        else
            ++forgedDecoded;
    }

    codec::DecodedAudioStore store_;
    codec::QuillmuxBlockDecoder decoder_;
    player::BlockDecoderAdapter adapter_;
};

std::unique_ptr<RunDecoder> makeCodecDecoder(const Stream& stream, QuillmuxInstanceConfig& config)
{
    return std::make_unique<CodecDecoder>(stream, config);
}

// The stream in encoded audio: two tones a channel and a quiet one on the
// quadrature channel, through the closed-loop test encoder, whose packets
// decode bit for bit (built once).
const Stream& encodedStream()
{
    static const Stream stream = [] {
        codec_test::StreamSettings settings;
        settings.duration = kD;
        settings.sampleRate = kRate;
        // The header's length enters the decoder's bit budget.
        settings.headerLength = static_cast<int32_t>(nettest::buildHeader(streamFields(0)).size());
        codec_test::ClosedLoopEncoder encoder(settings, 5);
        encoder.setTimestamp(Timestamp(kStart));
        const uint32_t k = encoder.samplesPerPacket();
        std::vector<float> a(k), b(k), c(k);
        return makeStream([&](int i) {
            for (uint32_t j = 0; j < k; ++j) {
                const double t = (static_cast<double>(i) * k + j) / settings.codedSampleRate;
                a[j] = static_cast<float>(0.4 * std::sin(2 * M_PI * 440 * t) + 0.1 * std::sin(2 * M_PI * 3'100 * t));
                b[j] = static_cast<float>(0.4 * std::sin(2 * M_PI * 660 * t + 1.0));
                c[j] = static_cast<float>(0.05 * std::sin(2 * M_PI * 1'000 * t));
            }
            const auto packet = encoder.encode(a.data(), b.data(), c.data(), streamFields(i).reset);
            PacketBody body;
            std::copy(packet->resetBlock, packet->resetBlock + body.reset.block.size(), body.reset.block.begin());
            body.payload.assign(packet->payload, packet->payload + packet->payloadLength);
            return body;
        });
    }();
    return stream;
}

// The stream's packet `packet` as it sent it, but for `timestamp` in its
// header.
Bytes restamped(const Stream& stream, int packet, uint32_t timestamp)
{
    nettest::HeaderFields fields = streamFields(packet);
    const auto headerBytes = static_cast<std::ptrdiff_t>(nettest::buildHeader(fields).size());
    fields.timestamp = timestamp;
    Bytes bytes = nettest::buildHeader(fields);
    const Bytes& own = stream.packets[static_cast<size_t>(packet)];
    bytes.insert(bytes.end(), own.begin() + headerBytes, own.end());
    return bytes;
}

// Random bytes laid out as the stream's packet `packet`: its header with
// `timestamp`, a reset block where it has one, a payload as long as its own.
Bytes randomLike(const Stream& stream, int packet, uint32_t timestamp, std::mt19937& random)
{
    nettest::HeaderFields fields = streamFields(packet);
    fields.timestamp = timestamp;
    nettest::ResetFields reset;
    for (uint8_t& b : reset.block)
        b = static_cast<uint8_t>(random());
    Bytes payload(stream.payloads[static_cast<size_t>(packet)].size());
    for (uint8_t& b : payload)
        b = static_cast<uint8_t>(random());
    return nettest::buildPacket(fields, payload, reset);
}

// Packets from the place the stream has got to, in the range `range` of
// kPlaces.
int offsetIn(const PlaceRange& range, std::mt19937& random)
{
    const auto span = static_cast<uint32_t>(range.farthest - range.nearest + 1);
    const int distance = range.nearest + static_cast<int>(random() % span);
    const bool behind = range.behind && (!range.ahead || random() % 2 == 0);
    return behind ? -distance : distance;
}

// The forger's datagrams: `perSecond` new streams a second of stream time,
// decodable copies of the stream's or random bytes.
std::vector<Datagram> newStreamDatagrams(const Stream& stream, int perSecond, bool decodable)
{
    std::vector<Datagram> forged;
    size_t started = 0;
    atForgerTimes(perSecond, 41, [&](int64_t atNs, std::mt19937& random) {
        const PlaceRange& range = kPlaces[started++ % kPlaces.size()];
        const int start = streamPlaceAt(atNs) + offsetIn(range, random);
        const int source = kResetEvery * static_cast<int>(random() % static_cast<uint32_t>(kCopySources));
        for (int j = 0; j <= kFollowers; ++j) {
            const uint32_t timestamp = timestampOf(start + j);
            forged.push_back({decodable ? restamped(stream, source + j, timestamp)
                                        : randomLike(stream, source + j, timestamp, random),
                              atNs + j * kPacketNs, false});
        }
    });
    return forged;
}

// Args: forged new streams a second, 1 where they decode.
void BM_ForgedNewStreams(benchmark::State& state)
{
    const Stream& stream = encodedStream();
    measure(state, stream, newStreamDatagrams(stream, static_cast<int>(state.range(0)), state.range(1) != 0),
            makeCodecDecoder);
}
BENCHMARK(BM_ForgedNewStreams)
    ->ArgNames({"streams_per_s", "decodable"})
    ->ArgsProduct({{100, 1000}, {0, 1}})
    ->Apply(oneRunTimedByItself);

} // namespace
