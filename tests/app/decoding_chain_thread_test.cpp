// The assembled decoding side with a real stream: encoded packets sent over
// UDP on 127.0.0.1 reach the receiver, are decoded, and the receiver worker
// plays them through the modulators into the player's MPX output buffer.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "app/decoding_chain.h"
#include "audio_out/portaudio_wrapper.h"
#include "player/real_fft.h"
#include "support/codec/closed_loop_encoder.h"
#include "support/net/packet_builder.h"
#include "support/net/test_instance.h"
#include "support/net/udp_util.h"

using namespace std::chrono_literals;

namespace {

// The datagram a sender puts on the wire for an encoded packet.
nettest::Bytes toDatagram(const PacketRecord& packet)
{
    nettest::HeaderFields header;
    header.version = static_cast<uint8_t>(packet.version);
    header.reset = packet.reset;
    header.twoHalves = packet.twoHalves;
    header.noQuad = packet.noQuad;
    header.pilotOn = packet.pilotOn;
    header.timestamp = static_cast<uint32_t>(packet.timestamp.value());
    header.duration = static_cast<uint16_t>(packet.duration);
    nettest::ResetFields reset;
    std::copy(packet.resetBlock, packet.resetBlock + TRP::kResetBlockSize, reset.block.begin());
    const nettest::Bytes payload(packet.payload, packet.payload + packet.payloadLength);
    return nettest::buildPacket(header, payload, reset);
}

TEST(DecodingChainLoopback, AStreamOverUdpFillsTheMpxOutputBuffer)
{
    nettest::TestInstance instance;
    player::RealFftSetup fft;
    app::DecodingChain chain(instance.config(), audio_out::PortaudioWrapper::instance());
    const int port = nettest::freeUdpPort();
    app::ReceiverSources& sources = *chain.sources();
    ASSERT_TRUE(sources.reopen(sources.firstSourceId(), port));
    chain.startReceiver();

    codec_test::StreamSettings settings;
    settings.version = 2;
    codec_test::ClosedLoopEncoder encoder(settings, 7);
    const uint32_t k = encoder.samplesPerPacket();
    std::vector<float> a(k), b(k), c(k);
    for (int n = 0; n < 60; ++n) {
        for (uint32_t i = 0; i < k; ++i) {
            const double t = (n * k + i) / 38400.0;
            a[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 1000 * t));
            b[i] = static_cast<float>(0.1 * std::sin(2 * M_PI * 400 * t));
            c[i] = 0.0f;
        }
        const auto packet = encoder.encode(a.data(), b.data(), c.data(), n == 0);
        ASSERT_TRUE(nettest::sendUdp(port, toDatagram(*packet)));
        std::this_thread::sleep_for(1ms);
    }

    // Nothing reads the buffer, so the decoded stream stays in it.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (chain.player().outputBufferFill() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_GT(chain.player().outputBufferFill(), 0u);
    std::this_thread::sleep_for(200ms);
    // Decoded without a failure (the test encoder's random RDS intervals
    // and the first packet's moves give warnings only).
    for (const auto& line : instance.flushedLog().lines())
        EXPECT_LT(line.level, QuillLogger::kError) << line.text;
    chain.stopReceiver();
}

} // namespace
