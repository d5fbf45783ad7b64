#include "net/stream_membership.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "net/arrival_offset.h"
#include "net/packet_accounting.h"
#include "status/instance_config.h"
#include "status/network_reach.h"

namespace TRP {

uint32_t StreamMembership::rate() const { return config_.sampleRate.load(); }

StreamMembership::Verdict StreamMembership::judge(const Datagram& datagram, int64_t nowNs) const
{
    return datagram.header.recovery ? judgeRecovery(datagram) : judgeNormal(datagram, nowNs);
}

StreamMembership::Verdict StreamMembership::judgeNormal(const Datagram& datagram, int64_t nowNs) const
{
    const Header& header = datagram.header;
    const bool decodedOther = playing_.decodedFromOtherBytes(header.timestamp, datagram.fingerprint, header.reset);
    const bool passedOffGrid = header.reset && playing_.linePassed(header.timestamp) == LinePassed::OffItsGrid;
    const bool lateAtReset = header.reset && playing_.decodedFromOtherReset(header.timestamp, datagram.fingerprint)
        && laterThanPlaying(header.timestamp, datagram.arrivalNs);
    const bool off = decodedOther || passedOffGrid || lateAtReset
        || playing_.beyondTheNetwork(header.timestamp, datagram.arrivalNs);
    const bool away = playing_.away(datagram.cls, header.timestamp);
    // (A late copy is the playing stream's own where its place decoded, or
    // its line passed it: one recovery rebuilt before it came.)
    const bool awayWhereItNeverWas =
        away && (datagram.cls != TimestampClass::Late || playing_.linePassed(header.timestamp) == LinePassed::No);
    const bool foreign = decodedOther || awayWhereItNeverWas || offTheLinesGrid(header) || stoppedPastItsDelay(nowNs)
        || (takeover_.holding() && heldAfterLongPause_)
        || (off && !laterThanPlaying(header.timestamp, datagram.arrivalNs));

    bool handOn = false;
    if (takeover_.holding()) {
        if (takeover_.heldBehindPlaying() && takeover_.afterHeldStart(header, datagram.port)) {
            Verdict beside = besidePlaying(datagram, off || away);
            beside.foreign = foreign;
            return beside;
        }
        if (takeover_.onHeldGrid(header, datagram.port)) {
            Verdict held;
            held.stream = Stream::Held;
            held.foreign = foreign;
            if (off || away || datagram.cls != TimestampClass::InWindow)
                return held;
            // The playing stream has got to the held stream's line: what
            // follows is the playing stream's own, and what was held of it
            // goes on first. (Where the held stream starts at a place the
            // playing line never gets to, behind it, only this packet is the
            // playing stream's: a late one of its own on a grid they share.)
            handOn = playing_.lineWillReach(takeover_.heldTimestamp(), takeover_.heldDuration());
        }
    }
    Verdict verdict;
    verdict.handOnHeld = handOn;
    verdict.foreign = foreign;
    // (A reset packet whose own followers came before it, off the playing
    // stream, is their stream's however late its jitter brought it: an
    // encoder restarted just beyond the network's reach ahead.)
    const bool followersOff = header.reset && !off
        && takeover_.offStreamFollowers(header, datagram.port, datagram.arrivalNs, rate(),
                                        spreadAt(header.timestamp, datagram.arrivalNs))
            >= kProofFollowers;
    const bool resetOnLine = resetOnPlayingLine(datagram, off || followersOff, nowNs);
    // (A reset packet ahead off the grid of the line that decodes at its
    // duration starts a stream of its own: an encoder restarted off it.)
    const auto duration = static_cast<uint32_t>(header.duration);
    const bool offGridAhead = playing_.decodesAt(duration) && !playing_.lineWillReach(header.timestamp, duration)
        && playing_.linePassed(header.timestamp) == LinePassed::No;
    if (header.reset && (away || off || offGridAhead || followersOff) && !resetOnLine) {
        verdict.stream = Stream::Held;
        verdict.behindPlaying = decodedOther || passedOffGrid || lateAtReset;
        return verdict;
    }
    const bool far = away && playing_.far(header.timestamp);
    verdict.stream = off ? Stream::Neither : Stream::Playing;
    // (A packet away from the playing stream, or ahead off its line's
    // grid, may be a restarted encoder's whose reset packet the network
    // holds back; one off it, or later than its own packets come, of an
    // encoder restarted on its grid.)
    verdict.kept = (away || off || offGridAhead || laterThanPlaying(header.timestamp, datagram.arrivalNs))
        && !resetOnLine;
    verdict.playsOn = !off && !far;
    verdict.far = far;
    return verdict;
}

StreamMembership::Verdict StreamMembership::besidePlaying(const Datagram& datagram, bool offOrAway) const
{
    const Header& header = datagram.header;
    Verdict verdict;
    verdict.stream = Stream::Held;
    verdict.playsOn = false;
    if (offOrAway)
        return verdict;
    // Off the playing line's grid it is the held stream's alone. At a place
    // the line passed it may be the playing stream's own, late (its place
    // decoded from a copy that came first, or from rows), or the held
    // stream's: its pace tells, and it goes nowhere else either way.
    const bool reaches = playing_.lineWillReach(datagram.pacedAt, static_cast<uint32_t>(header.duration));
    if (!reaches && playing_.linePassed(datagram.pacedAt) != LinePassed::OnItsGrid)
        return verdict;
    Pace pace = betweenPaces(datagram.pacedAt, datagram.arrivalNs);
    // (Only a held stream whose own packets decoded as a stream claims a
    // packet by its pace: the playing stream's own, held back by the
    // network, come as late as a forged one lies behind. One proven a
    // restarted encoder's takes what fits either: the playing stream's own
    // packets there would play after the takeover anyway, which cuts it.)
    if (pace == Pace::Held && !takeover_.provenByDecoding())
        pace = Pace::Either;
    if (pace == Pace::Held || (pace == Pace::Either && heldProven()))
        return verdict;
    verdict.stream = Stream::Playing;
    // (Where the held stream started right after the playing one came on
    // again, what came on again may be the held stream's own: nothing on
    // its grid says the playing stream plays on.)
    verdict.playsOn = heldBesidePlaying_;
    if (pace == Pace::Playing)
        return verdict;
    verdict.kept = true;
    verdict.either = true;
    return verdict;
}

StreamMembership::Pace StreamMembership::betweenPaces(uint64_t timestamp, int64_t arrivalNs) const
{
    int32_t late = 0;
    int32_t latest = 0;
    // Too few of the playing stream's own arrivals to tell by.
    if (!playing_.againstOwnArrivals(timestamp, arrivalNs, late, latest))
        return Pace::Either;
    const uint32_t sampleRate = rate();
    const int32_t slack = spreadSlack();
    const int32_t spread = std::max(latest, 0);
    const auto lateForHeld = static_cast<int32_t>(takeover_.heldPace(sampleRate, spread + slack)
                                                  - Networking::ArrivalOffset::of(timestamp, arrivalNs, sampleRate));
    // How far beyond each stream's own arrivals it came: the playing
    // stream's come up to its spread after their earliest (a packet that
    // came earlier fits it, as one come by a shorter path); the held
    // stream's within a spread either side of its pace (the middle of few
    // packets).
    // (In 64 bits: a datagram from anywhere on the 2^32 circle comes
    // asking.)
    const int64_t offPlaying = std::max<int64_t>(int64_t{late} - spread - slack, 0);
    const int64_t offHeld = std::max<int64_t>(std::abs(int64_t{lateForHeld}) - spread - slack, 0);
    if (offPlaying == 0 && offHeld == 0)
        return Pace::Either;
    return offHeld < offPlaying ? Pace::Held : Pace::Playing;
}

StreamMembership::Verdict StreamMembership::rebuilt(const Header& header, int32_t port) const
{
    Verdict verdict;
    verdict.playsOn = heldBesidePlaying_ || !takeover_.heldBehindPlaying() || !takeover_.afterHeldStart(header, port);
    return verdict;
}

bool StreamMembership::stoppedPastItsDelay(int64_t nowNs) const
{
    const auto delayNs = static_cast<int64_t>(static_cast<double>(config_.qmuxDecoderDelay.load()) * 1e9);
    return lastPlaysOnNs_ == 0 || nowNs - lastPlaysOnNs_ >= std::max(kQuietNs, delayNs);
}

bool StreamMembership::offTheLinesGrid(const Header& header) const
{
    const auto duration = static_cast<uint32_t>(header.duration);
    return !playing_.lineWillReach(header.timestamp, duration)
        && playing_.linePassed(header.timestamp) != LinePassed::OnItsGrid;
}

bool StreamMembership::laterThanPlaying(uint64_t timestamp, int64_t arrivalNs) const
{
    int32_t late = 0;
    int32_t latest = 0;
    return playing_.againstOwnArrivals(timestamp, arrivalNs, late, latest)
        && int64_t{late} > int64_t{std::max(latest, 0)} + spreadSlack();
}

StreamMembership::Verdict StreamMembership::judgeRecovery(const Datagram& datagram) const
{
    const Header& header = datagram.header;
    const bool onHeldGrid = takeover_.onHeldGrid(header, datagram.port);
    // (Rows that came later than the playing stream's own come, for a block
    // its line decoded already, are another stream's: beside the playing
    // stream's packets of those places they would rebuild junk. The held
    // stream of their reset packet, lost on the way or still to come, may
    // take them over.)
    bool off = playing_.beyondTheNetwork(datagram.pacedAt, datagram.arrivalNs)
        || (playing_.linePassed(datagram.pacedAt) != LinePassed::No
            && laterThanPlaying(datagram.pacedAt, datagram.arrivalNs));
    // Where the held stream shares the playing stream's grid, the playing
    // stream's own rows lie on it too: only those that fit the held stream
    // are its.
    bool heldStreams = onHeldGrid;
    if (!off && onHeldGrid && takeover_.heldBehindPlaying()) {
        // Beside the playing stream's packets of the same places its rows
        // would rebuild junk: only kept, unless its block's pace fits the
        // playing stream too.
        const Verdict last = besidePlaying(datagram, false);
        off = last.stream == Stream::Held;
        heldStreams = last.stream == Stream::Held || last.either;
    }
    const bool away = playing_.away(datagram.cls, header.timestamp);
    Verdict verdict;
    verdict.stream = off ? Stream::Neither : Stream::Playing;
    verdict.kept = heldStreams || off || away;
    verdict.playsOn = false;
    // (Only one far from the playing stream may be another's first.)
    verdict.mayAnchor = datagram.cls != TimestampClass::Late && playing_.far(header.timestamp);
    return verdict;
}

bool StreamMembership::resetOnPlayingLine(const Datagram& datagram, bool off, int64_t nowNs) const
{
    // (A reset packet well before where the packets handed on lately got
    // to is still the stream's, come by a path that got shorter: the reset
    // gate holds it as the last resort where it came before its pace.)
    const Header& header = datagram.header;
    return header.reset && !off && datagram.cls == TimestampClass::InWindow && !playingStopped(nowNs)
        && playing_.lineWillReach(header.timestamp, static_cast<uint32_t>(header.duration));
}

void StreamMembership::taken(const Verdict& verdict, int64_t nowNs)
{
    if (!verdict.playsOn)
        return;
    if (playingStopped(nowNs))
        cameBackNs_ = nowNs;
    if (stoppedPastItsDelay(nowNs))
        cameBackFromLongPauseNs_ = nowNs;
    lastPlaysOnNs_ = nowNs;
}

void StreamMembership::moved(int64_t nowNs)
{
    takeover_.forget();
    lastPlaysOnNs_ = nowNs;
    lastHandedOnNs_ = nowNs;
    cameBackNs_ = 0;
    cameBackFromLongPauseNs_ = 0;
    heldBesidePlaying_ = false;
    heldAfterLongPause_ = false;
}

bool StreamMembership::hold(const uint8_t* data, uint32_t size, const Header& header, uint64_t pacedAt,
                            int64_t arrivalNs, int32_t port, const Verdict& verdict, int64_t nowNs)
{
    StreamTakeover::Trial trial = StreamTakeover::Trial::Untried;
    if (header.reset && !header.recovery && takeover_.wouldStart(header, port, verdict.mayAnchor)) {
        if (trialBudget_.take(1, nowNs)) {
            if (trial_.decodingAsStream(&data, &size, 1, port) == 0)
                return false;
            trial = StreamTakeover::Trial::Decodes;
        } else if (takeover_.holding() && takeover_.heldResetSlot() != StreamTakeover::kMaxHeld
                   && takeover_.trialOf(takeover_.heldResetSlot()) == StreamTakeover::Trial::Decodes) {
            // (Past the budget, a reset packet no one tried does not take the
            // place of one that decodes: a flood of forged ones would keep a
            // restarted encoder from ever taking over.)
            return false;
        }
    }
    const bool alone = verdict.stream == Stream::Held;
    const StreamTakeover::HoldAs as{verdict.mayAnchor, alone, alone && verdict.behindPlaying,
                                    verdict.stream != Stream::Playing, pacedAt, verdict.foreign};
    if (takeover_.hold(data, size, header, arrivalNs, port, as)) {
        takeover_.setTrial(takeover_.heldResetSlot(), trial);
        noteHeldStart(nowNs);
        // (Its packets may have come before it.)
        if (trial == StreamTakeover::Trial::Decodes)
            proveHeld(nowNs);
    } else if (!header.recovery && takeover_.holding() && !takeover_.provenByDecoding()
               && takeover_.onHeldGrid(header, port)) {
        proveHeld(nowNs);
    }
    if (!takeover_.holding() || takeover_.startsAtRecovery())
        rebuildLostReset(header, port, nowNs);
    return true;
}

void StreamMembership::rebuildLostReset(const Header& header, int32_t port, int64_t nowNs)
{
    // The blocks it may complete: its own (a recovery packet), or those
    // kept that it lies in.
    uint32_t block = StreamTakeover::kMaxHeld;
    const uint32_t held = takeover_.lastHeldSlot();
    if (header.recovery) {
        block = held;
    } else {
        for (uint32_t i = 0; i < StreamTakeover::kMaxHeld && block == StreamTakeover::kMaxHeld; ++i)
            if (HeldBlockRebuild::covers(takeover_, i, header.timestamp, port) && lostReset_.worthTrying(takeover_, i))
                block = i;
    }
    // (A block the trial budget put off is tried with the next datagram
    // kept, whatever block that lies in.)
    if (block == StreamTakeover::kMaxHeld && rebuildDue_.slot != StreamTakeover::kMaxHeld
        && takeover_.keeps(rebuildDue_.slot) && takeover_.isRecovery(rebuildDue_.slot)
        && takeover_.timestampOf(rebuildDue_.slot) == rebuildDue_.start)
        block = rebuildDue_.slot;
    rebuildDue_.slot = StreamTakeover::kMaxHeld;
    if (block == StreamTakeover::kMaxHeld || !lostReset_.worthTrying(takeover_, block))
        return;
    // (Its rebuild and its trial.)
    if (!trialBudget_.take(2, nowNs)) {
        rebuildDue_ = {block, takeover_.timestampOf(block)};
        return;
    }
    uint32_t size = 0;
    int64_t arrivalNs = 0;
    Header reset;
    const bool rebuilt = lostReset_.rebuildFirst(takeover_, block, rate(), rebuilt_.get(), size, arrivalNs);
    // (Another choice of its rows is tried with the next datagram.)
    if (lostReset_.worthTrying(takeover_, block))
        rebuildDue_ = {block, takeover_.timestampOf(block)};
    if (!rebuilt || decodeHeader(rebuilt_.get(), size, reset) != HeaderStatus::Ok || !reset.reset)
        return;
    const uint8_t* data = rebuilt_.get();
    // (The playing stream's own reset packet, lost and rebuilt here, is its
    // recovery's to hand on.)
    const bool decodedOther = playing_.decodedFromOtherBytes(reset.timestamp, datagramFingerprint(data, size), true);
    const LinePassed passed = playing_.linePassed(reset.timestamp);
    const int64_t comeNs = arrivalNs != 0 ? arrivalNs : nowNs;
    // (Away from where the playing stream's packets got to, but for a place
    // its line will get to or got past: where its packets got to is judged
    // by their pace, which a path that got longer leaves behind a while.)
    const bool away = playing_.away(TimestampClass::InWindow, reset.timestamp) && passed == LinePassed::No
        && !playing_.lineWillReach(reset.timestamp, static_cast<uint32_t>(reset.duration));
    if (!decodedOther && passed != LinePassed::OffItsGrid && !away && !stoppedPastItsDelay(nowNs)
        && !playing_.beyondTheNetwork(reset.timestamp, comeNs))
        return;
    if (trial_.decodingAsStream(&data, &size, 1, port) == 0)
        return;
    // Held as the held stream's own reset packet come then; at a place the
    // playing stream decoded, or passed, it may share places with it.
    const bool behind = decodedOther || passed != LinePassed::No;
    const StreamTakeover::HoldAs as{false, true, behind, true, reset.timestamp, true, true};
    if (takeover_.hold(data, size, reset, comeNs, port, as)) {
        takeover_.setTrial(takeover_.heldResetSlot(), StreamTakeover::Trial::Decodes);
        noteHeldStart(nowNs);
        proveHeld(nowNs);
    }
}

void StreamMembership::noteHeldStart(int64_t nowNs)
{
    heldBesidePlaying_ = !playingStopped(nowNs) && nowNs - cameBackNs_ >= kQuietNs;
    heldAfterLongPause_ = stoppedPastItsDelay(nowNs)
        || (cameBackFromLongPauseNs_ != 0 && nowNs - cameBackFromLongPauseNs_ < kQuietNs);
}

bool StreamMembership::proveHeld(int64_t nowNs)
{
    if (takeover_.provenByDecoding())
        return true;
    std::array<uint32_t, kProofRunMost> run{};
    const uint32_t count = takeover_.proofRun(run.data(), 1 + kProofFollowers, kProofRunMost, reorderReachNs());
    if (count == 0)
        return false;
    const bool tried = std::all_of(run.begin(), run.begin() + count, [this](uint32_t slot) {
        return takeover_.trialOf(slot) == StreamTakeover::Trial::Decodes;
    });
    if (tried) {
        takeover_.provedByDecoding();
        return true;
    }
    if (!trialBudget_.take(count, nowNs))
        return false;
    std::array<const uint8_t*, kProofRunMost> data{};
    std::array<uint32_t, kProofRunMost> sizes{};
    for (uint32_t i = 0; i < count; ++i) {
        data[i] = takeover_.heldData(run[i]);
        sizes[i] = takeover_.heldSize(run[i]);
    }
    const uint32_t decoding = trial_.decodingAsStream(data.data(), sizes.data(), count, takeover_.heldPort());
    for (uint32_t i = 0; i < decoding; ++i)
        takeover_.setTrial(run[i], StreamTakeover::Trial::Decodes);
    if (decoding == count) {
        takeover_.provedByDecoding();
        return true;
    }
    takeover_.setTrial(run[decoding], StreamTakeover::Trial::Refused);
    if (run[decoding] == takeover_.heldResetSlot())
        takeover_.forget();
    return false;
}

StreamMembership::Unfollowed StreamMembership::unfollowed(int64_t nowNs) const
{
    if (!takeover_.holding())
        return Unfollowed::No;
    const int64_t startNs = takeover_.heldStartArrivalNs();
    if (nowNs - startNs < kQuietNs
        || takeover_.followersBetween(startNs - kQuietNs, startNs + kQuietNs) >= kFlowingPackets)
        return Unfollowed::No;
    return playing_.lineWillReach(takeover_.heldTimestamp(), takeover_.heldDuration()) ? Unfollowed::HandOn
                                                                                        : Unfollowed::Forget;
}

bool StreamMembership::heldProven() const
{
    // Its reset packet came behind the playing stream by at least as many
    // packets as prove it: they lay at places the playing stream had
    // decoded before it came (copies of places that the playing stream
    // decoded after it, forged ones, prove nothing).
    int32_t late = 0;
    int32_t spread = 0;
    return takeover_.provenByDecoding()
        && playing_.againstOwnArrivals(takeover_.heldTimestamp(), takeover_.heldStartArrivalNs(), late, spread)
        && late >= static_cast<int32_t>(StreamTakeover::kProvenPackets * takeover_.heldDuration())
        && takeover_.proven(rate(), std::max(spread, 0) + spreadSlack());
}

int32_t StreamMembership::ownSpread() const
{
    return spreadAt(takeover_.heldTimestamp(), takeover_.heldStartArrivalNs());
}

int32_t StreamMembership::spreadAt(uint64_t timestamp, int64_t arrivalNs) const
{
    int32_t late = 0;
    int32_t spread = 0;
    if (!playing_.againstOwnArrivals(timestamp, arrivalNs, late, spread))
        spread = 0;
    return std::max(spread, 0) + spreadSlack();
}

int64_t StreamMembership::reorderReachNs() const
{
    return networkReachNs(config_.qmuxDecoderDelay.load());
}

int32_t StreamMembership::spreadSlack() const { return static_cast<int32_t>(kSpreadSlackSeconds * rate()); }

bool StreamMembership::heldStreamFlows(int64_t nowNs) const
{
    const uint32_t duration = takeover_.heldDuration();
    if (duration == 0)
        return false;
    const double packets = static_cast<double>(kQuietNs) * 1e-9 * rate() / duration;
    const uint32_t coming = takeover_.heldSince(nowNs - kQuietNs, rate(), ownSpread());
    return coming >= kFlowingPackets && static_cast<double>(coming) >= packets / 4.0;
}

bool StreamMembership::takesOver(int64_t nowNs) const
{
    // (A held stream whose packets stopped coming is no stream to play.)
    if (!takeover_.confirmed(rate()) || nowNs - takeover_.lastHeldArrivalNs() >= kQuietNs)
        return false;
    if (playingStopped(nowNs))
        return true;
    return nowNs - lastHandedOnNs_ >= kQuietNs && heldStreamFlows(nowNs);
}

uint32_t StreamMembership::heldMembers(uint32_t* slots) const
{
    return takeover_.members(slots, rate(), ownSpread(), reorderReachNs());
}

} // namespace TRP
