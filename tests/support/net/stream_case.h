#pragma once
// A protected stream as an encoder sends it, for tests that play it through
// the whole receiver (support/net/stream_rig.h): blocks of 8 normal and 3
// recovery packets of 2,040 samples at their pace (60 of them unless a case
// says otherwise), a reset packet every 6 blocks of an encoder run, each
// block's recovery packets right after its last packet. An encoder may
// restart at a block: its blocks go on from another timestamp, with a reset
// packet, after a pause (an encoder run each). A case also says how the
// network delivers the stream (support/net/stream_network.h) and what is
// forged beside it.
//
// Timestamps live on the 2^32 circle (the receiver hands decoded ones on as
// their low 32 bits): every sum and comparison of them here is worked in
// 32 bits.
#include <cstdint>
#include <ostream>
#include <vector>

#include "support/net/receiver_fakes.h"
#include "support/recovery/protected_stream.h"

namespace nettest {

using recovery::test::ProtectedBlock;

inline constexpr uint16_t kD = 2040;
inline constexpr int kK = 8;
inline constexpr int kM = 3;
inline constexpr int kBlocks = 60;
inline constexpr int kPackets = kBlocks * kK;
inline constexpr int kResetEveryBlocks = 6;
inline constexpr uint32_t kStart = 6'000'000;
inline constexpr int32_t kPort = 5000;
inline constexpr int64_t kSecond = 1'000'000'000;
inline constexpr int64_t kMs = 1'000'000;
inline constexpr uint32_t kRate = 192'000;
inline constexpr int64_t kPacketNs = int64_t{kD} * kSecond / kRate; // 10.625 ms
inline constexpr int64_t kClockStart = 1000 * kSecond;
inline constexpr size_t kRecoveryHeaderBytes = 11;

// One run of the encoder: from block `firstBlock` of the stream on, its
// blocks start at `start` and on, after a pause of `pauseMs` (the first run
// starts at block 0, from kStart, with no pause).
struct EncoderRun {
    int firstBlock = 0;
    uint32_t start = kStart;
    int pauseMs = 0;
    // The network never delivers the run's first datagram (its first reset
    // packet): one of its block's losses (with Loss::Random* and
    // Loss::Bursts, counted among them; never more than the block's rows
    // repair).
    bool firstResetLost = false;
};

// The restarts the tables of a single restart name: at kRestartBlock, with
// the timestamps back to 0, 10 s on, going on where they stopped
// (Continuing), or Jumped: on from jumpMs further on, or back, on the same
// packet grid (offGrid samples past it).
enum class Restart : uint8_t { BackToZero, TenSecondsOn, Continuing, Jumped };
inline constexpr int kRestartBlock = 24;
// Where an encoder restarted at kRestartBlock stopped: the first timestamp
// it never sent.
inline constexpr uint32_t kStopped = kStart + static_cast<uint32_t>(kRestartBlock * kK) * kD;

uint32_t restartStart(Restart restart, int jumpMs = 0, int offGrid = 0);
EncoderRun restartRun(Restart restart, int pauseMs, int jumpMs = 0, int offGrid = 0);

// ---- how the network delivers it ----

enum class Delivery : uint8_t {
    InOrder,
    LastFive60msLate,   // each block's rows 3-7 come 60 ms late, after its recovery packets
    // Every datagram 0 to jitterMs late, uniformly: reordered. With holdMs,
    // one whose arrival would fall within the hold comes at its end, 0 to
    // jitterMs late.
    Jitter,
    FasterThanRealTime, // 10 us apart, the playout position at the block being sent
    HeldAndDrained,     // held by the network, then all that it held at once, every 300 ms
};

// Which datagrams the network loses.
enum class Loss : uint8_t {
    Blocks,         // lostNormal and lostRecovery in every lossEvery-th block
    Random5Percent, // each datagram with a chance of 5 %, no block beyond its m rows
    Random2Percent, // the same with a chance of 2 %
    Random,         // the same with a chance of lossPerMille
    Bursts,         // runs of 2 to 4 datagrams in a row, about one in 40, no block beyond its m rows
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
inline constexpr int kFirstRouteStep = 20 * 8 + 3;
inline constexpr int kSecondRouteStep = 40 * 8 + 5;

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
    // From forgedFromMs into the stream on (never held by the network): a
    // reset packet, then normal packets, forgedPerSecond of them a second,
    // each for the place forgedOffsetMs ahead of the stream's pace as it is
    // sent (behind: negative; the place whose own packet the stream sends
    // that much later, or sent that much earlier), on the stream's packet
    // grid, every payload random (with forgedResetDecodes, the reset
    // packet's is the stream's first reset packet's: it decodes, a copy
    // re-stamped). With forgedRecoveryRows, a recovery
    // packet of random row bytes right after each of them: the stream's k,
    // m, duration and row size, its block on the forger's own block grid (k
    // packets from its reset packet on) over the forged packet. It forges no
    // place past the stream's last.
    GarbageOnGrid,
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
    // The encoder's runs after the first, in the order of their first
    // blocks.
    std::vector<EncoderRun> restarts = {};
    // With restarts: each new run's first three blocks lose nothing, but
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
    int blocks = kBlocks; // the stream's length
    int lossPerMille = 0; // Loss::Random
    // Delivery::Jitter: the network holds the stream's datagrams from
    // holdFromMs into the stream for holdMs (0: never).
    int holdFromMs = 0;
    int holdMs = 0;
    // Forger::GarbageOnGrid.
    int forgedFromMs = 0;
    int forgedOffsetMs = 0;
    bool forgedRecoveryRows = false;
    bool forgedResetDecodes = false;
    // Only payloads the stream sent decode (the real codec's answer to
    // random bytes); the decoder counts those it refuses.
    bool onlyOwnPayloadsDecode = false;
};

inline std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

// ---- the stream's shape ----

int packetsOf(const Case& c);
int runCount(const Case& c);
EncoderRun runAt(const Case& c, int run);
int runOfBlock(const Case& c, int block);
// The block after the run's last.
int endBlockOf(const Case& c, int run);
// The first timestamp the run never sent.
uint32_t runEnd(const Case& c, int run);
// How far ahead of the pace of the run before it a run's packets come, as
// its timestamps were placed (behind: negative), on the 2^32 circle.
double aheadOfPaceSeconds(const Case& c, int run);

const std::vector<ProtectedBlock>& streamOf(const Case& c);

// When the encoder sent a block's row (from kClockStart on, without the
// pauses of restarted runs; with them).
int64_t sentNs(int block, int row);
int64_t sentNs(const Case& c, int block, int row);

// How much longer than the plainest the path is for a datagram sent at sentNs.
int64_t routeExtraNs(const Case& c, int64_t sentNs);
// How far behind the stream's sending the player plays, beside the decoder
// delay: the path its first datagram took.
int64_t playoutLagNs(const Case& c);

// When the stream's packet plays: one decoder delay after it was sent.
int64_t placeNs(const Case& c, int packet);

// Which of the stream's packets a decoded one is, by its timestamp: of
// two at one timestamp (a restart back into another run's range), the
// one whose payload it carries. -1: none of them.
int packetOf(const Case& c, const DecodedPacket& d);
// The stream's packet ends with its payload, of the length it was sent
// with (the runs' payloads follow one pattern: a shorter tail of another
// packet may match).
bool carriesPayloadOf(const Case& c, const DecodedPacket& d, int packet);

} // namespace nettest
