// Packet block decoding end to end: packets made by the closed-loop test
// encoder decode to the encoder's mirror planes bit for bit, for every
// stream version and layout, through resets, bitrate changes and the rate
// extension; a sine comes through with a stated signal-to-noise ratio.
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "codec/block_decoder.h"
#include "status/instance_config.h"
#include "support/codec/capture.h"
#include "support/codec/closed_loop_encoder.h"

using codec::DecodedAudioStore;
using codec::DecodedBlockInfo;
using codec::QuillmuxBlockDecoder;
using codec::SamplePlanes;
using codec_test::ClosedLoopEncoder;
using codec_test::StreamSettings;

namespace {

enum class Signal { Sine, Noise, Silence, Steps };

// k samples of a test signal at the coded rate (38.4 kHz), continuing from `start`.
std::vector<float> makeSignal(Signal kind, uint32_t start, uint32_t k, float frequency, std::mt19937& rng)
{
    std::vector<float> out(k);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    for (uint32_t i = 0; i < k; ++i) {
        const double t = static_cast<double>(start + i) / 38'400.0;
        switch (kind) {
        case Signal::Sine:
            out[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * frequency * t));
            break;
        case Signal::Noise:
            out[i] = noise(rng);
            break;
        case Signal::Silence:
            out[i] = 0.0f;
            break;
        case Signal::Steps:
            out[i] = ((start + i) / 500) % 2 ? 0.4f : -0.3f;
            break;
        }
    }
    return out;
}

struct DecoderFixture : ::testing::Test {
    QuillmuxInstanceConfig config;
    DecodedAudioStore store{400'000};
    QuillmuxBlockDecoder decoder{config, store};
    std::unique_ptr<DecodingContext> context = std::make_unique<DecodingContext>();
    SamplePlanes taken{10'240};

    // Decodes one packet the way the receiver hands it over.
    void submit(const PacketRecord& packet)
    {
        if (packet.reset) {
            *context = DecodingContext();
            context->isFree = false;
            context->startTimestamp = packet.timestamp;
            context->expectedTimestamp = packet.timestamp;
            decoder.processResetPacket(packet, *context);
        } else {
            decoder.decodePacket(packet, *context);
        }
    }

    // Takes the stored block and compares it with the encoder's mirror:
    // every R-th slot the mirror's sample, bit for bit, zeros between.
    ::testing::AssertionResult storedBlockMatchesMirror(const ClosedLoopEncoder& encoder, Timestamp expectedStart)
    {
        DecodedBlockInfo info;
        if (!store.takeBlock(info, taken))
            return ::testing::AssertionFailure() << "no block stored";
        if (info.start() != expectedStart)
            return ::testing::AssertionFailure() << "block at " << info.timestamp;
        const uint32_t r = 5;
        const uint32_t k = info.sampleCount / r;
        for (int q = 0; q < SamplePlanes::kPlaneCount; ++q)
            for (uint32_t i = 0; i < info.sampleCount; ++i) {
                const float want = i % r ? 0.0f : encoder.mirrorPlanes().plane(q)[i / r];
                const float got = taken.plane(q)[i];
                if (std::memcmp(&want, &got, sizeof want) != 0)
                    return ::testing::AssertionFailure()
                           << "plane " << q << " slot " << i << " of " << k * r << ": " << got << " instead of " << want;
            }
        return ::testing::AssertionSuccess();
    }
};

bool mirrorIsFinite(const ClosedLoopEncoder& encoder, uint32_t k)
{
    for (int q = 0; q < SamplePlanes::kPlaneCount; ++q)
        for (uint32_t i = 0; i < k; ++i)
            if (!std::isfinite(encoder.mirrorPlanes().plane(q)[i]))
                return false;
    return true;
}

struct RoundTripCase {
    const char* name;
    StreamSettings settings;
};

class ClosedLoopRoundTrip : public DecoderFixture, public ::testing::WithParamInterface<RoundTripCase> {};

StreamSettings settingsFor(int32_t version, uint32_t bitrate, bool twoHalves = false, bool noQuad = false,
                           bool halfRate = false)
{
    StreamSettings s;
    s.version = version;
    s.bitrate = bitrate;
    s.twoHalves = twoHalves;
    s.noQuad = noQuad;
    s.halfRate = halfRate;
    return s;
}

} // namespace

TEST_P(ClosedLoopRoundTrip, DecodedPlanesEqualTheEncoderMirrorThroughResetsAndSignals)
{
    ClosedLoopEncoder encoder(GetParam().settings, 7);
    std::mt19937 rng(11);
    const uint32_t k = encoder.samplesPerPacket();
    uint32_t position = 0;
    const Signal signals[] = {Signal::Sine, Signal::Noise, Signal::Silence, Signal::Steps};
    bool runaway = false;
    for (int packet = 0; packet < 24; ++packet) {
        const Signal kind = signals[(packet / 6) % 4];
        const auto a = makeSignal(kind, position, k, 440.0f, rng);
        const auto b = makeSignal(kind, position, k, 1'000.0f, rng);
        const auto c = makeSignal(kind, position, k, 3'000.0f, rng);
        const bool reset = packet % 10 == 0 || runaway;
        if (packet == 10) // a bitrate change at a reset
            encoder.settings().bitrate = GetParam().settings.bitrate + 64;
        const Timestamp start = encoder.nextTimestamp();
        const auto record = encoder.encode(a.data(), b.data(), c.data(), reset);
        submit(*record);
        position += k;
        // A channel that cannot follow its signal (in the half-rate layout
        // with two halves, B's codes are twice A's) can run away to
        // infinity: such a block is never stored, the stream waits for its
        // next reset, and the encoder sends one.
        runaway = !mirrorIsFinite(encoder, k);
        if (runaway) {
            ASSERT_TRUE(context->errorLatched) << "packet " << packet;
            ASSERT_EQ(store.queuedBlocks(), 0u) << "packet " << packet;
            continue;
        }
        ASSERT_FALSE(context->errorLatched) << "packet " << packet;
        ASSERT_EQ(context->expectedTimestamp, encoder.nextTimestamp());
        ASSERT_TRUE(storedBlockMatchesMirror(encoder, start)) << "packet " << packet;
    }
}

INSTANTIATE_TEST_SUITE_P(
    VersionsAndLayouts, ClosedLoopRoundTrip,
    ::testing::Values(RoundTripCase{"v3_320", settingsFor(3, 320)},
                      RoundTripCase{"v3_192_twoHalves", settingsFor(3, 192, true)},
                      RoundTripCase{"v3_576_quadOff", settingsFor(3, 576, false, true)},
                      RoundTripCase{"v3_160_halfRate", settingsFor(3, 160, false, false, true)},
                      RoundTripCase{"v3_96_halfRate_twoHalves", settingsFor(3, 96, true, false, true)},
                      RoundTripCase{"v2_320", settingsFor(2, 320)},
                      RoundTripCase{"v2_448_twoHalves", settingsFor(2, 448, true)},
                      RoundTripCase{"v1_256_quadOff", settingsFor(1, 256, false, true)},
                      RoundTripCase{"v1_192_halfRate", settingsFor(1, 192, false, false, true)},
                      RoundTripCase{"v0_64", settingsFor(0, 64)},
                      RoundTripCase{"v0_320_twoHalves", settingsFor(0, 320, true)},
                      RoundTripCase{"v0_448_quadOff", settingsFor(0, 448, false, true)},
                      RoundTripCase{"v0_160_halfRateIgnored", settingsFor(0, 160, false, false, true)}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// Signal-to-noise ratio (dB) of a 1 kHz sine through encoder and decoder,
// measured on the stored channel-C plane (unfiltered) and channel A.
struct SnrResult {
    double channelA;
    double channelC;
};

SnrResult sineSnr(DecoderFixture& f, StreamSettings settings)
{
    ClosedLoopEncoder encoder(settings, 3);
    std::mt19937 rng(1);
    const uint32_t k = encoder.samplesPerPacket();
    double signalA = 0, noiseA = 0, signalC = 0, noiseC = 0;
    for (int packet = 0; packet < 12; ++packet) {
        const uint32_t start = static_cast<uint32_t>(packet) * k;
        const auto a = makeSignal(Signal::Sine, start, k, 1'000.0f, rng);
        const auto c = makeSignal(Signal::Sine, start, k, 1'000.0f, rng);
        f.submit(*encoder.encode(a.data(), a.data(), c.data(), packet == 0));
        DecodedBlockInfo info;
        if (!f.store.takeBlock(info, f.taken))
            return {0, 0};
        if (packet < 2)
            continue; // the predictors settle
        for (uint32_t i = 0; i < k; ++i) {
            signalA += double(a[i]) * a[i];
            noiseA += std::pow(double(f.taken.plane(0)[5 * i]) - a[i], 2);
            signalC += double(c[i]) * c[i];
            noiseC += std::pow(double(f.taken.plane(2)[5 * i]) - c[i], 2);
        }
    }
    return {10 * std::log10(signalA / noiseA), 10 * std::log10(signalC / noiseC)};
}

} // namespace

struct SnrCase {
    int32_t version;
    uint32_t bitrate;
    double minimumA; // dB
    double minimumC = 30.0;
};

class SineThroughTheCodec : public DecoderFixture, public ::testing::WithParamInterface<SnrCase> {};

TEST_P(SineThroughTheCodec, MeetsTheSignalToNoiseRatioOfItsBitrate)
{
    const SnrResult snr = sineSnr(*this, settingsFor(GetParam().version, GetParam().bitrate));
    std::printf("version %d at %u kbit/s: SNR A %.1f dB, C %.1f dB\n", GetParam().version, GetParam().bitrate,
                snr.channelA, snr.channelC);
    EXPECT_GE(snr.channelA, GetParam().minimumA);
    // Channel C's step never falls below 0.02: about 35 dB for a half-scale sine at most.
    EXPECT_GE(snr.channelC, GetParam().minimumC);
}

INSTANTIATE_TEST_SUITE_P(Bitrates, SineThroughTheCodec,
                         // Versions 1-3: rates below 320 kbit/s code at the 320 minimum of full-rate
// streams. Version 0: the test encoder codes every sample to its nearest level
// with no bit target, so at low rates it overspends and the stream's own
// budget control widens the steps (measured 10.3, 23.4 and 47.2 dB).
                         ::testing::Values(SnrCase{0, 224, 8, 10}, SnrCase{0, 320, 20, 22}, SnrCase{0, 448, 45},
                                           SnrCase{3, 128, 65}, SnrCase{3, 320, 65}, SnrCase{3, 576, 85},
                                           SnrCase{2, 192, 65}, SnrCase{2, 320, 65}, SnrCase{1, 576, 85}));

// ---- failure rows, version switching ---------------------------------------

namespace {

struct FailureFixture : DecoderFixture {
    StreamSettings settings = settingsFor(3, 320);
    ClosedLoopEncoder encoder{settings, 5};
    std::mt19937 rng{9};

    std::unique_ptr<PacketRecord> nextPacket(bool reset = false)
    {
        const uint32_t k = encoder.samplesPerPacket();
        const auto a = makeSignal(Signal::Noise, 0, k, 0, rng);
        return encoder.encode(a.data(), a.data(), a.data(), reset);
    }
    // A started stream: one reset packet decoded and taken from the store.
    void start()
    {
        submit(*nextPacket(true));
        DecodedBlockInfo info;
        ASSERT_TRUE(store.takeBlock(info, taken));
        ASSERT_FALSE(context->errorLatched);
    }
    bool bitstreamErrorPosted() const
    {
        for (int i = 0; i < StatusMessageRing::kSlotCount; ++i)
            if (std::string(config.statusMessages.slot(i).text).find("Bitstream error - decoding failed") != std::string::npos)
                return true;
        return false;
    }
};

} // namespace

TEST_F(FailureFixture, EveryFailureRowLatchesWithoutStoringOrAdvancing)
{
    struct Row {
        const char* name;
        void (*damage)(PacketRecord&);
        bool statusPosted;
    };
    const Row rows[] = {
        {"too many samples", [](PacketRecord& p) { p.duration = 10'245; }, true},
        {"payload shorter than the pilot phase", [](PacketRecord& p) { p.payloadLength = 1; }, false},
        {"RDS section cut short", [](PacketRecord& p) { p.payloadLength = 3; }, false},
        {"main block cut short", [](PacketRecord& p) { p.payloadLength /= 2; }, true},
        {"quad block missing", [](PacketRecord& p) { p.noQuad = false; }, true},
        {"bytes left after the last block", [](PacketRecord& p) { p.payload[p.payloadLength++] = 0x5A; }, true},
        {"version without a decoder", [](PacketRecord& p) { p.version = 2; }, true},
        {"version 0", [](PacketRecord& p) { p.version = 0; }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        start();
        const Timestamp expected = context->expectedTimestamp;
        auto packet = nextPacket();
        if (std::string(row.name) == "quad block missing") {
            // Re-encode without the quad block, then claim it is there.
            encoder.settings().noQuad = true;
            packet = nextPacket();
            encoder.settings().noQuad = false;
            packet->timestamp = expected;
        }
        row.damage(*packet);
        submit(*packet);
        EXPECT_TRUE(context->errorLatched);
        EXPECT_EQ(context->expectedTimestamp, expected);
        EXPECT_EQ(store.queuedBlocks(), 0u);

        // Latched: the stream's next packet is ignored and changes nothing.
        auto later = nextPacket();
        later->timestamp = expected;
        submit(*later);
        EXPECT_EQ(context->expectedTimestamp, expected);
        EXPECT_EQ(store.queuedBlocks(), 0u);
    }
    EXPECT_TRUE(bitstreamErrorPosted());
}

TEST_F(FailureFixture, LargestBlockDecodesAndAFullQueueDoesNotLatch)
{
    encoder.settings().duration = 10'244; // k = 2,048: n = 4,096 codes, the most a packet may carry
    start();
    EXPECT_EQ(context->expectedTimestamp, encoder.nextTimestamp());

    for (uint32_t i = 0; i < codec::DecodedBlockQueue::kCapacity; ++i) {
        SamplePlanes one(1);
        DecodedBlockInfo info;
        info.timestamp = 4'000'000'000u + i;
        info.sampleCount = 1;
        ASSERT_EQ(store.writeBlock(info, one), DecodedAudioStore::WriteResult::Stored);
    }
    submit(*nextPacket());
    EXPECT_FALSE(context->errorLatched);
    EXPECT_EQ(context->expectedTimestamp, encoder.nextTimestamp()); // advanced although the block was lost
    store.clear();
    submit(*nextPacket());
    EXPECT_FALSE(context->errorLatched);
    EXPECT_EQ(store.queuedBlocks(), 1u);
}

// Nonsense codes drive a channel's energy, and with it the step, to
// infinity; here the runaway is set directly. The block that comes out holds
// infinities and NaN: it is a bitstream error of the stream (status posted,
// context latched, nothing stored), never audio for the modulator, and the
// stream's next reset decodes again. Every version is checked.
TEST_F(DecoderFixture, BlockWithNonFiniteSamplesIsABitstreamErrorAndNeverStored)
{
    for (int32_t version : {0, 2, 3}) {
        SCOPED_TRACE(version);
        ClosedLoopEncoder encoder(settingsFor(version, 256), 31);
        std::mt19937 rng(3);
        const uint32_t k = encoder.samplesPerPacket();
        const auto a = makeSignal(Signal::Noise, 0, k, 0, rng);
        submit(*encoder.encode(a.data(), a.data(), a.data(), true));
        DecodedBlockInfo info;
        ASSERT_TRUE(store.takeBlock(info, taken));
        ASSERT_FALSE(context->errorLatched);

        const Timestamp expected = context->expectedTimestamp;
        context->doubleStepStates[0].energy = std::numeric_limits<double>::infinity();
        context->floatStepStates[0].energy = std::numeric_limits<float>::infinity();
        submit(*encoder.encode(a.data(), a.data(), a.data(), false));
        EXPECT_TRUE(context->errorLatched);
        EXPECT_EQ(context->expectedTimestamp, expected);
        EXPECT_EQ(store.queuedBlocks(), 0u);
        bool posted = false;
        for (int i = 0; i < StatusMessageRing::kSlotCount; ++i)
            posted |= std::string(config.statusMessages.slot(i).text).find("Bitstream error - decoding failed") !=
                std::string::npos;
        EXPECT_TRUE(posted);

        submit(*encoder.encode(a.data(), a.data(), a.data(), true));
        EXPECT_FALSE(context->errorLatched);
        ASSERT_TRUE(store.takeBlock(info, taken));
        for (uint32_t i = 0; i < info.sampleCount; ++i)
            ASSERT_TRUE(std::isfinite(taken.plane(0)[i])) << i;
    }
}

TEST_F(DecoderFixture, ResetPacketsSwitchVersionsAndEachStreamStaysBitExact)
{
    std::mt19937 rng(4);
    for (int32_t version : {3, 1, 3, 2}) {
        ClosedLoopEncoder encoder(settingsFor(version, 256 + 64 * static_cast<uint32_t>(version)), 20 + version);
        encoder.setTimestamp(Timestamp(4'294'960'000u)); // across the wrap of the 32-bit timestamp
        const uint32_t k = encoder.samplesPerPacket();
        for (int packet = 0; packet < 4; ++packet) {
            const auto a = makeSignal(Signal::Sine, static_cast<uint32_t>(packet) * k, k, 700.0f, rng);
            const Timestamp start = encoder.nextTimestamp();
            submit(*encoder.encode(a.data(), a.data(), a.data(), packet == 0));
            ASSERT_FALSE(context->errorLatched) << "version " << version;
            ASSERT_TRUE(storedBlockMatchesMirror(encoder, start)) << "version " << version << " packet " << packet;
        }
        EXPECT_EQ(decoder.hasFloatDecoder(), version == 3);
        EXPECT_EQ(decoder.hasDoubleDecoder(), version != 3);
        EXPECT_EQ(config.streamVersion.load(), version);
    }
}

TEST_F(DecoderFixture, ResetWithoutAnyBitrateLatchesAndARateOfZeroKeepsThePrevious)
{
    StreamSettings s = settingsFor(3, 0);
    ClosedLoopEncoder silent(s, 1);
    std::vector<float> zeros(silent.samplesPerPacket(), 0.0f);
    submit(*silent.encode(zeros.data(), zeros.data(), zeros.data(), true));
    EXPECT_TRUE(context->errorLatched);
    EXPECT_EQ(config.streamBitrate.load(), 0u);

    ClosedLoopEncoder first(settingsFor(3, 320), 2);
    submit(*first.encode(zeros.data(), zeros.data(), zeros.data(), true));
    EXPECT_FALSE(context->errorLatched);
    EXPECT_EQ(config.streamBitrate.load(), 320u);
    DecodedBlockInfo info;
    ASSERT_TRUE(store.takeBlock(info, taken));

    // A later stream whose reset gives no bitrate decodes at the one in force.
    StreamSettings inherit = settingsFor(3, 0);
    ClosedLoopEncoder second(inherit, 3);
    second.settings().bitrate = 320; // the encoder's own mirror uses the rate in force ...
    auto packet = second.encode(zeros.data(), zeros.data(), zeros.data(), true);
    packet->resetBlock[2] = packet->resetBlock[3] = 0; // ... while the packet carries 0
    submit(*packet);
    EXPECT_FALSE(context->errorLatched);
    EXPECT_TRUE(storedBlockMatchesMirror(second, packet->timestamp));
}

TEST_F(DecoderFixture, Version0Above543KbitIsRefusedOnceAtItsReset)
{
    // At 544 to 576 kbit/s no version-0 code tree fits the leaf list: the
    // reset refuses the stream (one latch, one report), and its packets are
    // then ignored instead of failing one by one.
    ClosedLoopEncoder encoder(settingsFor(0, 320), 1);
    std::vector<float> zeros(encoder.samplesPerPacket(), 0.0f);
    auto packet = encoder.encode(zeros.data(), zeros.data(), zeros.data(), true);
    packet->resetBlock[2] = 576 >> 8;
    packet->resetBlock[3] = 576 & 0xFF;
    submit(*packet);
    EXPECT_TRUE(context->errorLatched);
    EXPECT_TRUE(decoder.hasLegacyDecoder());
    EXPECT_EQ(context->expectedTimestamp, packet->timestamp);
    EXPECT_EQ(store.queuedBlocks(), 0u);
}

// Junk beside a live stream: reset packets that parse but do not decode (of
// the stream's version with another bitrate and flags, and of another
// version), and a copy of the stream's next packet that fails after its
// samples were reconstructed (a byte too many), each decoded into a context
// of its own or put back as the receiver does. None of them may move what
// the decoders share between streams (gains, bitrate, flags, steps, output
// filters, the decoder in place): the live stream decodes on bit for bit.
TEST_F(DecoderFixture, JunkResetsAndFailedCopiesLeaveTheLiveStreamAsItWas)
{
    std::mt19937 rng(12);
    ClosedLoopEncoder live(settingsFor(3, 320), 41);
    const uint32_t k = live.samplesPerPacket();
    uint32_t at = 0;
    auto nextLive = [&](bool reset) {
        const auto a = makeSignal(Signal::Sine, at, k, 900.0f, rng);
        at += k;
        return live.encode(a.data(), a.data(), a.data(), reset);
    };
    for (int i = 0; i < 3; ++i) {
        const Timestamp start = live.nextTimestamp();
        submit(*nextLive(i == 0));
        ASSERT_TRUE(storedBlockMatchesMirror(live, start)) << i;
    }
    const float pilotGain = config.pilotGain.load();
    const float rdsGain = config.rdsGain.load();
    ASSERT_GT(pilotGain, 0.0f);

    std::vector<std::unique_ptr<PacketRecord>> junk;
    for (int32_t version : {3, 1}) {
        ClosedLoopEncoder other(settingsFor(version, 512), 50 + version);
        const auto noise = makeSignal(Signal::Noise, 0, other.samplesPerPacket(), 0, rng);
        auto packet = other.encode(noise.data(), noise.data(), noise.data(), true);
        packet->resetBlock[0] = 255; // pilot 18 %
        packet->resetBlock[1] = 7;
        packet->resetBlock[4] |= 0x40; // extended stream type
        packet->payload[packet->payloadLength++] = 0x5A; // fails after reconstruction
        junk.push_back(std::move(packet));
    }
    for (const auto& packet : junk) {
        auto own = std::make_unique<DecodingContext>();
        own->isFree = false;
        own->startTimestamp = own->expectedTimestamp = packet->timestamp;
        decoder.processResetPacket(*packet, *own);
        EXPECT_TRUE(own->errorLatched);
    }
    EXPECT_TRUE(decoder.hasFloatDecoder()) << "a failed reset of another version took the stream's decoder";
    EXPECT_EQ(config.pilotGain.load(), pilotGain);
    EXPECT_EQ(config.rdsGain.load(), rdsGain);
    EXPECT_EQ(config.streamBitrate.load(), 320u);
    EXPECT_FALSE(config.extendedStreamType.load());
    EXPECT_EQ(config.streamVersion.load(), 3);

    // A copy of the next packet that fails once its samples were made, put
    // back as the receiver puts the context back.
    auto next = nextLive(false);
    PacketRecord damaged = *next;
    damaged.payload[damaged.payloadLength++] = 0x5A;
    const auto saved = std::make_unique<DecodingContext>(*context);
    decoder.decodePacket(damaged, *context);
    ASSERT_TRUE(context->errorLatched);
    *context = *saved;
    EXPECT_EQ(store.queuedBlocks(), 0u);

    for (int i = 0; i < 3; ++i) {
        const Timestamp start = next->timestamp;
        submit(*next);
        ASSERT_FALSE(context->errorLatched) << i;
        ASSERT_TRUE(storedBlockMatchesMirror(live, start)) << i;
        next = nextLive(false);
    }
}

// A possible new stream proves itself by trying its packets while the live
// stream decodes: another encoder's reset packet (another version and
// bitrate, another pilot level) and the packets after it try as decoding
// (across a lost one too), a payload of random bytes and a copy with a byte
// too many stop the count where they stand, and no try stores a block,
// writes an error, posts a status or moves what the decoders share: the
// live stream decodes on bit for bit, its gains and bitrate as they were,
// its decoder the only one in place.
TEST_F(DecoderFixture, TriedStreamsLeaveNoTraceAndOnlyAStreamsOwnPacketsTryAsDecoding)
{
    auto lines = std::make_shared<codec_test::CapturingLogSink>();
    config.logger().addSink(lines);
    config.logger().setEnabled(true);
    std::mt19937 rng(5);
    ClosedLoopEncoder live(settingsFor(3, 320), 41);
    const uint32_t k = live.samplesPerPacket();
    uint32_t at = 0;
    auto nextLive = [&](bool reset) {
        const auto a = makeSignal(Signal::Sine, at, k, 900.0f, rng);
        at += k;
        return live.encode(a.data(), a.data(), a.data(), reset);
    };
    for (int i = 0; i < 3; ++i) {
        const Timestamp start = live.nextTimestamp();
        submit(*nextLive(i == 0));
        ASSERT_TRUE(storedBlockMatchesMirror(live, start)) << i;
    }
    const float pilotGain = config.pilotGain.load();
    const int statusBefore = config.statusMessages.writeIndex();

    auto trial = std::make_unique<DecodingContext>();
    for (const int32_t version : {1, 3}) {
        SCOPED_TRACE("version " + std::to_string(version));
        ClosedLoopEncoder other(settingsFor(version, 512), 60 + version);
        std::vector<std::unique_ptr<PacketRecord>> own;
        for (int i = 0; i < 5; ++i) {
            const auto noise = makeSignal(Signal::Noise, 0, other.samplesPerPacket(), 0, rng);
            own.push_back(other.encode(noise.data(), noise.data(), noise.data(), i == 0));
        }
        own[0]->resetBlock[0] = 255; // another pilot level
        PacketRecord garbage = *own[2];
        for (int32_t b = 0; b < garbage.payloadLength; ++b)
            garbage.payload[b] = static_cast<uint8_t>(rng());
        PacketRecord longer = *own[2];
        longer.payload[longer.payloadLength++] = 0x5A;
        PacketRecord garbageReset = *own[0];
        for (int32_t b = 0; b < garbageReset.payloadLength; ++b)
            garbageReset.payload[b] = static_cast<uint8_t>(rng());

        // The stream's own, its third packet lost on the way.
        const PacketRecord* stream[] = {own[0].get(), own[1].get(), own[3].get(), own[4].get()};
        EXPECT_EQ(decoder.tryStream(stream, 4, *trial), 4u);
        EXPECT_EQ(trial->expectedTimestamp, other.nextTimestamp());
        const PacketRecord* withGarbage[] = {own[0].get(), own[1].get(), &garbage, own[3].get()};
        EXPECT_EQ(decoder.tryStream(withGarbage, 4, *trial), 2u);
        const PacketRecord* withLonger[] = {own[0].get(), own[1].get(), &longer};
        EXPECT_EQ(decoder.tryStream(withLonger, 3, *trial), 2u);
        const PacketRecord* fromGarbage[] = {&garbageReset, own[1].get()};
        EXPECT_EQ(decoder.tryStream(fromGarbage, 2, *trial), 0u);
        const PacketRecord* fromAFollower[] = {own[1].get(), own[2].get()};
        EXPECT_EQ(decoder.tryStream(fromAFollower, 2, *trial), 0u);
    }
    EXPECT_EQ(store.queuedBlocks(), 0u) << "a try stored a block";
    EXPECT_EQ(config.pilotGain.load(), pilotGain);
    EXPECT_EQ(config.streamBitrate.load(), 320u);
    EXPECT_EQ(config.streamVersion.load(), 3);
    EXPECT_TRUE(decoder.hasFloatDecoder());
    EXPECT_FALSE(decoder.hasDoubleDecoder()) << "a try left the decoder it built";
    for (int i = 0; i < 3; ++i) {
        const Timestamp start = live.nextTimestamp();
        submit(*nextLive(false));
        ASSERT_FALSE(context->errorLatched) << i;
        ASSERT_TRUE(storedBlockMatchesMirror(live, start)) << i;
    }
    EXPECT_EQ(config.statusMessages.writeIndex(), statusBefore) << "a try posted a status";
    config.logger().stop();
    for (const auto& line : lines->lines())
        EXPECT_LT(line.level, QuillLogger::kWarning) << "a try wrote: " << line.text;
}
