#include "player/pilot_lock.h"

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "support/player/ring_log.h"

namespace {

using player::PilotLock;

constexpr double kStep = 19000.0 / 192000.0;
constexpr char kShift[] = "Pilot phase shift detected";
constexpr char kCompensating[] = "Compensating for a 3 Hz offset.";
constexpr char kTooFar[] = "Pilot frequency is too far off";

class PilotLockTest : public ::testing::Test {
protected:
    PilotLockTest() { platform::installSteadyClock(&clock); }
    ~PilotLockTest() override { platform::installSteadyClock(nullptr); }

    // A block of no samples whose phase holds at its own start: the error is
    // blockPilotPhase - pilotPhase, and nothing moves but the supervisor.
    void emptyBlock(double error, uint64_t timestamp = 0, uint64_t expected = 0)
    {
        double target = lock.pilotPhase + error;
        target -= std::floor(target);
        lock.lock(timestamp, expected, nullptr, 0, target, timestamp);
    }

    size_t statusCount(const std::string& part) const
    {
        size_t n = 0;
        for (int i = 0; i < StatusMessageRing::kSlotCount; ++i)
            if (std::string(messages.slot(i).text).find(part) != std::string::npos)
                ++n;
        return n;
    }
    size_t logCount(const std::string& part)
    {
        size_t n = 0;
        for (const std::string& text : log.texts())
            n += text.find(part) != std::string::npos;
        return n;
    }

    platform::ManualSteadyClock clock{5'000'000'000};
    playertest::LogCapture log;
    StatusMessageRing messages;
    PilotLock lock{log.lines(), messages, 192000.0};
};

TEST_F(PilotLockTest, OneBlockTable)
{
    struct Row {
        const char* name;
        double startPhase, blockPhase;
        double endPhase;
        int32_t mode;
        std::vector<float> firstPhases;
    };
    const Row rows[] = {
        {"out of lock, clamped down", 0.0, 0.0, 0.3226666666, PilotLock::kCorrectingDown, {0.0f}},
        {"in lock, corrected exactly", 0.0, 0.3383333333, 0.3383333333, PilotLock::kNearest, {0.0f}},
        {"in lock but clamped", 0.2, 0.5, 0.5226666666, PilotLock::kNearest,
         {0.2f, 0.29894790f, 0.39789580f, 0.49684370f}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PilotLock l(log.lines(), messages, 192000.0);
        l.pilotPhase = row.startPhase;
        std::vector<float> phases(1024);
        l.lock(5000, 5000, phases.data(), 1024, row.blockPhase, 5000 + 1024);
        EXPECT_NEAR(l.pilotPhase, row.endPhase, 1e-9);
        EXPECT_EQ(l.lockMode, row.mode);
        for (size_t i = 0; i < row.firstPhases.size(); ++i)
            EXPECT_NEAR(phases[i], row.firstPhases[i], 1e-7);
        for (float p : phases) {
            EXPECT_GE(p, 0.0f);
            EXPECT_LT(p, 1.0f);
        }
    }
}

// A whole ring's worth of phases in lock: each the fraction of its sample's
// cycle count (which runs past a thousand cycles), bit for bit as std::trunc
// gives it.
TEST_F(PilotLockTest, LongBlockPhasesAreTheFractionOfEachCycleCount)
{
    constexpr uint32_t kCount = 16384;
    lock.pilotPhase = 0.37;
    const double end = lock.pilotPhase + kCount * kStep;
    std::vector<float> phases(kCount);
    lock.lock(0, 0, phases.data(), kCount, end - std::trunc(end), kCount);
    ASSERT_EQ(lock.lockMode, PilotLock::kNearest);
    for (uint32_t i = 0; i < kCount; ++i) {
        const float cycles = static_cast<float>(0.37 + static_cast<double>(i) * kStep);
        ASSERT_EQ(std::bit_cast<uint32_t>(phases[i]), std::bit_cast<uint32_t>(cycles - std::trunc(cycles))) << i;
    }
}

TEST_F(PilotLockTest, ErrorWrapsByModeAndInLockMeansUnderOneSampleStep)
{
    struct Row {
        int32_t modeBefore;
        double error;
        bool inLock;
        int32_t modeAfter;
    };
    const Row rows[] = {
        {PilotLock::kNearest, 0.5, false, PilotLock::kCorrectingDown}, // +0.5 folds to -0.5
        {PilotLock::kNearest, -0.5, false, PilotLock::kCorrectingUp},  // -0.5 folds to +0.5
        {PilotLock::kCorrectingUp, -0.01, false, PilotLock::kCorrectingUp}, // kept at 0.99
        {PilotLock::kNearest, -0.01, true, PilotLock::kNearest},
        {PilotLock::kNearest, 0.0989, true, PilotLock::kNearest},
        {PilotLock::kNearest, 0.0990, false, PilotLock::kCorrectingUp},
        {PilotLock::kCorrectingDown, 0.05, false, PilotLock::kCorrectingDown}, // kept at -0.95
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        PilotLock l(log.lines(), messages, 192000.0);
        l.pilotPhase = 0.25;
        l.lockMode = row.modeBefore;
        l.lock(0, 0, nullptr, 0, 0.25 + row.error, 0);
        EXPECT_EQ(l.lockMode, row.modeAfter);
        EXPECT_EQ(l.outOfLockScore, row.inLock ? 0 : 1);
        EXPECT_EQ(l.pilotPhase, 0.25); // no samples: the phase stays
    }
}

TEST_F(PilotLockTest, CompensationStepsAfter1000OutOfLockAndConfirmsAfter10000InLock)
{
    for (int i = 0; i < 1000; ++i)
        emptyBlock(0.3);
    EXPECT_EQ(lock.outOfLockScore, 1000);
    EXPECT_EQ(lock.frequencyCompensation, 0.0f);
    emptyBlock(0.3);
    EXPECT_EQ(lock.frequencyCompensation, 0.5f);
    EXPECT_TRUE(lock.compensationTrial);
    EXPECT_EQ(lock.outOfLockScore, 0);
    EXPECT_EQ(lock.blocksSinceCompensation, 0);

    for (int i = 0; i < 10000; ++i)
        emptyBlock(0.0);
    EXPECT_EQ(lock.frequencyCompensation, 0.5f);
    emptyBlock(0.0);
    EXPECT_EQ(lock.frequencyCompensation, 1.0f);
    EXPECT_FALSE(lock.compensationTrial);
    EXPECT_EQ(lock.inLockCount, 0);
    EXPECT_EQ(statusCount(kCompensating), 1u);
    EXPECT_EQ(logCount(kCompensating), 1u);
}

TEST_F(PilotLockTest, CeilingReportedOnceAndScoreRunsOn)
{
    lock.frequencyCompensation = 8.0f;
    lock.outOfLockScore = 1000;
    emptyBlock(0.3);
    emptyBlock(0.3);
    EXPECT_EQ(lock.outOfLockScore, 1002);
    EXPECT_EQ(lock.frequencyCompensation, 8.0f);
    EXPECT_EQ(statusCount(kTooFar), 1u);
    EXPECT_EQ(logCount(kTooFar), 1u);
}

TEST_F(PilotLockTest, PhaseShiftReportedAfterSettlingAndStatusOnlyAfterLongLock)
{
    // Out-of-lock blocks inside the settling second stay quiet.
    lock.startSettling();
    emptyBlock(0.3);
    clock.advance(900'000'000);
    emptyBlock(0.0);
    EXPECT_TRUE(lock.pilotSettling); // 0.9 s
    clock.advance(100'000'000);
    emptyBlock(0.0);
    EXPECT_FALSE(lock.pilotSettling); // 1.0 s

    for (int i = 0; i < 1001; ++i)
        emptyBlock(0.0);
    emptyBlock(0.3);
    emptyBlock(0.3); // the same shift, not yet worked off: no second report
    EXPECT_EQ(statusCount(kShift), 1u);
    // In lock again, then another shift a period of the channel for
    // repeating lines later: logged, but no status message after so short a
    // lock.
    emptyBlock(0.0);
    log.nowNs += PacketErrorChannel::kPeriodNs;
    emptyBlock(0.3);
    EXPECT_EQ(statusCount(kShift), 1u);
    EXPECT_EQ(logCount(kShift), 2u); // stops the log: last
}

TEST_F(PilotLockTest, AShiftWorkedOffOverManyBlocksIsReportedOnce)
{
    // The encoder's pilot steps by a quarter cycle (a restart): at 2 Hz the
    // correction needs several blocks out of lock before it is in lock.
    std::vector<float> phases(2040);
    uint64_t ts = 0;
    auto run = [&](int blocks, double offset) {
        int outOfLock = 0;
        for (int b = 0; b < blocks; ++b) {
            const double target = 19000.0 * static_cast<double>(ts + 2040) / 192000.0 + offset;
            lock.lock(ts, ts, phases.data(), 2040, target - std::floor(target), ts + 2040);
            outOfLock += lock.lockMode != PilotLock::kNearest;
            ts += 2040;
        }
        return outOfLock;
    };
    run(1100, 0.0);
    clock.advance(2'000'000'000);
    run(1, 0.0); // the settling second is over
    ASSERT_FALSE(lock.pilotSettling);
    EXPECT_GE(run(100, 0.25), 5) << "the shift takes several blocks to work off";
    EXPECT_EQ(lock.lockMode, PilotLock::kNearest);
    EXPECT_EQ(statusCount(kShift), 1u);
    log.nowNs += PacketErrorChannel::kPeriodNs;
    EXPECT_GE(run(100, 0.5), 5); // a second shift, a period of the channel for repeating lines later
    EXPECT_EQ(lock.lockMode, PilotLock::kNearest);
    EXPECT_EQ(logCount(kShift), 2u) << "one line per shift"; // stops the log: last
}

TEST_F(PilotLockTest, TimestampDiscontinuityStartsSettlingEvenInLock)
{
    lock.pilotSettling = false;
    clock.advance(123);
    emptyBlock(0.0, 1000, 2000);
    EXPECT_TRUE(lock.pilotSettling);
    EXPECT_EQ(lock.settleStartNs, 5'000'000'123);
}

TEST_F(PilotLockTest, FollowsAnEncoderPilotWithinTheClampAndConverges)
{
    // An encoder pilot 1.5 Hz off 19 kHz: the regenerated one follows it.
    const double hz = 19001.5;
    std::vector<float> phases(4096);
    uint64_t ts = 0;
    double error = 1.0;
    for (int block = 0; block < 400; ++block) {
        const double target = hz * static_cast<double>(ts + 4096) / 192000.0 + 0.4;
        lock.lock(ts, ts, phases.data(), 4096, target - std::floor(target), ts + 4096);
        ts += 4096;
        error = std::remainder(lock.pilotPhase - target, 1.0);
    }
    EXPECT_LT(std::fabs(error), 1e-6);
    EXPECT_EQ(lock.lockMode, PilotLock::kNearest);
    EXPECT_EQ(lock.frequencyCompensation, 0.0f);
}

} // namespace
