// A healthy stream (2 % random loss, never more than a block's recovery
// rows repair; decoder delay 1 s) that the network holds from 2.5 s in for
// 0.3, 0.5 or 0.6 s and then lets go, each datagram it held 0 to 30 or 100
// ms after the hold's end (the others that late after they were sent),
// while a forger the network never holds sends, from 1.5 s in, a reset
// packet and then packets on the stream's packet grid, 1 or 10 a second,
// each for the place a fixed offset ahead of or behind the stream's pace
// as it sends (0.3, 1, 3 s behind; 0.7, 2 s ahead), every payload random
// (the reset packet's too, or a copy of the stream's own, re-stamped, that
// decodes); with or without a recovery packet of random rows after each
// (the stream's shape, on the forger's own block grid). Only the stream's
// own payloads decode, as with the real codec.
//
// While the stream is held, the forger's packets are all that comes: they
// look like a stream of their own, or like the held stream's pace. Every
// run must play as the stream alone does: whole, nothing forged decoded,
// the stream never moved nor taken over after its start, nothing handed on
// where the worker drops it as early, nothing decoded after its place.
// Right after a hold a forged copy may come before the stream's own of its
// place, as late as the stream's own come: it is tried and refused, or a
// rebuild takes it and makes no packet; each table counts those beside.
// Each table (a hold and a jitter) lists, per forger, the seeds of 10 that
// fail and what failed; its first row is the hold alone, and the tables
// without a hold are the forgers alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/net/stream_rig.h"
#include "support/platform/sanitized_build.h"

namespace {

using namespace nettest;

// (A sanitizer build plays each run many times slower and looks for memory
// faults, not for the rare timing a seed brings: one seed serves it.)
#ifdef QUILLMUX_SANITIZED_BUILD
constexpr uint32_t kSeeds = 1;
#else
constexpr uint32_t kSeeds = 10;
#endif

constexpr int kHoldFromMs = 2500;
constexpr int kForgedFromMs = 1500;

struct Hold {
    int holdMs; // 0: the network never holds the stream
    int jitterMs;
};

std::ostream& operator<<(std::ostream& out, const Hold& hold)
{
    return out << "hold " << hold.holdMs << " ms, jitter 0-" << hold.jitterMs << " ms";
}

struct ForgerRow {
    int perSecond = 0; // 0: no forger
    int offsetMs = 0;  // ahead of the stream's pace; behind: negative
    bool recoveryRows = false;
    bool resetDecodes = false; // the reset packet a copy of the stream's own, re-stamped

    std::string name() const
    {
        if (perSecond == 0)
            return "no forger";
        std::ostringstream text;
        text << perSecond << "/s, " << std::abs(offsetMs) << " ms " << (offsetMs < 0 ? "behind" : "ahead")
             << (recoveryRows ? ", with rows" : "") << (resetDecodes ? ", reset decodes" : "");
        return text.str();
    }
};

std::vector<ForgerRow> forgerRows()
{
    std::vector<ForgerRow> rows{ForgerRow{}};
    for (const bool resetDecodes : {false, true})
        for (const int perSecond : {1, 10})
            for (const int offsetMs : {-300, -1000, -3000, 700, 2000})
                for (const bool recoveryRows : {false, true})
                    rows.push_back({perSecond, offsetMs, recoveryRows, resetDecodes});
    return rows;
}

Case caseOf(const Hold& hold, const ForgerRow& row, uint32_t seed)
{
    return Case{.name = "HoldBesideForger", .delivery = Delivery::Jitter, .lostNormal = 0, .lostRecovery = 0,
                .jitterMs = hold.jitterMs, .seed = seed,
                .forger = row.perSecond > 0 ? Forger::GarbageOnGrid : Forger::None,
                .forgedPerSecond = row.perSecond, .loss = Loss::Random2Percent, .holdFromMs = kHoldFromMs,
                .holdMs = hold.holdMs, .forgedFromMs = kForgedFromMs, .forgedOffsetMs = row.offsetMs,
                .forgedRecoveryRows = row.recoveryRows, .forgedResetDecodes = row.resetDecodes,
                .onlyOwnPayloadsDecode = true};
}

// What failed in one run, as "what count" pairs; empty when it played as
// the stream alone does.
std::string faultsOf(const Played& run)
{
    std::ostringstream text;
    auto say = [&text](const char* what, size_t count) {
        if (count > 0)
            text << (text.tellp() > 0 ? ", " : "") << what << " " << count;
    };
    say("not decoded", run.outcome.notDecoded);
    say("not rebuilt", run.outcome.notRebuilt);
    say("foreign", run.outcome.foreign);
    say("twice", run.outcome.twice);
    say("moves", run.movesAfterStartUp + (run.rangeMoves > 1 ? run.rangeMoves - 1 : 0) + run.takeovers);
    say("early", run.handedOnAsEarly);
    say("late", run.decodedAfterItsTurn);
    return text.str();
}

// What a forger that came where the held-back stream's own came may cost
// beside that, and the log shows: a forged copy tried at its place first
// (the codec refuses it, and reports it where it came on the stream's
// pace), and rebuilds that took it, or a forged row, and made no packet.
// Counted, not failed: the stream's own copy decodes, and recovery's rows
// rebuild the losses.
struct Costs {
    size_t refused = 0;
    size_t junk = 0;
};

class HoldBesideForger : public ::testing::TestWithParam<Hold> {};

TEST_P(HoldBesideForger, StreamPlaysAsAloneForEverySeed)
{
    const Hold& hold = GetParam();
    std::ostringstream table;
    std::ostringstream failing;
    size_t failingRuns = 0;
    table << (hold.holdMs > 0 ? "held " + std::to_string(hold.holdMs) + " ms" : std::string("never held"))
          << ", jitter 0-" << hold.jitterMs << " ms: failing seeds of " << kSeeds << " per forger\n";
    for (const ForgerRow& row : forgerRows()) {
        size_t lost = 0;
        size_t forged = 0;
        size_t failingSeeds = 0;
        Costs costs;
        std::ostringstream seeds;
        for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
            const Played run = playOnce(caseOf(hold, row, seed));
            lost += run.outcome.lost;
            forged += run.forgedDatagrams;
            costs.refused += run.refused;
            costs.junk += run.junkRebuilt;
            const std::string faults = faultsOf(run);
            if (!faults.empty()) {
                ++failingSeeds;
                seeds << " seed " << seed << " (" << faults << ");";
            }
        }
        table << "  " << std::left << std::setw(46) << row.name() << failingSeeds << " of " << kSeeds << seeds.str();
        if (costs.refused + costs.junk > 0)
            table << " (forged copies refused as the stream's " << costs.refused << ", rebuilds of no packet "
                  << costs.junk << ")";
        table << "\n";
        if (failingSeeds > 0)
            failing << "\n  " << row.name() << ": " << failingSeeds << " of " << kSeeds << " seeds:" << seeds.str();
        failingRuns += failingSeeds;
        EXPECT_GT(lost, 0u) << row.name() << ": recovery was not put to work";
        EXPECT_EQ(forged > 0, row.perSecond > 0) << row.name() << ": " << forged << " forged datagrams";
    }
    std::cout << table.str();
    EXPECT_EQ(failingRuns, 0u) << failingRuns << " runs fail:" << failing.str();
}

std::vector<Hold> holds()
{
    std::vector<Hold> made;
    for (const int holdMs : {0, 300, 500, 600})
        for (const int jitterMs : {30, 100})
            made.push_back({holdMs, jitterMs});
    return made;
}

INSTANTIATE_TEST_SUITE_P(NetworkHold, HoldBesideForger, ::testing::ValuesIn(holds()),
                         [](const ::testing::TestParamInfo<Hold>& info) {
                             return (info.param.holdMs > 0 ? "Held" + std::to_string(info.param.holdMs) + "ms"
                                                           : std::string("NeverHeld"))
                                 + "_Jitter" + std::to_string(info.param.jitterMs) + "ms";
                         });

} // namespace
