#include "net/reset_gate.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Networking {

using QuillLogger::kDebug;
using QuillLogger::kWarning;

namespace {

// `t` lies in [from, to] on the 2^32 circle (`to` itself only when
// `throughTo`).
bool within(Timestamp t, Timestamp from, Timestamp to, bool throughTo)
{
    const uint32_t span = to.low32() - from.low32();
    const uint32_t at = t.low32() - from.low32();
    return throughTo ? at <= span : at < span;
}

// The same datagram but for its duration field (and how and when it came).
bool sameButDuration(const PacketRecord& a, const PacketRecord& b)
{
    return a.timestamp == b.timestamp && a.version == b.version && a.headerLength == b.headerLength
        && a.payloadLength == b.payloadLength && a.payloadOffset == b.payloadOffset && a.reset == b.reset
        && a.twoHalves == b.twoHalves && a.noQuad == b.noQuad && a.pilotOn == b.pilotOn
        && a.hasExtras == b.hasExtras && a.extraValue20 == b.extraValue20 && a.extraValue17 == b.extraValue17
        && a.gain == b.gain && a.rateExtension == b.rateExtension && a.floorFactor == b.floorFactor
        && a.budgetBitrate == b.budgetBitrate
        && std::memcmp(a.resetBlock, b.resetBlock, sizeof a.resetBlock) == 0
        && std::memcmp(a.payload, b.payload, static_cast<size_t>(std::max(a.payloadLength, 0))) == 0;
}

} // namespace

ResetGate::ResetGate(PacketReporter reporter, LetGo* letGo)
    : reporter_(reporter), letGo_(letGo), records_(std::make_unique<PacketRecord[]>(kPlaces))
{
}

ResetGate::Verdict ResetGate::judge(const PacketRecord& reset, const Stream& stream)
{
    if (reset.duration <= 0) {
        report(reset, reset.duration, arrivalOf(reset), "no packet can follow it");
        return Verdict::Drop;
    }
    const Timestamp at = reset.timestamp;
    const auto duration = static_cast<uint32_t>(reset.duration);
    // A line has decoded past it: a copy (forged, or broken on the way)
    // whatever its duration; decoding it again would restart the player on
    // programme it has already had.
    if (stream.linePassed(at.value())) {
        report(reset, reset.duration, arrivalOf(reset), "the stream has decoded past its timestamp");
        return Verdict::Drop;
    }
    // A line of its duration has decoded its timestamp (started there, by a
    // copy that came first, or decoded the packet there): decoding it again
    // would play that place twice and restart the player in its middle.
    if (stream.lineDecoded(at.value(), duration)) {
        report(reset, reset.duration, arrivalOf(reset), "the stream has decoded its timestamp already");
        return Verdict::Drop;
    }
    // Ahead of the live line, one with the live duration waits for the line
    // to get there: a copy sent ahead of the stream would otherwise start a
    // second line that the stream's own reset packet, coming in its time,
    // decodes again. So also while the line waits for a rebuilt packet: it
    // starts there once its follower comes (the stall rule), if the line
    // has not got there first.
    const bool beyond = beyondLiveLine(at, stream);
    const bool live = duration == liveDuration_;
    // One that came before the stream's pace (sent ahead of it, or held as
    // a possible new stream that turned out to lie on its line) is held
    // too: the stream's own copy, or recovery's, goes first, and it starts
    // its line only as the last resort, once its place is due.
    if ((liveDuration_ == 0 ? !stream.packetsWait() : live && !beyond) && !reset.beforePace) {
        // The same datagram held before (a copy that came ahead of the
        // stream, waiting for its time) goes on with this one: it is no
        // copy to let go.
        if (const int32_t copies = placeOfCopies(reset); copies >= 0)
            release({copies, reset.duration});
        return Verdict::Start;
    }
    const bool vouched = stream.lineExpects(at.value(), 0) || stream.waitingLeadsTo(at.value(), reset.duration);
    if (const int32_t copies = placeOfCopies(reset); copies >= 0) {
        Place& held = places_[static_cast<size_t>(copies)];
        if (holds(static_cast<uint32_t>(copies), reset.duration)) {
            // The same packet again: the later copy stands for it (one that
            // came ahead of the stream waits for its time, the stream's own
            // comes in it).
            const auto end = held.durations.begin() + held.count;
            const auto at = std::find(held.durations.begin(), end, reset.duration) - held.durations.begin();
            held.arrivals[static_cast<size_t>(at)] = arrivalOf(reset);
            held.early = false;
            return Verdict::Hold;
        }
        if (held.count == kDurations) {
            // Copies with other durations never shut out one with the
            // stream's (held because it came ahead of the live line): it
            // takes the place of the newest of them.
            if (static_cast<uint32_t>(reset.duration) != liveDuration_) {
                report(reset, reset.duration, arrivalOf(reset),
                       "too many copies of it with other durations came first");
                return Verdict::Drop;
            }
            --held.count;
            report(records_[static_cast<size_t>(copies)], held.durations[held.count], held.arrivals[held.count],
                   "a copy of it with the stream's duration needed its place");
        }
        held.arrivals[held.count] = arrivalOf(reset);
        held.durations[held.count++] = reset.duration;
        held.vouched = held.vouched || vouched;
        return Verdict::Hold;
    }
    const int32_t place = placeFor(vouched, reset.arrivalTime);
    if (place < 0) {
        report(reset, reset.duration, arrivalOf(reset),
               "every place is taken by reset packets that came first or that the stream vouches for");
        return Verdict::Drop;
    }
    records_[static_cast<size_t>(place)] = reset;
    Place& held = places_[static_cast<size_t>(place)];
    held.count = 1;
    held.durations[0] = reset.duration;
    held.arrivals[0] = arrivalOf(reset);
    held.vouched = vouched;
    held.ahead = beyond && (live || quietNs(reset.arrivalTime) < stallNs(stream));
    held.contested = liveDuration_ != 0 && liveAt_ == at;
    held.early = false;
    held.skipped = false;
    held.order = ++holds_;
    held.heldNs = reset.arrivalTime;
    reporter_.log(kDebug, "Holding reset packet {} from port {} with duration {} (the stream's packets: {}) until "
                  "the packet after it comes",
                  at.value(), reset.port, reset.duration, liveDuration_);
    return Verdict::Hold;
}

ResetGate::Held ResetGate::followedBy(const PacketRecord& arrival, const Stream& stream) const
{
    Held found;
    for (uint32_t i = 0; i < kPlaces; ++i) {
        if (places_[i].skipped || !holds(i, arrival.duration)
            || !follows(i, arrival.duration, arrival.timestamp.value(), stream)
            || !mayStart(i, arrival.arrivalTime, stream))
            continue;
        if (found.place < 0 || places_[i].order < places_[static_cast<size_t>(found.place)].order)
            found = {static_cast<int32_t>(i), arrival.duration};
    }
    return found;
}

ResetGate::Held ResetGate::readyToStart(int64_t nowNs, const Stream& stream) const
{
    if (const Held reached = reachedByLiveLine(stream); reached.place >= 0)
        return reached;
    Held found;
    for (uint32_t i = 0; i < kPlaces; ++i) {
        const Place& place = places_[i];
        if (place.contested || place.skipped
            || (found.place >= 0 && places_[static_cast<size_t>(found.place)].order < place.order))
            continue;
        for (uint32_t d = 0; d < place.count; ++d) {
            const int32_t duration = place.durations[d];
            const uint64_t next = records_[i].timestamp.plus(static_cast<uint32_t>(duration)).value();
            if (stream.waitingAt(next, duration) && follows(i, duration, next, stream) && mayStart(i, nowNs, stream)) {
                found = {static_cast<int32_t>(i), duration};
                break;
            }
        }
    }
    return found;
}

ResetGate::Held ResetGate::reachedByLiveLine(const Stream& stream) const
{
    Held found;
    if (liveDuration_ == 0)
        return found;
    const auto duration = static_cast<int32_t>(liveDuration_);
    for (uint32_t i = 0; i < kPlaces; ++i) {
        const uint64_t at = records_[i].timestamp.value();
        if (places_[i].skipped || !holds(i, duration) || !stream.lineExpects(at, liveDuration_)
            || stream.lineDecoded(at, liveDuration_))
            continue;
        if (found.place < 0 || places_[i].order < places_[static_cast<size_t>(found.place)].order)
            found = {static_cast<int32_t>(i), duration};
    }
    return found;
}

const PacketRecord& ResetGate::record(Held held)
{
    PacketRecord& record = records_[static_cast<size_t>(held.place)];
    const Place& place = places_[static_cast<size_t>(held.place)];
    const auto end = place.durations.begin() + place.count;
    const auto found = std::find(place.durations.begin(), end, held.duration);
    if (found != end) {
        const Arrival& arrival = place.arrivals[static_cast<size_t>(found - place.durations.begin())];
        record.arrivalTime = arrival.ns;
        record.port = arrival.port;
        record.recovered = arrival.recovered;
        record.fingerprint = arrival.fingerprint;
        record.beforePace = arrival.beforePace;
    }
    record.duration = held.duration;
    return record;
}

void ResetGate::release(Held held)
{
    Place& place = places_[static_cast<size_t>(held.place)];
    const auto end = place.durations.begin() + place.count;
    const auto found = std::find(place.durations.begin(), end, held.duration);
    if (found == end)
        return;
    // Both lists keep their order: the first come stays first listed.
    const auto at = found - place.durations.begin();
    std::move(found + 1, end, found);
    std::move(place.arrivals.begin() + at + 1, place.arrivals.begin() + place.count, place.arrivals.begin() + at);
    --place.count;
}

bool ResetGate::defer(Held held)
{
    Place& place = places_[static_cast<size_t>(held.place)];
    place.skipped = true;
    const bool first = !place.early;
    place.early = true;
    return first;
}

void ResetGate::startPass()
{
    for (Place& place : places_)
        place.skipped = false;
}

void ResetGate::cameAt(Held held, int64_t nowNs)
{
    Place& place = places_[static_cast<size_t>(held.place)];
    const auto end = place.durations.begin() + place.count;
    const auto found = std::find(place.durations.begin(), end, held.duration);
    if (found != end)
        place.arrivals[static_cast<size_t>(found - place.durations.begin())].ns = nowNs;
}

void ResetGate::lineStarted(Timestamp timestamp, uint32_t duration, Start how, Timestamp from, int64_t nowNs)
{
    switch (how) {
    case Start::Confirmed:
        for (uint32_t i = 0; i < kPlaces; ++i)
            if (used(i) && records_[i].timestamp == timestamp)
                drop(i, "the stream's line started at its timestamp with another reset packet",
                     static_cast<int32_t>(duration));
        setLive(timestamp, duration, nowNs);
        return;
    case Start::Continues:
        refute(from, timestamp, false, "the stream's line went on past its timestamp");
        if (liveDuration_ == 0 || !Timestamp::isBefore(timestamp, liveAt_))
            setLive(timestamp, duration, nowNs);
        break;
    case Start::AtOnce:
        if (liveDuration_ == 0)
            setLive(timestamp, duration, nowNs);
        break;
    }
    for (uint32_t i = 0; i < kPlaces; ++i)
        if (used(i) && records_[i].timestamp == timestamp)
            places_[i].contested = true;
}

void ResetGate::decoded(Timestamp from, Timestamp timestamp, uint32_t duration, int64_t nowNs)
{
    refute(from, timestamp, true, "the stream's packets went on through its timestamp");
    if (liveDuration_ == 0 || !Timestamp::isBefore(timestamp, liveAt_))
        setLive(timestamp, duration, nowNs);
}

bool ResetGate::awaitsLostFollower(const PacketRecord& packet, const Stream& stream) const
{
    if (packet.duration <= 0 || static_cast<uint32_t>(packet.duration) == liveDuration_)
        return false;
    const auto duration = static_cast<uint32_t>(packet.duration);
    for (uint32_t i = 0; i < kPlaces; ++i) {
        if (!places_[i].vouched || !holds(i, packet.duration))
            continue;
        const uint32_t beyond = packet.timestamp.low32() - records_[i].timestamp.plus(duration).low32();
        if (beyond == 0 || beyond > stream.window() || beyond % duration != 0)
            continue;
        if (overdue(i, packet.arrivalTime))
            return true;
    }
    return false;
}

void ResetGate::clear()
{
    for (Place& place : places_)
        place.count = 0;
    liveDuration_ = 0;
    liveAt_ = Timestamp();
    liveNs_ = 0;
}

bool ResetGate::empty() const
{
    return std::none_of(places_.begin(), places_.end(), [](const Place& place) { return place.count > 0; });
}

bool ResetGate::holds(uint32_t place, int32_t duration) const
{
    const Place& held = places_[place];
    return std::find(held.durations.begin(), held.durations.begin() + held.count, duration)
        != held.durations.begin() + held.count;
}

bool ResetGate::follows(uint32_t place, int32_t duration, uint64_t timestamp, const Stream& stream) const
{
    return duration > 0 && records_[place].timestamp.plus(static_cast<uint32_t>(duration)).value() == timestamp
        // The packet a waiting line takes is that line's.
        && !stream.lineExpects(timestamp, 0);
}

bool ResetGate::mayStart(uint32_t place, int64_t nowNs, const Stream& stream) const
{
    if (liveDuration_ == 0)
        return true;
    const Timestamp at = records_[place].timestamp;
    if (Timestamp::isBefore(at, liveAt_))
        return false; // the live line went on past it
    if (!places_[place].ahead)
        return true;
    // Held while the live line was still coming towards it: a copy sent
    // ahead of the stream looks so until the stream gets there. Only a line
    // that stopped short of it, with the stream's own packet for its
    // timestamp not come, lets it start.
    return !(liveAt_ == at) && quietNs(nowNs) >= stallNs(stream);
}

int32_t ResetGate::placeFor(bool vouched, int64_t nowNs)
{
    int32_t late = -1;
    int32_t outranked = -1;
    auto older = [this](uint32_t i, int32_t than) {
        return than < 0 || places_[i].order < places_[static_cast<size_t>(than)].order;
    };
    for (uint32_t i = 0; i < kPlaces; ++i) {
        const Place& place = places_[i];
        if (!used(i))
            return static_cast<int32_t>(i);
        // Without arrival times nothing is known to be overdue.
        if (nowNs > 0 && place.heldNs > 0 && overdue(i, nowNs) && older(i, late))
            late = static_cast<int32_t>(i);
        if (vouched && !place.vouched && older(i, outranked))
            outranked = static_cast<int32_t>(i);
    }
    if (late >= 0) {
        drop(static_cast<uint32_t>(late), "the packet after it did not come in time");
        return late;
    }
    if (outranked >= 0) {
        drop(static_cast<uint32_t>(outranked), "a reset packet the stream vouches for needed its place");
        return outranked;
    }
    // Among its equals the first come keeps its place and the newest takes
    // that of the oldest of the others: copies or junk that come after the
    // stream's own never push it out, and junk that came before it (cut-short
    // copies of it, say) leaves it a place.
    int32_t first = -1;
    int32_t rotating = -1;
    for (uint32_t i = 0; i < kPlaces; ++i) {
        if (places_[i].vouched != vouched)
            continue;
        if (older(i, first)) {
            rotating = first;
            first = static_cast<int32_t>(i);
        } else if (older(i, rotating)) {
            rotating = static_cast<int32_t>(i);
        }
    }
    if (rotating >= 0) {
        drop(static_cast<uint32_t>(rotating), "a newer reset packet took its place");
        return rotating;
    }
    return -1;
}

int32_t ResetGate::placeOfCopies(const PacketRecord& reset) const
{
    for (uint32_t i = 0; i < kPlaces; ++i)
        if (used(i) && sameButDuration(records_[i], reset))
            return static_cast<int32_t>(i);
    return -1;
}

bool ResetGate::overdue(uint32_t place, int64_t nowNs) const
{
    const int64_t heldNs = places_[place].heldNs;
    return nowNs <= 0 || heldNs <= 0 || nowNs - heldNs >= kFollowerWaitNs;
}

bool ResetGate::beyondLiveLine(Timestamp at, const Stream& stream) const
{
    if (liveDuration_ == 0)
        return false;
    // One within the span of the packet decoded last lies off the line: the
    // line never gets there either.
    const uint32_t beyond = at.low32() - liveAt_.low32();
    return beyond != 0 && beyond != liveDuration_ && beyond <= stream.window();
}

int64_t ResetGate::quietNs(int64_t nowNs) const
{
    if (nowNs <= 0 || liveNs_ <= 0)
        return std::numeric_limits<int64_t>::max();
    return nowNs - liveNs_;
}

int64_t ResetGate::stallNs(const Stream& stream) const
{
    const uint32_t rate = std::max<uint32_t>(stream.sampleRate(), 1);
    return int64_t{kStallPackets} * liveDuration_ * 1'000'000'000 / rate;
}

void ResetGate::setLive(Timestamp timestamp, uint32_t duration, int64_t nowNs)
{
    liveDuration_ = duration;
    liveAt_ = timestamp;
    liveNs_ = std::max<int64_t>(nowNs, 0);
}

void ResetGate::refute(Timestamp from, Timestamp to, bool throughTo, const char* why)
{
    for (uint32_t i = 0; i < kPlaces; ++i)
        if (used(i) && within(records_[i].timestamp, from, to, throughTo))
            drop(i, why);
}

void ResetGate::drop(uint32_t place, const char* why, int32_t kept)
{
    Place& held = places_[place];
    for (uint32_t d = 0; d < held.count; ++d)
        if (held.durations[d] != kept)
            report(records_[place], held.durations[d], held.arrivals[d], why);
    held.count = 0;
}

void ResetGate::report(const PacketRecord& record, int32_t duration, const Arrival& copy, const char* why)
{
    reporter_.log(kWarning, "Reset packet {} from port {} with duration {} dropped: {}", record.timestamp.value(),
                  record.port, duration, why);
    if (letGo_ != nullptr)
        letGo_->letGo(record.timestamp, copy.fingerprint, copy.recovered);
}

} // namespace Networking
