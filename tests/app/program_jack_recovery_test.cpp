// A stream protected 8+3 that loses 2 % of its datagrams (never more in a
// block than its recovery repairs) into the program started from its
// settings file, its JACK output recorded: delivered with jitter that
// reorders its datagrams from its first packet on, over a path that
// shortens and lengthens again while it plays, or beside forged
// recovery packets, early copies of its reset packets or of its coming
// packets, or normal packets of random payloads for its places ahead of
// it. Every loss is rebuilt in time, so the programme plays from its start
// to its end with no gap and the output's line never starts again. What
// plays when is read in the JACK server's frames, which also pace the
// sending.
//
// Run through ctest (the program's path comes in QUILLMUX_PROGRAM); skips
// with a message where no JACK server can start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/app/forged_packets.h"
#include "support/app/program_run.h"
#include "support/app/program_session.h"
#include "support/app/recorded_tones.h"
#include "support/app/recovered_stream.h"
#include "support/net/packet_builder.h"
#include "support/net/udp_util.h"
#include "support/player/stream_sender.h"

namespace {

using apptest::BlockLoss;
using apptest::isResetPacket;
using apptest::RecoveredStream;
using apptest::timesLogged;
using playertest::StreamSender;
using testing_support::JackLibrary;

constexpr uint32_t kRate = apptest::kSessionRate;
constexpr uint32_t kPacket = 2040;
constexpr double kStreamSeconds = 25.0;
// The 1 kHz tone in the composite: the left channel's 0.4 in the mono sum
// (L + R) / 2 (the right channel carries 3 kHz).
constexpr double kToneLevel = 0.4 / 2.0;
constexpr double kForgedPerSecond = 100.0;
// A recovery packet's header, ahead of its row's bytes.
constexpr size_t kRecoveryHeaderBytes = 11;

// What is sent beside the stream.
enum class Forgery {
    None,
    // Recovery packets of big blocks (k 160, m 96, rows of 4,080 random
    // bytes) on the stream's packet grid with its duration, 40 to 60 rows
    // each, that cover stream packets still to come.
    BigBlocks,
    // Copies of the recovery packets of the blocks 1 to 5 ahead of the
    // stream, their k 2 instead of 8.
    SmallKCopies,
    // Recovery packets of the stream's own shape (k 8, m 3, its duration
    // and row size), rows 0 to 2 of random bytes, of blocks 1 to 20 ahead
    // of the stream that start on its packet grid 1 to 7 packets after one
    // of its blocks does: each overlaps two of the stream's blocks.
    OwnShapeBlocksOffTheGrid,
    // Byte-for-byte copies of the stream's next reset packet, each 1 to 40
    // packets before it, as many a reset packet as the rate gives.
    EarlyResetCopies,
    // Byte-for-byte copies of the stream's packets 1 to 40 ahead of the one
    // due (a network that duplicates under jitter).
    ExactCopiesAhead,
    // Normal packets with the stream's header and duration for the place
    // on its packet grid 0.3 s ahead, random payloads as long as the
    // stream's packet there.
    RandomPayloadsAhead,
};

// How the network loses 2 % of the stream's datagrams, never more in a
// block than its recovery repairs.
enum class Loss {
    Scattered,    // each on its own (BlockLoss)
    ThreeAtATime, // a block that loses any loses three: it needs every row that comes
};

struct RecoveryCase {
    const char* name;
    double delaySeconds;
    double jitterSeconds; // each of the stream's datagrams sent 0 to this late, uniformly (see planFor)
    // A path this much longer for the stream's first third and from its
    // two thirds on: what leaves before a third, or from two thirds, leaves
    // this much later (see planFor).
    double pathStepSeconds = 0.0;
    Loss loss = Loss::Scattered;
    Forgery forgery = Forgery::None;
    double forgedPerSecond = kForgedPerSecond;
    // Judge silences shorter than a packet too (a line that starts again
    // may cost only a few milliseconds).
    bool shortSilences = false;
};

std::ostream& operator<<(std::ostream& out, const RecoveryCase& c) { return out << c.name; }

// A datagram and the server frame it leaves at, counted from the due time
// of the stream's first packet.
struct TimedDatagram {
    uint64_t frame = 0;
    nettest::Bytes bytes;
};

// Everything a run sends, in the order it leaves.
struct SendingPlan {
    std::vector<TimedDatagram> datagrams;
    uint64_t lastPacketFrame = 0; // when the stream's last packet is due
    size_t lost = 0;              // the stream's datagrams the network lost
    size_t lostNormal = 0;        // of them normal packets, each for recovery to rebuild
    size_t soleLossBlocks = 0;    // blocks that lost one normal packet and nothing else
    size_t resetPackets = 0;      // the stream's reset packets after its first
    size_t forged = 0;
};

// Loses 2 % of a RecoveredStream's datagrams three at a time: a block that
// loses any loses as many as it has recovery packets, normal packets or
// recovery packets alike, so it has no row to spare. Never the stream's
// first packet.
class LossOfThreeInABlock {
public:
    explicit LossOfThreeInABlock(uint32_t seed) : random_(seed) {}

    // Whether datagram `datagram` (0 for the normal packet) of packet
    // `packet` is lost; asked for every datagram in the stream's order.
    bool loses(int packet, size_t datagram)
    {
        constexpr int kRows = RecoveredStream::kK + RecoveredStream::kM;
        const int block = packet / RecoveredStream::kK;
        if (block != block_) {
            block_ = block;
            lostRows_.clear();
            // 2 % of the datagrams: three of a block's eleven in one block of 13.75.
            if (random_() % 1100 < 80) {
                for (int row = packet == 0 ? 1 : 0; row < kRows; ++row)
                    lostRows_.push_back(row);
                std::shuffle(lostRows_.begin(), lostRows_.end(), random_);
                lostRows_.resize(RecoveredStream::kM);
            }
        }
        const int row = datagram == 0 ? packet % RecoveredStream::kK
                                      : RecoveredStream::kK + static_cast<int>(datagram) - 1;
        const bool lost = std::find(lostRows_.begin(), lostRows_.end(), row) != lostRows_.end();
        this->lost += lost ? 1 : 0;
        return lost;
    }

    size_t lost = 0;

private:
    std::mt19937 random_;
    int block_ = -1;
    std::vector<int> lostRows_;
};

// The big blocks' recovery packets at `perSecond`: a new block when
// the last one's rows are out, starting up to 80 packets before the packet
// the stream sends next, so that most of its 160 packets are still to come.
void forgeBigBlocks(SendingPlan& plan, const std::vector<uint32_t>& timestamps, double perSecond,
                    std::mt19937& random)
{
    constexpr uint8_t kK = 160;
    constexpr uint8_t kM = 96;
    constexpr size_t kRowBytes = 4080;
    uint32_t start = 0;
    std::vector<uint8_t> rows;
    for (uint64_t n = 0;; ++n) {
        const auto frame = static_cast<uint64_t>(static_cast<double>(n) * kRate / perSecond);
        const uint64_t packet = (frame + kPacket - 1) / kPacket;
        if (packet >= timestamps.size())
            return;
        if (rows.empty()) {
            rows.resize(kM);
            for (size_t j = 0; j < rows.size(); ++j)
                rows[j] = static_cast<uint8_t>(j);
            std::shuffle(rows.begin(), rows.end(), random);
            rows.resize(40 + random() % 21);
            start = timestamps[packet - std::min<uint64_t>(packet, random() % 81)];
        }
        nettest::Bytes datagram = nettest::buildRecoveryHeader(3, start, kPacket, rows.back(), kK, kM);
        rows.pop_back();
        for (size_t b = 0; b < kRowBytes; ++b)
            datagram.push_back(static_cast<uint8_t>(random()));
        plan.datagrams.push_back({frame, std::move(datagram)});
        ++plan.forged;
    }
}

// Copies of a recovery packet of one of the 1 to 5 blocks after the one
// the stream is sending, with k 2, at `perSecond`.
void forgeSmallKCopies(SendingPlan& plan, const std::vector<std::vector<nettest::Bytes>>& recoveryOfBlock,
                       double perSecond, std::mt19937& random)
{
    for (uint64_t n = 0;; ++n) {
        const auto frame = static_cast<uint64_t>(static_cast<double>(n) * kRate / perSecond);
        const uint64_t block = frame / kPacket / RecoveredStream::kK + 1 + random() % 5;
        if (block >= recoveryOfBlock.size())
            return;
        const std::vector<nettest::Bytes>& rows = recoveryOfBlock[block];
        plan.datagrams.push_back(
            {frame, nettest::withRecoveryCounts(rows[random() % rows.size()], 2, RecoveredStream::kM)});
        ++plan.forged;
    }
}

// Blocks of the stream's shape 1 to 20 ahead of the block it is sending,
// each starting 1 to 7 packets after one of its blocks, their rows 0, 1
// and 2 one after the other at `perSecond`: as long as the stream's own
// rows, random bytes after the header.
void forgeOwnShapeBlocksOffTheGrid(SendingPlan& plan, const std::vector<uint32_t>& timestamps,
                                   const std::vector<std::vector<nettest::Bytes>>& recoveryOfBlock,
                                   double perSecond, std::mt19937& random)
{
    constexpr uint64_t kK = RecoveredStream::kK;
    uint32_t start = 0;
    size_t rowBytes = 0;
    uint8_t row = RecoveredStream::kM; // the forged block's next row
    for (uint64_t n = 0;; ++n) {
        const auto frame = static_cast<uint64_t>(static_cast<double>(n) * kRate / perSecond);
        const uint64_t packet = (frame + kPacket - 1) / kPacket;
        if (packet >= timestamps.size())
            return;
        if (row == RecoveredStream::kM) {
            const uint64_t overlapped = packet / kK + 1 + random() % 20;
            const uint64_t first = overlapped * kK + 1 + random() % (kK - 1);
            if (overlapped >= recoveryOfBlock.size() || first >= timestamps.size())
                continue;
            start = timestamps[first];
            rowBytes = recoveryOfBlock[overlapped].front().size() - kRecoveryHeaderBytes;
            row = 0;
        }
        nettest::Bytes datagram =
            nettest::buildRecoveryHeader(3, start, kPacket, row++, RecoveredStream::kK, RecoveredStream::kM);
        for (size_t b = 0; b < rowBytes; ++b)
            datagram.push_back(static_cast<uint8_t>(random()));
        plan.datagrams.push_back({frame, std::move(datagram)});
        ++plan.forged;
    }
}

// Copies of each of the stream's reset packets after its first, as many
// as `perSecond` gives over the stream's time from one reset packet to the
// next, each 1 to 40 packets before the reset packet is due.
void forgeEarlyResetCopies(SendingPlan& plan, const std::vector<nettest::Bytes>& normalPackets, double perSecond,
                           std::mt19937& random)
{
    constexpr uint64_t kEarliest = 40;
    std::vector<size_t> resets;
    for (size_t i = 1; i < normalPackets.size(); ++i)
        if (isResetPacket(normalPackets[i]))
            resets.push_back(i);
    for (size_t r = 0; r < resets.size(); ++r) {
        const size_t since = resets[r] - (r == 0 ? 0 : resets[r - 1]);
        const auto copies = static_cast<size_t>(
            std::lround(perSecond * static_cast<double>(since * kPacket) / kRate));
        const uint64_t due = resets[r] * kPacket;
        for (size_t n = 0; n < copies; ++n) {
            const uint64_t early = kPacket + random() % ((kEarliest - 1) * kPacket + 1);
            plan.datagrams.push_back({due - std::min(due, early), normalPackets[resets[r]]});
            ++plan.forged;
        }
    }
}

// Copies of the stream's packet 1 to 40 ahead of the one due, byte for
// byte, at `perSecond`.
void forgeExactCopiesAhead(SendingPlan& plan, const std::vector<nettest::Bytes>& normalPackets, double perSecond,
                           std::mt19937& random)
{
    constexpr uint64_t kFarthest = 40;
    for (uint64_t n = 0;; ++n) {
        const auto frame = static_cast<uint64_t>(static_cast<double>(n) * kRate / perSecond);
        const uint64_t packet = frame / kPacket + 1 + random() % kFarthest;
        if (packet >= normalPackets.size())
            return;
        plan.datagrams.push_back({frame, normalPackets[packet]});
        ++plan.forged;
    }
}

// At `perSecond`, a normal packet for the place on the stream's grid 0.3 s
// after the forger's time: the stream's header there (its reset packets'
// places left out), random bytes for its payload.
void forgeRandomPayloadsAhead(SendingPlan& plan, const std::vector<nettest::Bytes>& normalPackets, double perSecond,
                              std::mt19937& random)
{
    const auto ahead = static_cast<uint64_t>(0.3 * kRate);
    for (uint64_t n = 0;; ++n) {
        const auto frame = static_cast<uint64_t>(static_cast<double>(n) * kRate / perSecond);
        const uint64_t packet = (frame + ahead + kPacket - 1) / kPacket;
        if (packet >= normalPackets.size())
            return;
        std::optional<nettest::Bytes> datagram = apptest::withRandomPayload(normalPackets[packet], random);
        if (!datagram)
            continue;
        plan.datagrams.push_back({frame, std::move(*datagram)});
        ++plan.forged;
    }
}

// The stream (a reset packet every 94 packets) as the network delivers it
// for `c`, and the forged packets beside it. Made before the run, so the
// encoder's work takes nothing from the sending.
SendingPlan planFor(const RecoveryCase& c, uint32_t seed)
{
    SendingPlan plan;
    StreamSender sender(codec_test::StreamSettings{});
    sender.resetInterval = 94;
    RecoveredStream stream(sender);
    BlockLoss scattered(seed);
    LossOfThreeInABlock threeAtATime(seed);
    std::mt19937 random(seed * 7919u + 17u);
    const auto jitterFrames = static_cast<uint32_t>(c.jitterSeconds * kRate);
    const auto pathStepFrames = static_cast<uint64_t>(c.pathStepSeconds * kRate);
    const int packets = static_cast<int>(kStreamSeconds * kRate / kPacket);
    const uint64_t oneThird = static_cast<uint64_t>(packets) * kPacket / 3;
    const uint64_t twoThirds = 2 * oneThird;
    std::vector<uint32_t> timestamps;
    std::vector<std::vector<nettest::Bytes>> recoveryOfBlock;
    std::vector<nettest::Bytes> normalPackets;
    size_t lostInBlock = 0;
    size_t normalLostInBlock = 0;
    for (int i = 0; i < packets; ++i) {
        timestamps.push_back(static_cast<uint32_t>(sender.nextTimestamp()));
        std::vector<nettest::Bytes> datagrams = stream.next();
        normalPackets.push_back(datagrams.front());
        plan.resetPackets += i > 0 && isResetPacket(datagrams.front()) ? 1 : 0;
        // A block's recovery packets are due with its last packet.
        const uint64_t due = static_cast<uint64_t>(i) * kPacket;
        if (datagrams.size() > 1)
            recoveryOfBlock.emplace_back(datagrams.begin() + 1, datagrams.end());
        for (size_t d = 0; d < datagrams.size(); ++d) {
            if (c.loss == Loss::Scattered ? scattered.loses(i) : threeAtATime.loses(i, d)) {
                plan.lostNormal += d == 0 ? 1 : 0;
                ++lostInBlock;
                normalLostInBlock += d == 0 ? 1 : 0;
                continue;
            }
            // The stream's first packet, its first reset packet, leaves
            // last of the jitter's range and the next one on time: the
            // packets after it overtake it.
            const uint64_t late = i == 0 ? jitterFrames : i == 1 ? 0 : random() % (jitterFrames + 1);
            uint64_t frame = due + late;
            // The longer path: what leaves just before a third is overtaken
            // by what leaves after it; at two thirds the stream pauses.
            if (frame < oneThird || frame >= twoThirds)
                frame += pathStepFrames;
            plan.datagrams.push_back({frame, std::move(datagrams[d])});
        }
        scattered.packetDone(i);
        plan.lastPacketFrame = due;
        if (datagrams.size() > 1) {
            plan.soleLossBlocks += lostInBlock == 1 && normalLostInBlock == 1 ? 1 : 0;
            lostInBlock = normalLostInBlock = 0;
        }
    }
    plan.lost = scattered.lost + threeAtATime.lost;
    if (c.forgery == Forgery::BigBlocks)
        forgeBigBlocks(plan, timestamps, c.forgedPerSecond, random);
    else if (c.forgery == Forgery::SmallKCopies)
        forgeSmallKCopies(plan, recoveryOfBlock, c.forgedPerSecond, random);
    else if (c.forgery == Forgery::OwnShapeBlocksOffTheGrid)
        forgeOwnShapeBlocksOffTheGrid(plan, timestamps, recoveryOfBlock, c.forgedPerSecond, random);
    else if (c.forgery == Forgery::EarlyResetCopies)
        forgeEarlyResetCopies(plan, normalPackets, c.forgedPerSecond, random);
    else if (c.forgery == Forgery::ExactCopiesAhead)
        forgeExactCopiesAhead(plan, normalPackets, c.forgedPerSecond, random);
    else if (c.forgery == Forgery::RandomPayloadsAhead)
        forgeRandomPayloadsAhead(plan, normalPackets, c.forgedPerSecond, random);
    std::stable_sort(plan.datagrams.begin(), plan.datagrams.end(),
                     [](const TimedDatagram& a, const TimedDatagram& b) { return a.frame < b.frame; });
    return plan;
}

struct RecoveryResult {
    std::string skipped;
    std::string failure;
    size_t lost = 0;
    size_t lostNormal = 0;
    size_t soleLossBlocks = 0;
    size_t resetPackets = 0;
    size_t forged = 0;
    size_t recovered = 0;      // "Recovered" reports (one per rebuilt block)
    size_t jumps = 0;          // "Buffer empty: had to jump": a packet missing where the output reached it
    size_t missed = 0;         // "Packet stats: Missed": a stretch of the stream the output never got
    size_t lineRestarts = 0;   // the output's time line or read position started again, jumps included
    size_t moves = 0;          // "Moving to timestamp" (the start is one)
    size_t modulatorStarts = 0; // "Received unexpected timestamp" (the start is one)
    size_t stderrRestarts = 0; // the same lines on the program's standard output and error
    double soundsAfter = -1.0; // seconds from the stream's first packet to its programme, -1 when none came
    std::vector<double> gaps;  // seconds without programme after it first sounds, each longer than a packet
                               // (with shortSilences, every one: see judgeRecording)
    double longestGap = 0.0;
    double cpuShare = -1.0;    // the program's processor time over the sending, in cores
    std::string log;
};

// Lines that say the output's time line or read position started again.
constexpr const char* kRestartLines[] = {"Buffer empty: had to jump", "does not follow", "Buffer out of range",
                                         "came back after a pause", "Setting readpos to", "Switching to another stream"};

size_t restartsIn(const std::string& text)
{
    size_t n = 0;
    for (const char* restart : kRestartLines)
        n += timesLogged(text, restart);
    return n;
}

// The programme judged by its 1 kHz tone (apptest::programmeGaps), under a
// third of its level counted as missing.
void judgeRecording(const std::vector<float>& rec, size_t from, size_t to, bool shortSilences,
                    RecoveryResult& result)
{
    apptest::ProgrammeGaps judged = apptest::programmeGaps(rec, from, to, 1000.0, kToneLevel / 3.0, shortSilences);
    result.soundsAfter = judged.soundsAfter;
    result.gaps = std::move(judged.gaps);
    result.longestGap = judged.longest;
}

RecoveryResult runCase(JackLibrary& jack, const std::string& binary, const RecoveryCase& c, int attempt)
{
    const SendingPlan plan = planFor(c, static_cast<uint32_t>(attempt));
    RecoveryResult result;
    result.lost = plan.lost;
    result.lostNormal = plan.lostNormal;
    result.soleLossBlocks = plan.soleLossBlocks;
    result.resetPackets = plan.resetPackets;
    result.forged = plan.forged;
    apptest::ProgramSession session(jack, binary, "qmuxrecovery" + std::to_string(attempt) + "_",
                                    kStreamSeconds + 20.0, 0, c.delaySeconds);
    if (!session.playingFor(result))
        return result;

    const testing_support::Recorder& recorder = session.recorder;
    // One channel recorded: a recording index is a frame of the server's.
    const uint64_t from = recorder.played.load(std::memory_order_acquire);
    const double cpuBefore = session.program->cpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    for (const TimedDatagram& datagram : plan.datagrams) {
        if (!recorder.waitForFrames(from + datagram.frame)) {
            result.failure = "the JACK server stopped running";
            return result;
        }
        if (!nettest::sendUdp(session.port, datagram.bytes)) {
            result.failure = "sending to the program's port failed";
            return result;
        }
    }
    const double cpuAfter = session.program->cpuSeconds();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    if (cpuBefore >= 0.0 && cpuAfter >= 0.0 && wall > 0.0)
        result.cpuShare = (cpuAfter - cpuBefore) / wall;
    // The log as the last packets leave: the end of the stream, where the
    // output runs dry, is no part of the run.
    result.log = apptest::logText(session.home.path());
    std::string output;
    {
        std::ifstream in(session.home.file("output.txt"), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        output = text.str();
    }
    if (!session.program->running()) {
        result.failure = "the program ended while playing";
        return result;
    }
    result.recovered = timesLogged(result.log, "Recovered ");
    result.jumps = timesLogged(result.log, "Buffer empty: had to jump");
    result.missed = timesLogged(result.log, "Packet stats: Missed");
    result.lineRestarts = restartsIn(result.log);
    result.stderrRestarts = restartsIn(output);
    result.moves = timesLogged(result.log, "Moving to timestamp");
    result.modulatorStarts = timesLogged(result.log, "Received unexpected timestamp");
    // Up to the last packet's due time: the programme there is the
    // stream's one decoder delay before it.
    judgeRecording(recorder.samples, static_cast<size_t>(from), static_cast<size_t>(from + plan.lastPacketFrame),
                   c.shortSilences, result);
    return result;
}

class JackProgramRecovery : public ::testing::TestWithParam<RecoveryCase> {};

} // namespace

// Whatever order and spacing the network delivers a block's datagrams in
// within the decoder delay, and whatever forged recovery packets come
// beside them, a loss its own recovery packets can repair is rebuilt before
// the output reaches it: the programme sounds one delay after the stream's
// first packet and plays on without a gap.
TEST_P(JackProgramRecovery, EveryLossIsRebuiltAndTheProgrammePlaysWithNoGapFromItsStart)
{
    const RecoveryCase& c = GetParam();
    JackLibrary jack;
    std::string binary;
    if (const std::string reason = apptest::jackProgramSkipReason(jack, binary); !reason.empty())
        GTEST_SKIP() << reason;
    const RecoveryResult result =
        apptest::runWithOneRetry([&](int attempt) { return runCase(jack, binary, c, attempt); });
    if (!result.skipped.empty())
        GTEST_SKIP() << result.skipped;
    ASSERT_EQ(result.failure, "");
    std::cout << c.name << ": " << result.lost << " stream datagrams lost (" << result.lostNormal
              << " normal packets; " << result.soleLossBlocks << " blocks lost just one normal packet), "
              << result.resetPackets << " reset packets after the first, " << result.forged << " forged packets, "
              << result.recovered << " recoveries; " << result.jumps << " jumps over a missing packet, "
              << result.missed << " stretches of the stream missed, " << result.lineRestarts
              << " restarts of the output's line in the log (" << result.stderrRestarts << " on standard error), "
              << result.moves << " moves, " << result.modulatorStarts << " starts of the modulator; sounds " << result.soundsAfter << " s after the first packet; "
              << result.gaps.size() << " programme gaps" << (c.shortSilences ? " of any length" : " longer than a packet")
              << " (longest " << result.longestGap * 1000.0 << " ms); the program used " << result.cpuShare * 100.0
              << " % of a core\n";
    EXPECT_GE(result.lostNormal, 10u) << "the stream did not lose about 2 % of its datagrams";
    EXPECT_GT(result.recovered, 0u) << "no packet was recovered";
    EXPECT_EQ(result.jumps, 0u) << "lost packets were not rebuilt in time";
    EXPECT_EQ(result.lineRestarts, 0u);
    EXPECT_EQ(result.stderrRestarts, 0u);
    EXPECT_EQ(result.moves, 1u) << "the stream moved after its start";
    EXPECT_EQ(result.modulatorStarts, 1u) << "the modulator started again after the stream's start";
    // The start too: the first reset packet, whatever overtook it, plays
    // one decoder delay after it came, give or take its jitter (and its
    // longer path where the path changes).
    EXPECT_GE(result.soundsAfter, 0.0) << "nothing of the stream played";
    EXPECT_LE(result.soundsAfter, c.delaySeconds + c.jitterSeconds + c.pathStepSeconds + 0.25)
        << "the stream did not start from its first packet";
    EXPECT_TRUE(result.gaps.empty()) << result.gaps.size() << " gaps, the longest " << result.longestGap << " s";
    // The forged blocks overlap blocks whose one loss their own rows repair.
    if (c.forgery == Forgery::OwnShapeBlocksOffTheGrid) {
        EXPECT_GE(result.soleLossBlocks, 10u);
        EXPECT_EQ(result.missed, 0u) << "losses were not rebuilt";
    }
    // A run holds several of the stream's reset packets, each after copies of it.
    if (c.forgery == Forgery::EarlyResetCopies) {
        EXPECT_GE(result.resetPackets, 10u);
        EXPECT_GE(result.forged, 5u * result.resetPackets);
    }
    if (HasFailure()) {
        std::istringstream lines(result.log);
        size_t shown = 0;
        for (std::string line; std::getline(lines, line) && shown < 60;)
            if (line.find("Trace:") == std::string::npos && line.find("Pilot phase shift") == std::string::npos) {
                std::cout << line << "\n";
                ++shown;
            }
    }
}

// Jitter of 0 to 150 ms at a delay of 1 s, and of 0 to 30 ms at 0.25 s,
// reorders a block's datagrams (its recovery packets often come before its
// last packets) and the stream's first packets (its first reset packet
// among them); at 150 ms every block that loses needs each of its rows
// that comes. At a delay of 1 s under 0 to 30 ms of jitter, a path 0.3 s
// longer at first turns 0.3 s shorter at a third of the stream (the
// packets sent in the 0.3 s before it are overtaken by the ones after) and
// longer again at two thirds (the stream pauses for 0.3 s). Forged
// recovery packets come 100 a second (blocks of the stream's own shape
// off its block grid 10 a second too) beside a stream
// the network delivers in order, copies of the stream's next reset packet
// 10 a second, copies of its coming packets 10 a second beside it under 0
// to 30 ms of jitter (a network that duplicates as it reorders), and
// packets of random payloads 0.3 s ahead of it 1,000 a second: a packet
// that came ahead never stands for the stream's own.
INSTANTIATE_TEST_SUITE_P(
    Streams, JackProgramRecovery,
    ::testing::Values(RecoveryCase{.name = "Jitter150msAtDelay1s", .delaySeconds = 1.0, .jitterSeconds = 0.15,
                                   .loss = Loss::ThreeAtATime},
                      RecoveryCase{.name = "Jitter30msAtDelay250ms", .delaySeconds = 0.25, .jitterSeconds = 0.03},
                      RecoveryCase{.name = "PathShortensThenLengthensBy300ms", .delaySeconds = 1.0,
                                   .jitterSeconds = 0.03, .pathStepSeconds = 0.3},
                      RecoveryCase{.name = "BesideForgedBigBlocks", .delaySeconds = 1.0, .jitterSeconds = 0.0,
                                   .forgery = Forgery::BigBlocks},
                      RecoveryCase{.name = "BesideRecoveryCopiesWithK2", .delaySeconds = 1.0, .jitterSeconds = 0.0,
                                   .forgery = Forgery::SmallKCopies},
                      RecoveryCase{.name = "OwnShapeBlocksOffTheGrid10PerSecond", .delaySeconds = 1.0,
                                   .jitterSeconds = 0.0, .forgery = Forgery::OwnShapeBlocksOffTheGrid,
                                   .forgedPerSecond = 10.0},
                      RecoveryCase{.name = "OwnShapeBlocksOffTheGrid100PerSecond", .delaySeconds = 1.0,
                                   .jitterSeconds = 0.0, .forgery = Forgery::OwnShapeBlocksOffTheGrid},
                      RecoveryCase{.name = "EarlyCopiesOfTheNextResetPacket", .delaySeconds = 1.0,
                                   .jitterSeconds = 0.0, .forgery = Forgery::EarlyResetCopies,
                                   .forgedPerSecond = 10.0, .shortSilences = true},
                      RecoveryCase{.name = "ExactCopiesOfComingPackets10PerSecond", .delaySeconds = 1.0,
                                   .jitterSeconds = 0.03, .forgery = Forgery::ExactCopiesAhead,
                                   .forgedPerSecond = 10.0, .shortSilences = true},
                      RecoveryCase{.name = "RandomPayloads300msAhead1000PerSecond", .delaySeconds = 1.0,
                                   .jitterSeconds = 0.0, .forgery = Forgery::RandomPayloadsAhead,
                                   .forgedPerSecond = 1000.0}),
    [](const ::testing::TestParamInfo<RecoveryCase>& info) { return std::string(info.param.name); });
