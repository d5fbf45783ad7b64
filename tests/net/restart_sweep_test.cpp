// Encoder restarts of every shape, drawn at random from a fixed seed: an
// encoder that ran 2 s restarts after a pause of 0 to 3 s with its
// timestamps 4 s behind to 5 s ahead of its old pace, on its packet grid or
// (three in ten) off it, under 0-250 ms of jitter (up to half the decoder
// delay of 1 s) and 0-4 % loss (never more in a block than its recovery
// rows repair). Of them, a tenth restart at timestamp 0, a twentieth just
// before the 32-bit wrap (their timestamps wrap while they play), a tenth
// lose the new stream's first reset packet, and a tenth restart once more
// 0.3-2 s later (after a pause and at a place of their own against the
// pace of the stream before). After them, shapes drawn densely just beyond
// half the delay ahead of the pace (0.4-0.8 s), where a restart looks like
// a path that got shorter. Only the streams' own payloads decode, as with
// the real codec.
//
// Each shape is judged as the older sweep judges (every stream whole,
// nothing rebuilt from two streams' rows or handed on to decoding that no
// stream sent, nothing handed on as early, each packet decoded by its
// place one decoder delay after it was sent; a stream's packets whose place
// comes after the takeover of the next may be cut), but for two classes:
// - within the jitter: a restart behind the pace before it by less than
//   the jitter cannot be told from that stream's late packets; fewer than a
//   decoder delay's worth of its first packets may go unheard;
// - the band: 0.45-0.65 s ahead under jitter (0.4-0.8 s for the dense
//   draw), a packet may decode up to 0.1 s after its place.
// A restart whose first reset packet was lost is judged as if it had come:
// recovery rebuilds it, or the stream starts at that block.
//
// Each slice prints its worst shape and its counts per class; a failing
// slice lists every failing shape with its figures. To replay one shape:
//   QUILLMUX_SHAPE=1234 quillmux_tests --gtest_filter='RestartSweep*'
// (only the slice that holds it plays, and prints its figures).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/net/stream_rig.h"
#include "support/platform/sanitized_build.h"

namespace {

using namespace nettest;

constexpr size_t kWideShapes = 2000;
constexpr size_t kBandShapes = 300;
constexpr size_t kShapes = kWideShapes + kBandShapes;
constexpr size_t kShapesPerSlice = 100;
constexpr size_t kSlices = kShapes / kShapesPerSlice;
// (A sanitizer build plays each run many times slower: every tenth shape
// serves it.)
#ifdef QUILLMUX_SANITIZED_BUILD
constexpr size_t kPlayEvery = 10;
#else
constexpr size_t kPlayEvery = 1;
#endif

// The old stream's run, and how long the last new stream plays.
constexpr int kFirstRunBlocks = kRestartBlock; // 2.04 s
constexpr int kLastRunBlocks = 36;             // 3.06 s
constexpr double kBlockSeconds = kK * kD / static_cast<double>(kRate);
constexpr auto kDelayPackets = static_cast<size_t>(kRate / kD); // a decoder delay of 1 s

enum class Where : uint8_t {
    AgainstThePace, // aheadMs (and offGrid) from the pace of the stream before
    AtZero,
    BeforeTheWrap, // wrapBack samples before 2^32
};

struct RestartDraw {
    int pauseMs = 0;
    Where where = Where::AgainstThePace;
    int aheadMs = 0;
    int offGrid = 0; // samples off the packet grid of the stream before
    uint32_t wrapBack = 0;
    bool firstResetLost = false;
};

struct SweepShape {
    RestartDraw first;
    std::optional<RestartDraw> second;
    int firstRunBlocks = kLastRunBlocks; // of the first new stream, with a second restart
    int jitterMs = 0;
    int lossPerMille = 0;
    bool denseBand = false;
    uint32_t seed = 0; // the run's jitter and losses
};

const std::vector<SweepShape>& sweepShapes()
{
    static const std::vector<SweepShape> shapes = [] {
        std::mt19937 random(420'517u);
        auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
        // Every field drawn for every shape, used or not: a shape stays
        // the same when another's use of its draw changes.
        auto drawRestart = [&pick](int pauseMaxMs, int aheadMinMs, int aheadMaxMs) {
            RestartDraw draw;
            draw.pauseMs = pick(0, pauseMaxMs);
            draw.aheadMs = pick(aheadMinMs, aheadMaxMs);
            const bool offGrid = pick(0, 9) < 3;
            draw.offGrid = pick(1, kD - 1) * (offGrid ? 1 : 0);
            return draw;
        };
        std::vector<SweepShape> drawn;
        for (size_t i = 0; i < kShapes; ++i) {
            SweepShape shape;
            shape.seed = static_cast<uint32_t>(i + 1);
            shape.denseBand = i >= kWideShapes;
            shape.jitterMs = pick(0, 250);
            shape.lossPerMille = pick(0, 40);
            if (shape.denseBand) {
                shape.first = drawRestart(2000, 400, 800);
                drawn.push_back(shape);
                continue;
            }
            shape.first = drawRestart(3000, -4000, 5000);
            const int where = pick(0, 99);
            const bool firstResetLost = pick(0, 9) == 0;
            const bool second = pick(0, 9) == 0;
            const int secondAfterBlocks = pick(4, 23); // 0.34-1.96 s
            const RestartDraw secondDraw = drawRestart(3000, -4000, 5000);
            shape.first.where = where < 10 ? Where::AtZero : where < 15 ? Where::BeforeTheWrap : Where::AgainstThePace;
            shape.first.firstResetLost = firstResetLost;
            if (second) {
                shape.second = secondDraw;
                shape.firstRunBlocks = secondAfterBlocks;
            }
            const auto runSamples = static_cast<uint32_t>(shape.firstRunBlocks * kK * kD);
            shape.first.wrapBack = static_cast<uint32_t>(std::uniform_int_distribution<uint32_t>(1, runSamples - 1)(random));
            drawn.push_back(shape);
        }
        return drawn;
    }();
    return shapes;
}

// Where a restart's timestamps start, after the stream before it stopped
// at `stopped` (the first timestamp it never sent).
uint32_t startOf(const RestartDraw& draw, uint32_t stopped)
{
    switch (draw.where) {
    case Where::AtZero:
        return 0;
    case Where::BeforeTheWrap:
        return static_cast<uint32_t>(-static_cast<int64_t>(draw.wrapBack));
    case Where::AgainstThePace:
        break;
    }
    const int packets = static_cast<int>(std::lround((draw.pauseMs + draw.aheadMs) * (kRate / 1000.0) / kD));
    return stopped + static_cast<uint32_t>(packets * kD + draw.offGrid);
}

Case caseOf(const SweepShape& shape)
{
    Case c{.name = "RestartSweep", .delivery = Delivery::Jitter, .lostNormal = 0, .lostRecovery = 0,
           .jitterMs = shape.jitterMs, .seed = shape.seed, .loss = Loss::Random, .onlyOwnPayloadsDecode = true};
    c.lossPerMille = shape.lossPerMille;
    c.blocks = kFirstRunBlocks + shape.firstRunBlocks + (shape.second ? kLastRunBlocks : 0);
    c.restarts.push_back({kFirstRunBlocks, 0, shape.first.pauseMs, shape.first.firstResetLost});
    if (shape.second)
        c.restarts.push_back({kFirstRunBlocks + shape.firstRunBlocks, 0, shape.second->pauseMs, false});
    // Each start against the end of the run before it, as placed.
    c.restarts[0].start = startOf(shape.first, runEnd(c, 0));
    if (shape.second)
        c.restarts[1].start = startOf(*shape.second, runEnd(c, 1));
    return c;
}

// ---- the classes ----

enum class Class : uint8_t { Plain, WithinTheJitter, Band };
constexpr const char* kClassNames[] = {"plain", "within the jitter", "band"};

bool withinTheJitter(const SweepShape& shape, const Case& c, int run)
{
    const double ahead = aheadOfPaceSeconds(c, run);
    return ahead < 0.0 && ahead > -shape.jitterMs / 1000.0;
}

bool inTheBand(const SweepShape& shape, const Case& c, int run)
{
    const double ahead = aheadOfPaceSeconds(c, run);
    if (shape.denseBand)
        return ahead >= 0.4 - 0.5 * kD / kRate && ahead <= 0.8 + 0.5 * kD / kRate; // (placed on the grid)
    return shape.jitterMs > 0 && ahead >= 0.45 && ahead <= 0.65;
}

Class classOf(const SweepShape& shape, const Case& c)
{
    Class found = Class::Plain;
    for (int run = 1; run < runCount(c); ++run) {
        if (withinTheJitter(shape, c, run))
            return Class::WithinTheJitter;
        if (inTheBand(shape, c, run))
            found = Class::Band;
    }
    return found;
}

// ---- the judge ----

struct Verdict {
    Class cls = Class::Plain;
    size_t unheard = 0;        // packets never heard beyond what the class allows
    size_t unheardAllowed = 0; // of a restart within the jitter, its first packets
    int64_t allowedLateNs = 0;
    bool fails = false;
};

Verdict judge(const SweepShape& shape, const Case& c, const Played& run)
{
    Verdict verdict;
    verdict.cls = classOf(shape, c);
    verdict.allowedLateNs = verdict.cls == Class::Band ? 100 * kMs : 0;
    for (const int packet : run.unheard) {
        const int block = packet / kK;
        const int restart = runOfBlock(c, block);
        const int sinceStart = packet - runAt(c, restart).firstBlock * kK;
        const bool allowed = restart > 0 && withinTheJitter(shape, c, restart)
            && static_cast<size_t>(sinceStart) < kDelayPackets;
        (allowed ? verdict.unheardAllowed : verdict.unheard) += 1;
    }
    verdict.fails = verdict.unheard > 0 || verdict.unheardAllowed >= kDelayPackets || run.outcome.foreign > 0
        || run.outcome.twice > 0 || run.handedOnAsEarly > 0 || run.mostLateNs > verdict.allowedLateNs
        || run.junkRebuilt > 0 || run.refused > 0;
    return verdict;
}

// ---- what a developer reads ----

std::string describeRestart(const RestartDraw& draw, const Case& c, int run)
{
    std::ostringstream text;
    text << "pause " << draw.pauseMs << " ms, ";
    if (draw.where == Where::AtZero)
        text << "at timestamp 0";
    else if (draw.where == Where::BeforeTheWrap)
        text << draw.wrapBack << " samples before the wrap";
    text << (draw.where == Where::AgainstThePace ? "" : " (") << std::lround(aheadOfPaceSeconds(c, run) * 1000.0)
         << " ms ahead of the pace" << (draw.where == Where::AgainstThePace ? "" : ")");
    if (draw.where == Where::AgainstThePace && draw.offGrid != 0)
        text << ", " << draw.offGrid << " samples off the grid";
    if (draw.firstResetLost)
        text << ", first reset packet lost";
    return text.str();
}

std::string describeShape(size_t index, const SweepShape& shape, const Case& c)
{
    std::ostringstream text;
    text << "shape " << index << (shape.denseBand ? " (band)" : "") << ": " << describeRestart(shape.first, c, 1);
    if (shape.second)
        text << "; again " << std::lround(shape.firstRunBlocks * kBlockSeconds * 1000.0)
             << " ms later: " << describeRestart(*shape.second, c, 2);
    text << "; jitter 0-" << shape.jitterMs << " ms, loss " << shape.lossPerMille / 10.0 << " %, seed " << shape.seed;
    return text.str();
}

std::string describeRun(const Case& c, const Played& run, const Verdict& verdict)
{
    std::ostringstream text;
    text << kClassNames[static_cast<int>(verdict.cls)] << ": ";
    for (int restart = 1; restart < runCount(c); ++restart)
        if (!runAt(c, restart).firstResetLost && run.lost[static_cast<size_t>(runAt(c, restart).firstBlock * kK)])
            text << "restart " << restart << "'s first reset packet lost by the loss, ";
    text << verdict.unheard << " unheard";
    if (verdict.cls == Class::WithinTheJitter)
        text << " (and " << verdict.unheardAllowed << " of the new stream's first, fewer than " << kDelayPackets
             << " allowed)";
    text << " [" << run.outcome.notDecoded << " not decoded, " << run.outcome.notRebuilt << " of "
         << run.outcome.lost << " lost not rebuilt], " << run.outcome.foreign << " foreign, " << run.outcome.twice
         << " twice, " << run.refused << " refused, " << run.junkRebuilt << " junk rebuilt, " << run.handedOnAsEarly
         << " handed on as early, " << run.decodedAfterItsTurn << " after their place (the latest "
         << static_cast<double>(run.mostLateNs) / 1e6 << " ms after it), " << run.moves.size() << " moves";
    return text.str();
}

// A replayed shape: its runs, the receiver's log (level, line) and its
// figures.
void printReplay(const Case& c, const Played& run, const std::string& figures)
{
    for (int r = 0; r < runCount(c); ++r)
        std::cout << "run " << r << ": blocks " << runAt(c, r).firstBlock << "-" << endBlockOf(c, r) - 1
                  << ", timestamps " << runAt(c, r).start << "-" << runEnd(c, r) << " (packets "
                  << runAt(c, r).firstBlock * kK << "-" << endBlockOf(c, r) * kK - 1 << "), sent from "
                  << static_cast<double>(sentNs(c, runAt(c, r).firstBlock, 0) - kClockStart) / 1e9 << " s\n";
    for (const std::string& line : run.log)
        std::cout << "  " << line << "\n";
    std::cout << "unheard:";
    for (const int packet : run.unheard)
        std::cout << " " << packet;
    std::cout << "\n" << figures << "\n";
}

// The shape QUILLMUX_SHAPE names, if any.
std::optional<size_t> shapeToReplay()
{
    const char* named = std::getenv("QUILLMUX_SHAPE");
    if (named == nullptr || *named == '\0')
        return std::nullopt;
    return static_cast<size_t>(std::strtoul(named, nullptr, 10));
}

class RestartSweep : public ::testing::TestWithParam<size_t> {};

TEST_P(RestartSweep, EveryStreamPlaysWholeAndInTime)
{
    const std::vector<SweepShape>& shapes = sweepShapes();
    const size_t from = GetParam() * kShapesPerSlice;
    const size_t to = from + kShapesPerSlice;
    const std::optional<size_t> replay = shapeToReplay();
    if (replay && (*replay < from || *replay >= to))
        return;
    size_t played[3] = {};
    size_t failing[3] = {};
    std::ostringstream failures;
    std::string worst;
    double worstCost = -1.0;
    for (size_t i = from; i < to; ++i) {
        if (replay ? i != *replay : i % kPlayEvery != 0)
            continue;
        const Case c = caseOf(shapes[i]);
        const Played run = playOnce(c, replay.has_value());
        const Verdict verdict = judge(shapes[i], c, run);
        const std::string figures = describeShape(i, shapes[i], c) + "\n    " + describeRun(c, run, verdict);
        if (replay)
            printReplay(c, run, figures);
        ++played[static_cast<int>(verdict.cls)];
        // The worst: the most packets at fault, then the latest against
        // its place.
        const double cost = static_cast<double>(verdict.unheard + run.outcome.foreign + run.outcome.twice
                                                + run.refused + run.handedOnAsEarly + run.decodedAfterItsTurn
                                                + run.junkRebuilt)
            + 1.0 / (1.0 + std::exp(-static_cast<double>(run.mostLateNs) / 1e8));
        if (cost > worstCost) {
            worstCost = cost;
            worst = figures;
        }
        if (verdict.fails) {
            ++failing[static_cast<int>(verdict.cls)];
            failures << "\n  " << figures;
        }
    }
    std::ostringstream counts;
    for (int cls = 0; cls < 3; ++cls)
        counts << (cls > 0 ? ", " : "") << kClassNames[cls] << " " << failing[cls] << " of " << played[cls];
    std::cout << "restart sweep " << from << "-" << to - 1 << ": failing " << counts.str() << "; the worst: " << worst
              << "\n";
    const size_t failingShapes = failing[0] + failing[1] + failing[2];
    EXPECT_EQ(failingShapes, 0u) << failingShapes << " shapes fail (" << counts.str() << "):" << failures.str();
}

INSTANTIATE_TEST_SUITE_P(Restarts, RestartSweep, ::testing::Range<size_t>(0, kSlices),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return "Shapes" + std::to_string(info.param * kShapesPerSlice) + "To"
                                 + std::to_string((info.param + 1) * kShapesPerSlice - 1);
                         });

} // namespace
