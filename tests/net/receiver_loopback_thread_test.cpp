// A protected stream with recovery packets and a fixed loss pattern, sent
// over real UDP on 127.0.0.1 into a running receiver: every packet reaches
// the decoder in order, the dropped ones rebuilt and marked recovered.
#include <chrono>
#include <algorithm>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/packet_header.h"
#include "net/quillmux_receiver.h"
#include "support/net/packet_builder.h"
#include "status/instance_config.h"
#include "support/net/receiver_fakes.h"
#include "support/net/test_instance.h"
#include "support/net/udp_util.h"
#include "support/recovery/protected_stream.h"

using namespace std::chrono_literals;

namespace {

TEST(ReceiverLoopback, LossesUpToMPerBlockComeOutOfTheReceiverComplete)
{
    nettest::TestInstance instance;
    nettest::RecordingDecoder decoder;
    nettest::FakePlayout playout;
    ReceiverOptions options;
    options.contexts = 16;
    auto receiver = std::make_unique<QuillmuxReceiver>(instance.config(), decoder, playout, options);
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
    const std::vector<std::set<int>> pattern = {{}, {1, 5}, {3}, {0, 2, 7}, {6}, {4, 5, 6}};
    const uint32_t start = 4'294'967'296u - 15 * k * 2040; // the stream crosses the 32-bit wrap in block 15
    std::vector<std::pair<uint64_t, nettest::Bytes>> sent; // in stream order
    std::set<uint64_t> dropped;
    int sentDatagrams = 0;
    for (int b = 0; b < kBlocks; ++b) {
        const uint32_t blockStart = start + static_cast<uint32_t>(b * k * 2040);
        const recovery::test::ProtectedBlock block =
            recovery::test::makeProtectedBlock(blockStart, 2040, k, m, static_cast<uint32_t>(b + 1), 200, b == 0);
        const std::set<int>& lost = b == 0 ? pattern[0] : pattern[static_cast<size_t>(b) % pattern.size()];
        for (int i = 0; i < k; ++i) {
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
        const auto blockDeadline = std::chrono::steady_clock::now() + 5s;
        while (instance.status().sendersReported.load() < sentDatagrams &&
               std::chrono::steady_clock::now() < blockDeadline)
            std::this_thread::sleep_for(1ms);
    }

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (decoder.count() < sent.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    receiver->stop();

    const auto decoded = decoder.decoded();
    ASSERT_EQ(decoded.size(), sent.size()) << "datagrams read: " << instance.status().sendersReported.load() << " of "
                                           << sentDatagrams;
    auto expected = sent.begin();
    for (const nettest::DecodedPacket& packet : decoded) {
        ASSERT_EQ(packet.timestamp, expected->first) << "decoded in stream order";
        EXPECT_EQ(packet.recovered, dropped.count(packet.timestamp) == 1) << packet.timestamp;
        EXPECT_EQ(packet.port, port);
        TRP::Header header;
        const nettest::Bytes& original = expected->second;
        ASSERT_EQ(TRP::decodeHeader(original.data(), static_cast<uint32_t>(original.size()), header),
                  TRP::HeaderStatus::Ok);
        const size_t payloadStart = original.size() - packet.payload.size();
        EXPECT_TRUE(std::equal(packet.payload.begin(), packet.payload.end(), original.begin() + static_cast<std::ptrdiff_t>(payloadStart)))
            << packet.timestamp;
        if (packet.reset)
            EXPECT_GT(payloadStart, static_cast<size_t>(header.headerLength)) << "the reset data is not payload";
        else
            EXPECT_EQ(payloadStart, static_cast<size_t>(header.headerLength)) << packet.timestamp;
        ++expected;
    }
    EXPECT_GT(dropped.size(), 40u);
}

} // namespace
