// The assembled decoding side with a real stream: encoded packets sent over
// UDP on 127.0.0.1 reach the receiver, are decoded, and the receiver worker
// plays them through the modulators into the player's MPX output buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/decoding_chain.h"
#include "audio_out/portaudio_soundcard_stream.h"
#include "audio_out/portaudio_wrapper.h"
#include "player/real_fft.h"
#include "support/audio_out/fake_portaudio_backend.h"
#include "support/net/test_instance.h"
#include "support/platform/eventually.h"
#include "support/net/udp_util.h"
#include "support/player/stream_sender.h"

using namespace std::chrono_literals;

namespace {

TEST(DecodingChainLoopback, AStreamOverUdpFillsTheMpxOutputBuffer)
{
    nettest::TestInstance instance;
    player::RealFftSetup fft;
    audio_out::PortaudioWrapper audio(audio_out::systemPortAudioBackend()); // never started: no card is used
    app::DecodingChain chain(instance.config(), audio);
    const int port = nettest::freeUdpPort();
    app::ReceiverSources& sources = *chain.sources();
    ASSERT_TRUE(sources.reopen(sources.firstSourceId(), port));
    chain.startReceiver();

    codec_test::StreamSettings settings;
    settings.version = 3;
    playertest::StreamSender sender(settings);
    for (int n = 0; n < 60; ++n) {
        ASSERT_TRUE(nettest::sendUdp(port, sender.next()));
        std::this_thread::sleep_for(1ms);
    }

    // Nothing reads the buffer, so the decoded stream stays in it.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (chain.player().outputBufferFill() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_GT(chain.player().outputBufferFill(), 0u);
    std::this_thread::sleep_for(200ms);
    // Decoded without a failure (the first packet's moves give warnings only).
    for (const auto& line : instance.flushedLog().lines())
        EXPECT_LT(line.level, QuillLogger::kError) << line.text;
    chain.stopReceiver();
}

TEST(DecodingChainLoopback, FailureModeEndsTheStreamAfterFourFailedOpens)
{
    // The mode is stored and reaches the stream: with no card the stream
    // gives up after one round and reports it, instead of retrying for ever.
    nettest::TestInstance instance;
    player::RealFftSetup fft;
    testing_support::FakePortAudioBackend backend;
    backend.setHardware({testing_support::FakeDevice{"card A"}});
    backend.failOpens(1'000'000);
    audio_out::PortaudioWrapper wrapper(backend);
    wrapper.start(&instance.config());
    app::DecodingChain chain(instance.config(), wrapper);
    std::atomic<int> fatal{0};
    EXPECT_EQ(chain.setSoundcardFailureMode(1, [&] { ++fatal; }), app::FailureModeResult::noSink);
    chain.changeSoundcard(0, false, false);
    auto* stream = dynamic_cast<audio_out::PortAudioSoundcardStream*>(chain.soundcardStream());
    ASSERT_NE(stream, nullptr);
    stream->waitSeconds = 0.005;
    EXPECT_EQ(chain.setSoundcardFailureMode(1, [&] { ++fatal; }), app::FailureModeResult::set);
    chain.startSink();
    EXPECT_TRUE(testing_support::eventually([&] { return fatal.load() == 1; }));
    EXPECT_TRUE(testing_support::eventually([&] { return !stream->threadRunning(); }));
    EXPECT_EQ(backend.openCalls(), 4);
    chain.stopSink();
}

} // namespace
