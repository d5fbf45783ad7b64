#pragma once
// When a reset packet starts its decoding line, and what the stream's live
// packet duration is: the receiver's one judgement about reset packets.
//
// A reset packet with the live duration (that of the line that decoded or
// started at the stream's newest timestamp; until a packet follows, that of
// the first line after a start or a move) starts its line at once, and so
// does the first one after a start or a move while no packet waits for one;
// but one ahead of the live line (past the packet that line decoded last
// and not the one it expects, within the window) is held until a line of
// the live duration expects its timestamp: then the copies held for it with
// that duration start the line there in turn, first come first, until one
// decodes, and the rest go. (A copy sent ahead of the stream would
// otherwise start a line of its own, and the stream's own reset packet,
// coming in its time, would decode that place again; the stream's own
// arriving just before the packet before it starts as soon as that packet
// decodes, received or rebuilt.) Where the live line stops short of it, the
// stall rule below starts it.
// Any other (another duration: an encoder that changed it, or a copy whose
// duration field was forged or broken on the way; or one that comes after
// packets already waiting for a reset packet) is held until the packet that
// follows it comes: a packet at its timestamp plus its duration, with the
// same duration, arriving or already waiting. An encoder that changed its
// duration is so followed a packet later; a copy is never followed on its
// line by the stream's own packets.
//
// No copy starts while the stream's own packets go on at the live duration:
// - one whose timestamp a decoding line has decoded past is dropped at once,
//   and so is one whose timestamp a line of its duration has decoded (its
//   start included: a copy that came first started the line there);
// - a held one goes when a line that began at or before its timestamp
//   decodes a packet at or past it, when the stream's next reset packet
//   carries a line on through it, or when another reset packet for its
//   timestamp is confirmed; none starts once the live line is past it;
// - a packet for a timestamp where a line waits confirms nothing;
// - one held ahead of the live line with the live duration, or with
//   another while that line was still going (a copy sent ahead of the
//   stream, or the stream's own before the packet before it), is confirmed
//   by its follower only once that line has stopped short of it for
//   kStallPackets packets' time (the stall rule: a loss that recovery did
//   not rebuild, and the stream resumes there; also while the line already
//   waited for a rebuilt packet when it came), never once the live line has
//   got to its timestamp;
// - one at whose timestamp a line started at once is confirmed only by a
//   follower that arrives, not by one that waited from before.
// A held copy that the receiver finds came ahead of the stream waits for
// its time by the stream's pace (defer): it is passed over meanwhile, a
// later copy of the same datagram stands for it, and one that starts its
// line at once takes it along (those bytes are no copy to let go).
// When a held reset packet starts its line (its follower came, or the live
// line got to it), every other held for its timestamp goes (the receiver
// also drops the lines started there at once with another duration: a
// forged first line after a start is so corrected).
//
// Places: kPlaces, allocated once. Copies of one reset packet that differ
// only in their duration field share a place, with up to kDurations
// durations, first come first listed: copies cost no place, before or after
// the stream's own (one with the live duration, held ahead of the live
// line, takes the place of the newest of the others when they fill it).
// Each duration keeps how and when its copy came: the line it starts
// carries its own copy's arrival, not that of a copy that came first (a
// forged one sent ahead would make the line look as if it had waited since
// then, and playout would start it that much nearer). A place
// is vouched for when a decoding line waits at its timestamp, or when
// waiting packets of one of its durations lie on a grid that leads to it
// (the stream joined while it played). A newcomer
// takes a place that is free, or one whose follower is overdue
// (kFollowerWaitNs), or, when vouched for, one that is not; among its
// equals the first come keeps its place and the newest takes that of the
// oldest of the others. So forged and junk reset packets that come after
// the stream's own cost only their own places and never push it out, and
// junk that came before it (cut-short copies of it) leaves it a place.
// Each one dropped is reported through the reporter (info lines and worse
// about packets go through its rate-limited channel, which sums them), and
// let go (LetGo): it never decodes, and packet recovery, which keeps the
// copies it was offered, leaves it out of its block's rows.
//
// Not thread-safe: the packet process thread only. Nothing is allocated
// after construction.
#include <array>
#include <cstdint>
#include <memory>

#include "status/packet_reporter.h"
#include "stream/packet_record.h"
#include "stream/timestamp.h"

namespace Networking {

class ResetGate {
public:
    static constexpr uint32_t kPlaces = 4;
    static constexpr uint32_t kDurations = 16; // per place
    // A held reset packet whose follower has not come within this long (by
    // arrival time) is overdue: it gives its place to any newcomer, and the
    // stream that waits on its line says so. Recovery rebuilds a lost
    // follower well within it.
    static constexpr int64_t kFollowerWaitNs = 1'000'000'000;
    // Packets' time (at the live duration) without a packet decoded after
    // which a live line that stopped short of a reset packet held ahead of
    // it counts as stopped.
    static constexpr uint32_t kStallPackets = 3;

    // What the decoding side knows (the receiver answers from its decoding
    // contexts and its retry buffer).
    class Stream {
    public:
        virtual uint32_t sampleRate() const = 0;
        // Samples the receiver looks ahead of or back from a position.
        virtual uint32_t window() const = 0;
        // A decoding line waits for the packet at `timestamp`; with a
        // `duration` other than 0, one whose packets have that duration.
        virtual bool lineExpects(uint64_t timestamp, uint32_t duration) const = 0;
        // A decoding line that began at or before `timestamp` has decoded a
        // packet after it.
        virtual bool linePassed(uint64_t timestamp) const = 0;
        // A decoding line whose packets have `duration` samples has decoded
        // the packet at `timestamp`, its first (where it started) included.
        virtual bool lineDecoded(uint64_t timestamp, uint32_t duration) const = 0;
        // Packets wait for a line that would take them.
        virtual bool packetsWait() const = 0;
        // A packet at `timestamp` with `duration` waits.
        virtual bool waitingAt(uint64_t timestamp, int32_t duration) const = 0;
        // Waiting packets with `duration` lie on a grid that leads to
        // `timestamp` (before it, within the window).
        virtual bool waitingLeadsTo(uint64_t timestamp, int32_t duration) const = 0;

    protected:
        ~Stream() = default;
    };

    enum class Verdict : uint8_t { Start, Hold, Drop };
    // How a line began.
    enum class Start : uint8_t {
        AtOnce,    // at once, beside the lines there are
        Continues, // at once, in place of a line on the same grid that waited for its timestamp
        Confirmed, // a held reset packet whose follower came, or that the live line got to
    };

    // Told of each copy the gate lets go without starting its line (each
    // one it reports dropped, at once or from its place): packet recovery
    // keeps the copies it was offered, and must not take one that never
    // decodes as the stream's packet of its timestamp (a loss there would
    // never be rebuilt).
    class LetGo {
    public:
        virtual void letGo(Timestamp timestamp, uint64_t fingerprint, bool recovered) = 0;

    protected:
        ~LetGo() = default;
    };

    // `letGo` (not owned; may be null) must outlive the gate.
    explicit ResetGate(PacketReporter reporter, LetGo* letGo = nullptr);

    // A reset packet arrives: start its line at once, hold it (done here),
    // or drop it (reported here).
    Verdict judge(const PacketRecord& reset, const Stream& stream);
    // A held reset packet: its place and the duration it is held with.
    struct Held {
        int32_t place = -1; // -1: none
        int32_t duration = 0;
    };
    // The held reset packet that `arrival` confirms as its follower (the
    // oldest, when several wait for it).
    Held followedBy(const PacketRecord& arrival, const Stream& stream) const;
    // A held reset packet that may start now, at arrival time `nowNs`: one
    // with the live duration that a line of that duration has got to (the
    // first come, when several are held for its timestamp), else one whose
    // follower waits.
    Held readyToStart(int64_t nowNs, const Stream& stream) const;
    // The held reset packet, with its duration field as held and the
    // arrival time, port and origin of the copy held with that duration.
    const PacketRecord& record(Held held);
    // A confirmed one that did not decode.
    void release(Held held);
    // A confirmed one whose copy came ahead of the stream waits for its
    // time by the stream's pace: followedBy and readyToStart pass over its
    // place until the next startPass(). True the first time for that copy
    // (a copy of the same datagram that comes later takes its place).
    bool defer(Held held);
    // A new look at the held reset packets (the next packet came).
    void startPass();
    // The held copy counts as come at `nowNs` (one that came ahead of the
    // stream, starting its line once its time came).
    void cameAt(Held held, int64_t nowNs);

    // A line started at `timestamp` with `duration` packets, `how`, at
    // arrival time `nowNs` (that of the packet being handled, not that of a
    // held reset packet); `from` is where the line it carries on began (else
    // `timestamp`).
    void lineStarted(Timestamp timestamp, uint32_t duration, Start how, Timestamp from, int64_t nowNs);
    // A line that began at `from` decoded the packet at `timestamp` with
    // `duration` samples, at arrival time `nowNs`.
    void decoded(Timestamp from, Timestamp timestamp, uint32_t duration, int64_t nowNs);

    // `packet` waits on the line of a held reset packet that is vouched for,
    // beyond that packet's follower, which is overdue (or arrival times are
    // unknown): the follower was lost, and the stream waits for its next
    // reset packet.
    bool awaitsLostFollower(const PacketRecord& packet, const Stream& stream) const;

    // The duration of the packets the stream decodes at; 0 while none is
    // known (after a start or a move, before the first line).
    uint32_t liveDuration() const { return liveDuration_; }

    // Releases, unreported, every held reset packet whose timestamp `keep`
    // refuses.
    template <typename Keep>
    void releaseUnless(Keep keep)
    {
        for (uint32_t i = 0; i < kPlaces; ++i)
            if (!keep(records_[i].timestamp.value()))
                places_[i].count = 0;
    }
    // Forgets everything (a start or a move).
    void clear();
    bool empty() const;

private:
    // How and when the copy held with one duration came.
    struct Arrival {
        int64_t ns = 0;
        int32_t port = 0;
        bool recovered = false;
        uint64_t fingerprint = 0; // which datagram it was
        bool beforePace = false;  // it came before the stream's pace
    };
    static Arrival arrivalOf(const PacketRecord& copy)
    {
        return {copy.arrivalTime, copy.port, copy.recovered, copy.fingerprint, copy.beforePace};
    }
    struct Place {
        uint32_t count = 0; // durations held; 0: the place is free
        std::array<int32_t, kDurations> durations{};
        std::array<Arrival, kDurations> arrivals{}; // beside durations
        bool vouched = false;
        // Held ahead of the live line: with the live duration, always; with
        // another, while that line was still going.
        bool ahead = false;
        // A line started at once at its timestamp: only a follower that
        // arrives after that confirms it.
        bool contested = false;
        // Its copy came ahead of the stream and waits for its time; skipped
        // in this pass.
        bool early = false;
        bool skipped = false;
        uint64_t order = 0; // when it was held: larger is newer
        int64_t heldNs = 0; // its arrival time, 0 when unknown
    };

    bool used(uint32_t place) const { return places_[place].count > 0; }
    bool holds(uint32_t place, int32_t duration) const;
    // The follower of the reset packet in `place` held with `duration`
    // comes at `timestamp`, and no line waits for that timestamp.
    bool follows(uint32_t place, int32_t duration, uint64_t timestamp, const Stream& stream) const;
    bool mayStart(uint32_t place, int64_t nowNs, const Stream& stream) const;
    // The held reset packet with the live duration that a line of that
    // duration expects, and which no such line has decoded yet; the first
    // come.
    Held reachedByLiveLine(const Stream& stream) const;
    // A place for a newcomer (making room as the rules allow), or -1.
    int32_t placeFor(bool vouched, int64_t nowNs);
    // The place that holds copies of `reset` (the same packet but for its
    // duration field), or -1.
    int32_t placeOfCopies(const PacketRecord& reset) const;
    // The follower of the reset packet in `place` is overdue at `nowNs`
    // (also when either arrival time is unknown).
    bool overdue(uint32_t place, int64_t nowNs) const;
    // The live line has not got to `at`: it lies past the packet that line
    // decoded last, within the window, and is not the one it expects.
    bool beyondLiveLine(Timestamp at, const Stream& stream) const;
    // Nanoseconds since the live line last decoded, or INT64_MAX when
    // either time is unknown.
    int64_t quietNs(int64_t nowNs) const;
    int64_t stallNs(const Stream& stream) const;
    void setLive(Timestamp timestamp, uint32_t duration, int64_t nowNs);
    // Drops every held reset packet at a timestamp in [from, to] (to
    // itself excluded unless `throughTo`).
    void refute(Timestamp from, Timestamp to, bool throughTo, const char* why);
    // Drops the place, each duration reported except `kept`.
    void drop(uint32_t place, const char* why, int32_t kept = 0);
    // Reports the copy of `record` held (or come) with `duration` dropped,
    // and lets it go.
    void report(const PacketRecord& record, int32_t duration, const Arrival& copy, const char* why);

    PacketReporter reporter_;
    LetGo* letGo_;
    std::unique_ptr<PacketRecord[]> records_;
    std::array<Place, kPlaces> places_{};
    uint64_t holds_ = 0;

    uint32_t liveDuration_ = 0;
    Timestamp liveAt_;   // the newest packet the live line decoded (or its start)
    int64_t liveNs_ = 0; // when that was, 0 when unknown
};

} // namespace Networking
