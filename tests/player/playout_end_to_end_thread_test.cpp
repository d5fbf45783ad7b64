// The first sound: a stream from the test encoder (stereo, pilot phase, RDS
// bits) sent as UDP datagrams over loopback, taken by the receiver, decoded,
// played through the receiver worker, the modulator and the output stage
// into the MPX output buffer, and read by a test sound card in
// callback-sized chunks. The composite must carry the stream's pilot (level
// and phase), stereo with its separation, and the RDS bits, without a
// dropout.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <thread>
#include <vector>

#include "codec/block_decoder.h"
#include "net/quillmux_receiver.h"
#include "player/modulator_chain.h"
#include "player/real_fft.h"
#include "player/receiver_playout.h"
#include "player/receiver_worker.h"
#include "player/rds_generator.h"
#include "support/net/udp_util.h"
#include "support/player/composite_analysis.h"
#include "support/player/decoding_side.h"
#include "support/player/player_instance.h"
#include "support/player/stream_sender.h"

namespace {

using namespace std::chrono_literals;
using playertest::StreamSender;

constexpr double kRate = 192000.0;
constexpr double kTwoPi = 2.0 * 3.14159265358979323846;

// The decoding side as the controller wires it, with a test sound card.
using Chain = playertest::DecodingSide;

// Composite read back with the stream timestamp of its first sample.
struct Played {
    std::vector<double> x;
    uint64_t start = 0;
};

class PlayoutEndToEnd : public ::testing::TestWithParam<bool> {};

TEST_P(PlayoutEndToEnd, LoopbackStreamComesOutAsLockedStereoWithRdsWithoutDropout)
{
    const bool extended = GetParam();
    Chain c;
    c.instance.config().qmuxDecoderDelay.store(3.0f); // the whole stream fits one delay
    std::vector<float> card(1024);
    c.player->readSamples(card.data(), 0); // the sound card starts before the stream

    const int port = nettest::freeUdpPort();
    ASSERT_TRUE(c.listenOn(port));

    codec_test::StreamSettings settings;
    settings.extended = extended;
    StreamSender sender(settings);
    const uint64_t first = sender.nextTimestamp();
    const int packets = 2 * 192000 / 2040; // two seconds of stream
    for (int i = 0; i < packets; ++i) {
        ASSERT_TRUE(nettest::sendUdp(port, sender.next()));
        if (i % 16 == 15)
            std::this_thread::sleep_for(2ms); // a sender's pace, not a burst of the whole stream
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (c.worker.blocksTaken() < static_cast<uint64_t>(packets) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(c.worker.blocksTaken(), static_cast<uint64_t>(packets));

    // The sound card: callback-sized reads. One decoder delay of generated
    // pilot, then the stream, every read full up to the last samples the
    // modulator holds back for its next frame.
    Played p;
    bool streaming = false;
    int shortReadsInStream = 0;
    const uint64_t streamEnd = first + uint64_t{2040} * packets - 2 * 8192;
    uint64_t expectedNext = 0;
    for (int guard = 0; guard < 20000; ++guard) {
        const int64_t ts = c.player->readSamples(card.data(), 1024);
        if (ts >= static_cast<int64_t>(first) && !streaming) {
            streaming = true;
            p.start = static_cast<uint64_t>(ts);
            expectedNext = p.start;
        }
        if (!streaming)
            continue;
        if (expectedNext + 1024 > streamEnd)
            break;
        if (ts != static_cast<int64_t>(expectedNext))
            ++shortReadsInStream;
        p.x.insert(p.x.end(), card.begin(), card.end());
        expectedNext += 1024;
    }
    ASSERT_TRUE(streaming);
    EXPECT_EQ(shortReadsInStream, 0);
    EXPECT_LE(p.start, first + 1024); // from the first block on
    ASSERT_GE(p.x.size(), size_t{1} << 18);

    // Analyse the last 2^17 samples (the fade-in and pilot settling lie before).
    Played tail;
    const size_t length = size_t{1} << 17;
    tail.start = p.start + (p.x.size() - length);
    tail.x.assign(p.x.end() - static_cast<std::ptrdiff_t>(length), p.x.end());

    const std::complex<double> pilot = playertest::tonePhasor(tail.x, 19000.0, kRate);
    EXPECT_NEAR(playertest::decibels(std::abs(pilot) / StreamSender::pilotLevel()), 0.0, 0.1);
    const double cycles = StreamSender::pilotCycles(tail.start);
    const double expectedPhase = kTwoPi * (cycles - std::floor(cycles));
    EXPECT_LT(std::fabs(std::remainder(std::arg(pilot) - expectedPhase, kTwoPi)) * 180.0 / 3.14159265358979323846, 0.5);

    // Stereo: demodulate with 2 sin 2θ at the stream's pilot phase.
    std::vector<double> sin2(tail.x.size());
    for (size_t i = 0; i < sin2.size(); ++i) {
        const double cy = StreamSender::pilotCycles(tail.start + i);
        sin2[i] = 2.0 * std::sin(2.0 * kTwoPi * (cy - std::floor(cy)));
    }
    const auto mono1 = playertest::tonePhasor(tail.x, 1000.0, kRate);
    const auto diff1 = playertest::tonePhasor(tail.x, 1000.0, kRate, &sin2);
    const auto mono3 = playertest::tonePhasor(tail.x, 3000.0, kRate);
    const auto diff3 = playertest::tonePhasor(tail.x, 3000.0, kRate, &sin2);
    EXPECT_NEAR(std::abs(mono1 + diff1), 0.4, 0.01);
    EXPECT_NEAR(std::abs(mono3 - diff3), 0.3, 0.01);
    EXPECT_LT(playertest::decibels(std::abs(mono1 - diff1) / std::abs(mono1 + diff1)), -40.0);
    EXPECT_LT(playertest::decibels(std::abs(mono3 + diff3) / std::abs(mono3 - diff3)), -40.0);
    EXPECT_LT(playertest::decibels(std::abs(playertest::tonePhasor(tail.x, 38000.0, kRate)) / std::abs(pilot)), -60.0);

    size_t compared = 0;
    EXPECT_EQ(playertest::wrongRdsBits(tail.x, tail.start, sender, compared), 0u);
    EXPECT_GT(compared, 700u);

    EXPECT_EQ(c.instance.status().silenceReports().size(), 0u);
    EXPECT_EQ(c.instance.count("Buffer empty: had to jump"), 0u);
}

INSTANTIATE_TEST_SUITE_P(ModulatorSizes, PlayoutEndToEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Extended8192" : "Ordinary1024"; });

} // namespace
