// The MPX outputs without a sound card: tilt coefficients, output
// corrections (tilt, level, non-finite guard, scope tap) and the stream-
// synchronised output's chunking, bounding, test-tone path and speed lock
// (the card's measured speed and the receiver worker's stream speed).
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "audio_out/full_scale_limit.h"
#include "audio_out/stream_synced_soundcard_output.h"
#include "audio_out/tilt_coefficients.h"
#include "net/playout_sync.h"
#include "player/modulator_chain.h"
#include "player/receiver_worker.h"
#include "player/stream_speed_counter.h"
#include "platform/problem_report.h"
#include "support/audio_out/audio_out_fixture.h"
#include "support/audio_out/player_feed.h"

using namespace audio_out;
using testing_support::CollectingHook;
using testing_support::LoggedConfig;
using testing_support::ManualStream;
using testing_support::patternValue;
using testing_support::PlayerFeed;

TEST(TiltCoefficients, SectionTwoCarriesTheCorrection)
{
    struct Case {
        float rc;
        double a2;
        double b2;
    };
    const double d = 2.6041598850667924e-06;
    const Case cases[] = {
        {0.0f, 0.0, 1.0},
        {1.0f, 1.0 - d, d},
        {-1.0f, 1.0 - d, -d},
        {5.0f, 0.0, 0.0},
        {-4.6f, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        player::Tilt tilt;
        tilt.sampleRate = 192000.0f;
        tilt.rc = c.rc;
        updateTiltCoefficients(tilt);
        EXPECT_NEAR(tilt.pole2, c.a2, 1e-15) << c.rc;
        EXPECT_NEAR(tilt.gain2, c.b2, 1e-15) << c.rc;
        EXPECT_EQ(tilt.pole1, 0.0) << c.rc;
        EXPECT_EQ(tilt.gain1, 0.0) << c.rc;
    }
    player::Tilt edge;
    edge.sampleRate = 192000.0f;
    edge.rc = 4.5f;
    updateTiltCoefficients(edge);
    EXPECT_NE(edge.gain2, 0.0);

    player::Tilt states;
    states.sampleRate = 192000.0f;
    states.sectionState[0][0] = 3.95e27;
    states.sectionState[0][1] = -3.95e27;
    states.sectionState[1][0] = 4e27;
    states.sectionState[1][1] = -4e27;
    states.sectionState[2][0] = std::numeric_limits<double>::quiet_NaN();
    updateTiltCoefficients(states);
    EXPECT_EQ(states.sectionState[0][0], 3.95e27);
    EXPECT_EQ(states.sectionState[0][1], -3.9e27);
    EXPECT_EQ(states.sectionState[1][0], 0.0);
    EXPECT_EQ(states.sectionState[1][1], 0.0);
    EXPECT_EQ(states.sectionState[2][0], 0.0);
}

namespace {

struct OutputRig {
    LoggedConfig logged;
    ManualStream stream{1, 192000};
    std::shared_ptr<player::QuillmuxPlayer> playerObject;
    std::unique_ptr<PlayerFeed> feed;
    std::unique_ptr<StreamSyncedSoundcardOutput> output;
    std::shared_ptr<CollectingHook> hook = std::make_shared<CollectingHook>();
    int64_t now = 1'000'000;

    explicit OutputRig(int32_t speedWindow = 64)
    {
        logged.config.qmuxDecoderDelay = 0.05f; // a 19,200-sample buffer
        playerObject = std::make_shared<player::QuillmuxPlayer>(logged.config, 192000, 20000);
        feed = std::make_unique<PlayerFeed>(playerObject, true);
        feed->prime();
        output = std::make_unique<StreamSyncedSoundcardOutput>(&stream, playerObject, &logged.config, speedWindow);
        output->setSampleTap(hook.get());
    }
    std::vector<float> run(unsigned long frames, double intervalScale = 1.0)
    {
        std::vector<float> out(frames, -7.0f);
        now += static_cast<int64_t>(std::llround(static_cast<double>(frames) / 192000.0 * 1e9 * intervalScale));
        stream.run(out.data(), frames, now);
        return out;
    }
};

// The pattern index at which `out` starts, or -1.
int64_t patternOffset(const std::vector<float>& out)
{
    for (uint64_t k = 0; k < 100000; ++k) {
        bool match = true;
        for (size_t t = 0; t < 16 && match; ++t)
            match = std::fabs(out[t] - patternValue(k + t)) < 2e-6f;
        if (match)
            return static_cast<int64_t>(k);
    }
    return -1;
}

} // namespace

TEST(OutputCorrections, TiltLevelAndTapInBufferOrder)
{
    OutputRig rig;
    auto& config = rig.logged.config;
    config.fmoutputtiltOn = true;
    config.fmoutputtiltRc = 0.01f;
    std::vector<float> block(5096, 1.0f);
    block[100] = std::numeric_limits<float>::quiet_NaN();
    block[200] = 4e9f;
    block[300] = INFINITY;
    std::vector<float> split = block;
    rig.output->applyOutputCorrections(block.data(), 5096);
    EXPECT_EQ(block[100], 0.0f);
    EXPECT_EQ(block[300], 0.0f);
    EXPECT_STREQ(rig.output->problemFlag().text.load(), kTiltNanInput);
    EXPECT_EQ(rig.output->problemFlag().state.load(), 1);
    // Constant 1.0 rises towards (2 - alpha)^2 through both stages; the last
    // stage holds it at full scale.
    EXPECT_EQ(block[99], 1.0f);
    EXPECT_GT(rig.output->heldSamples(), 90u);
    EXPECT_EQ(rig.hook->chunks, (std::vector<int>{2048, 2048, 1000}));
    // Two bad samples, one hand-off: the stream thread records the problem
    // for the process once, not per sample or per buffer.
    float again = std::numeric_limits<float>::quiet_NaN();
    rig.output->applyOutputCorrections(&again, 1);
    platform::problemReport().clear();
    EXPECT_EQ(rig.output->stream().reports().drainInto(config), 1);
    EXPECT_EQ(platform::problemReport().text(), kTiltNanInput);
    EXPECT_EQ(platform::problemReport().state(), platform::kProblemNanSeen);
    platform::problemReport().clear();

    // The same block in two runs gives the same samples (states carry over).
    OutputRig twice;
    twice.logged.config.fmoutputtiltOn = true;
    twice.logged.config.fmoutputtiltRc = 0.01f;
    twice.output->applyOutputCorrections(split.data(), 4096);
    twice.output->applyOutputCorrections(split.data() + 4096, 1000);
    for (size_t i = 0; i < block.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint32_t>(block[i]), std::bit_cast<uint32_t>(split[i])) << i;
}

TEST(OutputCorrections, NonFiniteSamplesNeverLeaveWhateverTheSettings)
{
    struct Case {
        bool tilt;
        float volume;
        float expectedScale;
    };
    for (const Case& c : {Case{false, 1.5f, 1.0f}, Case{false, -0.2f, 0.0f}, Case{false, NAN, 0.0f},
                          Case{true, 0.5f, 0.5f}}) {
        OutputRig rig;
        rig.logged.config.fmoutputtiltOn = c.tilt;
        rig.logged.config.fmoutputtiltRc = 5.0f; // transparent when on
        rig.logged.config.dsoVolume = c.volume;
        float samples[4] = {0.5f, NAN, INFINITY, -0.25f};
        rig.output->applyOutputCorrections(samples, 4);
        EXPECT_EQ(samples[0], 0.5f * c.expectedScale);
        EXPECT_EQ(samples[1], 0.0f);
        EXPECT_EQ(samples[2], 0.0f);
        EXPECT_EQ(samples[3], -0.25f * c.expectedScale);
        EXPECT_EQ(rig.output->problemFlag().state.load(), 1);
    }
}

// The last stage holds every sample within full scale, counts what it held
// and logs it at once, then once a minute while it goes on; a sample within
// full scale leaves bit for bit as it came.
TEST(OutputCorrections, FullScaleHoldCountsAndLogsOnceAMinute)
{
    OutputRig rig;
    rig.logged.config.dsoVolume = 1.0f;
    float samples[7] = {1.5f, -3.0f, 1.0f, -1.0f, 0.99999994f, 4e9f, -0.3f};
    rig.output->applyOutputCorrections(samples, 7);
    const float expected[7] = {1.0f, -1.0f, 1.0f, -1.0f, 0.99999994f, 1.0f, -0.3f};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(std::bit_cast<uint32_t>(samples[i]), std::bit_cast<uint32_t>(expected[i])) << i;
    EXPECT_EQ(rig.output->heldSamples(), 3u);
    EXPECT_TRUE(rig.logged.waitForLog("FM output beyond full scale: 3 samples held"));

    // Held on every buffer for a minute at 192 kHz: one summary line with
    // the minute's count, not one per buffer.
    std::vector<float> loud(192'000, 1.25f);
    for (int second = 0; second < 60; ++second) {
        std::fill(loud.begin(), loud.end(), 1.25f);
        rig.output->applyOutputCorrections(loud.data(), 192'000);
    }
    EXPECT_TRUE(rig.logged.waitForLog("11520000 samples held within +/-1.0 in the last minute"));
    EXPECT_EQ(rig.logged.countLog("FM output beyond full scale"), 2);
    EXPECT_EQ(rig.output->heldSamples(), 3u + 11'520'000u);
}

// The limit runs several samples at a time with a sample-by-sample tail:
// every awkward value, in every position of a run and in the tail, leaves
// as worked out by hand for an output level of one half.
TEST(OutputCorrections, EveryPositionFollowsTheSameLimitRule)
{
    struct Case {
        float in;
        uint32_t outBits;
        bool held;
    };
    const Case cases[] = {
        {3.0f, 0x3F800000u, true},                                   // 1.5 held at 1.0
        {2.0f, 0x3F800000u, false},                                  // exactly 1.0 passes
        {-2.0f, 0xBF800000u, false},                                 // exactly -1.0 passes
        {-2.5f, 0xBF800000u, true},                                  // -1.25 held at -1.0
        {-0.0f, 0x80000000u, false},                                 // the sign of zero kept
        {NAN, 0x00000000u, false},                                   // not a number: 0
        {-INFINITY, 0x00000000u, false},                             // infinite: 0
        {std::numeric_limits<float>::max(), 0x3F800000u, true},      // finite, far beyond: held
        {std::numeric_limits<float>::denorm_min(), 0x00000000u, false}, // half the least step rounds to even 0
        {0.75f, 0x3EC00000u, false},                                 // 0.375
        {-1.5f, 0xBF400000u, false},                                 // -0.75
    };
    constexpr size_t kCount = std::size(cases);
    OutputRig rig;
    rig.logged.config.fmoutputtiltOn = false;
    rig.logged.config.dsoVolume = 0.5f;
    uint64_t heldPerPass = 0;
    for (const Case& c : cases)
        heldPerPass += c.held ? 1 : 0;
    for (size_t shift = 0; shift < kCount; ++shift) {
        float samples[kCount];
        for (size_t i = 0; i < kCount; ++i)
            samples[i] = cases[(i + shift) % kCount].in;
        rig.output->applyOutputCorrections(samples, kCount);
        for (size_t i = 0; i < kCount; ++i)
            ASSERT_EQ(std::bit_cast<uint32_t>(samples[i]), cases[(i + shift) % kCount].outBits)
                << "value " << (i + shift) % kCount << " at position " << i;
    }
    EXPECT_EQ(rig.output->heldSamples(), heldPerPass * kCount);
    EXPECT_EQ(rig.output->problemFlag().text.load(), std::string_view(kNonFiniteOutput));

    // Each vector width, over three rounds of the values: every value in
    // every lane of a 4-, 8- or 16-wide vector and in the tail.
    constexpr size_t kLong = 3 * kCount;
    for (LimitWidth width : {LimitWidth::portable, LimitWidth::avx2, LimitWidth::avx512}) {
        for (size_t shift = 0; shift < kCount; ++shift) {
            float samples[kLong];
            for (size_t i = 0; i < kLong; ++i)
                samples[i] = cases[(i + shift) % kCount].in;
            const LimitCounts counts = limitToFullScaleWith(width, samples, kLong, 0.5f);
            for (size_t i = 0; i < kLong; ++i)
                ASSERT_EQ(std::bit_cast<uint32_t>(samples[i]), cases[(i + shift) % kCount].outBits)
                    << "width " << static_cast<int>(width) << " value " << (i + shift) % kCount << " at " << i;
            EXPECT_EQ(counts.held, 3 * heldPerPass);
            EXPECT_TRUE(counts.replaced);
        }
    }
}

TEST(StreamSyncedOutput, ChunksReadsAndTheToneBypass)
{
    OutputRig rig;
    EXPECT_TRUE(rig.playerObject->outputBuffer().levelMonitoring());
    // The read path reports through the queue of the stream it runs on.
    EXPECT_EQ(&rig.playerObject->callbackReports(), &rig.output->stream().reports());
    EXPECT_EQ(rig.output->process(nullptr, nullptr, 0), -1);

    auto first = rig.run(5000);
    ASSERT_EQ(rig.feed->reads.size(), 2u);
    EXPECT_EQ(rig.feed->reads[0], 4103u); // the first chunk primes the filter
    // At ratio 1 and a half-full buffer the output is the stream itself.
    const int64_t offset = patternOffset(first);
    ASSERT_GE(offset, 0);
    for (size_t i = 0; i < first.size(); ++i)
        ASSERT_NEAR(first[i], patternValue(static_cast<uint64_t>(offset) + i), 2e-6f) << i;
    EXPECT_EQ(rig.hook->chunks, (std::vector<int>{2048, 2048, 904}));

    rig.logged.config.fmoutputtiltToneOn = true;
    rig.feed->reads.clear();
    rig.run(5000);
    EXPECT_EQ(rig.feed->reads, (std::vector<uint32_t>{4096, 904}));
    EXPECT_EQ(rig.output->boundedReads(), 0u);
}

TEST(StreamSyncedOutput, ReadCountsAreBoundedToTheScratchBuffer)
{
    OutputRig rig;
    rig.run(1024);
    // A ring pushed far ahead (a state operation never reaches) makes the
    // monitor ask for a negative count; the output reads nothing instead of
    // ~4 G samples, and every frame is still written.
    Resample& resample = rig.output->speedMonitor().driftResampler().resample();
    std::vector<float> filler(20000, 0.0f);
    resample.write(filler.data(), 8000, 1);
    rig.feed->reads.clear();
    auto out = rig.run(1024);
    ASSERT_EQ(rig.feed->reads.size(), 1u);
    EXPECT_EQ(rig.feed->reads[0], 0u);
    EXPECT_EQ(rig.output->boundedReads(), 1u);
    for (float s : out)
        EXPECT_TRUE(std::isfinite(s));
}

TEST(StreamSyncedOutput, SimulatedCardOffsetIsMeasuredAndFollowed)
{
    // A card 100 ppm slow or fast (callbacks 1.0001 or 1/1.0001 of their
    // audio time apart) and an exact stream: the speed counter measures the
    // card, and the output then drains the buffer at the stream's speed.
    for (double offset : {1.0001, 1.0 / 1.0001}) {
        OutputRig rig(256);
        rig.playerObject->incomingSpeed.store(1.0);
        for (int i = 0; i < 128 + 2 * 256 + 8; ++i)
            rig.run(1024, offset);
        const double card = rig.output->speedCounter().currentSpeed();
        EXPECT_NEAR(card, 1.0 / offset, 2e-6);
        const uint64_t before = rig.feed->served.load();
        const int callbacks = 400;
        for (int i = 0; i < callbacks; ++i)
            rig.run(1024, offset);
        const double consumed = static_cast<double>(rig.feed->served.load() - before) / (callbacks * 1024.0);
        EXPECT_NEAR(consumed, offset, 2e-5) << offset;
    }
}

namespace {

// Modulators and RDS generator that make no composite: the output buffer
// stays as the feed keeps it, so only the measured speeds move the read.
struct SilentModulator {
    void processBlock(uint64_t, const float*, uint32_t, uint32_t, double, uint64_t, float) {}
    void writeRds(const float*, uint32_t, uint64_t, float) {}
    uint32_t readOutput(float*, float*, uint64_t*, uint32_t) { return 0; }
    bool pilotOn = false;
    bool switching = false;
    bool streamReset = false;
    float pilotLevel = 0.09f;
};

struct SilentRds {
    void generate(const codec::RdsBlockData&, float, uint64_t, uint32_t) {}
    uint32_t read(float*, uint64_t*) { return 0; }
};

// An endless in-order stream whose blocks arrive `speed` times faster than
// their audio time.
class ArrivingStream final : public player::DecodedBlockSource {
public:
    ArrivingStream(uint32_t blockSamples, double speed) : blockSamples_(blockSamples), speed_(speed) {}
    void allow(uint64_t blocks) { remaining_ += blocks; }
    std::optional<uint64_t> earliestTimestamp() const override
    {
        return remaining_ > 0 ? std::optional<uint64_t>(next_) : std::nullopt;
    }
    bool takeEarliest(codec::DecodedBlockInfo& info, codec::SamplePlanes&) override
    {
        if (remaining_ == 0)
            return false;
        --remaining_;
        info = codec::DecodedBlockInfo{};
        info.timestamp = next_;
        info.sampleCount = blockSamples_;
        info.arrivalTime = 1'000'000'000 + static_cast<int64_t>(std::llround(
                                               static_cast<double>(taken_) * blockSamples_ / 192000.0 * 1e9 / speed_));
        next_ = static_cast<uint32_t>(next_ + blockSamples_);
        ++taken_;
        return true;
    }

private:
    uint32_t blockSamples_;
    double speed_;
    uint64_t remaining_ = 0;
    uint64_t next_ = 0;
    uint64_t taken_ = 0;
};

} // namespace

TEST(StreamSyncedOutput, IncomingSpeedFromTheWorkerTakesOverOnceBothSpeedsAreKnown)
{
    // A stream 200 ppm fast on an exact card: until the worker has measured
    // the stream the output drains at the card's speed; from then on at the
    // stream's, with no "too fast or too slow" warning (200 ppm is within
    // tolerance).
    OutputRig rig(256);
    SilentModulator short1024, long8192;
    SilentRds rds;
    player::ModulatorChain<SilentModulator, SilentModulator, SilentRds> chain(*rig.playerObject, short1024, long8192,
                                                                             rds);
    Networking::PlayoutSync sync;
    std::atomic<bool> extended{true};
    ArrivingStream stream(1024, 1.0002);
    player::ReceiverWorker worker(rig.logged.config, sync, stream, chain, extended);

    auto consumedPerFrame = [&] {
        const uint64_t before = rig.feed->served.load();
        const int callbacks = 400;
        for (int i = 0; i < callbacks; ++i)
            rig.run(1024);
        return static_cast<double>(rig.feed->served.load() - before) / (callbacks * 1024.0);
    };

    for (int i = 0; i < 128 + 2 * 256 + 8; ++i)
        rig.run(1024);
    ASSERT_NEAR(rig.output->speedCounter().currentSpeed(), 1.0, 2e-6);
    stream.allow(player::StreamSpeedCounter::kSkippedBlocks + 2 * player::StreamSpeedCounter::kWindow - 2);
    worker.pumpOnce();
    EXPECT_EQ(rig.playerObject->incomingSpeed.load(), -1.0) << "one block short of the first value";
    EXPECT_NEAR(consumedPerFrame(), 1.0, 2e-5);

    stream.allow(1);
    worker.pumpOnce();
    EXPECT_NEAR(rig.playerObject->incomingSpeed.load(), 1.0002, 1e-7);
    EXPECT_NEAR(consumedPerFrame(), 1.0002, 2e-5);
    EXPECT_FALSE(rig.output->speedMonitor().incomingOutOfRange());
}

TEST(StreamSyncedOutput, FillCorrectionKeepsThePilotInToleranceAndRestartsAfterARecentre)
{
    // A buffer held at 90 % leans the read speed on its limit: never more
    // than what moves the 19 kHz pilot by 1.5 Hz (the tolerance is 2 Hz).
    // A re-centre of the buffer is a jump of the fill, after which the
    // correction starts afresh instead of steering by the old readings.
    OutputRig rig;
    rig.logged.config.qmuxDecoderDelay = 1.0f; // the correction gain of 1 s (the buffer keeps its 20,000 slots)
    rig.playerObject->incomingSpeed.store(1.0);
    rig.run(1024); // the first read centres the reader
    rig.feed->write(rig.playerObject->outputBuffer().capacity() * 4 / 10);
    for (int i = 0; i < 1100; ++i)
        rig.run(1024);
    DriftResampler& drift = rig.output->speedMonitor().driftResampler();
    const double limit = SpeedMonitor::kPilotSafeCorrection;
    EXPECT_NEAR(drift.lastCorrection(), 1.0 + limit, 1e-6);
    EXPECT_LE(19000.0 * std::fabs(drift.resample().step() - 1.0), 1.5 + 1e-3);

    rig.logged.config.qmuxDecoderDelay = 0.9f; // the reader re-centres on its next read
    rig.run(1024);
    rig.run(1024);
    EXPECT_NEAR(drift.lastCorrection(), 1.0, 1e-6);
}
