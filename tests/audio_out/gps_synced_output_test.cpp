// The GPS-synchronised output against a simulated sound card: the card's
// clock runs a chosen number of parts per million off GPS time, the GPS
// second pulse arrives on input 1 at the card frame the test chooses, NMEA
// bursts name each second, and a receiver feeds the player's MPX output
// buffer in GPS time with a stamp at every GPS second. The stream is a ramp
// that crosses zero exactly at each stamped instant, so the output shows
// where each stamped instant left the card.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "audio_out/gps_synced_soundcard_output.h"
#include "net/stream_stamps.h"
#include "player/quillmux_player.h"
#include "player/real_fft.h"
#include "support/audio_out/audio_out_fixture.h"
#include "support/audio_out/gps_signals.h"

using namespace audio_out;
using testing_support::DuplexStream;
using testing_support::LoggedConfig;

namespace {

constexpr uint32_t kRate = 192000;

struct SimulatedCard {
    static constexpr unsigned long kBlock = 1024;
    static constexpr double kFirstPulse = 100000.3;
    static constexpr double kLatency = 0.05;    // network latency of the stream, GPS seconds
    static constexpr double kStampOffset = 500.25;

    // The decoder delay (seconds) is 1.5 unless given: a pulse is then
    // always queued behind the one being played.
    SimulatedCard(double ppm, uint32_t firstSecond, double decoderDelay = 1.5)
        : delay(decoderDelay), cardRate(kRate * (1.0 + ppm * 1e-6)), second0(firstSecond)
    {
        logged.config.qmuxDecoderDelay.store(static_cast<float>(delay));
        player = std::make_shared<player::QuillmuxPlayer>(logged.config, kRate,
                                                          static_cast<uint32_t>(2 * delay * kRate) + 16);
        player->incomingSpeed.store(1.0);
        output = std::make_unique<GpsSyncedSoundcardOutput>(&stream, player, &stamps, &logged.config, 64);
        output->resetForStart();
        output->running.store(true); // started as start() does, without the reader thread
        stream.isFirstCallback.store(true);
        // The receiver has one decoder delay buffered when the card starts;
        // the stream position of GPS second k's start follows from the
        // latency.
        base = std::floor(delay * kRate + (kFirstPulse / cardRate + kLatency) * kRate);
        writeStream(static_cast<uint64_t>(delay * kRate));
        feedNmea(second0 + 86400 - 1, 0.0);
    }

    uint32_t secondOf(int64_t k) const { return static_cast<uint32_t>((second0 + k) % 86400); }
    double pulseFrame(int64_t k) const { return kFirstPulse + static_cast<double>(k) * cardRate; }
    double stampedInstant(int64_t k) const { return base + static_cast<double>(k) * kRate + 0.25; }
    // Where the stamped instant of second k must leave the card: one decoder
    // delay after the pulse's registered position, which every unit of a
    // network takes one frame before the edge's half-height crossing.
    double targetFrame(int64_t k) const { return pulseFrame(k) - 1.0 + delay * cardRate; }

    // The stream: a ramp through zero at every stamped instant.
    float streamValue(uint64_t q) const
    {
        double x = std::fmod(static_cast<double>(q) - (base + 0.25) + kRate / 2.0, static_cast<double>(kRate));
        if (x < 0.0)
            x += kRate;
        return static_cast<float>((x - kRate / 2.0) / kRate);
    }

    void writeStream(uint64_t upTo)
    {
        std::vector<float> values;
        std::vector<float> phase;
        while (written < upTo) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(upTo - written, 4096));
            values.resize(n);
            phase.assign(n, 0.0f);
            for (uint32_t i = 0; i < n; ++i)
                values[i] = streamValue(written + i);
            player->outputBuffer().write(written, values.data(), phase.data(), n);
            written += n;
            // A packet carries the stamp of the second that begins 500.25
            // samples after its timestamp.
            while (stampedInstant(nextStamp) - kStampOffset + 1.0 < static_cast<double>(written)) {
                stamps.write(kStampOffset, secondOf(nextStamp),
                             static_cast<uint64_t>(stampedInstant(nextStamp) - kStampOffset));
                ++nextStamp;
            }
        }
    }

    void feedNmea(uint32_t second, double frame)
    {
        const std::string burst = testing_support::nmeaBurst(second % 86400);
        const auto now = static_cast<int64_t>(1e12 + frame / cardRate * 1e9);
        output->nmeaReader().feed(reinterpret_cast<const uint8_t*>(burst.data()), burst.size(), now);
    }

    // Runs the card for `seconds` of its frames.
    void run(double seconds)
    {
        std::vector<float> input(kBlock * 2);
        std::vector<float> out(kBlock * 2);
        const auto end = static_cast<uint64_t>(seconds * cardRate);
        while (frame < end) {
            for (unsigned long i = 0; i < kBlock; ++i) {
                const double f = static_cast<double>(frame + i);
                const int64_t k = static_cast<int64_t>(std::floor((f - kFirstPulse + 0.5 * cardRate) / cardRate));
                const bool sent = k >= 0 && (firstMissingPulse < 0 || k < firstMissingPulse);
                input[2 * i] = sent ? testing_support::pulseSample(f, pulseFrame(k), 0.5f) : 0.0f;
                input[2 * i + 1] = 0.0f;
            }
            stream.run(input.data(), out.data(), kBlock, static_cast<int64_t>(1e12 + frame / cardRate * 1e9));
            record(out);
            lockStates.push_back(output->syncState().lockState);
            frame += kBlock;
            // NMEA burst a quarter second after each pulse.
            while (pulseFrame(nmeaCount) + 0.25 * cardRate < static_cast<double>(frame)) {
                feedNmea(secondOf(nmeaCount), static_cast<double>(frame));
                ++nmeaCount;
            }
            // The receiver keeps up with GPS time.
            writeStream(static_cast<uint64_t>(delay * kRate + static_cast<double>(frame) / cardRate * kRate));
        }
    }

    // Runs until the output has been locked for `lockedSeconds`, at most
    // until `limit`; returns the card time at which it locked (or NaN).
    double runUntilLocked(double lockedSeconds, double limit)
    {
        double lockedAt = NAN;
        while (static_cast<double>(frame) / cardRate < limit) {
            run(static_cast<double>(frame) / cardRate + 1.0);
            if (output->syncState().lockState != 1)
                lockedAt = NAN;
            else if (std::isnan(lockedAt))
                lockedAt = static_cast<double>(frame) / cardRate;
            if (!std::isnan(lockedAt) && static_cast<double>(frame) / cardRate - lockedAt >= lockedSeconds)
                break;
        }
        return lockedAt;
    }

    // Log lines containing `text`, counted once every line logged so far has
    // reached the sink (the logger writes on its own thread).
    int countLogged(const std::string& text)
    {
        logged.config.logger().logText(QuillLogger::kDebug, "end of the simulated run");
        EXPECT_TRUE(logged.waitForLog("end of the simulated run"));
        return logged.countLog(text);
    }

    // Keeps the first channel around every target frame.
    void record(const std::vector<float>& out)
    {
        for (unsigned long i = 0; i < kBlock; ++i) {
            const double f = static_cast<double>(frame + i);
            const int64_t k = std::llround((f - targetFrame(0)) / cardRate);
            if (k >= 0 && std::fabs(f - targetFrame(k)) < 32.0)
                around[k].push_back({f, out[2 * i]});
        }
    }

    // Frame at which the output crossed zero upwards near target k, minus
    // the target; NaN when it did not.
    double landingError(int64_t k) const
    {
        const auto it = around.find(k);
        if (it == around.end())
            return NAN;
        const auto& v = it->second;
        for (size_t j = 0; j + 1 < v.size(); ++j)
            if (v[j].second < 0.0f && v[j + 1].second >= 0.0f)
                return v[j].first + (-v[j].second) / (v[j + 1].second - v[j].second) - targetFrame(k);
        return NAN;
    }

    player::RealFftSetup fft;
    const double delay;
    LoggedConfig logged;
    DuplexStream stream;
    TRP::StreamStampRing stamps;
    std::shared_ptr<player::QuillmuxPlayer> player;
    std::unique_ptr<GpsSyncedSoundcardOutput> output;
    const double cardRate;
    const uint32_t second0;
    double base = 0.0;
    uint64_t written = 0;
    int64_t nextStamp = 0;
    int64_t nmeaCount = 0;
    int64_t firstMissingPulse = -1; // the pulse train stops here (-1: never)
    uint64_t frame = 0;
    std::vector<int32_t> lockStates;
    std::map<int64_t, std::vector<std::pair<double, float>>> around;
};

class CardSpeeds : public ::testing::TestWithParam<double> {};

TEST_P(CardSpeeds, ReachesLockWithTheStampedInstantOnItsSecond)
{
    // A stream that starts about 50 ms off its target: coarse catch-up at
    // 0.5 %, the narrowing catch-up limits, the crawl at the lock band's
    // edge, then lock (within 50 to 80 s of card time).
    SimulatedCard card(GetParam(), 3600);
    const double lockedAt = card.runUntilLocked(8.0, 120.0);
    ASSERT_FALSE(std::isnan(lockedAt));
    RecordProperty("locked_after_seconds", std::to_string(lockedAt));
    const GpsSyncState& s = card.output->syncState();
    EXPECT_EQ(s.lockState, 1);
    EXPECT_TRUE(s.pulsesReliable);
    EXPECT_TRUE(s.streamHasGps);
    EXPECT_NEAR(s.speedRatio, card.cardRate / kRate, 2.0 / 9500.0);
    // One warning while unlocked, one notice at lock; the status message
    // under key 10 follows.
    EXPECT_TRUE(card.logged.waitForLog("Acquired GPS lock"));
    EXPECT_EQ(card.logged.countLog("Acquired GPS lock"), 1);
    EXPECT_EQ(card.logged.countLog("No GPS lock. NMEA: "), 1);
    const int64_t last = static_cast<int64_t>((card.frame - card.targetFrame(0)) / card.cardRate) - 1;
    for (int64_t k = last - 5; k <= last; ++k) {
        const double error = card.landingError(k);
        // Within a quarter frame (the requirement is one frame; a quarter
        // catches a pulse registered a frame off or a ring miscount).
        EXPECT_LE(std::fabs(error), 0.25) << "second " << k << " landed " << error << " frames off";
        RecordProperty("landing_error_" + std::to_string(k), std::to_string(error));
    }
    EXPECT_EQ(card.output->boundedReads(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ppm, CardSpeeds, ::testing::Values(30.0, -30.0, 100.0, -100.0));

// At the default decoder delay of 1 s a pulse's target falls on the next
// pulse: that pulse must be registered (in the same callback or, found 16
// frames late, the next one) before the ring runs empty, or every second
// would clear the pulse flags and make up a pulse, and the lock would be lost.
TEST(GpsSyncedOutput, LockIsHeldAtTheDefaultDecoderDelay)
{
    SimulatedCard card(50.0, 3600, 1.0);
    card.runUntilLocked(1.0, 120.0);
    ASSERT_EQ(card.output->syncState().lockState, 1);
    const size_t lockedAt = card.lockStates.size();
    card.run(static_cast<double>(card.frame) / card.cardRate + 20.0);
    size_t unlocked = 0;
    for (size_t i = lockedAt; i < card.lockStates.size(); ++i)
        unlocked += card.lockStates[i] != 1;
    EXPECT_EQ(unlocked, 0u) << "of " << card.lockStates.size() - lockedAt << " callbacks";
    EXPECT_EQ(card.logged.countLog("No GPS lock. NMEA: "), 1);
    EXPECT_EQ(card.logged.countLog("Made up a pulse"), 0);
    const int64_t last = static_cast<int64_t>((card.frame - card.targetFrame(0)) / card.cardRate) - 1;
    for (int64_t k = last - 5; k <= last; ++k)
        EXPECT_LE(std::fabs(card.landingError(k)), 0.25) << k;
}

// Below 1 s of decoder delay a pulse's target comes before the next pulse
// is found, so for the rest of each second no pulse is queued. The output
// must wait for that pulse then: clearing the pulse flags or making up a
// pulse (which throws the pulses' reliability away) every second would
// never let it lock.
class ShortDecoderDelays : public ::testing::TestWithParam<std::pair<double, double>> {};

TEST_P(ShortDecoderDelays, ReachAndHoldLockWithTheStampedInstantOnItsSecond)
{
    const auto [delay, ppm] = GetParam();
    SimulatedCard card(ppm, 3600, delay);
    const double lockedAt = card.runUntilLocked(1.0, 120.0);
    ASSERT_FALSE(std::isnan(lockedAt));
    RecordProperty("locked_after_seconds", std::to_string(lockedAt));
    card.run(static_cast<double>(card.frame) / card.cardRate + 8.0);
    const auto first = std::find(card.lockStates.begin(), card.lockStates.end(), 1);
    size_t unlocked = 0;
    for (auto it = first; it != card.lockStates.end(); ++it)
        unlocked += *it != 1;
    EXPECT_EQ(unlocked, 0u) << "of " << card.lockStates.end() - first << " callbacks since the first lock";
    EXPECT_EQ(card.countLogged("No GPS lock. NMEA: "), 1);
    EXPECT_EQ(card.countLogged("Acquired GPS lock"), 1);
    EXPECT_EQ(card.countLogged("Made up a pulse"), 0);
    const int64_t last = static_cast<int64_t>((card.frame - card.targetFrame(0)) / card.cardRate) - 1;
    for (int64_t k = last - 5; k <= last; ++k) {
        const double error = card.landingError(k);
        EXPECT_LE(std::fabs(error), 0.25) << "second " << k << " landed " << error << " frames off";
        RecordProperty("landing_error_" + std::to_string(k), std::to_string(error));
    }
}

INSTANTIATE_TEST_SUITE_P(DelayAndPpm, ShortDecoderDelays,
                         ::testing::Values(std::pair{0.3, 100.0}, std::pair{0.3, -100.0}, std::pair{0.5, 50.0},
                                           std::pair{0.5, -100.0}, std::pair{0.7, 100.0}, std::pair{0.7, -100.0},
                                           std::pair{0.9, 100.0}, std::pair{0.9, -100.0}));

// When the pulse train stops, the output must not wait for it: a pulse is
// made up one measured second after the last one played and the lock is
// lost (the made-up pulse makes the pulses unreliable), below and above 1 s
// of decoder delay alike.
class StoppedPulses : public ::testing::TestWithParam<double> {};

TEST_P(StoppedPulses, LeadToMadeUpPulsesAndLossOfLock)
{
    SimulatedCard card(50.0, 3600, GetParam());
    card.runUntilLocked(1.0, 120.0);
    ASSERT_EQ(card.output->syncState().lockState, 1);
    const auto missing =
        static_cast<int64_t>(std::ceil((static_cast<double>(card.frame) - SimulatedCard::kFirstPulse) / card.cardRate));
    card.firstMissingPulse = missing;
    const size_t stoppedAt = card.lockStates.size();
    card.run(static_cast<double>(card.frame) / card.cardRate + 3.0);
    const auto lost = std::find_if(card.lockStates.begin() + static_cast<std::ptrdiff_t>(stoppedAt),
                                   card.lockStates.end(), [](int32_t s) { return s != 1; });
    ASSERT_NE(lost, card.lockStates.end());
    // Lost in the first callback whose input reached past the missing
    // pulse by more than the detector's look-ahead and an interval's
    // tolerance (or later), within a second of it, and not regained.
    const double lostStart = static_cast<double>(lost - card.lockStates.begin()) * SimulatedCard::kBlock;
    const double reach = PulseDetector::kLookAhead + kRate / 950.0;
    EXPECT_GT(lostStart + SimulatedCard::kBlock, card.pulseFrame(missing) + reach);
    EXPECT_LT(lostStart, card.pulseFrame(missing) + card.cardRate);
    EXPECT_EQ(std::count(lost, card.lockStates.end(), 1), 0);
    EXPECT_GE(card.countLogged("Made up a pulse"), 2);
    EXPECT_EQ(card.countLogged("No GPS lock. NMEA: "), 2);
    EXPECT_FALSE(card.output->syncState().pulsesReliable);
}

INSTANTIATE_TEST_SUITE_P(DecoderDelay, StoppedPulses, ::testing::Values(0.9, 1.5));

TEST(GpsSyncedOutput, LockIsKeptAcrossMidnight)
{
    SimulatedCard card(50.0, 86400 - 60);
    card.runUntilLocked(1.0, 58.0);
    ASSERT_EQ(card.output->syncState().lockState, 1);
    const size_t lockedAt = card.lockStates.size();
    card.run(70.0); // midnight passes at 60 s
    for (size_t i = lockedAt; i < card.lockStates.size(); ++i)
        ASSERT_EQ(card.lockStates[i], 1) << "callback " << i;
    EXPECT_LT(card.output->syncState().streamGpsSecond, 20u);
    const int64_t last = static_cast<int64_t>((card.frame - card.targetFrame(0)) / card.cardRate) - 1;
    for (int64_t k = last - 8; k <= last; ++k)
        EXPECT_LE(std::fabs(card.landingError(k)), 0.25) << k;
}

} // namespace
