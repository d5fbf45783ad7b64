// A protected stream with recovery packets and a fixed loss pattern, sent
// over real UDP on 127.0.0.1 into a running receiver: every packet reaches
// the decoder in order, the dropped ones rebuilt and marked recovered.
#include <chrono>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec/block_decoder.h"
#include "codec/decoded_audio_store.h"
#include "net/packet_header.h"
#include "net/quillmux_receiver.h"
#include "support/net/packet_builder.h"
#include "status/instance_config.h"
#include "support/net/receiver_fakes.h"
#include "support/net/test_instance.h"
#include "support/net/udp_util.h"
#include "support/codec/closed_loop_encoder.h"
#include "support/recovery/protected_stream.h"
#include "support/recovery/reference_code.h"

using namespace std::chrono_literals;

namespace {

// Each packet goes into the expected list before the loss pattern decides whether it is sent, so a
// dropped one can reach the decoder only by being rebuilt from its block's recovery packets. The
// comparison runs after the receiver has stopped.
TEST(ReceiverLoopback, LossesUpToMPerBlockComeOutOfTheReceiverComplete)
{
    nettest::TestInstance instance;
    nettest::RecordingDecoder decoder;
    nettest::FakePlayout playout;
    ReceiverOptions options;
    options.contexts = 16;
    // The receiver is declared after the instance, decoder and playout it works with, so it is
    // destroyed before them, also when an ASSERT leaves the test early.
    auto receiver = std::make_unique<QuillmuxReceiver>(instance.config(), decoder, playout, options);
    // Set here because the context belongs to the receiver, which must exist first, and before
    // start() so that no packet arrives ahead of it.
    decoder.pool = &receiver->context(0);

    const int port = nettest::freeUdpPort();
    ASSERT_TRUE(receiver->start());
    receiver->network().withSource(receiver->network().firstSourceId(),
                                   [port](Networking::UdpSource& source, int32_t& entryPort) {
                                       source.setIpMode(Networking::kIpModeIpv4);
                                       source.setPort(std::to_string(port));
                                       source.open();
                                       entryPort = port;
                                   });

    // 30 blocks of k = 8, m = 3; the loss pattern takes up to 3 packets of
    // a block (never the stream's first, its reset packet).
    constexpr int kBlocks = 30, k = 8, m = 3;
    // The set sizes are 0, 2, 1, 3, 1, 3. With 3 lost, 5 normal and 3 recovery packets arrive,
    // which is exactly k = 8; a fourth loss would leave too few to rebuild the block.
    const std::vector<std::set<int>> pattern = {{}, {1, 5}, {3}, {0, 2, 7}, {6}, {4, 5, 6}};
    // 15 * 8 * 2040 = 244,800, so the stream starts at 4,294,722,496 and the first packet of block
    // 15 has a low 32-bit timestamp of exactly 0.
    const uint32_t start = 4'294'967'296u - 15 * k * 2040; // the stream crosses the 32-bit wrap in block 15
    std::vector<std::pair<uint64_t, nettest::Bytes>> sent; // in stream order
    std::set<uint64_t> dropped;
    int sentDatagrams = 0;
    for (int b = 0; b < kBlocks; ++b) {
        const uint32_t blockStart = start + static_cast<uint32_t>(b * k * 2040);
        // The last argument is true for block 0 alone, so the stream has a single reset packet, at
        // its very start.
        const recovery::test::ProtectedBlock block =
            recovery::test::makeProtectedBlock(blockStart, 2040, k, m, static_cast<uint32_t>(b + 1), 200, b == 0);
        const std::set<int>& lost = b == 0 ? pattern[0] : pattern[static_cast<size_t>(b) % pattern.size()];
        for (int i = 0; i < k; ++i) {
            // Recorded ahead of the loss check, so dropped packets keep their place in the
            // expected order.
            sent.emplace_back(block.timestampOf(i), block.normal[static_cast<size_t>(i)]);
            if (lost.count(i)) {
                dropped.insert(block.timestampOf(i));
                continue;
            }
            ASSERT_TRUE(nettest::sendUdp(port, block.normal[static_cast<size_t>(i)]));
        }
        for (int j = 0; j < m; ++j)
            ASSERT_TRUE(nettest::sendUdp(port, block.recovery[static_cast<size_t>(j)]));
        // A paced sender, as an encoder is: the next block leaves once the
        // receive thread has read this one (a loaded machine must not make
        // the socket buffer drop what the test counts on).
        sentDatagrams += k - static_cast<int>(lost.size()) + m;
        // Running out of time here does not fail the test by itself. Sending goes on, and a
        // shortfall shows up in the size check at the end, which prints both datagram counts.
        const auto blockDeadline = std::chrono::steady_clock::now() + 5s;
        while (instance.status().sendersReported.load() < sentDatagrams &&
               std::chrono::steady_clock::now() < blockDeadline)
            std::this_thread::sleep_for(1ms);
    }

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits for all 240 packets of the stream, the dropped ones included, since rebuilt packets
    // are counted by the decoder like received ones.
    while (decoder.count() < sent.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    receiver->stop();

    const auto decoded = decoder.decoded();
    // Must stay an ASSERT: the loop below advances an iterator through the sent list once per
    // decoded packet, and equal sizes keep it from running past the end.
    ASSERT_EQ(decoded.size(), sent.size()) << "datagrams read: " << instance.status().sendersReported.load() << " of "
                                           << sentDatagrams;
    auto expected = sent.begin();
    for (const nettest::DecodedPacket& packet : decoded) {
        ASSERT_EQ(packet.timestamp, expected->first) << "decoded in stream order";
        EXPECT_EQ(packet.recovered, dropped.count(packet.timestamp) == 1) << packet.timestamp;
        EXPECT_EQ(packet.port, port);
        TRP::Header header;
        const nettest::Bytes& original = expected->second;
        // The header of the original datagram is decoded because its headerLength is needed below
        // to judge where the payload began.
        ASSERT_EQ(TRP::decodeHeader(original.data(), static_cast<uint32_t>(original.size()), header),
                  TRP::HeaderStatus::Ok);
        // The payload is taken to be the tail of the datagram, so its start follows from the two
        // sizes: a 200-byte payload in a 220-byte datagram would start at 20.
        const size_t payloadStart = original.size() - packet.payload.size();
        EXPECT_TRUE(std::equal(packet.payload.begin(), packet.payload.end(), original.begin() + static_cast<std::ptrdiff_t>(payloadStart)))
            << packet.timestamp;
        // A reset packet carries its reset data between header and payload, so its payload must
        // start later than headerLength; in other packets it must start right there.
        if (packet.reset)
            EXPECT_GT(payloadStart, static_cast<size_t>(header.headerLength)) << "the reset data is not payload";
        else
            EXPECT_EQ(payloadStart, static_cast<size_t>(header.headerLength)) << packet.timestamp;
        ++expected;
    }
    // Keeps the test from passing without real losses: the pattern drops 10 packets per 6 blocks,
    // so 50 over the 30 blocks.
    EXPECT_GT(dropped.size(), 40u);
}

// ---- the real block decoder behind the receiver ----

// The codec's block decoder as the receiver's PacketDecoder.
class BlockDecoderPort final : public PacketDecoder {
public:
    BlockDecoderPort(QuillmuxInstanceConfig& config, codec::DecodedAudioStore& store) : decoder_(config, store) {}
    void processResetPacket(const PacketRecord& record, DecodingContext& context) override
    {
        decoder_.processResetPacket(record, context);
        // Counted after the decoder call returns, so a thread that sees the count also knows that
        // this packet's decoding is finished.
        ++handled;
    }
    void decodePacket(const PacketRecord& record, DecodingContext& context) override
    {
        decoder_.decodePacket(record, context);
        ++handled;
    }
    // Atomic because the test thread polls it while the receiver is still delivering packets.
    std::atomic<size_t> handled{0};

private:
    codec::QuillmuxBlockDecoder decoder_;
};

// A packet record of the test encoder as it goes on the wire.
nettest::Bytes datagramOf(const PacketRecord& record)
{
    nettest::HeaderFields fields;
    fields.version = static_cast<uint8_t>(record.version);
    fields.reset = record.reset;
    fields.twoHalves = record.twoHalves;
    fields.noQuad = record.noQuad;
    fields.pilotOn = record.pilotOn;
    // Only the low 32 bits of the record's timestamp go into the header.
    fields.timestamp = record.timestamp.low32();
    fields.duration = static_cast<uint16_t>(record.duration);
    nettest::ResetFields reset;
    std::copy(record.resetBlock, record.resetBlock + TRP::kResetBlockSize, reset.block.begin());
    // The payload is copied out of the record, so the datagram stays valid when the encoder moves
    // on to the next packet.
    return nettest::buildPacket(fields, nettest::Bytes(record.payload, record.payload + record.payloadLength), reset);
}

// Entry i of timestamps and of recovered describe the same block. The samples lie in one flat
// list, plane after plane within a block, so two runs can be compared in one go.
struct DecodedRun {
    std::vector<uint64_t> timestamps;
    std::vector<bool> recovered;
    std::vector<float> samples; // every plane of every block, in order
};

// Sends the datagrams to a running receiver with the real block decoder and
// takes every decoded block out of its store.
DecodedRun decodeOverLoopback(const std::vector<nettest::Bytes>& datagrams, size_t packets)
{
    nettest::TestInstance instance;
    codec::DecodedAudioStore store;
    BlockDecoderPort decoder(instance.config(), store);
    nettest::FakePlayout playout;
    auto receiver = std::make_unique<QuillmuxReceiver>(instance.config(), decoder, playout);
    const int port = nettest::freeUdpPort();
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be
    // used in a function that returns a DecodedRun.
    EXPECT_TRUE(receiver->start());
    receiver->network().withSource(receiver->network().firstSourceId(),
                                   [port](Networking::UdpSource& source, int32_t& entryPort) {
                                       source.setIpMode(Networking::kIpModeIpv4);
                                       source.setPort(std::to_string(port));
                                       source.open();
                                       entryPort = port;
                                   });
    int sentCount = 0;
    for (const nettest::Bytes& datagram : datagrams) {
        EXPECT_TRUE(nettest::sendUdp(port, datagram));
        ++sentCount;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Waits after every datagram, so at most one is outstanding in the socket buffer unless
        // the 5 s run out.
        while (instance.status().sendersReported.load() < sentCount && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The target is the number of stream packets, not of datagrams: the lossy run sends 60 - 12 +
    // 20 = 68 datagrams but should decode 60 packets.
    while (decoder.handled.load() < packets && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    receiver->stop();

    DecodedRun run;
    codec::DecodedBlockInfo info;
    codec::SamplePlanes block(8192);
    // The store is drained only now, after the stop, so it has to hold the blocks of the whole
    // run. The one buffer is refilled on each pass, hence the copy of its first sampleCount
    // samples per plane.
    while (store.takeBlock(info, block)) {
        run.timestamps.push_back(info.timestamp);
        run.recovered.push_back(info.recovered);
        for (int q = 0; q < codec::SamplePlanes::kPlaneCount; ++q)
            run.samples.insert(run.samples.end(), block.plane(q), block.plane(q) + info.sampleCount);
    }
    return run;
}

TEST(ReceiverLoopback, DecodedPlanesWithLossesEqualThoseOfTheStreamWithout)
{
    // A coded stream from the test encoder, protected in blocks of k = 6
    // with m = 2 recovery packets; the lossy run drops up to 2 per block.
    codec_test::StreamSettings settings;
    settings.version = 3;
    settings.bitrate = 320;
    codec_test::ClosedLoopEncoder encoder(settings, 5);
    constexpr int kBlocks = 10, k = 6, m = 2;
    const uint32_t perPacket = encoder.samplesPerPacket();
    std::vector<float> a(perPacket), b(perPacket), c(perPacket);
    std::vector<nettest::Bytes> packets;
    // Runs on across packets, so the sines continue without a jump at packet borders.
    uint32_t phase = 0;
    for (int p = 0; p < kBlocks * k; ++p) {
        for (uint32_t i = 0; i < perPacket; ++i, ++phase) {
            a[i] = 0.5f * std::sin(0.013f * static_cast<float>(phase));
            b[i] = 0.3f * std::sin(0.029f * static_cast<float>(phase));
            c[i] = 0.1f * std::sin(0.071f * static_cast<float>(phase));
        }
        packets.push_back(datagramOf(*encoder.encode(a.data(), b.data(), c.data(), p == 0)));
    }
    const uint16_t duration = static_cast<uint16_t>(settings.duration);
    std::vector<nettest::Bytes> lossless, lossy;
    const std::vector<std::set<int>> pattern = {{}, {2, 3}, {5}, {0, 4}};
    std::set<uint64_t> dropped;
    for (int blockIndex = 0; blockIndex < kBlocks; ++blockIndex) {
        std::vector<recovery::test::Row> rows;
        size_t longest = 0;
        for (int i = 0; i < k; ++i)
            longest = std::max(longest, packets[static_cast<size_t>(blockIndex * k + i)].size());
        // Rounds up to a multiple of 8, as all rows of a block need one common length: 201 becomes
        // 208, while 208 stays 208.
        const size_t rowBytes = (longest + 7) / 8 * 8;
        for (int i = 0; i < k; ++i)
            rows.push_back(recovery::test::padNormalPacket(packets[static_cast<size_t>(blockIndex * k + i)], rowBytes));
        const auto parity = recovery::test::encodeBlock(rows, m);
        // 1'000'000 has to be the timestamp of the encoder's first packet, because the recovery
        // headers and the dropped set are both computed from it and not read from the packets.
        const uint32_t start = 1'000'000 + static_cast<uint32_t>(blockIndex * k) * duration;
        const std::set<int>& lost = pattern[static_cast<size_t>(blockIndex) % pattern.size()];
        for (int i = 0; i < k; ++i) {
            const nettest::Bytes& packet = packets[static_cast<size_t>(blockIndex * k + i)];
            // The reference run gets every packet and no recovery packets, so nothing in it
            // depends on rebuilding.
            lossless.push_back(packet);
            if (lost.count(i) != 0)
                dropped.insert(start + static_cast<uint32_t>(i) * duration);
            else
                lossy.push_back(packet);
        }
        for (int j = 0; j < m; ++j) {
            // Each recovery packet is a header naming the block's start and its own index j,
            // followed by parity row j.
            nettest::Bytes recoveryPacket = nettest::buildRecoveryHeader(3, start, duration, static_cast<uint8_t>(j),
                                                                          k, m);
            recoveryPacket.insert(recoveryPacket.end(), parity[static_cast<size_t>(j)].begin(),
                                  parity[static_cast<size_t>(j)].end());
            lossy.push_back(recoveryPacket);
        }
    }
    ASSERT_FALSE(dropped.count(1'000'000)) << "the reset packet goes through";

    const DecodedRun reference = decodeOverLoopback(lossless, packets.size());
    const DecodedRun withLosses = decodeOverLoopback(lossy, packets.size());
    ASSERT_EQ(reference.timestamps.size(), packets.size());
    ASSERT_EQ(withLosses.timestamps, reference.timestamps);
    for (size_t i = 0; i < withLosses.timestamps.size(); ++i)
        EXPECT_EQ(withLosses.recovered[i], dropped.count(withLosses.timestamps[i]) == 1) << withLosses.timestamps[i];
    // The sizes must match before the memcmp below, which reads as many bytes from both runs as
    // the reference holds.
    ASSERT_EQ(withLosses.samples.size(), reference.samples.size());
    // The comparator ranks by magnitude but yields the sample itself, so a peak of -0.4 still
    // needs the outer abs to become 0.4.
    const float loudest = std::abs(*std::max_element(reference.samples.begin(), reference.samples.end(),
                                                     [](float x, float y) { return std::abs(x) < std::abs(y); }));
    // Two silent runs would also be equal, so the comparison below means something only if the
    // reference has audible samples.
    EXPECT_GT(loudest, 0.1f) << "the stream decoded to sound, not to silence";
    // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 would count as different
    // here.
    EXPECT_EQ(std::memcmp(withLosses.samples.data(), reference.samples.data(), reference.samples.size() * sizeof(float)), 0)
        << "the decoded planes are the same, bit for bit";
}

} // namespace
