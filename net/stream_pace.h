#pragma once
// Whether a copy of a packet came as the stream's own comes, by its
// timestamp against the time it arrived: the one place the receiver asks,
// for the retry buffer, the reset gate, the intake's view of where the
// stream's own packets got to (which tells a new stream's start from the
// playing one's) and packet recovery's ahead-row exclusion alike.
//
// It keeps two records of the stream's own arrivals: the pace of the
// packets decoded the moment they came (ArrivalOffset), and the earliest
// arrivals of every copy the lines decoded, whenever they decoded
// (EarliestArrivals). Both learn only from what the stream's own packets
// show: a copy decoded on its pace, one that waited and then decoded in its
// line, and one that its block's recovery rows confirmed, whenever it came
// (a network whose path got shorter brings every packet ahead of the pace
// learnt on the longer one; a copy that nothing confirms waits for its
// place).
//
// Not thread-safe: the receiver's thread. Nothing is allocated.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "net/arrival_offset.h"
#include "net/earliest_arrivals.h"
#include "status/instance_config.h"
#include "status/network_reach.h"

namespace Networking {

class StreamPace {
public:
    explicit StreamPace(const QuillmuxInstanceConfig& config) : config_(config) {}

    // ---- what the stream's own packets show ----

    // Decoded the moment it came (a rebuilt packet only moves the pace: it
    // came when recovery made it, not when the network brought it).
    void decodedAsCame(uint64_t timestamp, int64_t arrivalNs, bool rebuilt)
    {
        pace_.note(timestamp, arrivalNs, rate());
        if (!rebuilt)
            earliest_.note(timestamp, arrivalNs, rate());
    }
    // Waited for its line and decoded there: how early the stream's own
    // copies come is learnt from when it came.
    void decodedAfterWaiting(uint64_t timestamp, int64_t cameNs) { earliest_.note(timestamp, cameNs, rate()); }
    // Checked by its block's recovery rows: the stream's own, whenever it came.
    void confirmed(uint64_t timestamp, int64_t arrivalNs)
    {
        pace_.note(timestamp, arrivalNs, rate());
        earliest_.note(timestamp, arrivalNs, rate());
    }
    // A new stream, or the buffers cleared: nothing learnt holds.
    void forget()
    {
        pace_.forget();
        earliest_.forget();
    }

    // ---- the questions ----

    // Well ahead of the stream's own packets: no sign of where they got to.
    bool aheadOfStream(uint64_t timestamp, int64_t arrivalNs) const
    {
        return pace_.early(timestamp, arrivalNs, rate(), pace_.earlyAllowance(delaySeconds(), rate()));
    }
    // Ahead of the pace the stream's own packets keep (well ahead of it, or
    // less far, within what could still pass for the stream's own), or well
    // before the earliest of the stream's own lately: under heavy jitter a
    // copy sent a few hundred milliseconds ahead of its place stands no
    // further ahead of the pace than the stream's own early packets, and
    // there the pace may look like a sender catching up, which it does not
    // judge. Such a copy never stands for the stream's packet of its place
    // while that, or recovery's rebuild of it, may still come.
    bool beforeItsPace(uint64_t timestamp, int64_t arrivalNs) const
    {
        return pace_.early(timestamp, arrivalNs, rate(), pace_.paceAllowance(delaySeconds(), rate()))
            || earliest_.before(timestamp, arrivalNs, rate());
    }
    // Further off the pace, ahead of it or behind it, than a network brings
    // the stream's own packets: a path that gets shorter or longer by up to
    // half the decoder delay, and the slack its packets keep around their
    // pace. Such a copy is no packet of the playing stream's (an encoder
    // restarted with its timestamps jumped on the same packet grid, or a
    // forged one). Never while no pace is known; ahead of it also by the
    // last pace known, however long ago (a stream that paused comes on
    // again no further ahead than it paused, nor does its path get shorter
    // meanwhile by more than the network's reach); behind it only while the
    // pace is fresh, and behind the stream's own latest arrivals too.
    bool beyondTheNetwork(uint64_t timestamp, int64_t arrivalNs) const
    {
        int32_t ahead = 0;
        if (!pace_.aheadBy(timestamp, arrivalNs, rate(), ahead, true))
            return false;
        if (ahead < -networkReach())
            return pace_.judges(arrivalNs) && behindTheLatest(timestamp, arrivalNs);
        return ahead > networkReach() && aheadOfTheEarliest(timestamp, arrivalNs);
    }
    // How much later (samples) than the earliest of the stream's own copies
    // lately it came (earlier: negative), and how late its own copies come
    // against that edge (the latest of them, but for a few), by the notes
    // kept however long ago; false while too few are noted. Copies that
    // came ahead and decoded first, forged ones among them, take the
    // earliest arrivals earlier and leave the stream's own late copies
    // unnoted: it came no later than it came behind the pace either, whose
    // median they do not move (which lies later than the edge, by about
    // half the spread, where no copy came ahead).
    bool againstOwnArrivals(uint64_t timestamp, int64_t arrivalNs, int32_t& late, int32_t& latest) const
    {
        if (!earliest_.lateness(timestamp, arrivalNs, rate(), late, latest))
            return false;
        int32_t ahead = 0;
        if (pace_.aheadBy(timestamp, arrivalNs, rate(), ahead, true))
            late = std::min(late, -ahead);
        return true;
    }
    // How far (samples, either way) it came off the pace; 0 while unknown.
    uint32_t offPace(uint64_t timestamp, int64_t arrivalNs) const
    {
        return pace_.offPace(timestamp, arrivalNs, rate());
    }
    // Whether the pace judges a packet that arrived then (none is known
    // before the stream's first packets decode as they come, nor once
    // kStaleNs passed without one).
    bool known(int64_t arrivalNs) const { return pace_.judges(arrivalNs); }
    // The same, and not while the stream's packets catch up: a network
    // that held them delivers them faster than their pace for a while.
    bool judges(uint64_t timestamp, int64_t arrivalNs) const { return pace_.judged(timestamp, arrivalNs, rate()); }
    // Judged against the pace when it came, and not well ahead of it.
    bool judgedOnPace(uint64_t timestamp, int64_t arrivalNs) const
    {
        return pace_.judged(timestamp, arrivalNs, rate()) && !aheadOfStream(timestamp, arrivalNs);
    }
    // Whether the stream's own packet of `timestamp` would have come by
    // `arrivalNs` on the pace (true while the pace is not known).
    bool reachedBy(uint64_t timestamp, int64_t arrivalNs) const
    {
        return !pace_.early(timestamp, arrivalNs, rate(), 0.0);
    }
    // When the stream's own packet of `timestamp` comes on the pace; 0
    // while that is not known.
    int64_t arrivalOnPace(uint64_t timestamp) const { return pace_.arrivalOnPace(timestamp, rate()); }
    // Packets decoded as they came lately.
    size_t noted() const { return pace_.noted(); }

private:
    uint32_t rate() const { return config_.sampleRate.load(); }
    int32_t networkReach() const
    {
        return static_cast<int32_t>(networkReachSamples(delaySeconds(), rate()));
    }
    // Ahead of the stream's own earliest arrivals too, by that reach (never
    // while too few are noted): the pace leans towards late packets, and
    // where a line decodes mostly after waiting (every block losing rows
    // under jitter) or from rebuilt packets handed on as their place comes
    // due, the stream's own packets stand well ahead of it, though never
    // ahead of their own earliest by more than the path got shorter.
    bool aheadOfTheEarliest(uint64_t timestamp, int64_t arrivalNs) const
    {
        int32_t ahead = 0;
        return earliest_.aheadOfEdge(timestamp, arrivalNs, rate(), ahead) && ahead > networkReach();
    }
    // Later than the stream's own latest arrivals too, by that reach (never
    // while too few are noted): the pace's notes are of the packets decoded
    // as they came, which may be few where the line waits at losses, and a
    // stream that came on again after a pause (or another one after it)
    // keeps them from before; the earliest arrivals start afresh after it.
    bool behindTheLatest(uint64_t timestamp, int64_t arrivalNs) const
    {
        int32_t late = 0;
        int32_t latest = 0;
        return earliest_.lateness(timestamp, arrivalNs, rate(), late, latest)
            && int64_t{late} - latest > networkReach();
    }
    double delaySeconds() const { return config_.qmuxDecoderDelay.load(); }

    const QuillmuxInstanceConfig& config_;
    ArrivalOffset pace_{ArrivalOffset::Judging::OnlyRealTimeStreams}; // of the packets decoded as they came
    EarliestArrivals earliest_; // of every received copy the lines decoded, whenever it decoded
};

} // namespace Networking
