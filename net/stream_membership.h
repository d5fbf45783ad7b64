#pragma once
// Which stream a datagram belongs to: the playing one, the held one (a
// restarted encoder's, StreamTakeover), or neither; and when the held
// stream takes over. The intake asks here for every datagram it takes from
// the network and acts on the answer; nothing else sorts packets between
// the streams.
//
// The playing stream's packets lie on its lines' grid and come at its pace.
// A datagram is none of the playing stream's when it came further off that
// pace than a network brings the stream's own (StreamPace), when its place
// decoded from other bytes (the encoder sends each place once), when it is
// a reset packet at a place the playing line decoded past off that line's
// grid, or one later than the stream's own packets come where another
// reset packet decoded (an encoder restarted back where the old stream
// sent one; a copy with another field that comes with the stream goes to
// the reset gate, which reports it). Such a reset packet, or one away from
// the stream, starts a held stream, and the datagrams on its grid are held
// with it. A packet that is none of the playing stream's, or came later
// than its own come, is kept too beside going on: its reset packet may
// still come.
//
// A held stream that starts behind the playing line (an encoder restarted
// with its timestamps back) may share places with it: on the same grid, its
// packets after the playing stream's last are at places that stream never
// decoded. There only the pace tells the two apart. Against the playing
// stream's own arrivals lately (how much later than the earliest of them a
// packet came, and how late its own come) and against the held stream's
// pace (of its reset packet and what it holds alone, with the playing
// stream's spread: the same network), a packet is:
// - the held stream's, where it came nearer the held stream's pace than
//   the playing stream's own come;
// - the playing stream's, where it came nearer the playing stream's;
// - either, where both fit (an encoder restarted as little behind as the
//   network spreads packets): it goes on as the playing stream's and is
//   kept for the held stream. While the playing stream played when the held
//   stream started, such packets say it plays on; after a pause, or where
//   it had come on again only within kQuietNs, they do not (the held
//   stream's reset packet says that a new stream began). Once the held
//   stream is proven a restarted encoder's (StreamTakeover::proven, its
//   reset packet as far behind the playing stream's pace as the packets
//   that prove it), they are its: the playing stream's own there would
//   play after the takeover, which cuts it.
// Its recovery packets are its own alike, by their block's last packet;
// the playing stream's rows on the same grid are no part of it.
//
// The bound, beside it: a held stream of a reset packet and packets after
// it at an encoder's pace (StreamTakeover::confirmed), whose packets still
// come (one within kQuietNs), takes over once
// - nothing that says the playing stream plays on came for kQuietNs, or
// - the playing line has handed nothing on for kQuietNs while the held
//   stream's packets keep coming (at least a quarter of an encoder's rate,
//   and kFlowingPackets, over kQuietNs, on its pace): a stream's packets are
//   never split between the playing line and a held stream for longer.
// A forged reset packet just behind the stream's pace makes the stream's
// own packets fit either stream: they go on as its own, say it plays on,
// and its line hands them on; forged packets at up to 10 a second keep no
// held stream coming. They take nothing over while the stream's own
// packets keep coming and playing.
//
// Thread: the packet process thread only. Nothing is allocated per packet.
#include <cstdint>
#include <memory>

#include "net/packet_header.h"
#include "net/held_block_rebuild.h"
#include "net/stream_takeover.h"
#include "net/trial_budget.h"

class QuillmuxInstanceConfig;

namespace TRP {

enum class TimestampClass : int32_t { InWindow = 0, Switch = 1, Accept = 2, Discard = 3, Late = 4 };

// Whether a decoding line got to a place or past it, on its packet grid or
// off it (no packet of its stream lies there).
enum class LinePassed : uint8_t { No, OnItsGrid, OffItsGrid };

// What the membership asks of the playing stream (the intake answers from
// its window, its accounting, the decoding lines and the stream's pace).
class PlayingStream {
public:
    // Away from the playing stream: the window refuses it, or it lies away
    // from where the stream's packets got to (TRPReceiver::awayFromStream).
    virtual bool away(TimestampClass cls, uint64_t timestamp) const = 0;
    // Farther still: no sign of where the stream is (farFromStream).
    virtual bool far(uint64_t timestamp) const = 0;
    // Further off the stream's pace, ahead or behind, than a network brings
    // its own packets (StreamPace::beyondTheNetwork).
    virtual bool beyondTheNetwork(uint64_t timestamp, int64_t arrivalNs) const = 0;
    // As StreamPace::againstOwnArrivals.
    virtual bool againstOwnArrivals(uint64_t timestamp, int64_t arrivalNs, int32_t& late, int32_t& latest) const = 0;
    // Another packet than this one decoded at its place
    // (PacketAccounting::decodedFromOtherBytes).
    virtual bool decodedFromOtherBytes(uint64_t timestamp, uint64_t fingerprint, bool reset) const = 0;
    // A received reset packet with other bytes than this one decoded at its
    // place (PacketAccounting::decodedFromOtherReset).
    virtual bool decodedFromOtherReset(uint64_t timestamp, uint64_t fingerprint) const = 0;
    // A decoding line of packets `duration` long will get to `timestamp`.
    virtual bool lineWillReach(uint64_t timestamp, uint32_t duration) const = 0;
    // A decoding line of packets `duration` long decodes.
    virtual bool decodesAt(uint32_t duration) const = 0;
    // Whether a decoding line decoded `timestamp` or past it, and whether
    // that lies on its packet grid.
    virtual LinePassed linePassed(uint64_t timestamp) const = 0;

protected:
    ~PlayingStream() = default;
};

// What decoding finds of held datagrams (the intake answers through the
// packet decoder's tries, PacketDecoder::tryStream).
class HeldTrial {
public:
    // How many of `count` datagrams received on `port` (a reset packet
    // first, then packets of its stream in timestamp order) decode as one
    // stream, up to the first that does not.
    virtual uint32_t decodingAsStream(const uint8_t* const* data, const uint32_t* sizes, uint32_t count,
                                      int32_t port) = 0;

protected:
    ~HeldTrial() = default;
};

class StreamMembership {
public:
    static constexpr int64_t kQuietNs = StreamTakeover::kQuietNs;
    // Held packets over kQuietNs below which a held stream is not flowing,
    // whatever its packets' duration (forged packets at 10 a second bring 5).
    static constexpr uint32_t kFlowingPackets = 8;
    // Beyond the playing stream's own spread, how much later a packet must
    // come to be no longer on its pace, or how far off the held stream's
    // edge to be off that one's.
    static constexpr double kSpreadSlackSeconds = 0.02;

    enum class Stream : uint8_t {
        Playing, // goes on to decoding and packet recovery
        Held,    // held for the held stream, nothing else
        // None of the playing stream's: a normal packet goes on to decoding
        // (where its pace says it waits for its place), a recovery packet
        // does not go to packet recovery.
        Neither,
    };
    struct Verdict {
        Stream stream = Stream::Playing;
        // Also kept in the pool beside going on: the held stream's, or that
        // of a stream whose reset packet may still come.
        bool kept = false;
        // A sign that the playing stream plays on (once the intake took it).
        bool playsOn = true;
        // Far from the playing stream: no sign of where its packets got to.
        bool far = false;
        // Fits either stream (a sign that the playing stream plays on only
        // where it played when the held stream started).
        bool either = false;
        // The held stream's start at a place the playing stream decoded from
        // other bytes or decoded past: it may share places with it.
        bool behindPlaying = false;
        // A recovery packet that may stand for its block's reset packet
        // where none is held (far from the playing stream).
        bool mayAnchor = false;
        // Where it lies, it cannot be the playing stream's own: at a place
        // that stream decoded from other bytes, off its line's grid, away
        // from it, or further ahead of its pace than a network brings its
        // packets (no line plays, or the playing stream stopped longer ago
        // than the decoder delay, also where the held stream started right
        // after that: any). Only such packets prove a held
        // stream: the playing stream's own, held back by the network as far
        // as a held stream lies behind, would decode as that one's.
        bool foreign = false;
        // The held stream lies on the playing stream's line (a copy of one of
        // its reset packets sent ahead, or its own reset packet where the
        // packets handed on lately lay away from it): what was held of it
        // goes on through the intake first, and nothing is held any more.
        bool handOnHeld = false;
    };

    // A datagram as it is judged: a normal packet (its header), or a
    // recovery packet (its block's start and duration, header.recovery
    // set), whose pace is that of its block's last packet, `pacedAt`.
    struct Datagram {
        const Header& header;
        uint64_t pacedAt = 0;
        uint64_t fingerprint = 0;
        int64_t arrivalNs = 0;
        int32_t port = 0;
        TimestampClass cls = TimestampClass::InWindow;
    };

    // Packets after its reset packet that a held stream's proof decodes
    // (the first of them, in timestamp order, on to the first foreign one),
    // and the most a proof tries.
    static constexpr uint32_t kProofFollowers = 2;
    static constexpr uint32_t kProofRunMost = 1 + kProofFollowers + 2;

    StreamMembership(const QuillmuxInstanceConfig& config, const PlayingStream& playing, HeldTrial& trial)
        : config_(config), playing_(playing), trial_(trial)
    {
    }

    // Which stream a datagram received from the network belongs to, at
    // steady time nowNs. (Packets rebuilt by packet recovery, and the held
    // stream's own as it takes over, are the playing stream's.)
    Verdict judge(const Datagram& datagram, int64_t nowNs) const;

    // A packet packet recovery rebuilt: the playing stream's, and a sign
    // that it plays on, but for one on the grid of a held stream that
    // started behind the playing line right after it came on again (its
    // rows fit either stream).
    Verdict rebuilt(const Header& header, int32_t port) const;
    // The intake took a packet of `verdict` for decoding at nowNs.
    void taken(const Verdict& verdict, int64_t nowNs);
    // A decoding line of the playing stream handed a packet on at nowNs.
    void handedOn(int64_t nowNs) { lastHandedOnNs_ = nowNs; }
    // The stream position moved (a start, a takeover): what plays now is
    // the playing stream, as from nowNs; nothing is held.
    void moved(int64_t nowNs);
    // Nothing is held any more (a stop, or the held stream handed on).
    void forgetHeld() { takeover_.forget(); }

    // Holds a datagram of `verdict` (Held, or kept); `pacedAt` as in
    // Datagram. A reset packet that would start a held stream is tried
    // first, where the trial budget allows (else it is held untried): one
    // that does not decode is no stream's, and is not held (false). While
    // no stream is held, a kept datagram may make a kept block whole
    // enough to rebuild its first packet that never came
    // (HeldBlockRebuild): where that is a reset packet none of the playing
    // stream's (away from it, off its pace, or at a place it decoded or
    // passed) that decodes, it starts the held stream as if it had come.
    bool hold(const uint8_t* data, uint32_t size, const Header& header, uint64_t pacedAt, int64_t arrivalNs,
              int32_t port, const Verdict& verdict, int64_t nowNs);
    // The held stream proves itself: its reset packet and the first
    // kProofFollowers packets after it, on to the first foreign one among
    // them (Verdict::foreign), decode as one stream (tried within the trial
    // budget; a packet that does not decode there is refused, and the next
    // of its place, or after it, is tried later; a reset packet that does
    // not decode takes the held stream with it).
    // Where it starts at a recovery packet (its first reset packet lost),
    // the proof starts at the next reset packet held of it. Tried as its
    // foreign packets come, and before it takes over.
    bool proveHeld(int64_t nowNs);
    // A held stream that nothing followed at an encoder's pace (at least
    // kFlowingPackets of its packets, StreamTakeover::followersBetween,
    // within kQuietNs either side of its start's arrival) is no stream
    // kQuietNs after that arrival: a reset
    // packet alone, or one with forged packets at up to 10 a second. It is
    // forgotten, but where its reset packet lies ahead on the playing
    // stream's line (a copy of the stream's own that came well ahead): that
    // is handed on to the line, where it waits as the last resort.
    enum class Unfollowed : uint8_t { No, Forget, HandOn };
    Unfollowed unfollowed(int64_t nowNs) const;
    // The held stream's datagrams as it takes over, in turn
    // (StreamTakeover::members): `slots` gets up to StreamTakeover::kMaxHeld
    // pool indices; returns how many.
    uint32_t heldMembers(uint32_t* slots) const;
    // The held stream takes over now (the bound above).
    bool takesOver(int64_t nowNs) const;
    // How far off its pace (samples) a stream's packet of `timestamp`, come
    // at arrivalNs, may come: the playing stream's spread (the same
    // network) and kSpreadSlackSeconds.
    int32_t spreadAt(uint64_t timestamp, int64_t arrivalNs) const;

    // Later than the playing stream's own packets come (beyond their
    // spread and kSpreadSlackSeconds).
    bool laterThanPlaying(uint64_t timestamp, int64_t arrivalNs) const;
    // Nothing that says the playing stream plays on came for kQuietNs.
    bool playingStopped(int64_t nowNs) const { return lastPlaysOnNs_ == 0 || nowNs - lastPlaysOnNs_ >= kQuietNs; }
    const StreamTakeover& held() const { return takeover_; }

private:
    enum class Pace : uint8_t { Playing, Held, Either };
    // Where a packet on the held grid, at a place the playing line may
    // reach, came between the two streams' paces.
    Pace betweenPaces(uint64_t timestamp, int64_t arrivalNs) const;
    // No decoding line of the playing stream will get to it, nor passed it
    // on its packet grid (no line plays: none).
    bool offTheLinesGrid(const Header& header) const;
    // Nothing said the playing stream plays on for longer than the decoder
    // delay (and kQuietNs): its places have all played, and no packet of it
    // the network held back is still of use (a hold within the delay is
    // not so long).
    bool stoppedPastItsDelay(int64_t nowNs) const;
    Verdict judgeNormal(const Datagram& datagram, int64_t nowNs) const;
    Verdict judgeRecovery(const Datagram& datagram) const;
    // A packet of the held stream that started behind the playing line.
    Verdict besidePlaying(const Datagram& datagram, bool off) const;
    // A reset packet of the playing stream's own line, which the reset gate
    // judges (a new stream on that line comes once the playing one stopped).
    bool resetOnPlayingLine(const Datagram& datagram, bool off, int64_t nowNs) const;
    bool heldStreamFlows(int64_t nowNs) const;
    // The held stream is a restarted encoder's (StreamTakeover::proven).
    bool heldProven() const;
    // How far off its pace the held stream's own packets may come: the
    // playing stream's spread (the same network) and kSpreadSlackSeconds.
    int32_t ownSpread() const;
    // kSpreadSlackSeconds in samples.
    int32_t spreadSlack() const;
    // How far before its reset packet a stream's packets may come: no
    // network reorders them further than half the decoder delay and the
    // pace's slack.
    int64_t reorderReachNs() const;
    uint32_t rate() const;

    // The rebuild above, for the datagram held last (in `port`'s stream).
    void rebuildLostReset(const Header& header, int32_t port, int64_t nowNs);
    // A held stream started at nowNs: how the playing stream stood then.
    void noteHeldStart(int64_t nowNs);

    const QuillmuxInstanceConfig& config_;
    const PlayingStream& playing_;
    HeldTrial& trial_;
    HeldBlockRebuild lostReset_;
    // A block whose rebuild is left to try: its recovery packet's pool slot
    // and block start (kMaxHeld: none).
    struct RebuildDue {
        uint32_t slot = StreamTakeover::kMaxHeld;
        uint64_t start = 0;
    };
    RebuildDue rebuildDue_;
    std::unique_ptr<uint8_t[]> rebuilt_ = std::make_unique<uint8_t[]>(StreamTakeover::kMaxDatagram);
    TrialBudget trialBudget_;
    StreamTakeover takeover_;
    int64_t lastPlaysOnNs_ = 0;  // a packet that says the playing stream plays on was taken
    int64_t lastHandedOnNs_ = 0; // a line of the playing stream handed one on
    // The playing stream came on again after it had stopped (the packets
    // that say so may be a restarted encoder's whose reset packet comes
    // after them).
    int64_t cameBackNs_ = 0;
    // The playing stream played when the held stream started: packets that
    // fit either stream say it plays on.
    bool heldBesidePlaying_ = false;
    // The playing stream came on again after it had stopped for longer than
    // the decoder delay (what came on may be a restarted encoder's).
    int64_t cameBackFromLongPauseNs_ = 0;
    // The held stream started after such a pause, or within kQuietNs after
    // it came on again: every packet of it is foreign (none of the playing
    // stream's could still play).
    bool heldAfterLongPause_ = false;
};

} // namespace TRP
