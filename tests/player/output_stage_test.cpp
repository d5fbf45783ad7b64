/*
 * Checks how the output stage moves composite from a modulator into the MPX output buffer and to a
 * monitoring card. A test sets how many samples the fake modulator has ready and calls move(),
 * which pulls one chunk through readOutput(). While streamReset is set, the stage blends that
 * chunk in from a generated pilot and clears the flag. The result is then read back through
 * composite() and phases(), out of the buffer, or from what the fake monitor was fed. Stage,
 * monitor and modulator keep their state between moves, so the order of moves within a test
 * matters.
 */
#include "player/output_stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "support/player/player_instance.h"

namespace {

using player::MpxOutputBuffer;
using player::OutputStage;

// Hands out prepared composite with constant phase steps, like a modulator's output rings.
struct FakeModulator {
    // Gives out at most maxCount of the ready samples. With nothing ready it returns 0 and leaves
    // both arrays untouched, though the timestamp is still written.
    uint32_t readOutput(float* composite, float* phase, uint64_t* timestamp, uint32_t maxCount)
    {
        const uint32_t n = std::min(ready, maxCount);
        for (uint32_t i = 0; i < n; ++i) {
            composite[i] = 0.5f;
            // Phase is in cycles, wrapped into 0 to 1: from 0.25, sample 7 has 0.95 and sample 8
            // wraps from 1.05 to 0.05. A new call starts again at firstPhase, so phases do not run
            // on between chunks.
            phase[i] = std::fmod(firstPhase + 0.1f * static_cast<float>(i), 1.0f);
        }
        *timestamp = next;
        // Moves by the count handed out, so that consecutive chunks have adjoining timestamps.
        next += n;
        ready -= n;
        return n;
    }
    uint32_t ready = 0;
    uint64_t next = 1000;
    float firstPhase = 0.25f;
    // Starts set, so the first chunk that is not empty gets the fade-in.
    bool streamReset = true;
    // Must equal the 0.08 in the fixture's pilot(), which the fade test uses as its reference.
    float pilotLevel = 0.08f;
};

// Keeps real started and device state besides the call counters, because what one move sets here
// is what started() and deviceIndex() answer during the next.
struct FakeMonitoring : player::MonitoringOutput {
    bool started() const override { return isStarted; }
    int32_t deviceIndex() const override { return device; }
    void setDeviceIndex(int32_t d) override { device = d; }
    void start() override { isStarted = true, ++starts; }
    void stop() override { isStarted = false, ++stops; }
    void reopen() override { ++reopens; }
    void feed(const float* composite, uint32_t count, bool reset) override
    {
        // Copies the samples, replacing the last feed, so that a test can compare them after
        // move() has returned.
        fed.assign(composite, composite + count);
        lastReset = reset;
        ++feeds;
    }
    bool isStarted = false;
    int32_t device = 0;
    int starts = 0, stops = 0, reopens = 0, feeds = 0;
    bool lastReset = false;
    std::vector<float> fed;
};

class OutputStageTest : public ::testing::Test {
protected:
    OutputStageTest()
    {
        instance.config().qmuxDecoderDelay.store(0.05f);
        buffer = std::make_unique<MpxOutputBuffer>(instance.config(), 192000, 20000);
        stage = std::make_unique<OutputStage>(instance.config(), *buffer);
        stage->setMonitoring(&monitor);
    }
    // Reference pilot computed in double with std::sin, independent of the stage's own pilotAt().
    float pilot(float phase) const
    {
        return 0.08f * static_cast<float>(std::sin(2.0 * std::numbers::pi * phase));
    }

    // Members are destroyed in reverse order, so the config and the buffer must stay declared
    // ahead of the stage that is built on them.
    playertest::PlayerInstance instance;
    std::unique_ptr<MpxOutputBuffer> buffer;
    std::unique_ptr<OutputStage> stage;
    FakeMonitoring monitor;
    FakeModulator modulator;
};

// Monitoring is switched on here, yet a read of 0 samples must not even start the card. The reset
// flag has to survive, or the first real chunk would begin without its fade.
TEST_F(OutputStageTest, EmptyReadChangesNothingAndKeepsTheResetPending)
{
    instance.config().demOn.store(true);
    EXPECT_EQ(stage->move(modulator, OutputStage::kShortFade), 0u);
    EXPECT_TRUE(modulator.streamReset);
    EXPECT_EQ(buffer->fill(), 0u);
    EXPECT_EQ(monitor.starts + monitor.feeds, 0);
    EXPECT_EQ(instance.count("Stream reset"), 0u);
}

TEST_F(OutputStageTest, FadeInCoversMinOfFadeLengthAndChunkOnlyAfterAReset)
{
    struct Case {
        uint32_t fadeLength;
        uint32_t chunk;
        // The smaller of fadeLength and chunk: a short fade ends at 1024 of 4096 samples, while a
        // chunk of 100 squeezes either fade into 100.
        uint32_t faded;
    } cases[] = {{OutputStage::kShortFade, 4096, 1024}, {OutputStage::kLongFade, 4096, 4096},
                 {OutputStage::kLongFade, 100, 100}, {OutputStage::kShortFade, 100, 100}};
    for (const Case& c : cases) {
        // A new modulator raises streamReset again; the stage itself carries on from the previous
        // case.
        modulator = FakeModulator{};
        modulator.ready = c.chunk;
        ASSERT_EQ(stage->move(modulator, c.fadeLength), c.chunk);
        EXPECT_FALSE(modulator.streamReset);
        const float* out = stage->composite();
        const float* phase = stage->phases();
        // Sample 0 is exactly the pilot; the stream weight rises as i / m.
        EXPECT_FLOAT_EQ(out[0], stage->pilotAt(phase[0], 0.08f));
        for (uint32_t i = 0; i < c.chunk; ++i) {
            // With 100 faded samples, sample 50 has weight 0.5 and is expected at 0.25 plus half
            // the pilot.
            const float w = i < c.faded ? static_cast<float>(i) / static_cast<float>(c.faded) : 1.0f;
            ASSERT_NEAR(out[i], w * 0.5f + (1.0f - w) * pilot(phase[i]), 2e-4) << c.fadeLength << " " << i;
        }
        // The next chunk passes unchanged.
        modulator.ready = 64;
        stage->move(modulator, c.fadeLength);
        EXPECT_EQ(stage->composite()[0], 0.5f);
    }
    // One line for each of the four cases; the 64-sample chunks that follow add none, as their
    // reset was already cleared.
    EXPECT_EQ(instance.count("Stream reset - Resuming playback"), 4u);
}

TEST_F(OutputStageTest, GeneratedPilotIsFullAtAQuarterCycleAndZeroAtZero)
{
    EXPECT_FLOAT_EQ(stage->pilotAt(0.25f, 0.08f), 0.08f);
    EXPECT_FLOAT_EQ(stage->pilotAt(0.0f, 0.08f), 0.0f);
}

TEST_F(OutputStageTest, MonitorAndBufferReceiveTheSameFadedChunk)
{
    instance.config().demOn.store(true);
    // Room for the delay that plays first, taken as half the capacity, plus the 300 samples of the
    // chunk.
    std::vector<float> out(buffer->capacity() / 2 + 300);
    uint64_t first = 0;
    CallbackReportQueue reports;
    buffer->read(out.data(), 0, &first, reports); // the reader has seen the delay
    // Puts the read position at the timestamp the chunk is about to carry, 1000.
    buffer->moveRead(modulator.next);
    modulator.ready = 300;
    stage->move(modulator, OutputStage::kShortFade);
    ASSERT_EQ(monitor.fed.size(), 300u);
    EXPECT_TRUE(monitor.lastReset);
    // One delay later the buffer plays exactly what the monitor was fed.
    ASSERT_EQ(buffer->read(out.data(), static_cast<uint32_t>(out.size()), &first, reports), out.size());
    const std::vector<float> played(out.end() - 300, out.end());
    EXPECT_EQ(played, monitor.fed);
    // Sample 0 is pure pilot, about 0.08 at phase 0.25. This shows that the fade was in place
    // before the chunk went to both receivers, not just that they agree.
    EXPECT_NE(played[0], 0.5f);
}

TEST_F(OutputStageTest, MonitoringCardDecisionTable)
{
    struct Step {
        bool demOn;
        int32_t device;
        bool startedAfter;
        int32_t deviceAfter;
        int starts, stops, reopens, feeds; // running totals
    } steps[] = {
        {true, -1, false, 0, 0, 0, 0, 1}, // no device: not started, still fed
        {true, 0, true, 0, 1, 0, 0, 2},   // same device as the stream's: started, no message
        {true, 2, true, 2, 1, 0, 1, 3},   // moved while started
        {true, 3, true, 3, 1, 0, 2, 4},
        {true, -1, true, 3, 1, 0, 2, 5},  // negative while started: keeps playing
        {false, 3, false, 3, 1, 1, 2, 5}, // off: stopped, not fed
        {false, 3, false, 3, 1, 1, 2, 5},
        {true, 5, true, 5, 2, 1, 3, 6},   // on again with another device: start, then move
    };
    int row = 0;
    // The rows depend on their order: they share one stage and one monitor, and a row's counters
    // include the moves before it.
    for (const Step& s : steps) {
        instance.config().demOn.store(s.demOn);
        instance.config().demDevice.store(s.device);
        modulator.ready = 16;
        stage->move(modulator, OutputStage::kShortFade);
        EXPECT_EQ(monitor.isStarted, s.startedAfter) << row;
        EXPECT_EQ(monitor.device, s.deviceAfter) << row;
        EXPECT_EQ(monitor.starts, s.starts) << row;
        EXPECT_EQ(monitor.stops, s.stops) << row;
        EXPECT_EQ(monitor.reopens, s.reopens) << row;
        EXPECT_EQ(monitor.feeds, s.feeds) << row;
        ++row;
    }
    std::vector<std::string> changes;
    // The log also holds the stream reset line from the first move, so the lines are filtered by
    // their prefix.
    for (const auto& line : instance.flushedLines())
        if (line.second.rfind("Changing soundcard", 0) == 0)
            changes.push_back(line.second);
    // One message for each of the three reopens. Rows with a negative or unchanged index log
    // nothing.
    EXPECT_EQ(changes, (std::vector<std::string>{"Changing soundcard to index 2", "Changing soundcard to index 3",
                                                 "Changing soundcard to index 5"}));
}

} // namespace
