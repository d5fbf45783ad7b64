#pragma once
// A case's stream (support/net/stream_case.h) through the whole receiver
// (intake, packet recovery, decoding contexts) as the network delivers it
// (support/net/stream_network.h), with its synthetic arrival times on a
// manual clock, and the judges of what came out: every packet decoded with
// its own content, every loss rebuilt, nothing decoded twice or after its
// place played, nothing handed on where the worker would drop it as come
// early. The playout position follows the encoder run playing one decoder
// delay after its packets were sent (or, for a stream sent faster than real
// time, stays at the block being sent, as a busy receiver's worker leaves
// it).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/arrival_offset.h"
#include "net/quillmux_receiver.h"
#include "platform/clock.h"
#include "status/instance_config.h"
#include "support/net/receiver_fakes.h"
#include "support/net/stream_case.h"
#include "support/recovery/protected_stream.h"

namespace nettest {

struct Outcome {
    size_t lost = 0, notRebuilt = 0, notDecoded = 0, foreign = 0, twice = 0;
    size_t packets = kPackets;
    uint64_t decodes = 0;
    std::string firstMissing;

    bool whole() const { return notRebuilt == 0 && notDecoded == 0 && foreign == 0 && twice == 0; }
    std::string describe() const;
    Outcome& operator+=(const Outcome& other);
};

// What one delivery of the stream did to the receiver and the playout side.
struct Played {
    Outcome outcome;
    // The stream's packets never heard (not decoded, or lost and not
    // rebuilt), but for those a takeover cut.
    std::vector<int> unheard;
    // The stream's normal packets the network never delivered.
    std::vector<bool> lost;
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
    // Moves of the stream position made later than a decoder delay after
    // the first datagram came (before that, the stream's earlier packets
    // may still come and start it further back).
    size_t movesAfterStartUp = 0;
    size_t rangeMoves = 0;          // "Moving timestamp range" lines
    size_t takeovers = 0;           // lines that say a new stream takes over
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
    // Payloads handed on to decoding that no stream sent (with
    // onlyOwnPayloadsDecode): as the stream's own (the codec reports each),
    // and as doubtful copies (it does not).
    size_t refused = 0;
    size_t quietlyRefused = 0;
    // The receiver's log, where asked for (a replay of one run).
    std::vector<std::string> log;
};

// One receiver and the fakes around it, fed one delivery of the stream. It
// installs the manual clock for its lifetime: one at a time.
class Rig {
public:
    explicit Rig(uint32_t recoverySlots = 0);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // With `keepLog`, the receiver's log lines come back with the run.
    Played play(const Case& c, bool keepLog = false);

private:
    size_t handedOnAsEarly(const Case& c);
    size_t judgeAsTheWorker(std::vector<DecodedPacket>& blocks, Networking::ArrivalOffset& offset) const;
    int runMovedTo(const Case& c, size_t move);
    bool movedIntoRun(const Case& c, int run);
    size_t decodedAfterItsTurn(const Case& c, int64_t& mostLateNs) const;
    void followPlayout(const Case& c, int64_t nowNs);
    void setPosition(uint32_t position);
    Outcome judge(const Case& c, const std::vector<bool>& lost, std::vector<int>& unheard) const;
    bool thrownAwayUnplayed(const Case& c, const DecodedPacket& d, int packet) const;
    bool cutByTakeover(const Case& c, int packet) const;

    platform::ManualSteadyClock clock_{kClockStart};
    QuillmuxInstanceConfig config_;
    std::shared_ptr<SpyStatus> status_;
    recovery::test::RecordingReporter log_;
    RecordingDecoder decoder_;
    FakePlayout playout_;
    std::unique_ptr<QuillmuxReceiver> receiver_;
    int playingRun_ = 0;       // the encoder run the worker plays
    size_t decodedAtMove_ = 0; // decoded packets when it began to play it
};

Played playOnce(const Case& c, bool keepLog = false);

} // namespace nettest
