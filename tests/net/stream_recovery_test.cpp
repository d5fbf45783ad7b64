// A protected stream through the whole receiver (intake, packet recovery,
// decoding contexts) in the orders and spacings a network delivers it, with
// synthetic arrival times (support/net/stream_rig.h plays it and judges
// what came out): where the packets and recovery packets of a block that
// arrive are enough to repair its loss, the loss is rebuilt and every packet
// of the stream is decoded, with its own content.
//
// The stream: 60 blocks of 8 normal and 3 recovery packets of 2,040 samples
// at their pace, a reset packet every 6 blocks; each block's recovery
// packets are sent right after its last packet. Every third block from the
// second on loses some of its datagrams, never more than its recovery rows
// repair. The playout position follows the stream one decoder delay after
// its packets were sent (or, for a stream sent faster than real time, stays
// at the block being sent, as a busy receiver's worker leaves it). Other
// rows lose datagrams anywhere (at random, or in bursts), have the network
// deliver some twice, or restart the encoder part way (its timestamps back
// to 0, 10 s on, or going on where they stopped, after a pause).
//
// Beside it, forgers that copy the stream's own shape: its reset packets
// byte for byte, sent early; recovery blocks of its k, m, duration and row
// size off its block grid; rows under a block's own header with another row
// size, or with random bytes before the block's own rows or at any time
// around them. None of them may cost a packet, move the stream or set its
// player up again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "recovery/rebuild_budget.h"
#include "support/net/stream_rig.h"
#include "support/platform/sanitized_build.h"

namespace {

using namespace nettest;

class StreamRecovery : public ::testing::TestWithParam<Case> {};

TEST_P(StreamRecovery, EveryLostPacketIsRebuiltAndEveryPacketDecoded)
{
    const Case& c = GetParam();
    const Outcome outcome = playOnce(c).outcome;
    ASSERT_GT(outcome.lost, 0u) << "recovery was not put to work";
    EXPECT_TRUE(outcome.whole()) << c.name << ": " << outcome.describe();
}

INSTANTIATE_TEST_SUITE_P(
    NetworkOrder, StreamRecovery,
    ::testing::Values(
        // Recovery packets that overtake the block's last packets.
        Case{"RecoveryAheadOfTheLastFive_3Lost", Delivery::LastFive60msLate, 3, 0},
        Case{"RecoveryAheadOfTheLastFive_1Lost2RecoveryLost", Delivery::LastFive60msLate, 1, 2},
        Case{"RecoveryAheadOfTheLastFive_2Lost", Delivery::LastFive60msLate, 2, 0},
        Case{"RecoveryAheadOfTheLastFive_1Lost", Delivery::LastFive60msLate, 1, 0},
        // Jitter and reordering within the delay.
        Case{"Jitter150ms_3Lost", Delivery::Jitter, 3, 0},
        Case{"Jitter150ms_2Lost1RecoveryLost", Delivery::Jitter, 2, 1},
        Case{"Jitter150ms_1Lost", Delivery::Jitter, 1, 0},
        // (From the stream's first packet on: those right after its first
        // reset packet may overtake it.)
        Case{"Jitter30ms_3Lost_Delay250ms", Delivery::Jitter, 3, 0, 0, ForgedRowBytes::Random, kM, 0.25f, 3, 30},
        // A stream handed on faster than real time, one loss and one
        // recovery row a block.
        Case{"FasterThanRealTime_1Lost1Row", Delivery::FasterThanRealTime, 1, 0, 0, ForgedRowBytes::Random, 1, 1.0f, 1},
        Case{"FasterThanRealTime_3Lost", Delivery::FasterThanRealTime, 3, 0},
        // A hold drained at once.
        Case{"HeldAndDrained_3Lost", Delivery::HeldAndDrained, 3, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Up to m forged rows (rows 0, 1, 2) under the header of each block from
// the second on, after its 5th packet and before its own recovery packets:
// its own rows rebuild its loss.
INSTANTIATE_TEST_SUITE_P(
    TimedForgedRows, StreamRecovery,
    ::testing::Values(Case{"Random_1", Delivery::InOrder, 1, 0, 1, ForgedRowBytes::Random},
                      Case{"Random_2", Delivery::InOrder, 1, 0, 2, ForgedRowBytes::Random},
                      Case{"Random_3", Delivery::InOrder, 1, 0, 3, ForgedRowBytes::Random},
                      Case{"AnotherBlocks_1", Delivery::InOrder, 1, 0, 1, ForgedRowBytes::AnotherBlocks},
                      Case{"AnotherBlocks_2", Delivery::InOrder, 1, 0, 2, ForgedRowBytes::AnotherBlocks},
                      Case{"AnotherBlocks_3", Delivery::InOrder, 1, 0, 3, ForgedRowBytes::AnotherBlocks},
                      // Just before the block's own rows, in a block that needs both of the two that come.
                      Case{.name = "Random_3_7msBeforeOwnRows_2Lost1RecoveryLost",
                           .delivery = Delivery::InOrder,
                           .lostNormal = 2,
                           .lostRecovery = 1,
                           .forgedRows = 3,
                           .forgedRowsMsBeforeOwn = 7}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Jitter that reorders a good part of the stream within a delay of 1 s,
// with losses that need every recovery row that comes, over many seeds
// (each drives the jitter and the losses): one run a seed, judged on the
// sum, naming the seeds that lose packets. A sanitizer build plays each run
// many times slower and looks for memory faults, not for the rare timing a
// seed brings: a few seeds serve it.
#ifdef QUILLMUX_SANITIZED_BUILD
constexpr uint32_t kSeeds = 3;
#else
constexpr uint32_t kSeeds = 30;
#endif

// The case played with each seed from 1 to kSeeds: the sum of the
// outcomes, and the seeds whose run `fails` finds at fault, each described.
struct SeedRuns {
    Outcome total;
    size_t failingSeeds = 0;
    std::string failing;
};

template <typename Fails>
SeedRuns playSeeds(Case c, const Fails& fails)
{
    SeedRuns runs;
    runs.total.packets = 0;
    std::ostringstream failing;
    for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
        c.seed = seed;
        const Played run = playOnce(c);
        runs.total += run.outcome;
        if (fails(run)) {
            ++runs.failingSeeds;
            failing << " seed " << seed << " (" << run.outcome.notRebuilt << " not rebuilt, "
                    << run.outcome.notDecoded << " not decoded, " << run.moves.size() << " moves, "
                    << run.playerResets << " player resets, " << run.handedOnAsEarly << " handed on as early, "
                    << run.decodedAfterItsTurn << " after their place played, " << run.junkRebuilt
                    << " rebuilt from rows of two streams)";
        }
    }
    runs.failing = failing.str();
    return runs;
}

class JitterSeeds : public ::testing::TestWithParam<Case> {};

TEST_P(JitterSeeds, EveryLostPacketIsRebuiltForEverySeed)
{
    const Case& c = GetParam();
    const SeedRuns runs = playSeeds(c, [](const Played& run) { return !run.outcome.whole(); });
    const Outcome& total = runs.total;
    const size_t failingSeeds = runs.failingSeeds;
    const std::string& failing = runs.failing;
    ASSERT_GT(total.lost, 0u) << "recovery was not put to work";
    EXPECT_TRUE(total.whole()) << c.name << ": " << total.describe() << "; " << failingSeeds << " of " << kSeeds
                               << " seeds fail:" << failing;
}

INSTANTIATE_TEST_SUITE_P(
    Delay1s, JitterSeeds,
    ::testing::Values(Case{.name = "Jitter250ms_3Lost", .delivery = Delivery::Jitter, .lostNormal = 3,
                           .lostRecovery = 0, .jitterMs = 250},
                      Case{.name = "Jitter250ms_2Lost1RecoveryLost", .delivery = Delivery::Jitter, .lostNormal = 2,
                           .lostRecovery = 1, .jitterMs = 250},
                      Case{.name = "Jitter500ms_3Lost", .delivery = Delivery::Jitter, .lostNormal = 3,
                           .lostRecovery = 0, .jitterMs = 500},
                      Case{.name = "Jitter500ms_2Lost1RecoveryLost", .delivery = Delivery::Jitter, .lostNormal = 2,
                           .lostRecovery = 1, .jitterMs = 500},
                      // Every block, the last among them: no packet comes
                      // after it, and its recovery rows may overtake its
                      // last packets (or its early packets come ahead of
                      // the pace the receiver judges by). Its loss is
                      // rebuilt by the time its first place is due.
                      Case{.name = "Jitter450ms_2Lost1RecoveryLostEveryBlock", .delivery = Delivery::Jitter,
                           .lostNormal = 2, .lostRecovery = 1, .lossEvery = 1, .jitterMs = 450},
                      Case{.name = "Jitter500ms_2Lost1RecoveryLostEveryBlock", .delivery = Delivery::Jitter,
                           .lostNormal = 2, .lostRecovery = 1, .lossEvery = 1, .jitterMs = 500},
                      // Every block, under jitter that leaves the line's
                      // decoding, as it waits for each block's rebuild,
                      // well behind the packets that came: the stream's
                      // own reset packet comes far from where the line
                      // decoded, yet its followers decode as they come (no
                      // new stream's to hold, or to take over with).
                      Case{.name = "Jitter150ms_2Lost1RecoveryLostEveryBlock", .delivery = Delivery::Jitter,
                           .lostNormal = 2, .lostRecovery = 1, .lossEvery = 1, .jitterMs = 150},
                      Case{.name = "Jitter275ms_2Lost1RecoveryLostEveryBlock", .delivery = Delivery::Jitter,
                           .lostNormal = 2, .lostRecovery = 1, .lossEvery = 1, .jitterMs = 275},
                      // Losses anywhere, the stream's first block and those
                      // that start with a reset packet among them; exact
                      // copies of a tenth of the datagrams, early or late.
                      Case{.name = "Jitter500ms_Random5Percent", .delivery = Delivery::Jitter, .lostNormal = 0,
                           .lostRecovery = 0, .jitterMs = 500, .loss = Loss::Random5Percent},
                      Case{.name = "Jitter500ms_Bursts", .delivery = Delivery::Jitter, .lostNormal = 0,
                           .lostRecovery = 0, .jitterMs = 500, .loss = Loss::Bursts},
                      Case{.name = "Jitter500ms_Random5Percent_Copies", .delivery = Delivery::Jitter, .lostNormal = 0,
                           .lostRecovery = 0, .jitterMs = 500, .loss = Loss::Random5Percent, .copiesPercent = 10},
                      Case{.name = "Jitter500ms_Bursts_Copies", .delivery = Delivery::Jitter, .lostNormal = 0,
                           .lostRecovery = 0, .jitterMs = 500, .loss = Loss::Bursts, .copiesPercent = 10}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Blocks that start with a reset packet, the stream's first among them,
// each losing packets that its recovery rows repair, while the network
// holds its reset packet back (by half the delay, or until some of the
// packets after it came), after the packets that follow it: at small
// delays and large, in order and under jitter of up to half the delay. (At
// 0.1 s, 20 ms: a block's packets span 74 ms, and under more jitter the
// rows that rebuild its first packets may all come only after those are
// due.)
constexpr Case lateResetRow(const char* name, float delaySeconds, int jitterMs, int lostNormal, int lostRecovery,
                            int resetLateMs = 0)
{
    return Case{.name = name, .delivery = jitterMs > 0 ? Delivery::Jitter : Delivery::InOrder,
                .lostNormal = lostNormal, .lostRecovery = lostRecovery, .delaySeconds = delaySeconds,
                .jitterMs = jitterMs, .loss = Loss::ResetBlocks,
                .resetLateMs = resetLateMs > 0 ? resetLateMs : static_cast<int>(delaySeconds * 500.0f)};
}

INSTANTIATE_TEST_SUITE_P(
    LateResetPackets, StreamRecovery,
    ::testing::Values(lateResetRow("Delay250ms_InOrder_1Lost_Reset71msLate", 0.25f, 0, 1, 0, 71),
                      lateResetRow("Delay1s_InOrder_1Lost_Reset71msLate", 1.0f, 0, 1, 0, 71)),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    LateResetPackets, JitterSeeds,
    ::testing::Values(lateResetRow("Delay100ms_Jitter20ms_1Lost", 0.1f, 20, 1, 0),
                      lateResetRow("Delay100ms_Jitter20ms_2Lost1RecoveryLost", 0.1f, 20, 2, 1),
                      lateResetRow("Delay250ms_Jitter100ms_1Lost", 0.25f, 100, 1, 0),
                      lateResetRow("Delay250ms_Jitter100ms_2Lost1RecoveryLost", 0.25f, 100, 2, 1),
                      lateResetRow("Delay500ms_Jitter250ms_2Lost1RecoveryLost", 0.5f, 250, 2, 1),
                      lateResetRow("Delay1s_Jitter500ms_2Lost1RecoveryLost", 1.0f, 500, 2, 1)),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Smaller delays, jitter up to half of each (at 0.1 s, 20 ms, as above):
// random losses, the stream's first block and those that start with a
// reset packet among them, each reset packet held back by the network
// after some of the packets that follow it, with exact copies of a
// twentieth of the datagrams, early or late.
constexpr Case smallDelayRow(const char* name, float delaySeconds, int jitterMs, int resetLateMs)
{
    return Case{.name = name, .delivery = Delivery::Jitter, .lostNormal = 0, .lostRecovery = 0,
                .delaySeconds = delaySeconds, .jitterMs = jitterMs, .loss = Loss::Random5Percent,
                .copiesPercent = 5, .resetLateMs = resetLateMs};
}

INSTANTIATE_TEST_SUITE_P(
    SmallDelays, JitterSeeds,
    ::testing::Values(smallDelayRow("Delay100ms_Jitter20ms_Random5Percent_Copies", 0.1f, 20, 20),
                      smallDelayRow("Delay250ms_Jitter100ms_Random5Percent_Copies", 0.25f, 100, 30),
                      smallDelayRow("Delay500ms_Jitter250ms_Random5Percent_Copies", 0.5f, 250, 71)),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// An encoder restarted after a pause of 0.3 s (or 2 s), its timestamps back to 0,
// 10 s on or going on where they stopped, in order or with 0-100 ms of
// jitter, each losing one packet in every third block: every packet of both
// streams decoded, every loss rebuilt, the new stream's from its first reset
// packet on (also where the seed's one of its first three blocks loses a
// packet).
Case restartRow(const char* name, Restart restart, Delivery delivery, bool lossAfterRestart, int pauseMs = 300,
                int lostNormal = 1, int lostRecovery = 0)
{
    return Case{.name = name, .delivery = delivery, .lostNormal = lostNormal, .lostRecovery = lostRecovery,
                .jitterMs = 100,
                .restarts = {restartRun(restart, pauseMs)}, .lossAfterRestart = lossAfterRestart};
}

INSTANTIATE_TEST_SUITE_P(
    EncoderRestart, JitterSeeds,
    ::testing::Values(restartRow("BackToZero_InOrder", Restart::BackToZero, Delivery::InOrder, false),
                      restartRow("BackToZero_InOrder_LossInFirstBlocks", Restart::BackToZero, Delivery::InOrder, true),
                      restartRow("BackToZero_Jitter100ms", Restart::BackToZero, Delivery::Jitter, false),
                      restartRow("BackToZero_Jitter100ms_LossInFirstBlocks", Restart::BackToZero, Delivery::Jitter,
                                 true),
                      restartRow("TenSecondsOn_InOrder", Restart::TenSecondsOn, Delivery::InOrder, false),
                      restartRow("TenSecondsOn_InOrder_LossInFirstBlocks", Restart::TenSecondsOn, Delivery::InOrder,
                                 true),
                      restartRow("TenSecondsOn_Jitter100ms", Restart::TenSecondsOn, Delivery::Jitter, false),
                      restartRow("TenSecondsOn_Jitter100ms_LossInFirstBlocks", Restart::TenSecondsOn,
                                 Delivery::Jitter, true),
                      restartRow("Continuing_Jitter100ms", Restart::Continuing, Delivery::Jitter, false),
                      restartRow("Continuing_Jitter100ms_LossInFirstBlocks", Restart::Continuing, Delivery::Jitter,
                                 true),
                      // Long after the old stream stopped.
                      // A loss that needs every row that comes: the new stream's
                      // block is rebuilt unchecked, on a block grid of its own.
                      restartRow("BackToZero_InOrder_2Lost1RecoveryLostInFirstBlocks", Restart::BackToZero,
                                 Delivery::InOrder, true, 300, 2, 1),
                      restartRow("TenSecondsOn_Jitter100ms_2Lost1RecoveryLostInFirstBlocks", Restart::TenSecondsOn,
                                 Delivery::Jitter, true, 300, 2, 1),
                      restartRow("BackToZero_Jitter100ms_LossInFirstBlocks_Pause2s", Restart::BackToZero,
                                 Delivery::Jitter, true, 2000),
                      restartRow("TenSecondsOn_Jitter100ms_LossInFirstBlocks_Pause2s", Restart::TenSecondsOn,
                                 Delivery::Jitter, true, 2000)),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// An encoder restarted after a pause of 0 to 0.5 s with its timestamps on
// the old packet grid, jumped ahead (by 0.6 to 3 s: up to half the decoder
// delay ahead of the old stream's pace, which a shorter path could explain,
// or more) or back (by 0.5 and 2 s, into what the old stream sent), under
// 0-100 ms of jitter and 2 % loss: every packet of both streams decoded,
// every loss rebuilt, and each packet handed on by its place at one decoder
// delay after it was sent (the old stream's before the pause, the new
// stream's from one delay after its first packet on).
struct JumpedRestartRow {
    int pauseMs;
    int jumpMs;
    int jitterMs;
};

std::vector<Case> jumpedRestartCases(const std::vector<JumpedRestartRow>& rows)
{
    // The cases keep pointers to their names: kept for the program's life.
    static std::vector<std::unique_ptr<std::string>> names;
    std::vector<Case> cases;
    for (const JumpedRestartRow& row : rows) {
        names.push_back(std::make_unique<std::string>(
            "Pause" + std::to_string(row.pauseMs) + "ms_" + (row.jumpMs < 0 ? "Back" : "Ahead")
            + std::to_string(std::abs(row.jumpMs)) + "ms_Jitter" + std::to_string(row.jitterMs) + "ms"));
        Case c{.name = names.back()->c_str(), .delivery = Delivery::Jitter, .lostNormal = 0, .lostRecovery = 0,
               .jitterMs = row.jitterMs, .loss = Loss::Random2Percent,
               .restarts = {restartRun(Restart::Jumped, row.pauseMs, row.jumpMs)}};
        cases.push_back(c);
    }
    return cases;
}

std::vector<Case> jumpedRestarts()
{
    std::vector<JumpedRestartRow> rows;
    for (const int pauseMs : {0, 100, 300, 500})
        for (const int jumpMs : {600, 1000, 1300, 3000, -500, -2000}) {
            // (Jumped 0.6 s ahead right after the old stream's last
            // packet, under 100 ms of jitter its packets would come 0.5 to
            // 0.6 s ahead of the old stream's pace: as a path half the
            // delay shorter brings them, which no rule can tell from it.)
            rows.push_back({pauseMs, jumpMs, pauseMs == 0 && jumpMs == 600 ? 30 : 100});
        }
    return jumpedRestartCases(rows);
}

// Restarts a little behind the old stream's pace, back on its grid: their
// first packets land on places it decoded, and the rest come 0.1 to 0.3 s
// behind its pace (within what a longer path brings, beyond the spread the
// network's jitter gives the old stream's own), or 1 s back, after pauses
// of up to 2 s.
std::vector<Case> restartsBehindThePace()
{
    return jumpedRestartCases({{0, -200, 30},
                               {0, -200, 100},
                               {100, -100, 30},
                               {100, -100, 100},
                               {50, -200, 100},
                               {150, -100, 100},
                               {0, -100, 30},
                               {50, -100, 100},
                               {0, -300, 30},
                               {0, -1000, 0},
                               {300, -1000, 0},
                               {500, -1000, 0},
                               {2000, -1000, 0}});
}

class JumpedRestarts : public ::testing::TestWithParam<Case> {};

TEST_P(JumpedRestarts, BothStreamsPlayWholeAndInTimeForEverySeed)
{
    const Case& c = GetParam();
    const SeedRuns runs = playSeeds(c, [](const Played& run) {
        return !run.outcome.whole() || run.decodedAfterItsTurn > 0 || run.handedOnAsEarly > 0 || run.junkRebuilt > 0;
    });
    EXPECT_EQ(runs.failingSeeds, 0u) << c.name << ": " << runs.total.describe() << "; " << runs.failingSeeds
                                     << " of " << kSeeds << " seeds fail:" << runs.failing;
}

INSTANTIATE_TEST_SUITE_P(
    OnTheOldGrid, JumpedRestarts, ::testing::ValuesIn(jumpedRestarts()),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    BehindTheOldPace, JumpedRestarts, ::testing::ValuesIn(restartsBehindThePace()),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Restarts of every shape, drawn at random from a fixed seed: after a
// pause of 0 to 2 s, the new stream's timestamps anywhere from 2.5 s behind
// to 3.5 s ahead of the old stream's pace (those behind land on places it
// decoded), on its packet grid or, for a tenth of them, off it; 0-100 ms
// of jitter and 2 % loss. Wherever a rule that tells the two streams apart
// turns, a restart lands near it: each is judged as the table above judges
// (both streams whole, nothing rebuilt from the other stream's rows,
// nothing handed on as early, each packet decoded by its place one delay
// after it was sent). Just beyond half the delay ahead of the pace, where
// a restart looks like a path that got shorter (0.45-0.65 s under jitter),
// a packet may decode up to 0.1 s after its place.
struct RestartShape {
    int pauseMs = 0;
    int aheadMs = 0;   // ahead of the old stream's pace (behind: negative), as drawn
    int jitterMs = 0;
    int offGrid = 0;   // samples off the old stream's packet grid
    uint32_t seed = 0; // the run's jitter and losses
};

// (A sanitizer build plays each run many times slower: a tenth of them
// serve it.)
#ifdef QUILLMUX_SANITIZED_BUILD
constexpr size_t kShapes = 60;
#else
constexpr size_t kShapes = 600;
#endif
constexpr size_t kShapeSlices = 6;

const std::vector<RestartShape>& restartShapes()
{
    static const std::vector<RestartShape> shapes = [] {
        std::mt19937 random(86'013u);
        auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
        std::vector<RestartShape> drawn;
        for (size_t i = 0; i < kShapes; ++i) {
            RestartShape shape;
            shape.pauseMs = pick(0, 2000);
            shape.aheadMs = pick(-2500, 3500);
            shape.jitterMs = pick(0, 100);
            shape.offGrid = pick(0, 9) == 0 ? pick(1, kD - 1) : 0;
            shape.seed = static_cast<uint32_t>(i + 1);
            drawn.push_back(shape);
        }
        return drawn;
    }();
    return shapes;
}

Case caseOf(const RestartShape& shape)
{
    Case c{.name = "RestartShape", .delivery = Delivery::Jitter, .lostNormal = 0, .lostRecovery = 0,
           .jitterMs = shape.jitterMs, .seed = shape.seed, .loss = Loss::Random2Percent,
           .restarts = {restartRun(Restart::Jumped, shape.pauseMs, shape.aheadMs + shape.pauseMs, shape.offGrid)}};
    return c;
}

std::string describeShape(const RestartShape& shape, const Case& c)
{
    std::ostringstream text;
    text << "pause " << shape.pauseMs << " ms, " << std::lround(aheadOfPaceSeconds(c, 1) * 1000.0)
         << " ms ahead of the old pace (jump " << shape.aheadMs + shape.pauseMs << " ms"
         << (shape.offGrid != 0 ? ", " : "")
         << (shape.offGrid != 0 ? std::to_string(shape.offGrid) + " samples off the grid" : std::string())
         << "), jitter 0-" << shape.jitterMs << " ms, seed " << shape.seed;
    return text.str();
}

class RestartShapes : public ::testing::TestWithParam<size_t> {};



TEST_P(RestartShapes, EveryNewStreamPlaysWholeAndInTime)
{
    const std::vector<RestartShape>& shapes = restartShapes();
    const size_t slice = GetParam();
    const size_t from = slice * kShapes / kShapeSlices;
    const size_t to = (slice + 1) * kShapes / kShapeSlices;
    size_t failing = 0;
    std::ostringstream failures;
    std::string worst;
    double worstCost = -1.0;
    for (size_t i = from; i < to; ++i) {
        const Case c = caseOf(shapes[i]);
        const Played run = playOnce(c);
        const double ahead = aheadOfPaceSeconds(c, 1);
        const bool inBand = shapes[i].jitterMs > 0 && ahead >= 0.45 && ahead <= 0.65;
        const int64_t allowedLateNs = inBand ? 100 * kMs : 0;
        const bool fails =
            !run.outcome.whole() || run.handedOnAsEarly > 0 || run.mostLateNs > allowedLateNs || run.junkRebuilt > 0;
        std::ostringstream figures;
        figures << describeShape(shapes[i], c) << ": " << run.outcome.describe() << ", " << run.handedOnAsEarly
                << " handed on as early, " << run.decodedAfterItsTurn << " decoded after their place (the latest "
                << static_cast<double>(run.mostLateNs) / 1e6 << " ms after it), " << run.junkRebuilt
                << " rebuilt from rows of two streams, " << run.moves.size() << " moves";
        // The worst: the most packets at fault, then the latest against
        // its place.
        const double cost = static_cast<double>(run.outcome.notDecoded + run.outcome.notRebuilt
                                                + run.outcome.foreign + run.outcome.twice + run.handedOnAsEarly
                                                + run.decodedAfterItsTurn + run.junkRebuilt)
            + 1.0 / (1.0 + std::exp(-static_cast<double>(run.mostLateNs) / 1e8));
        if (cost > worstCost) {
            worstCost = cost;
            worst = figures.str();
        }
        if (fails) {
            ++failing;
            failures << "\n  " << figures.str();
        }
    }
    std::cout << "restart shapes " << from << "-" << to - 1 << ", the worst: " << worst << "\n";
    EXPECT_EQ(failing, 0u) << failing << " of " << to - from << " restart shapes fail:" << failures.str();
}

// Restarts behind the old stream's pace by no more than the network
// spreads its packets (0.02 to 0.15 s behind, with their timestamps back on
// the grid, under jitter at least as wide), drawn at random from a fixed
// seed: no rule tells their packets from the old stream's late ones, and
// some of them may go on the old stream's line (the new stream's first
// packets, at places the old one decoded, are then never heard). What such
// a wrong call costs is bounded: nothing plays late or is handed on as
// early, nothing is rebuilt from the two streams' rows or decoded that no
// stream sent there, and the packets never heard last less than a decoder
// delay.
TEST(RestartsWithinTheJitter, NeverCostMoreThanTheDelay)
{
    std::mt19937 random(861u);
    auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const auto delayPackets = static_cast<size_t>(192'000 / kD); // at a decoder delay of 1 s
    size_t worst = 0;
    std::string worstShape;
    // Besides those drawn, shapes that once went wrong: 0.1 s back after no
    // pause, where the old stream's late packet came after the takeover at
    // a place the new stream lost.
    const RestartShape pinned[] = {{.pauseMs = 0, .aheadMs = -100, .jitterMs = 100, .seed = 30}};
    for (uint32_t i = 0; i < 60 + std::size(pinned); ++i) {
        RestartShape shape;
        shape.aheadMs = -pick(20, 150);
        shape.pauseMs = pick(0, -shape.aheadMs - 10);
        shape.jitterMs = pick(std::min(-shape.aheadMs, 100), 100);
        shape.seed = i + 1;
        if (i >= 60)
            shape = pinned[i - 60];
        const Case c = caseOf(shape);
        const Played run = playOnce(c);
        const size_t unheard = run.outcome.notDecoded + run.outcome.notRebuilt;
        if (unheard >= worst) {
            worst = unheard;
            worstShape = describeShape(shape, c) + ": " + run.outcome.describe();
        }
        EXPECT_EQ(run.decodedAfterItsTurn, 0u) << describeShape(shape, c);
        EXPECT_EQ(run.handedOnAsEarly, 0u) << describeShape(shape, c);
        EXPECT_EQ(run.outcome.foreign, 0u) << describeShape(shape, c);
        EXPECT_EQ(run.junkRebuilt, 0u) << describeShape(shape, c) << ": rebuilt from rows of two streams";
        EXPECT_LT(unheard, delayPackets) << describeShape(shape, c) << ": " << run.outcome.describe();
    }
    std::cout << "restarts within the jitter, the worst: " << worstShape << "\n";
}

INSTANTIATE_TEST_SUITE_P(Sweep, RestartShapes, ::testing::Range<size_t>(0, kShapeSlices),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return "Shapes" + std::to_string(info.param * kShapes / kShapeSlices) + "To"
                                 + std::to_string((info.param + 1) * kShapes / kShapeSlices - 1);
                         });

// Forged rows of random bytes under the header of each block from the
// second on, beside losses that leave the block one of its own rows to
// spare or none: one to m of them, of random rows at random times from its
// first packet to 30 ms after its last (before or after its own rows,
// before its last packets), or all m of them 220 ms before its own. Its own
// rows rebuild its loss, at the latest once no more can come.
INSTANTIATE_TEST_SUITE_P(
    ForgedRows, JitterSeeds,
    ::testing::Values(
        Case{.name = "InOrder_1Lost2RecoveryLost", .delivery = Delivery::InOrder, .lostNormal = 1, .lostRecovery = 2,
             .forgedRows = kM, .lossEvery = 1, .forgedRowsAnyTime = true},
        Case{.name = "Jitter30ms_1Lost2RecoveryLost", .delivery = Delivery::Jitter, .lostNormal = 1, .lostRecovery = 2,
             .forgedRows = kM, .lossEvery = 1, .jitterMs = 30, .forgedRowsAnyTime = true},
        Case{.name = "Jitter30ms_2Lost1RecoveryLost", .delivery = Delivery::Jitter, .lostNormal = 2, .lostRecovery = 1,
             .forgedRows = kM, .lossEvery = 1, .jitterMs = 30, .forgedRowsAnyTime = true},
        Case{.name = "Jitter30ms_1Lost", .delivery = Delivery::Jitter, .lostNormal = 1, .lostRecovery = 0,
             .forgedRows = kM, .lossEvery = 1, .jitterMs = 30, .forgedRowsAnyTime = true},
        Case{.name = "Jitter150ms_1Lost2RecoveryLost", .delivery = Delivery::Jitter, .lostNormal = 1,
             .lostRecovery = 2, .forgedRows = kM, .lossEvery = 1, .jitterMs = 150, .forgedRowsAnyTime = true},
        // A whole forged set of rows 220 ms before the block's own, every block, under jitter: its own
        // three rows repair its loss.
        Case{.name = "Jitter100ms_1Lost_3RowsForged220msBeforeOwn", .delivery = Delivery::Jitter, .lostNormal = 1,
             .lostRecovery = 0, .forgedRows = kM, .lossEvery = 1, .jitterMs = 100, .forgedRowsMsBeforeOwn = 220},
        Case{.name = "Jitter250ms_1Lost_3RowsForged220msBeforeOwn", .delivery = Delivery::Jitter, .lostNormal = 1,
             .lostRecovery = 0, .forgedRows = kM, .lossEvery = 1, .jitterMs = 250, .forgedRowsMsBeforeOwn = 220}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Forgers that copy the stream's own shape, beside the stream in order
// with its usual losses: it plays as it does alone (every loss rebuilt, its
// position never moved, its player set up by its own reset packets and no
// others, each handed on as come in the stream's time, not ahead of it,
// where the worker would drop it), and a forged recovery block off the
// stream's block grid costs at most a few erasure decodes (a try for a loss
// in each of the two blocks it overlaps, and one more). Rows of other sizes
// at a block's own start, a forger's many rival copies each, may cost up to
// what any block may spend, never the stream's own block's.
class ShapeForgers : public ::testing::TestWithParam<Case> {};

constexpr uint64_t kDecodesPerForgedBlock = 3;

uint64_t decodeBoundPerForgedBlock(Forger forger)
{
    // Rows of other sizes, and forged copies met at a lost place (rivals of
    // one another there), may cost what any block may spend.
    return forger == Forger::OtherRowSizes || forger == Forger::PacketsAheadAtLosses
        ? recovery::RebuildBudget::kDecodesPerBlock
        : kDecodesPerForgedBlock;
}

void expectPlaysAsAlone(const Case& c)
{
    Case withoutForger = c;
    withoutForger.forger = Forger::None;
    const Played alone = playOnce(withoutForger);
    ASSERT_TRUE(alone.outcome.whole()) << "the stream alone: " << alone.outcome.describe();
    const Played run = playOnce(c);
    ASSERT_GT(run.forgedDatagrams, 0u) << "nothing forged";
    ASSERT_GT(run.outcome.lost, 0u) << "recovery was not put to work";
    EXPECT_TRUE(run.outcome.whole()) << c.name << ": " << run.outcome.describe() << " (" << run.forgedDatagrams
                                     << " forged datagrams)";
    EXPECT_EQ(run.playerResets, alone.playerResets) << "reset packets that set the player up";
    EXPECT_EQ(run.resetsDecoded, alone.resetsDecoded) << "packets decoded as reset packets";
    EXPECT_EQ(run.moves, alone.moves) << "moves of the stream position";
    EXPECT_EQ(run.rangeMoves, alone.rangeMoves) << "moves of the timestamp range";
    EXPECT_EQ(run.decodedBackwards, alone.decodedBackwards) << "packets decoded after a later one";
    EXPECT_EQ(run.handedOnAsEarly, alone.handedOnAsEarly)
        << "packets handed on as come ahead of the stream (" << run.forgedDatagrams << " forged datagrams)";
    EXPECT_EQ(run.decodedAfterItsTurn, alone.decodedAfterItsTurn) << "packets decoded after their place was played";
    EXPECT_EQ(run.leftOutForRoom, alone.leftOutForRoom)
        << "packets the retry buffer or packet recovery had no room for";
    EXPECT_LE(run.outcome.decodes, alone.outcome.decodes + decodeBoundPerForgedBlock(c.forger) * run.forgedBlocks)
        << run.forgedBlocks << " forged recovery blocks; the stream alone ran " << alone.outcome.decodes;
}


TEST_P(ShapeForgers, StreamPlaysAsItDoesAlone) { expectPlaysAsAlone(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    InOrder, ShapeForgers,
    ::testing::Values(
        // Byte-for-byte copies of the next reset packet, about 10 a second.
        Case{.name = "EarlyResetCopies_1Lost", .delivery = Delivery::InOrder, .lostNormal = 1, .lostRecovery = 0,
             .forger = Forger::EarlyResetCopies, .forgedPerSecond = 10},
        Case{.name = "EarlyResetCopies_3Lost", .delivery = Delivery::InOrder, .lostNormal = 3, .lostRecovery = 0,
             .forger = Forger::EarlyResetCopies, .forgedPerSecond = 10},
        // Blocks off the stream's grid, each over two of its blocks.
        Case{.name = "OffGridBlocks_10PerSecond_1Lost", .delivery = Delivery::InOrder, .lostNormal = 1,
             .lostRecovery = 0, .forger = Forger::OffGridBlocks, .forgedPerSecond = 10},
        Case{.name = "OffGridBlocks_10PerSecond_3Lost", .delivery = Delivery::InOrder, .lostNormal = 3,
             .lostRecovery = 0, .forger = Forger::OffGridBlocks, .forgedPerSecond = 10},
        Case{.name = "OffGridBlocks_100PerSecond_1Lost", .delivery = Delivery::InOrder, .lostNormal = 1,
             .lostRecovery = 0, .forger = Forger::OffGridBlocks, .forgedPerSecond = 100},
        Case{.name = "OffGridBlocks_100PerSecond_3Lost", .delivery = Delivery::InOrder, .lostNormal = 3,
             .lostRecovery = 0, .forger = Forger::OffGridBlocks, .forgedPerSecond = 100},
        Case{.name = "OffGridBlocks_1000PerSecond_1Lost", .delivery = Delivery::InOrder, .lostNormal = 1,
             .lostRecovery = 0, .forger = Forger::OffGridBlocks, .forgedPerSecond = 1000},
        Case{.name = "OffGridBlocks_1000PerSecond_3Lost", .delivery = Delivery::InOrder, .lostNormal = 3,
             .lostRecovery = 0, .forger = Forger::OffGridBlocks, .forgedPerSecond = 1000},
        // Rows under each block's own header with other row sizes.
        Case{.name = "OtherRowSizes_100PerSecond_1Lost", .delivery = Delivery::InOrder, .lostNormal = 1,
             .lostRecovery = 0, .forger = Forger::OtherRowSizes, .forgedPerSecond = 100},
        Case{.name = "OtherRowSizes_100PerSecond_3Lost", .delivery = Delivery::InOrder, .lostNormal = 3,
             .lostRecovery = 0, .forger = Forger::OtherRowSizes, .forgedPerSecond = 100},
        Case{.name = "OtherRowSizes_1000PerSecond_3Lost", .delivery = Delivery::InOrder, .lostNormal = 3,
             .lostRecovery = 0, .forger = Forger::OtherRowSizes, .forgedPerSecond = 1000}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Normal packets beside the stream that came ahead of it: byte-for-byte
// copies of coming packets (a network that duplicates), and packets forged
// on its packet grid with random payloads. What came ahead never stands for
// the stream's own packet: the stream's copy, or recovery's rebuild, goes
// first, and far-ahead copies never take the room of the stream's own
// waiting packets.
Case packetsAhead(const char* name, int jitterMs, int lostNormal, int lostRecovery, Forger forger, int perSecond,
                  int aheadMinMs = 0, int aheadMaxMs = 0, uint32_t recoverySlots = 0)
{
    return Case{.name = name, .delivery = jitterMs > 0 ? Delivery::Jitter : Delivery::InOrder,
                .lostNormal = lostNormal, .lostRecovery = lostRecovery, .jitterMs = jitterMs, .forger = forger,
                .forgedPerSecond = perSecond, .aheadMinMs = aheadMinMs, .aheadMaxMs = aheadMaxMs,
                .recoverySlots = recoverySlots};
}

// Exact copies of coming packets (a network that duplicates), over seeds
// (each drives the losses, the jitter and the copies): the stream plays as
// it does alone for every seed.
class ShapeForgerSeeds : public ::testing::TestWithParam<Case> {};

// The case with each seed from 1 to `seeds`.
void expectPlaysAsAloneForSeeds(const Case& c, uint32_t seeds)
{
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Case seeded = c;
        seeded.seed = seed;
        expectPlaysAsAlone(seeded);
    }
}

TEST_P(ShapeForgerSeeds, StreamPlaysAsItDoesAloneForEverySeed) { expectPlaysAsAloneForSeeds(GetParam(), 10); }

INSTANTIATE_TEST_SUITE_P(
    PacketsAhead, ShapeForgerSeeds,
    ::testing::Values(
        packetsAhead("ExactCopies_10PerSecond_1Lost", 0, 1, 0, Forger::EarlyPacketCopies, 10),
        packetsAhead("ExactCopies_10PerSecond_2Lost1RecoveryLost", 0, 2, 1, Forger::EarlyPacketCopies, 10),
        packetsAhead("ExactCopies_10PerSecond_Jitter30ms_1Lost", 30, 1, 0, Forger::EarlyPacketCopies, 10),
        packetsAhead("ExactCopies_10PerSecond_Jitter30ms_2Lost1RecoveryLost", 30, 2, 1, Forger::EarlyPacketCopies,
                     10)),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Packet recovery's store of normal packets as full of far-ahead copies as
// the program's gets over a longer forgery (the stream here lasts 5 s).
constexpr uint32_t kRecoverySlotsUnderFlood = 2000;

INSTANTIATE_TEST_SUITE_P(
    PacketsAhead, ShapeForgers,
    ::testing::Values(
        packetsAhead("Forged_10PerSecond_Jitter30ms_1Lost", 30, 1, 0, Forger::PacketsAhead, 10, 250, 650),
        packetsAhead("Forged_10PerSecond_Jitter30ms_2Lost1RecoveryLost", 30, 2, 1, Forger::PacketsAhead, 10, 250,
                     650),
        packetsAhead("Forged_100PerSecond_Jitter30ms_1Lost", 30, 1, 0, Forger::PacketsAhead, 100, 250, 650),
        packetsAhead("Forged_100PerSecond_Jitter30ms_2Lost1RecoveryLost", 30, 2, 1, Forger::PacketsAhead, 100, 250,
                     650),
        packetsAhead("Forged_1000PerSecond_Jitter30ms_1Lost", 30, 1, 0, Forger::PacketsAhead, 1000, 250, 650),
        packetsAhead("Forged_1000PerSecond_Jitter30ms_2Lost1RecoveryLost", 30, 2, 1, Forger::PacketsAhead, 1000, 250,
                     650),
        packetsAhead("Forged2sAhead_1000PerSecond_Jitter30ms_1Lost", 30, 1, 0, Forger::PacketsAhead, 1000, 2000,
                     2000, kRecoverySlotsUnderFlood),
        packetsAhead("Forged10sAhead_1000PerSecond_Jitter30ms_1Lost", 30, 1, 0, Forger::PacketsAhead, 1000, 10000,
                     10000, kRecoverySlotsUnderFlood)),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Forged packets 0.3 and 0.6 s ahead of the places the stream lost, beside
// the stream under the jitter a delay of 1 s is set for (0-100 and 0-250
// ms), over a few seeds: the block's rows may come well after a forged
// copy's place by the stream's pace, yet long before that place is due to
// play. The rebuild goes first, every time, no forged payload decodes, and
// a forged copy of a reset packet's follower starts no line ahead of the
// stream: it plays as it does alone. At 10 a second the blocks that lose two
// packets (their rebuild waits for the second recovery row that comes); at
// 100 and 1,000 a second, one packet in every block, reset packets among
// them; and two packets and a recovery row in every block: the rebuild
// needs every row that comes, with several forged copies at each lost
// place, forged from 1 s into the stream on.
std::vector<Case> packetsAheadOfLosses()
{
    struct Row {
        int jitterMs, aheadMs, perSecond, lostNormal, lostRecovery, lossEvery;
    };
    std::vector<Row> rows;
    for (const int jitterMs : {100, 250})
        for (const int aheadMs : {300, 600})
            for (const int perSecond : {10, 100, 1000})
                rows.push_back(perSecond == 10 ? Row{jitterMs, aheadMs, perSecond, 2, 0, 3}
                                               : Row{jitterMs, aheadMs, perSecond, 1, 0, 1});
    for (const int jitterMs : {100, 250})
        for (const int aheadMs : {300, 600})
            for (const int perSecond : {100, 1000})
                rows.push_back(Row{jitterMs, aheadMs, perSecond, 2, 1, 1});
    static std::vector<std::string> names;
    names.clear();
    names.reserve(rows.size()); // the cases keep pointers into it
    std::vector<Case> cases;
    for (const Row& row : rows) {
        const std::string loss = row.lostRecovery > 0 ? "2Lost1RecoveryLostEveryBlock"
            : row.lossEvery == 1                      ? "1LostEveryBlock"
                                                      : "2Lost";
        names.push_back("Forged" + std::to_string(row.aheadMs) + "msAhead_" + std::to_string(row.perSecond)
                        + "PerSecond_Jitter" + std::to_string(row.jitterMs) + "ms_" + loss);
        Case c = packetsAhead(names.back().c_str(), row.jitterMs, row.lostNormal, row.lostRecovery,
                              Forger::PacketsAheadAtLosses, row.perSecond, row.aheadMs, row.aheadMs);
        c.lossEvery = row.lossEvery;
        cases.push_back(c);
    }
    return cases;
}

// Reset packets forged with random payloads for the places the stream lost
// 0.3, 0.6 and 1 s ahead of them, 1 and 10 a second from 1 s into the
// stream, under 0, 30 and 100 ms of jitter: each is held as the start of a
// possible new stream, turns out to lie on the stream's line, and there is
// the last resort like any copy that came ahead: recovery's rebuild of the
// place goes first, and nothing forged decodes.
std::vector<Case> resetsAheadOfLosses()
{
    static std::vector<std::string> names;
    names.clear();
    names.reserve(32); // the cases keep pointers into it
    std::vector<Case> cases;
    for (const int aheadMs : {300, 600, 1000})
        for (const int perSecond : {1, 10})
            for (const int jitterMs : {0, 30, 100}) {
                names.push_back("ForgedResets" + std::to_string(aheadMs) + "msAhead_" + std::to_string(perSecond)
                                + "PerSecond_Jitter" + std::to_string(jitterMs) + "ms_1LostEveryBlock");
                Case c = packetsAhead(names.back().c_str(), jitterMs, 1, 0, Forger::PacketsAheadAtLosses, perSecond,
                                      aheadMs, aheadMs);
                c.lossEvery = 1;
                c.forgedResets = true;
                cases.push_back(c);
            }
    return cases;
}

class PacketsAheadOfLosses : public ::testing::TestWithParam<Case> {};

TEST_P(PacketsAheadOfLosses, StreamPlaysAsItDoesAloneForEverySeed) { expectPlaysAsAloneForSeeds(GetParam(), 3); }

INSTANTIATE_TEST_SUITE_P(
    UnderJitter, PacketsAheadOfLosses, ::testing::ValuesIn(packetsAheadOfLosses()),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

class ResetsAheadOfLosses : public ::testing::TestWithParam<Case> {};

TEST_P(ResetsAheadOfLosses, StreamPlaysAsItDoesAloneForEverySeed) { expectPlaysAsAloneForSeeds(GetParam(), kSeeds); }

INSTANTIATE_TEST_SUITE_P(
    Forged, ResetsAheadOfLosses, ::testing::ValuesIn(resetsAheadOfLosses()),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });


// A network path that gets shorter or longer part way, in steps of up to
// half the decoder delay, under jitter, over many seeds: without loss and
// with random losses of 2 and 5 % and with losses that need every row that
// comes (two packets and a recovery row in every block); with and without
// exact copies of a twentieth of the datagrams by a faster path (up to a
// step ahead of the stream's own). The stream's own packets are the
// stream's whenever they come: every packet decoded, every loss rebuilt,
// the stream never moved nor its player set up again but by its own reset
// packets.
std::vector<Case> routeChanges()
{
    struct Step {
        float delaySeconds;
        int stepMs, jitterMs;
    };
    struct LossRow {
        const char* name;
        Loss loss;
        int lostNormal, lostRecovery;
    };
    constexpr Step kSteps[] = {{1.0f, 150, 100}, {1.0f, 300, 30}, {1.0f, 500, 30}, {0.5f, 200, 20}, {0.25f, 100, 20}};
    constexpr LossRow kLosses[] = {{"NoLoss", Loss::Blocks, 0, 0},
                                   {"Random2Percent", Loss::Random2Percent, 0, 0},
                                   {"Random5Percent", Loss::Random5Percent, 0, 0},
                                   {"2Lost1RecoveryLostEveryBlock", Loss::Blocks, 2, 1}};
    static std::vector<std::string> names;
    names.clear();
    names.reserve(200); // the cases keep pointers into it
    std::vector<Case> cases;
    for (const Step& step : kSteps)
        for (const Route route : {Route::ShorterThenLonger, Route::LongerThenShorter})
            for (const LossRow& loss : kLosses)
                for (const bool copies : {false, true}) {
                    names.push_back(std::string(route == Route::ShorterThenLonger ? "Shorter" : "Longer")
                                    + std::to_string(step.stepMs) + "ms_Delay"
                                    + std::to_string(static_cast<int>(step.delaySeconds * 1000)) + "ms_Jitter"
                                    + std::to_string(step.jitterMs) + "ms_" + loss.name
                                    + (copies ? "_CopiesByFasterPath" : ""));
                    Case c{.name = names.back().c_str(), .delivery = Delivery::Jitter, .lostNormal = loss.lostNormal,
                           .lostRecovery = loss.lostRecovery, .delaySeconds = step.delaySeconds, .lossEvery = 1,
                           .jitterMs = step.jitterMs, .loss = loss.loss, .copiesPercent = copies ? 5 : 0};
                    c.route = route;
                    c.routeStepMs = step.stepMs;
                    c.copiesByFasterPath = copies;
                    cases.push_back(c);
                }
    // Exact copies by a path shorter throughout, every row needed.
    for (const int stepMs : {300, 500}) {
        names.push_back("CopiesByAPath" + std::to_string(stepMs) + "msShorter_2Lost1RecoveryLostEveryBlock");
        Case c{.name = names.back().c_str(), .delivery = Delivery::Jitter, .lostNormal = 2, .lostRecovery = 1,
               .lossEvery = 1, .jitterMs = 30, .copiesPercent = 5};
        c.route = Route::LongerThroughout;
        c.routeStepMs = stepMs;
        c.copiesByFasterPath = true;
        cases.push_back(c);
    }
    return cases;
}

class RouteChanges : public ::testing::TestWithParam<Case> {};

TEST_P(RouteChanges, StreamPlaysWholeForEverySeed)
{
    const Case& c = GetParam();
    // No move but to the stream's start (its first datagram to come, an
    // exact copy by the faster path among them, then back to an earlier
    // packet); a player set up by each of its own reset packets and by
    // nothing else; no block the player would drop as come early.
    const auto startReach =
        static_cast<uint64_t>((c.routeStepMs + c.jitterMs) * kMs + 2 * kK * kPacketNs) * 192'000 / kSecond;
    const SeedRuns runs = playSeeds(c, [startReach](const Played& run) {
        const bool steady = std::all_of(run.moves.begin(), run.moves.end(),
                                        [startReach](uint64_t to) { return to <= kStart + startReach; })
            && run.playerResets == kBlocks / kResetEveryBlocks;
        return !run.outcome.whole() || !steady || run.handedOnAsEarly > 0;
    });
    EXPECT_EQ(runs.failingSeeds, 0u) << c.name << ": " << runs.total.describe() << "; " << runs.failingSeeds
                                     << " of " << kSeeds << " seeds fail:" << runs.failing;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RouteChanges, ::testing::ValuesIn(routeChanges()),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
