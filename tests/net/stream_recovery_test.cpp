// A protected stream through the whole receiver (intake, packet recovery,
// decoding contexts) in the orders and spacings a network delivers it, with
// synthetic arrival times: where the packets and recovery packets of a block
// that arrive are enough to repair its loss, the loss is rebuilt and every
// packet of the stream is decoded, with its own content.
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
#include <array>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "net/arrival_offset.h"
#include "net/quillmux_receiver.h"
#include "platform/clock.h"
#include "recovery/rebuild_budget.h"
#include "status/instance_config.h"
#include "support/net/packet_builder.h"
#include "support/net/receiver_fakes.h"
#include "support/platform/sanitized_build.h"
#include "support/recovery/protected_stream.h"

namespace {

using nettest::Bytes;
using recovery::test::ProtectedBlock;

constexpr uint16_t kD = 2040;
constexpr int kK = 8;
constexpr int kM = 3;
constexpr int kBlocks = 60;
constexpr int kPackets = kBlocks * kK;
constexpr int kResetEveryBlocks = 6;
constexpr uint32_t kStart = 6'000'000;
constexpr int32_t kPort = 5000;
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kPacketNs = int64_t{kD} * kSecond / 192'000; // 10.625 ms
constexpr int64_t kClockStart = 1000 * kSecond;
constexpr size_t kRecoveryHeaderBytes = 11;

// An encoder restarted at block kRestartBlock: from there on its blocks
// start again elsewhere, with a reset packet, after a pause.
// (Continuing: its timestamps go on where they stopped; Jumped: they go on
// from restartJumpMs further on, or back, on the same packet grid.)
enum class Restart : uint8_t { None, BackToZero, TenSecondsOn, Continuing, Jumped };
constexpr int kRestartBlock = 24;
// Where the restarted encoder stopped: the first timestamp it never sent.
constexpr uint32_t kStopped = kStart + static_cast<uint32_t>(kRestartBlock * kK) * kD;

// `offGrid`: samples past the old stream's packet grid (Jumped only).
uint32_t restartStart(Restart restart, int jumpMs = 0, int offGrid = 0)
{
    switch (restart) {
    case Restart::BackToZero:
        return 0u;
    case Restart::TenSecondsOn:
        return kStopped + 10 * 192'000;
    case Restart::Jumped: {
        const int packets = static_cast<int>(std::lround(jumpMs * 192.0 / kD));
        return kStopped + static_cast<uint32_t>(packets * kD + offGrid);
    }
    case Restart::None:
    case Restart::Continuing:
        break;
    }
    return kStopped;
}

const std::vector<ProtectedBlock>& streamOf(Restart restart, int jumpMs = 0, int offGrid = 0)
{
    // (A sweep of restart shapes makes hundreds: only the last few are kept.)
    static std::map<std::tuple<Restart, int, int>, std::vector<ProtectedBlock>> streams;
    const bool jumped = restart == Restart::Jumped;
    const std::tuple<Restart, int, int> key{restart, jumped ? jumpMs : 0, jumped ? offGrid : 0};
    if (streams.count(key) == 0 && streams.size() >= 32)
        streams.clear();
    std::vector<ProtectedBlock>& made = streams[key];
    if (made.empty()) {
        for (int b = 0; b < kBlocks; ++b) {
            const bool restarted = restart != Restart::None && b >= kRestartBlock;
            const int since = restarted ? b - kRestartBlock : b;
            const uint32_t start = (restarted ? restartStart(restart, jumpMs, offGrid) : kStart)
                + static_cast<uint32_t>(since * kK) * kD;
            made.push_back(recovery::test::makeProtectedBlock(start, kD, kK, kM, static_cast<uint32_t>(b + 1), 300,
                                                              since % kResetEveryBlocks == 0));
        }
    }
    return made;
}

// ---- how the network delivers it ----

enum class Delivery : uint8_t {
    InOrder,
    LastFive60msLate,     // each block's rows 3-7 come 60 ms late, after its recovery packets
    Jitter,               // every datagram 0 to jitterMs late, uniformly: reordered
    FasterThanRealTime,   // 10 us apart, the playout position at the block being sent
    HeldAndDrained,       // held by the network, then all that it held at once, every 300 ms
};

// Which datagrams the network loses.
enum class Loss : uint8_t {
    Blocks,        // lostNormal and lostRecovery in every lossEvery-th block
    Random5Percent, // each datagram with a chance of 5 %, no block beyond its m rows
    Random2Percent, // the same with a chance of 2 %
    Bursts,        // runs of 2 to 4 datagrams in a row, about one in 40, no block beyond its m rows
    // lostNormal normal packets (never its reset packet) and lostRecovery
    // recovery packets in every block that starts with a reset packet, the
    // stream's first block among them.
    ResetBlocks,
};

// How long the network path is: the datagrams sent from a step on arrive
// routeStepMs sooner or later than those before it (those sent just before
// a shorter path are overtaken). The player follows the stream one decoder
// delay after its first datagram arrived.
enum class Route : uint8_t {
    Steady,
    ShorterThenLonger, // routeStepMs longer at first, shorter at kFirstRouteStep, longer again at kSecondRouteStep
    LongerThenShorter, // longer by routeStepMs at kFirstRouteStep, shorter again at kSecondRouteStep
    LongerThroughout,  // routeStepMs longer from the start (copies may take a faster path)
};
// The packets from which the path changes: within blocks 20 and 40, so
// that their rows straddle the step.
constexpr int kFirstRouteStep = 20 * 8 + 3;
constexpr int kSecondRouteStep = 40 * 8 + 5;

// Recovery packets with the block's own header (start, duration, k, m, row
// size) sent after its 5th packet (or a few ms before its own recovery
// packets), before its own recovery packets.
enum class ForgedRowBytes : uint8_t { Random, AnotherBlocks };

// Datagrams sent beside the stream, `forgedPerSecond` of them a second of
// stream time, from the stream's start on.
enum class Forger : uint8_t {
    None,
    // Byte-for-byte copies of the stream's next reset packet, each 1 to 40
    // packets before it.
    EarlyResetCopies,
    // Recovery blocks of the stream's k, m, duration and row size whose start
    // lies 1 to 7 packets into a block 1 to 20 blocks ahead of the one being
    // sent (so each overlaps two of the stream's blocks): rows 0, 1, 2 of
    // random bytes in turn.
    OffGridBlocks,
    // Rows of random bytes under the header of the block being sent, with
    // one of 4 other row sizes in turn, before its own recovery packets.
    OtherRowSizes,
    // Byte-for-byte copies of coming normal packets, each 1 to 40 packets
    // before its own (a network that duplicates).
    EarlyPacketCopies,
    // Normal packets with the stream's header and duration, on its packet
    // grid, with random payloads, aheadMinMs to aheadMaxMs before the
    // stream's own packet of their place (none at its reset packets).
    PacketsAhead,
    // The same, for the place the stream lost next at or after that one (its
    // reset packets too): a forger that meets every loss.
    PacketsAheadAtLosses,
};

struct Case {
    const char* name;
    Delivery delivery;
    int lostNormal;   // per losing block: normal packets lost
    int lostRecovery; // per losing block: recovery packets lost
    // Forged rows under the header of each block from the second on. The
    // last block loses nothing then: no packet of the stream comes after it
    // to tell that no more of its rows can come.
    int forgedRows = 0;
    ForgedRowBytes forgedBytes = ForgedRowBytes::Random;
    int recoveryRowsSent = kM; // each block b sends only rows b, b + 1, ... (mod m): the others never leave the encoder
    float delaySeconds = 1.0f;
    int lossEvery = 3; // which blocks lose: 1 every one from the second on, 3 every third
    int jitterMs = 150;
    uint32_t seed = 7; // drives the jitter, the loss choice and the forgers
    int forgedRowsMsBeforeOwn = 0; // forged rows this long before the block's own rows; 0: after its 5th packet
    // Forged rows at random times from the block's first packet to 30 ms
    // after its last instead of the times above: one to forgedRows of them
    // a block, of distinct rows drawn at random.
    bool forgedRowsAnyTime = false;
    Forger forger = Forger::None;
    int forgedPerSecond = 0;
    int aheadMinMs = 0; // PacketsAhead: how far ahead of the stream's own
    int aheadMaxMs = 0;
    uint32_t recoverySlots = 0; // normal packets packet recovery keeps; 0: as the program
    Loss loss = Loss::Blocks;
    int copiesPercent = 0; // datagrams that come twice, each copy with its own jitter (early or late)
    Restart restart = Restart::None;
    int restartPauseMs = 300;
    int restartJumpMs = 0; // Restart::Jumped: how far its timestamps jump (back where negative)
    int restartOffGrid = 0; // Restart::Jumped: samples off the old stream's packet grid
    // With a restart: the new stream's first three blocks lose nothing, but
    // for the one chosen by the seed (as lossEvery's blocks do) when set.
    bool lossAfterRestart = false;
    // Each reset packet this long after it was sent (after the packets that
    // follow it, under jitter too): the network held it back.
    int resetLateMs = 0;
    Route route = Route::Steady;
    int routeStepMs = 0;
    // The copies of copiesPercent come by a faster path: up to routeStepMs
    // before the stream's own.
    bool copiesByFasterPath = false;
    // The forged packets of PacketsAhead and PacketsAheadAtLosses are
    // flagged as reset packets.
    bool forgedResets = false;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

const std::vector<ProtectedBlock>& streamOf(const Case& c)
{
    return streamOf(c.restart, c.restartJumpMs, c.restartOffGrid);
}

struct Datagram {
    Bytes bytes;
    int64_t arrivalNs;
    int block;
    int normalRow; // -1 for a recovery packet
};

int64_t sentNs(int block, int row) { return kClockStart + (block * kK + row) * kPacketNs; }

// As sent by the encoder of `c`: a restarted one pauses first.
int64_t sentNs(const Case& c, int block, int row)
{
    const bool restarted = c.restart != Restart::None && block >= kRestartBlock;
    return sentNs(block, row) + (restarted ? c.restartPauseMs * kMs : 0);
}

// How much longer than the plainest the path is for a datagram sent at sentNs.
int64_t routeExtraNs(const Case& c, int64_t sentNs)
{
    const int64_t step = c.routeStepMs * kMs;
    const int64_t first = kClockStart + kFirstRouteStep * kPacketNs;
    const int64_t second = kClockStart + kSecondRouteStep * kPacketNs;
    const bool between = sentNs >= first && sentNs < second;
    switch (c.route) {
    case Route::Steady:
        return 0;
    case Route::ShorterThenLonger:
        return between ? 0 : step;
    case Route::LongerThenShorter:
        return between ? step : 0;
    case Route::LongerThroughout:
        return step;
    }
    return 0;
}

// How far behind the stream's sending the player plays, beside the decoder
// delay: the path its first datagram took.
int64_t playoutLagNs(const Case& c) { return routeExtraNs(c, kClockStart); }

// Whether the encoder of `c` starts block `b` with a reset packet.
bool startsWithReset(const Case& c, int b)
{
    const bool restarted = c.restart != Restart::None && b >= kRestartBlock;
    return (restarted ? b - kRestartBlock : b) % kResetEveryBlocks == 0;
}

// Whether block `b` loses datagrams under Loss::Blocks: every lossEvery-th
// from the second on; of a restarted encoder's first three blocks, only the
// one the seed picks, where asked.
bool losesInBlocks(const Case& c, int b)
{
    if (c.loss == Loss::ResetBlocks)
        return startsWithReset(c, b);
    if (c.restart != Restart::None && b >= kRestartBlock && b < kRestartBlock + 3)
        return c.lossAfterRestart && b == kRestartBlock + static_cast<int>(c.seed % 3);
    return b > 0 && b % c.lossEvery == 1 % c.lossEvery;
}

// Under Loss::Random5Percent and Loss::Bursts: the rows (0-7 normal, 8-10
// recovery) each block loses, in the order the encoder sends them, never
// more than its recovery rows repair, and none in the last block (nothing
// after it shows the packets that did not come were sent). An engine of its
// own.
std::vector<std::set<int>> scatteredLosses(const Case& c)
{
    std::vector<std::set<int>> lost(kBlocks);
    if (c.loss != Loss::Random5Percent && c.loss != Loss::Random2Percent && c.loss != Loss::Bursts)
        return lost;
    std::mt19937 random(c.seed * 104'729u + 17u);
    int burst = 0;
    for (int b = 0; b < kBlocks; ++b) {
        for (int r = 0; r < kK + c.recoveryRowsSent; ++r) {
            bool loses = false;
            if (c.loss == Loss::Random5Percent || c.loss == Loss::Random2Percent) {
                loses = random() % 100 < (c.loss == Loss::Random5Percent ? 5u : 2u);
            } else {
                if (burst == 0 && random() % 40 == 0)
                    burst = 2 + static_cast<int>(random() % 3);
                loses = burst > 0;
                burst = std::max(burst - 1, 0);
            }
            if (loses && b < kBlocks - 1
                && lost[static_cast<size_t>(b)].size() < static_cast<size_t>(c.recoveryRowsSent))
                lost[static_cast<size_t>(b)].insert(r);
        }
    }
    return lost;
}

Bytes forgedRow(const ProtectedBlock& block, const ProtectedBlock& other, int row, ForgedRowBytes kind,
                std::mt19937& random)
{
    Bytes bytes = nettest::buildRecoveryHeader(3, block.start, kD, static_cast<uint8_t>(row), kK, kM);
    if (kind == ForgedRowBytes::Random) {
        for (uint32_t i = 0; i < block.rowBytes; ++i)
            bytes.push_back(static_cast<uint8_t>(random()));
        return bytes;
    }
    const Bytes& source = other.recovery[static_cast<size_t>(row)];
    bytes.insert(bytes.end(), source.begin() + kRecoveryHeaderBytes, source.end());
    bytes.resize(kRecoveryHeaderBytes + block.rowBytes, 0);
    return bytes;
}

struct Outcome {
    size_t lost = 0, notRebuilt = 0, notDecoded = 0, foreign = 0, twice = 0;
    size_t packets = kPackets;
    uint64_t decodes = 0;
    std::string firstMissing;

    bool whole() const { return notRebuilt == 0 && notDecoded == 0 && foreign == 0 && twice == 0; }
    std::string describe() const
    {
        std::ostringstream text;
        text << notRebuilt << " of " << lost << " lost packets not rebuilt, " << notDecoded << " of " << packets
             << " stream packets not decoded" << (firstMissing.empty() ? "" : " (first: " + firstMissing + ")")
             << ", " << foreign << " decoded with content not their own, " << twice << " decoded twice; " << decodes
             << " erasure decodes";
        return text.str();
    }
    Outcome& operator+=(const Outcome& other)
    {
        lost += other.lost;
        notRebuilt += other.notRebuilt;
        notDecoded += other.notDecoded;
        foreign += other.foreign;
        twice += other.twice;
        packets += other.packets;
        decodes += other.decodes;
        if (firstMissing.empty())
            firstMissing = other.firstMissing;
        return *this;
    }
};

// What one delivery of the stream did to the receiver and the playout side.
struct Played {
    Outcome outcome;
    size_t forgedDatagrams = 0;
    // Forged recovery blocks: the sets of rows 0-2 sent for one start off the
    // grid, or the row sizes forged for one of the stream's block starts; or
    // the stream's blocks a forged normal packet lies in (each may cost its
    // block a try).
    size_t forgedBlocks = 0;
    size_t decodedBackwards = 0;    // packets decoded after a later one: a line started ahead of the stream
    // Decoded packets whose arrival time puts them ahead of the stream, as
    // the receiver worker judges them (it drops them unplayed).
    size_t handedOnAsEarly = 0;
    int playerResets = 0;           // reset packets that set the player up
    size_t resetsDecoded = 0;       // decoded packets marked as reset packets
    std::vector<uint64_t> moves;    // where the stream position was moved to
    size_t rangeMoves = 0;          // "Moving timestamp range" lines
    // Stream packets decoded after the playout position passed them (the
    // worker had jumped over their place).
    size_t decodedAfterItsTurn = 0;
    // The latest any stream packet decoded against its place (before it:
    // negative).
    int64_t mostLateNs = 0;
    // Packets the retry buffer or packet recovery found no room for.
    size_t leftOutForRoom = 0;
    // Rebuilt packets that were no packet at all (rows of two streams, or
    // forged ones), dropped as they came back.
    size_t junkRebuilt = 0;
};

// One receiver and the fakes around it, fed one delivery of the stream. It
// installs the manual clock for its lifetime: one at a time.
class Rig {
public:
    explicit Rig(uint32_t recoverySlots = 0)
    {
        platform::installSteadyClock(&clock_);
        status_ = std::make_shared<nettest::SpyStatus>(&config_);
        config_.setStatus(status_);
        ReceiverOptions options;
        options.intake.watchdogThread = false;
        options.ringSlots = 4;
        options.contexts = 64;
        if (recoverySlots != 0)
            options.intake.recovery.slotsPerStore = recoverySlots;
        receiver_ = std::make_unique<QuillmuxReceiver>(config_, decoder_, playout_, PacketReporter(log_), options);
        decoder_.pool = &receiver_->context(0);
        receiver_->startIntake();
    }
    ~Rig()
    {
        receiver_.reset();
        config_.setStatus(nullptr);
        platform::installSteadyClock(nullptr);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    Played play(const Case& c)
    {
        Played run;
        config_.qmuxDecoderDelay = c.delaySeconds;
        std::vector<bool> lost(kPackets, false);
        std::vector<Datagram> order = deliver(c, lost);
        addForgery(c, order, run, lost);
        // The process thread's idle ticks while no datagram comes, and for
        // a while after the last one (till every place has played).
        int64_t tickedNs = order.empty() ? kClockStart : order.front().arrivalNs;
        auto tickUntil = [&](int64_t untilNs) {
            constexpr auto kTickNs = static_cast<int64_t>(Networking::DatagramHandler::kIdleTickSeconds * 1e9);
            for (; tickedNs + kTickNs < untilNs; tickedNs += kTickNs) {
                clock_.set(tickedNs + kTickNs);
                if (c.delivery != Delivery::FasterThanRealTime)
                    followPlayout(c, tickedNs + kTickNs);
                receiver_->idle(tickedNs + kTickNs);
            }
            tickedNs = std::max(tickedNs, untilNs);
        };
        for (const Datagram& d : order) {
            tickUntil(d.arrivalNs);
            clock_.set(d.arrivalNs);
            if (c.delivery == Delivery::FasterThanRealTime)
                playout_.current = streamOf(c)[static_cast<size_t>(d.block)].start; // as the benchmark's worker
            else
                followPlayout(c, d.arrivalNs);
            receiver_->handlePacket(d.bytes.data(), static_cast<uint32_t>(d.bytes.size()), d.arrivalNs, kPort);
        }
        if (!order.empty())
            tickUntil(order.back().arrivalNs + static_cast<int64_t>(static_cast<double>(c.delaySeconds) * 1e9)
                      + kSecond / 2);
        run.outcome = judge(c, lost);
        run.playerResets = playout_.resets.load();
        uint64_t previous = 0;
        for (const nettest::DecodedPacket& d : decoder_.decoded()) {
            run.resetsDecoded += d.reset ? 1 : 0;
            run.decodedBackwards += d.timestamp < previous ? 1 : 0;
            previous = d.timestamp;
        }
        run.handedOnAsEarly = handedOnAsEarly(c);
        {
            std::lock_guard lock(playout_.mutex);
            run.moves = playout_.moves;
        }
        run.rangeMoves = log_.countPrefix("Moving timestamp range");
        run.decodedAfterItsTurn = decodedAfterItsTurn(c, run.mostLateNs);
        run.junkRebuilt = static_cast<size_t>(std::count_if(log_.lines.begin(), log_.lines.end(), [](const auto& line) {
            return line.text.find("has no valid length") != std::string::npos
                || line.text.find("does not parse") != std::string::npos;
        }));
        run.leftOutForRoom = log_.countPrefix("Packet buffer full")
            + log_.countPrefix("Failed to store normal packet in redundancy decoder");
        return run;
    }

private:
    // The datagrams in arrival order; `lost` gets the normal packets lost.
    std::vector<Datagram> deliver(const Case& c, std::vector<bool>& lost)
    {
        const std::vector<ProtectedBlock>& stream = streamOf(c);
        std::mt19937 random(c.seed);
        const std::vector<std::set<int>> scattered = scatteredLosses(c);
        std::mt19937 copying(c.seed * 15'485'863u + 3u);
        std::vector<Datagram> order;
        for (int b = 0; b < kBlocks; ++b) {
            const ProtectedBlock& block = stream[static_cast<size_t>(b)];
            std::vector<int> rows(kK + kM); // 0-7 normal, 8-10 recovery
            for (int r = 0; r < kK + kM; ++r)
                rows[static_cast<size_t>(r)] = r;
            std::set<int> lostRows;
            if ((c.loss == Loss::Blocks || c.loss == Loss::ResetBlocks) && losesInBlocks(c, b)
                && (b < kBlocks - 1 || c.forgedRows == 0)) {
                // A block's reset packet is never among its losses here.
                const int firstLost = c.loss == Loss::ResetBlocks ? 1 : 0;
                std::shuffle(rows.begin() + firstLost, rows.begin() + kK, random);
                std::shuffle(rows.begin() + kK, rows.begin() + kK + c.recoveryRowsSent, random);
                lostRows.insert(rows.begin() + firstLost, rows.begin() + firstLost + c.lostNormal);
                lostRows.insert(rows.begin() + kK, rows.begin() + kK + c.lostRecovery);
            } else if (c.loss == Loss::Random5Percent || c.loss == Loss::Random2Percent || c.loss == Loss::Bursts) {
                lostRows = scattered[static_cast<size_t>(b)];
            }
            auto pathArrival = [&](int64_t sent, int normalRow) {
                if (normalRow == 0 && c.resetLateMs > 0 && startsWithReset(c, b))
                    return sent + c.resetLateMs * kMs;
                switch (c.delivery) {
                case Delivery::InOrder:
                    return sent;
                case Delivery::LastFive60msLate:
                    return normalRow >= 3 ? sent + 60 * kMs : sent;
                case Delivery::Jitter:
                    return sent + static_cast<int64_t>(random() % static_cast<uint32_t>(c.jitterMs * kMs + 1));
                case Delivery::FasterThanRealTime:
                    return kClockStart + static_cast<int64_t>(order.size()) * 10'000;
                case Delivery::HeldAndDrained: {
                    constexpr int64_t kHold = 300 * kMs;
                    return kClockStart + ((sent - kClockStart) / kHold + 1) * kHold;
                }
                }
                return sent;
            };
            auto arrival = [&](int64_t sent, int normalRow) {
                return pathArrival(sent, normalRow) + routeExtraNs(c, sent);
            };
            // A datagram the network delivers, and once more (with its own
            // jitter) for copiesPercent of them.
            auto send = [&](const Bytes& bytes, int64_t sent, int normalRow) {
                const int64_t own = arrival(sent, normalRow);
                order.push_back({bytes, own, b, normalRow});
                if (c.copiesPercent > 0 && static_cast<int>(copying() % 100) < c.copiesPercent) {
                    const int64_t ahead = c.routeStepMs * kMs;
                    order.push_back({bytes,
                                     c.copiesByFasterPath
                                         ? own - static_cast<int64_t>(copying() % static_cast<uint32_t>(ahead + 1))
                                         : arrival(sent, normalRow),
                                     b, normalRow});
                }
            };
            const int64_t ownRowsNs = sentNs(c, b, kK - 1) + 100'000;
            for (int row = 0; row < kK; ++row) {
                if (lostRows.count(row) != 0) {
                    lost[static_cast<size_t>(b * kK + row)] = true;
                } else {
                    send(block.normal[static_cast<size_t>(row)], sentNs(c, b, row), row);
                }
                if (row == 4 && b > 0 && !c.forgedRowsAnyTime) {
                    for (int n = 0; n < c.forgedRows; ++n) {
                        const int64_t at = c.forgedRowsMsBeforeOwn == 0
                            ? sentNs(c, b, row) + (n + 1) * kMs
                            : ownRowsNs - c.forgedRowsMsBeforeOwn * kMs + n * 10'000;
                        order.push_back({forgedRow(block, stream[static_cast<size_t>(b - 1)], n, c.forgedBytes, random),
                                         arrival(at, -1), b, -1});
                    }
                }
            }
            if (c.forgedRowsAnyTime && b > 0) {
                std::array<int, kM> forgedRows{};
                for (int j = 0; j < kM; ++j)
                    forgedRows[static_cast<size_t>(j)] = j;
                std::shuffle(forgedRows.begin(), forgedRows.end(), random);
                const int64_t first = sentNs(b, 0);
                const auto span = static_cast<uint32_t>(sentNs(b, kK - 1) + 30 * kMs - first);
                const int count = 1 + static_cast<int>(random() % static_cast<uint32_t>(c.forgedRows));
                for (int n = 0; n < count; ++n)
                    order.push_back({forgedRow(block, stream[static_cast<size_t>(b - 1)],
                                               forgedRows[static_cast<size_t>(n)], c.forgedBytes, random),
                                     arrival(first + static_cast<int64_t>(random() % (span + 1)), -1), b, -1});
            }
            for (int j = 0; j < c.recoveryRowsSent; ++j)
                if (lostRows.count(kK + j) == 0)
                    send(block.recovery[static_cast<size_t>((b + j) % kM)], ownRowsNs + j * 100'000, -1);
        }
        std::stable_sort(order.begin(), order.end(),
                         [](const Datagram& a, const Datagram& b) { return a.arrivalNs < b.arrivalNs; });
        return order;
    }

    // Adds the forger's datagrams, at their times, to the stream's. A random
    // engine of its own leaves the stream's losses as they are without it;
    // an exact copy of a lost packet delivers it after all.
    static void addForgery(const Case& c, std::vector<Datagram>& order, Played& run, std::vector<bool>& lost)
    {
        if (c.forger == Forger::None || c.forgedPerSecond <= 0)
            return;
        const std::vector<ProtectedBlock>& stream = streamOf(c);
        std::mt19937 random(c.seed * 7919u + 1u);
        auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
        auto randomRow = [&random](Bytes bytes, uint32_t rowBytes) {
            for (uint32_t i = 0; i < rowBytes; ++i)
                bytes.push_back(static_cast<uint8_t>(random()));
            return bytes;
        };
        const int64_t periodNs = kSecond / c.forgedPerSecond;
        const int64_t endNs = sentNs(kBlocks - 1, kK - 1);
        std::set<std::pair<uint32_t, uint32_t>> shapes; // start, row size
        std::set<int> blocksWithPacketsAhead;
        size_t offGridBlocks = 0;
        std::vector<Datagram> forged;
        uint32_t forgedStart = 0, forgedRowBytes = 0; // of the forged block being sent
        // Normal packets forged beside a stream that plays already (its
        // start is no forger's to take).
        const bool besidePlaying = c.forger == Forger::EarlyPacketCopies || c.forger == Forger::PacketsAhead
            || c.forger == Forger::PacketsAheadAtLosses;
        int64_t at = kClockStart + periodNs / 2 + (besidePlaying ? kSecond : 0);
        for (int i = 0; at < endNs; ++i) {
            const int packet = static_cast<int>((at - kClockStart) / kPacketNs) + 1; // the next one sent
            const int block = std::min(packet / kK, kBlocks - 1);
            switch (c.forger) {
            case Forger::None:
                break;
            case Forger::EarlyResetCopies: {
                constexpr int kEvery = kResetEveryBlocks * kK;
                const int reset = (packet + kEvery - 1) / kEvery * kEvery;
                const int64_t aheadNs = sentNs(reset / kK, 0) - at;
                if (reset < kPackets && aheadNs >= kPacketNs && aheadNs <= 40 * kPacketNs)
                    forged.push_back({stream[static_cast<size_t>(reset / kK)].normal[0], at, block, -1});
                break;
            }
            case Forger::OffGridBlocks: {
                // Three rows a forged block, each forged block somewhere else.
                if (i % kM == 0) {
                    const int ahead = block + pick(1, 20);
                    if (ahead >= kBlocks) {
                        i += kM - 1;
                        break;
                    }
                    const ProtectedBlock& target = stream[static_cast<size_t>(ahead)];
                    forgedStart = target.start + static_cast<uint32_t>(pick(1, kK - 1)) * kD;
                    forgedRowBytes = target.rowBytes;
                    ++offGridBlocks;
                }
                forged.push_back({randomRow(nettest::buildRecoveryHeader(3, forgedStart, kD,
                                                                          static_cast<uint8_t>(i % kM), kK, kM),
                                            forgedRowBytes),
                                  at, block, -1});
                break;
            }
            case Forger::EarlyPacketCopies: {
                const int copied = packet + pick(0, 39);
                if (copied >= kPackets)
                    break;
                blocksWithPacketsAhead.insert(copied / kK);
                lost[static_cast<size_t>(copied)] = false;
                forged.push_back(
                    {stream[static_cast<size_t>(copied / kK)].normal[static_cast<size_t>(copied % kK)], at, block, -1});
                break;
            }
            case Forger::PacketsAhead:
            case Forger::PacketsAheadAtLosses: {
                const int64_t aheadNs = pick(c.aheadMinMs, c.aheadMaxMs) * kMs;
                const int64_t placeNs = at + aheadNs - kClockStart;
                int place = static_cast<int>((placeNs + kPacketNs - 1) / kPacketNs);
                if (c.forger == Forger::PacketsAheadAtLosses) {
                    while (place < kPackets && !lost[static_cast<size_t>(place)])
                        ++place;
                    // (After the stream's end a forged reset packet is the
                    // last resort of a place nothing else fills, and sets
                    // the player up: judged nowhere.)
                    if (c.forgedResets && place >= kPackets)
                        break;
                } else if (place % (kResetEveryBlocks * kK) == 0) {
                    break;
                }
                if (place < kPackets)
                    blocksWithPacketsAhead.insert(place / kK);
                nettest::HeaderFields fields;
                fields.version = 2;
                fields.timestamp = kStart + static_cast<uint32_t>(place) * kD;
                fields.duration = kD;
                fields.reset = c.forgedResets;
                Bytes payload(static_cast<size_t>(pick(300, 599)));
                for (uint8_t& byte : payload)
                    byte = static_cast<uint8_t>(random());
                forged.push_back({nettest::buildPacket(fields, payload), at, block, -1});
                break;
            }
            case Forger::OtherRowSizes: {
                // Sent before the block's own rows, which follow its last packet.
                constexpr int kSizeSteps[] = {-16, -8, 8, 16};
                const int sending = static_cast<int>((at - kClockStart) / kPacketNs) / kK;
                if (sending >= kBlocks || at >= sentNs(sending, kK - 1) + 100'000)
                    break;
                const ProtectedBlock& target = stream[static_cast<size_t>(sending)];
                const auto rowBytes = static_cast<uint32_t>(static_cast<int>(target.rowBytes) + kSizeSteps[i % 4]);
                shapes.insert({target.start, rowBytes});
                forged.push_back({randomRow(nettest::buildRecoveryHeader(3, target.start, kD,
                                                                          static_cast<uint8_t>((i / 4) % kM), kK, kM),
                                            rowBytes),
                                  at, sending, -1});
                break;
            }
            }
            at += periodNs;
        }
        run.forgedDatagrams = forged.size();
        run.forgedBlocks = offGridBlocks + shapes.size() + blocksWithPacketsAhead.size();
        order.insert(order.end(), forged.begin(), forged.end());
        std::stable_sort(order.begin(), order.end(),
                         [](const Datagram& a, const Datagram& b) { return a.arrivalNs < b.arrivalNs; });
    }

    // The worker takes the decoded blocks in timestamp order and drops one
    // whose arrival time puts it ahead of the stream's decoded ones. A
    // restarted encoder's blocks follow the old stream's; the worker judges
    // them afresh only where the stream position was moved to them.
    size_t handedOnAsEarly(const Case& c)
    {
        std::vector<nettest::DecodedPacket> oldBlocks;
        std::vector<nettest::DecodedPacket> newBlocks;
        for (const nettest::DecodedPacket& block : decoder_.decoded())
            (packetOf(c, block) >= kRestartBlock * kK && c.restart != Restart::None ? newBlocks : oldBlocks)
                .push_back(block);
        Networking::ArrivalOffset offset;
        size_t early = judgeAsTheWorker(oldBlocks, offset);
        if (movedToNewStream(c))
            offset.forget();
        return early + judgeAsTheWorker(newBlocks, offset);
    }
    size_t judgeAsTheWorker(std::vector<nettest::DecodedPacket>& blocks, Networking::ArrivalOffset& offset) const
    {
        std::stable_sort(blocks.begin(), blocks.end(),
                         [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
        const uint32_t rate = config_.sampleRate.load();
        size_t early = 0;
        for (const nettest::DecodedPacket& block : blocks) {
            if (offset.early(block.timestamp, block.arrivalTime, rate,
                             offset.earlyAllowance(config_.qmuxDecoderDelay.load(), rate)))
                ++early;
            else
                offset.note(block.timestamp, block.arrivalTime, rate);
        }
        return early;
    }
    // Whether the receiver moved the stream position into a restarted
    // encoder's stream (after the start).
    bool movedToNewStream(const Case& c)
    {
        if (c.restart == Restart::None)
            return false;
        const uint64_t newStart = streamOf(c)[kRestartBlock].start;
        const uint64_t newEnd = newStart + uint64_t{(kBlocks - kRestartBlock) * kK} * kD;
        std::lock_guard lock(playout_.mutex);
        return std::any_of(playout_.moves.begin() + std::min<size_t>(playout_.moves.size(), 1), playout_.moves.end(),
                           [&](uint64_t to) { return to >= newStart && to < newEnd; });
    }

    // Stream packets decoded after the worker's position passed them (the
    // position follows each stream one decoder delay after it was sent),
    // and how long after it the latest of them decoded.
    size_t decodedAfterItsTurn(const Case& c, int64_t& mostLateNs) const
    {
        mostLateNs = std::numeric_limits<int64_t>::min();
        if (c.delivery == Delivery::FasterThanRealTime)
            return 0;
        size_t late = 0;
        for (const nettest::DecodedPacket& d : decoder_.decoded()) {
            const int packet = packetOf(c, d);
            if (packet < 0)
                continue;
            const int64_t afterPlace = d.decodedAtNs - placeNs(c, packet);
            late += afterPlace > 0 ? 1 : 0;
            mostLateNs = std::max(mostLateNs, afterPlace);
        }
        return late;
    }

    // As the receiver's worker: the position follows the stream one decoder
    // delay after its packets were sent, once it plays, up to its end; a
    // restarted encoder's stream, once the position was moved to it or the
    // old stream played out, from one delay after its first packet was
    // sent (the worker jumps to where it plays then).
    void followPlayout(const Case& c, int64_t nowNs)
    {
        const std::vector<ProtectedBlock>& stream = streamOf(c);
        if (c.restart != Restart::None && !movedToRestart_) {
            if (movedToNewStream(c) || playout_.current.load() == kStopped) {
                // The move, or the old stream's end, emptied the output.
                movedToRestart_ = true;
                decodedAtMove_ = decoder_.count();
            }
        }
        const bool restarted = movedToRestart_;
        const int first = restarted ? kRestartBlock : 0;
        const int end = c.restart == Restart::None || restarted ? kBlocks : kRestartBlock;
        const uint64_t start = stream[static_cast<size_t>(first)].start;
        const uint64_t last = start + uint64_t{static_cast<uint32_t>((end - first) * kK)} * kD;
        playout_.buffered = decoder_.count() > decodedAtMove_ && playout_.current.load() < last;
        if (decoder_.count() == 0)
            return;
        const auto delayNs = static_cast<int64_t>(static_cast<double>(config_.qmuxDecoderDelay.load()) * 1e9);
        const int64_t played = nowNs - sentNs(c, first, 0) - playoutLagNs(c) - delayNs;
        if (played < 0)
            return;
        setPosition(std::min(start + static_cast<uint32_t>(played / kPacketNs) * kD, last));
    }
    void setPosition(uint64_t position)
    {
        if (Timestamp::isBefore(Timestamp(playout_.current.load()), Timestamp(position)))
            playout_.current = position;
        receiver_->setPlayoutPosition(Timestamp(playout_.current.load()));
    }

    // Which of the stream's packets a decoded one is, by its timestamp: of
    // two at one timestamp (a restart back into the old stream's range), the
    // one whose payload it carries. -1: none of them.
    static int packetOf(const Case& c, const nettest::DecodedPacket& d)
    {
        const std::vector<ProtectedBlock>& stream = streamOf(c);
        int found = -1;
        for (int b = 0; b < kBlocks; ++b) {
            const uint64_t offset = d.timestamp - stream[static_cast<size_t>(b)].start;
            if (d.timestamp < stream[static_cast<size_t>(b)].start || offset % kD != 0 || offset / kD >= kK)
                continue;
            const int packet = b * kK + static_cast<int>(offset / kD);
            if (found < 0 || carriesPayloadOf(d, stream[static_cast<size_t>(b)], static_cast<int>(offset / kD)))
                found = packet;
        }
        return found;
    }
    // The stream's packet ends with its payload, of the length it was sent
    // with (the two streams' payloads follow one pattern: a shorter tail of
    // another packet may match).
    static bool carriesPayloadOf(const nettest::DecodedPacket& d, const ProtectedBlock& block, int row)
    {
        const Bytes& own = block.normal[static_cast<size_t>(row)];
        return d.payload.size() == block.payloadBytes[static_cast<size_t>(row)] && d.payload.size() < own.size()
            && std::equal(d.payload.begin(), d.payload.end(), own.end() - static_cast<std::ptrdiff_t>(d.payload.size()));
    }

    Outcome judge(const Case& c, const std::vector<bool>& lost) const
    {
        const std::vector<ProtectedBlock>& stream = streamOf(c);
        Outcome outcome;
        outcome.decodes = receiver_->redundancyDecoder().decodesRun();
        // Decodes that a move threw away before their place played are not
        // heard; a packet is decoded where one of its decodes is heard.
        std::vector<int> decodes(kPackets, 0);
        std::vector<bool> rebuilt(kPackets, false);
        for (const nettest::DecodedPacket& d : decoder_.decoded()) {
            const int at = packetOf(c, d);
            // After the stream's last packet it sent nothing: a copy that
            // came ahead of it is the last resort once its place is due (a
            // clear stream's limit), judged nowhere.
            const uint32_t end = stream.back().start + uint32_t{kK} * kD;
            if (at < 0 && static_cast<uint32_t>(d.timestamp) - end < 15u * 192'000u)
                continue;
            if (at < 0) {
                ++outcome.foreign;
                continue;
            }
            const auto packet = static_cast<size_t>(at);
            if (!carriesPayloadOf(d, stream[packet / kK], static_cast<int>(packet % kK)))
                ++outcome.foreign;
            if (thrownAwayUnplayed(c, d, at))
                continue;
            if (++decodes[packet] > 1)
                ++outcome.twice;
            rebuilt[packet] = rebuilt[packet] || d.recovered;
        }
        for (size_t packet = 0; packet < kPackets; ++packet) {
            if (cutByTakeover(c, static_cast<int>(packet)))
                continue;
            outcome.lost += lost[packet] ? 1 : 0;
            if (lost[packet] && !rebuilt[packet])
                ++outcome.notRebuilt;
            if (decodes[packet] == 0 && outcome.notDecoded++ == 0)
                outcome.firstMissing = "packet " + std::to_string(packet) + (lost[packet] ? " (lost)" : "");
        }
        return outcome;
    }
    // When the stream's packet plays: one decoder delay after it was sent.
    static int64_t placeNs(const Case& c, int packet)
    {
        return sentNs(c, packet / kK, packet % kK) + playoutLagNs(c)
            + static_cast<int64_t>(static_cast<double>(c.delaySeconds) * 1e9);
    }
    // A decode that a later move of the stream position threw away before
    // its place played.
    bool thrownAwayUnplayed(const Case& c, const nettest::DecodedPacket& d, int packet) const
    {
        if (c.delivery == Delivery::FasterThanRealTime)
            return false;
        const int64_t place = placeNs(c, packet);
        return std::any_of(playout_.movedAt.begin(), playout_.movedAt.end(), [&](const auto& move) {
            return move.atNs > d.decodedAtNs && move.atNs < place;
        });
    }
    // A restarted encoder's old stream, taken over once it had sent its last
    // packet, plays only up to the takeover: its packets whose place came
    // later are never played, decoded or not.
    bool cutByTakeover(const Case& c, int packet) const
    {
        if (c.restart == Restart::None || packet >= kRestartBlock * kK || c.delivery == Delivery::FasterThanRealTime)
            return false;
        const int64_t lastSent = sentNs(c, kRestartBlock - 1, kK - 1);
        const int64_t place = placeNs(c, packet);
        return std::any_of(playout_.movedAt.begin(), playout_.movedAt.end(),
                           [&](const auto& move) { return move.atNs > lastSent && move.atNs < place; });
    }

    platform::ManualSteadyClock clock_{kClockStart};
    QuillmuxInstanceConfig config_;
    std::shared_ptr<nettest::SpyStatus> status_;
    recovery::test::RecordingReporter log_;
    nettest::RecordingDecoder decoder_;
    nettest::FakePlayout playout_;
    std::unique_ptr<QuillmuxReceiver> receiver_;
    bool movedToRestart_ = false;
    size_t decodedAtMove_ = 0;
};

Played playOnce(const Case& c)
{
    Rig rig(c.recoverySlots);
    return rig.play(c);
}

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
constexpr Case restartRow(const char* name, Restart restart, Delivery delivery, bool lossAfterRestart,
                          int pauseMs = 300, int lostNormal = 1, int lostRecovery = 0)
{
    return Case{.name = name, .delivery = delivery, .lostNormal = lostNormal, .lostRecovery = lostRecovery,
                .jitterMs = 100,
                .restart = restart, .restartPauseMs = pauseMs, .lossAfterRestart = lossAfterRestart};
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
               .jitterMs = row.jitterMs, .loss = Loss::Random2Percent, .restart = Restart::Jumped,
               .restartPauseMs = row.pauseMs};
        c.restartJumpMs = row.jumpMs;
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
           .restart = Restart::Jumped, .restartPauseMs = shape.pauseMs};
    c.restartJumpMs = shape.aheadMs + shape.pauseMs;
    c.restartOffGrid = shape.offGrid;
    return c;
}

// How far ahead of the old stream's pace the new stream's packets come, as
// its timestamps were placed (on the grid, or off it).
double aheadOfPaceSeconds(const Case& c)
{
    const auto jump = static_cast<int32_t>(restartStart(Restart::Jumped, c.restartJumpMs, c.restartOffGrid) - kStopped);
    return jump / 192'000.0 - c.restartPauseMs / 1000.0;
}

std::string describeShape(const RestartShape& shape, const Case& c)
{
    std::ostringstream text;
    text << "pause " << shape.pauseMs << " ms, " << std::lround(aheadOfPaceSeconds(c) * 1000.0)
         << " ms ahead of the old pace (jump " << c.restartJumpMs << " ms" << (shape.offGrid != 0 ? ", " : "")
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
        const double ahead = aheadOfPaceSeconds(c);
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
// early, and the packets never heard last less than a decoder delay.
TEST(RestartsWithinTheJitter, NeverCostMoreThanTheDelay)
{
    std::mt19937 random(861u);
    auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const auto delayPackets = static_cast<size_t>(192'000 / kD); // at a decoder delay of 1 s
    size_t worst = 0;
    std::string worstShape;
    for (uint32_t i = 0; i < 60; ++i) {
        RestartShape shape;
        shape.aheadMs = -pick(20, 150);
        shape.pauseMs = pick(0, -shape.aheadMs - 10);
        shape.jitterMs = pick(std::min(-shape.aheadMs, 100), 100);
        shape.seed = i + 1;
        const Case c = caseOf(shape);
        const Played run = playOnce(c);
        const size_t unheard = run.outcome.notDecoded + run.outcome.notRebuilt;
        if (unheard >= worst) {
            worst = unheard;
            worstShape = describeShape(shape, c) + ": " + run.outcome.describe();
        }
        EXPECT_EQ(run.decodedAfterItsTurn, 0u) << describeShape(shape, c);
        EXPECT_EQ(run.handedOnAsEarly, 0u) << describeShape(shape, c);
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
