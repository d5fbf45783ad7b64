/*
 * Checks how stream dropouts are scored and what the player hands out when its output buffer does
 * or does not hold enough samples. The first group sets the measurement's fields by hand or feeds
 * it one time step per read, then looks at score, loss and verdict. The second builds a real
 * player on a manual clock with a fake backup source, writes constant composite into its output
 * buffer and reads it back. The sample value then tells the origin: 0 is silence, 0.3 the stream,
 * 0.7 the backup.
 */
#include "player/quillmux_player.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/clock.h"
#include "support/player/player_instance.h"

namespace {

using player::DropoutMeasurement;
using player::DropoutSettings;
using player::QuillmuxPlayer;
using player::StreamVerdict;

TEST(DropoutMeasurement, ShrinkingMeasureTimeScalesScoreAndLossFirst)
{
    DropoutMeasurement m;
    m.dropoutScore = 10.0f;
    m.measuredLoss = 20.0f;
    m.previousMeasureTime = 180.0f;
    m.previousAddSilence = 5.0f;
    DropoutSettings s;
    s.measureTimeS = 90.0f;
    // A time step of 0 adds nothing of its own, so only the rescaling shows: the measure time goes
    // from 180 to 90 s, and 10 and 20 become 5 and 10.
    m.update(true, 0.0f, s);
    EXPECT_FLOAT_EQ(m.dropoutScore, 5.0f);
    EXPECT_FLOAT_EQ(m.measuredLoss, 10.0f);
    EXPECT_FLOAT_EQ(m.lossFraction(), 10.0f / 90.0f);
}

TEST(DropoutMeasurement, ADropoutAfterCleanStreamCostsAboutKExtraSeconds)
{
    DropoutMeasurement m;
    DropoutSettings s;
    s.enabled = true;
    const float dt = 1024.0f / 192000.0f;
    for (int i = 0; i < 2000; ++i) // about 10.7 s of clean stream
        m.update(true, dt, s);
    EXPECT_FLOAT_EQ(m.freshness, 1.0f);
    int shortReads = 0;
    // One read lasts about 5.33 ms, so about 94 short reads make the expected half second. The
    // limit of 1000 ends the loop if the freshness never reaches zero.
    while (m.freshness > 0.0f && shortReads < 1000) {
        m.update(false, dt, s);
        ++shortReads;
    }
    // The freshness drains within about half a second ...
    EXPECT_NEAR(shortReads * dt, 0.5f, 0.03f);
    // ... and the dropout is charged its length plus about K.
    EXPECT_NEAR(m.measuredLoss, shortReads * dt + s.addSilenceS, 0.05f);
    // The score takes only the K part, without the length of the dropout, so score divided by K
    // counts dropouts.
    EXPECT_NEAR(m.dropoutScore, s.addSilenceS, 0.05f);
}

TEST(DropoutMeasurement, VerdictTable)
{
    struct Case {
        bool enabled;
        float loss, score;
        StreamVerdict verdict;
    } cases[] = {
        // T 180, K 5, L 2.5: switch on above 45 s with more than 2.5 dropouts;
        // between 36 and 45 s good only with at most 2 dropouts.
        {true, 50.0f, 15.0f, StreamVerdict::kBad},      {true, 50.0f, 10.0f, StreamVerdict::kGood},
        {true, 40.0f, 11.0f, StreamVerdict::kUndecided}, {true, 30.0f, 15.0f, StreamVerdict::kGood},
        {false, 50.0f, 15.0f, StreamVerdict::kGood},
    };
    for (const Case& c : cases) {
        DropoutMeasurement m;
        m.measuredLoss = c.loss;
        m.dropoutScore = c.score;
        DropoutSettings s;
        s.enabled = c.enabled;
        // The step is a single sample long, so the values set above are judged practically
        // unchanged. With K 5 a score of 15 stands for 3 dropouts, 11 for 2.2 and 10 for 2.
        EXPECT_EQ(m.update(true, 1.0f / 192000.0f, s), c.verdict) << c.loss << " " << c.score;
    }
}

struct FakeBackup : player::BackupSource {
    bool active() const override { return isActive; }
    void start() override { isActive = true, ++starts; }
    void stop() override { isActive = false, ++stops; }
    void clearRefusalReport() override { ++rearms; }
    void mix(float* samples, uint32_t count) override
    {
        // The samples are overwritten, not added to, so a read that carried the backup shows
        // exactly 0.7 whatever was there before.
        if (isActive)
            std::fill(samples, samples + count, 0.7f);
    }
    bool isActive = false;
    int starts = 0, stops = 0, rearms = 0;
};

class ReadPath : public ::testing::Test {
protected:
    ReadPath() : clock(1'000'000'000)
    {
        // Installed before the player is built, so the timeouts below run on time that only the
        // tests advance.
        platform::installSteadyClock(&clock);
        instance.config().qmuxDecoderDelay.store(0.05f);
        playerObject = std::make_unique<QuillmuxPlayer>(instance.config(), 192000, 20000);
        playerObject->setPlayoutPositionCallback([this](uint64_t ts, uint32_t count, bool full) {
            positions.push_back({ts, count, full});
        });
        std::vector<float> none;
        playerObject->readSamples(none.data(), 0); // the reader has seen the delay
        // Drops whatever the empty read reported, so the tests count only their own reads.
        positions.clear();
    }
    // The destructor body runs before the members are destroyed, so the installed pointer is gone
    // before the clock is.
    ~ReadPath() override { platform::installSteadyClock(nullptr); }

    void enableBackup(int timeoutS)
    {
        playerObject->setBackup(&backup);
        instance.config().backupPlayerActive.store(true);
        instance.config().qmuxDecoderBackupTimeout.store(timeoutS);
    }
    void feed(uint32_t count)
    {
        std::vector<float> composite(count, 0.3f), phase(count, 0.0f);
        playerObject->outputBuffer().write(next, composite.data(), phase.data(), count);
        // Successive feeds join without a gap: the first starts at timestamp 0, the next where it
        // ended.
        next += count;
    }
    int64_t readOnce(uint32_t count = 1024)
    {
        // Prefilled with -1, a value no source here produces, so samples the read leaves unwritten
        // stand out.
        out.assign(count, -1.0f);
        return playerObject->readSamples(out.data(), count);
    }

    struct Position {
        uint64_t ts;
        uint32_t count;
        bool full;
    };
    platform::ManualSteadyClock clock;
    // Declared before the player, and so destroyed after it, because the player is built on this
    // configuration.
    playertest::PlayerInstance instance;
    std::unique_ptr<QuillmuxPlayer> playerObject;
    FakeBackup backup;
    std::vector<Position> positions;
    std::vector<float> out;
    uint64_t next = 0;
};

TEST_F(ReadPath, FreshPlayerPlaysSilenceAndReportsShortReads)
{
    EXPECT_EQ(readOnce(), -1);
    for (float v : out)
        ASSERT_EQ(v, 0.0f);
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_FALSE(positions[0].full);
    EXPECT_TRUE(playerObject->useModulator8192.load());
    EXPECT_EQ(playerObject->modulatorSwitchCountdown, 0);
    EXPECT_FALSE(playerObject->backupTimerRunning());
}

TEST_F(ReadPath, FullReadsReturnTheirTimestampWithoutBackup)
{
    feed(4096);
    EXPECT_EQ(readOnce(), 1); // successor of the last timestamp served (0)
    EXPECT_EQ(readOnce(), 1024);
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_EQ(positions[1].ts, 1024u);
    EXPECT_EQ(positions[1].count, 1024u);
    EXPECT_TRUE(positions[1].full);
    EXPECT_EQ(out[0], 0.3f);
}

TEST_F(ReadPath, BackupStartsAfterTheTimeoutAndStopsWhenTheStreamReturns)
{
    enableBackup(60);
    EXPECT_EQ(readOnce(), -1); // stream gone: the timer starts
    EXPECT_TRUE(playerObject->backupTimerRunning());
    // One nanosecond short of the 60 s; the later advance by 1 completes them and the backup
    // starts on exactly that read.
    clock.advance(59'999'999'999);
    EXPECT_EQ(readOnce(), -1);
    EXPECT_EQ(backup.starts, 0);
    clock.advance(1);
    EXPECT_EQ(readOnce(), -1);
    EXPECT_EQ(backup.starts, 1);
    readOnce(); // the next reads carry the backup audio
    EXPECT_EQ(out[0], 0.7f);

    feed(8192);
    const int64_t ts = readOnce();
    EXPECT_GE(ts, 0);
    EXPECT_EQ(backup.stops, 1);
    EXPECT_FALSE(playerObject->backupTimerRunning());
    EXPECT_EQ(instance.count("Stopped backup file player"), 1u);
}

TEST_F(ReadPath, ForcedBackupStartsAtOnceEvenOnAFullStream)
{
    enableBackup(60);
    instance.config().qmuxDecoderBackupPlayerForced.store(true);
    feed(4096);
    // The buffer holds enough for this read and no time has passed, so the forced flag alone
    // causes the start.
    EXPECT_EQ(readOnce(), -1);
    EXPECT_EQ(backup.starts, 1);
    EXPECT_EQ(readOnce(), -1); // already active
    EXPECT_EQ(backup.starts, 1);
}

TEST_F(ReadPath, TestToneReplacesTheOutputButTheRuleJudgesTheStream)
{
    instance.config().fmoutputtiltToneOn.store(true);
    instance.config().fmoutputtiltToneFreq.store(1000.0f);
    feed(8192);
    // The stream filled the read, so it returns a timestamp and not -1, although the tone replaces
    // the samples. At 1000 Hz, 4096 samples hold about 21 periods, enough to reach the tone's
    // peak.
    EXPECT_EQ(readOnce(4096), 1);
    float peak = 0.0f;
    for (float v : out) {
        ASSERT_NE(v, 0.3f);
        peak = std::max(peak, std::fabs(v));
    }
    EXPECT_GT(peak, 0.5f);
}

} // namespace
