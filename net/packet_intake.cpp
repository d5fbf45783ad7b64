#include "net/packet_intake.h"

#include <algorithm>
#include <cmath>

#include "net/arrival_offset.h"
#include "net/header_parser.h"
#include "platform/clock.h"
#include "recovery/recovery_header.h"
#include "status/instance_config.h"
#include "status/quillmux_status.h"

namespace TRP {

using QuillLogger::kDebug;
using QuillLogger::kError;
using QuillLogger::kInfo;
using QuillLogger::kTrace;
using QuillLogger::kWarning;

namespace {

// The last normal packet of a recovery packet's block: the encoder sends
// the block's recovery packets right after it.
uint64_t lastPacketOf(const recovery::RecoveryHeader& header)
{
    return (header.timestamp + header.duration * (header.k > 0 ? header.k - 1u : 0u)) & 0xFFFFFFFFu;
}

} // namespace

TRPReceiver::TRPReceiver(QuillmuxInstanceConfig& config, PacketReporter reporter, IntakeOptions options)
    : config_(config),
      reporter_(reporter),
      status_(config.status()),
      accounting_(reporter, options.accountingCapacity),
      watchdog_(config, reporter, options.watchdogThread),
      recovery_(std::make_unique<recovery::RedundancyDecoder>(config, reporter,
                                                              static_cast<recovery::RebuiltPacketSink&>(*this),
                                                              options.recovery)),
      heldSlots_(std::make_unique<uint32_t[]>(StreamTakeover::kMaxHeld))
{
}

TRPReceiver::~TRPReceiver() = default;

void TRPReceiver::stopIntake()
{
    watchdog_.setArmed(false);
    moveOnNextPacket_ = true;
    recovery_->clear();
    startUp_.open = false;
    takeover_.forget();
}

void TRPReceiver::handlePacket(const uint8_t* data, uint32_t size, int64_t arrivalNs, int32_t port)
{
    handleDatagram(data, size, arrivalNs, port);
    // Copies that decoding refused meanwhile may leave rows to rebuild.
    recovery_->rebuildRefusedRows();
    datagramHandled(arrivalNs);
}

void TRPReceiver::idle(int64_t nowNs)
{
    // A rebuild that waited for its block's place to be due may be due now.
    recovery_->rebuildOverdueBlocks();
    datagramHandled(nowNs);
}

void TRPReceiver::handleDatagram(const uint8_t* data, uint32_t size, int64_t arrivalNs, int32_t port)
{
    if (port != listeningPort_) {
        // After a stop (a new port, decoding switched off) any port may
        // carry the next stream: nothing of the old one is left to protect.
        if (!moveOnNextPacket_ && !mayMoveTimestamp()) {
            reporter_.log(kTrace, "Skipping packet from port {} as that is not the current listening port", port);
            return;
        }
        listeningPort_ = port;
        reporter_.log(kInfo, "Switching to stream(s) on port {}", port);
    }
    watchdog_.countUselessPacket();
    if (recovery::isRecoveryPacket(data, size)) {
        handleRecoveryPacket(data, size, arrivalNs, port);
        return;
    }
    Header header;
    TakenCopy taken;
    if (!onPacket(data, size, false, arrivalNs, header, port, &taken))
        return;
    // Recovery never delays or alters a received packet: it is offered only
    // after the packet has gone on to decoding.
    if (classifyTimestamp(header.timestamp) == TimestampClass::Discard) {
        reporter_.log(kTrace, "Ignoring normal packet for recovery with ts {}, it is out of range", header.timestamp);
        return;
    }
    recovery_->setStreamDurations(decodedDurations());
    recovery_->addNormalPacket(data, size, port,
                               recovery::NormalPacketHeader{header.timestamp, header.duration, header.paddingSize,
                                                            taken.fingerprint, taken.aheadOfStream,
                                                            taken.decoding, taken.offPace, taken.paceUnknown},
                               arrivalNs);
}

void TRPReceiver::copyDecoded(const PacketRecord& record)
{
    // The stream decodes: from now on no packet takes its start back.
    startUp_.open = false;
    if (!record.recovered)
        noteTakenCopy(record.timestamp.value(), record.fingerprint, recovery::CopyStanding::Decoded);
    recovery_->judgeNormalPacket(record.timestamp.value(), record.fingerprint, recovery::CopyStanding::Decoded);
}

void TRPReceiver::copyRefused(const PacketRecord& record)
{
    copyRefused(record.timestamp, record.fingerprint, record.recovered);
}

void TRPReceiver::copyRefused(Timestamp timestamp, uint64_t fingerprint, bool recovered)
{
    if (recovered)
        return;
    noteTakenCopy(timestamp.value(), fingerprint, recovery::CopyStanding::Refused);
    recovery_->judgeNormalPacket(timestamp.value(), fingerprint, recovery::CopyStanding::Refused);
}

void TRPReceiver::copyWaits(const PacketRecord& record)
{
    if (!record.recovered)
        accounting_.forgetCopy(record.timestamp.value(), record.fingerprint);
}

void TRPReceiver::noteTakenCopy(uint64_t timestamp, uint64_t fingerprint, recovery::CopyStanding standing)
{
    // Packet recovery stores the copy being taken only after decoding had
    // it, so a judgement of it finds nothing there yet: the copy takes it
    // along when it is stored.
    if (taking_ != nullptr && timestamp == takingTimestamp_ && fingerprint == taking_->fingerprint)
        taking_->decoding = standing;
}

void TRPReceiver::handleRecoveryPacket(const uint8_t* data, uint32_t size, int64_t arrivalNs, int32_t port)
{
    recovery::RecoveryHeader header;
    if (!recovery::parseRecoveryHeader(data, size, header)) {
        reporter_.log(kError, "Received invalid recovery packet");
        return;
    }
    if (header.version > kNewestVersion)
        reporter_.log(kError, "Recovery packet received is from a newer version of Quillmux! Packet version is {}.",
                      header.version + 1);
    const TimestampClass cls = classifyTimestamp(header.timestamp);
    // Their pace is their block's last packet's.
    const uint64_t lastPacket = lastPacketOf(header);
    if (!replayingTakeover_) {
        // A block of a restarted encoder's stream (held, or whose reset
        // packet may still come) is rebuilt once that stream takes over.
        Header held;
        held.recovery = true;
        held.timestamp = header.timestamp;
        held.duration = header.duration;
        Header last;
        last.timestamp = lastPacket;
        last.duration = header.duration;
        const bool onHeldGrid = takeover_.onHeldGrid(held, port);
        const bool offTheStream = cameBeyondTheNetwork(lastPacket, arrivalNs)
            || (takeover_.heldBehindPlaying() && onHeldGrid && onHeldStreamsPace(last, arrivalNs));
        // (Only one far from the playing stream, or further ahead of its
        // pace than a network brings it, may be another's first.)
        if (onHeldGrid || offTheStream || awayFromStream(cls, header.timestamp))
            takeover_.hold(data, size, held, arrivalNs, port,
                           cls != TimestampClass::Late && farFromStream(header.timestamp));
        // Beside the playing stream's packets of the same places (a restart
        // back on the same grid) its rows would rebuild junk: only kept.
        if (offTheStream)
            return;
    }
    if (cls == TimestampClass::Discard) {
        reporter_.log(kTrace, "Ignoring recovery packet with ts {}, k {}, m {} because it is out of range",
                      header.timestamp, header.k, header.m);
        return;
    }
    const recovery::RecoveryPacketPace pace{cameAheadOfStream(lastPacket, arrivalNs),
                                            samplesOffPace(lastPacket, arrivalNs)};
    recovery_->setStreamDurations(decodedDurations());
    recovery_->addRecoveryPacket(data, size, header, port, arrivalNs, pace);
}

bool TRPReceiver::readStamp(const uint8_t* data, uint32_t size, uint64_t& timestamp, uint64_t& duration) const
{
    return readPacketStamp(data, size, timestamp, duration);
}

bool TRPReceiver::onRebuiltPacket(const uint8_t* data, uint32_t size, int64_t arrivalNs, int32_t port)
{
    Header header;
    // Recovery rows from forged or foreign recovery packets rebuild random
    // bytes: what does not parse is dropped here, with one report per
    // period and no status message about a stream version.
    if (decodeHeader(data, size, header) != HeaderStatus::Ok) {
        reporter_.log(kWarning, "Rebuilt packet of {} bytes does not parse; dropped", size);
        return false;
    }
    return onPacket(data, size, true, arrivalNs, header, port);
}

bool TRPReceiver::onPacket(const uint8_t* data, uint32_t size, bool recovered, int64_t arrivalNs, Header& header,
                           int32_t port, TakenCopy* taken)
{
    if (!parseHeader(data, size, header, recovered, config_, reporter_)) {
        header.headerLength = 0;
        return false;
    }
    const uint64_t timestamp = header.timestamp;
    if (moveOnNextPacket_) {
        moveOnNextPacket_ = false;
        // The stream's recovery packets that came before its first normal
        // packet are its own (what an earlier stream left went at the stop).
        moveTimestampRange(timestamp, RecoveryRows::Keep);
        openStartUp(timestamp, arrivalNs);
    } else {
        reachBackAtStart(timestamp, arrivalNs);
    }
    const TimestampClass cls = classifyTimestamp(timestamp);
    const uint64_t fingerprint = datagramFingerprint(data, size);
    // Not the playing stream's, wherever it lies: it came further off the
    // stream's pace than a network brings it, or its place decoded with
    // other bytes (an encoder restarted with its timestamps jumped ahead or
    // back on the same packet grid, or a forger).
    const bool offTheStream = !recovered
        && (offThePlayingStream(header, fingerprint, arrivalNs)
            || (takeover_.heldBehindPlaying() && takeover_.afterHeldStart(header, port)
                && onHeldStreamsPace(header, arrivalNs)));
    if (!recovered && !offTheStream && takeover_.onHeldGrid(header, port) && cls == TimestampClass::InWindow
        && !awayFromStream(cls, timestamp) && !takeover_.heldBehindPlaying()) {
        // The held stream began on the playing stream's own line (a copy of
        // one of its reset packets sent ahead of it, or its own reset packet
        // where the packets handed on lately lay away from it), and the
        // stream has got there: what follows is the stream's own, not a new
        // stream's, and what was held of it goes on first.
        handOnHeldStream();
    }
    if (!recovered && startsOrFollowsNewStream(cls, header, port, offTheStream)) {
        // (Behind the playing stream's line: where it played, or where it
        // decoded from other bytes.)
        holdForTakeover(data, size, header, arrivalNs, port,
                        offTheStream && accounting_.decodedFromOtherBytes(timestamp, fingerprint, header.reset));
        return false;
    }
    // A packet away from the playing stream may belong to a restarted
    // encoder's stream whose reset packet the network holds back: kept a
    // while in case that comes. One far from it says nothing about where
    // the playing stream is, nor that it still plays.
    const bool away = !recovered && !replayingTakeover_ && awayFromStream(cls, timestamp);
    const bool elsewhere = away && farFromStream(timestamp);
    // (Not the playing stream's own reset packet: kept, it would anchor a
    // held stream, and the stream's following packets would wait in it as
    // a new stream's instead of decoding. Kept too: one off the playing
    // stream near it, of an encoder restarted on its grid.)
    if ((away || (offTheStream && !replayingTakeover_)) && !resetOnPlayingLine(cls, header, offTheStream))
        takeover_.hold(data, size, header, arrivalNs, port);
    switch (cls) {
    case TimestampClass::Switch:
        // A lone datagram never moves the stream, even while the output is
        // empty: junk parses as a packet now and then (and a rebuilt packet
        // may come from junk recovery rows), and an output that ran dry for
        // a moment while recovery repaired a loss is no stopped stream. A new
        // stream takes over from its reset packet and the packets that follow
        // it (holdForTakeover).
        reporter_.log(kTrace, "Ignoring packet timestamped {}, it starts no stream", timestamp);
        return false;
    case TimestampClass::Discard:
        reporter_.log(kTrace, "Ignoring packet timestamped {}, it seems to be out of range", timestamp);
        return false;
    case TimestampClass::Accept:
        reporter_.log(kWarning, "Received out of range packet {}, but playback timestamp is {}, accepting", timestamp,
                      playoutPosition());
        break;
    case TimestampClass::InWindow:
    case TimestampClass::Late:
        break;
    }

    const int64_t nowNs = platform::steadyNowNs();
    recovery_->releaseObsoleteBlocks(oldestUseful().value());
    accounting_.update(nowNs, currentTimestamp(), status_.get(),
                       [this](uint64_t expired) { recovery_->releasePending(expired); });

    // A duplicate is a copy with the same bytes: a datagram that differs
    // from the ones taken for its timestamp (the real packet after a forged
    // or cut-short copy) still goes on, and decoding keeps whichever decodes.
    // A rebuilt packet goes on while no copy of its timestamp decoded, even
    // where a received copy had its very bytes: that copy may have been
    // passed over (it came well ahead of the stream), and the rebuilt one
    // comes in the stream's own time.
    const bool repeats = recovered ? accounting_.decoded(timestamp) : accounting_.isDuplicate(timestamp, fingerprint);
    if (repeats || (cls == TimestampClass::Late && accounting_.isDuplicate(timestamp))) {
        reporter_.log(kTrace, "Skipping packet timestamped {}, it seems to be a duplicate", timestamp);
        // The same bytes on the stream's pace: a copy of them that came
        // before it, and waits, is the stream's own, come now.
        if (!recovered && repeats && !cameBeforeItsPace(timestamp, arrivalNs))
            copyCameAgain(timestamp, fingerprint, arrivalNs);
        return false;
    }
    if (cls == TimestampClass::Late) {
        const Timestamp current = currentTimestamp();
        if (nowNs - lastMoveNs_ < kLateGraceNs) {
            reporter_.log(kTrace, "Packet timestamped {} arrived much too late (minimum useful timestamp {})",
                          timestamp, current.value());
        } else {
            const uint32_t samplesLate = current.low32() - static_cast<uint32_t>(timestamp);
            const float msLate = static_cast<float>(samplesLate) / static_cast<float>(config_.sampleRate.load()) * 1000.0f;
            if (status_)
                status_->packetResolved(timestamp, msLate, recovered);
            reporter_.log(kWarning, "Packet timestamped {} arrived {} ms too late (minimum useful timestamp {})",
                          timestamp, static_cast<double>(msLate), current.value());
        }
        return false;
    }

    // The record lives on this stack frame; the receiver copies what it keeps.
    PacketRecord record;
    if (!buildPacketRecord(data, size, header, recovered, arrivalNs, port, record, reporter_))
        return false;
    record.fingerprint = fingerprint;
    record.beforePace = !recovered && cameBeforeItsPace(timestamp, arrivalNs);
    record.paceUnknown = !recovered && !paceKnown(arrivalNs);
    if (taken != nullptr) {
        *taken = TakenCopy{fingerprint, record.beforePace};
        taken->offPace = samplesOffPace(timestamp, arrivalNs);
        taken->paceUnknown = record.paceUnknown;
    }
    accounting_.registerPacket(timestamp, header.duration, arrivalNs, fingerprint);
    if (header.hasExtras)
        streamStamps_.write(static_cast<double>(header.extraValue20), header.extraValue17, timestamp);
    watchdog_.packetArrived();
    // (Nor is one off the stream's pace beyond what a network brings a sign
    // that the playing stream still plays: a restarted encoder's first
    // packets before its reset packet come so.)
    if (!elsewhere && !offTheStream)
        takeover_.packetTaken(nowNs);
    // Where the stream's own packets have got to: a copy that came well
    // ahead of them (its timestamp forged ahead) says nothing about that, and
    // would let a forged reset packet near it pass for the stream's own. A
    // rebuilt packet only moves it on: recovery hands one on as late as its
    // place is due to play (where it takes a copy that came ahead of the
    // stream), long after the stream's own packets went on; taken back to
    // it, the stream's next reset packet would look like a new stream's.
    const auto end = static_cast<uint32_t>(timestamp + header.duration);
    if (!elsewhere && !cameAheadOfStream(timestamp, arrivalNs)
        && (!recovered || Timestamp::isBefore(Timestamp(liveEnd_), Timestamp(end)))) {
        liveEnd_ = end;
        if (Timestamp::distance(Timestamp(liveReach_), Timestamp(liveEnd_)) > 0 && judgedOnPace(timestamp, arrivalNs))
            liveReach_ = liveEnd_;
    }
    // Decoding may judge this very copy before packet recovery stores it.
    TakenCopy* const outer = taking_;
    const uint64_t outerTimestamp = takingTimestamp_;
    if (taken != nullptr) {
        taking_ = taken;
        takingTimestamp_ = timestamp;
    }
    submitPacket(record);
    taking_ = outer;
    takingTimestamp_ = outerTimestamp;
    return true;
}

bool TRPReceiver::startsOrFollowsNewStream(TimestampClass cls, const Header& header, int32_t port,
                                           bool offTheStream) const
{
    if (replayingTakeover_)
        return false;
    // A stream that restarted behind the playing one's line shares its
    // grid: of the packets on it, only those off the playing stream, or
    // away from it, are its (the playing stream's own last packets may
    // still come).
    if (takeover_.onHeldGrid(header, port))
        return offTheStream || !takeover_.heldBehindPlaying() || awayFromStream(cls, header.timestamp);
    return header.reset && !resetOnPlayingLine(cls, header, offTheStream)
        && (awayFromStream(cls, header.timestamp) || offTheStream);
}

bool TRPReceiver::resetOnPlayingLine(TimestampClass cls, const Header& header, bool offTheStream) const
{
    return header.reset && !offTheStream && cls == TimestampClass::InWindow
        && !takeover_.currentStopped(platform::steadyNowNs())
        && lineWillReach(header.timestamp, static_cast<uint32_t>(header.duration));
}

bool TRPReceiver::offThePlayingStream(const Header& header, uint64_t fingerprint, int64_t arrivalNs) const
{
    if (cameBeyondTheNetwork(header.timestamp, arrivalNs))
        return true;
    // The stream's own packet of a place that decoded from a received copy
    // is that copy, come again.
    return accounting_.decodedFromOtherBytes(header.timestamp, fingerprint, header.reset);
}

bool TRPReceiver::onHeldStreamsPace(const Header& header, int64_t arrivalNs) const
{
    int32_t aheadOfStream = 0;
    if (!aheadOfLastPace(header.timestamp, arrivalNs, aheadOfStream))
        return false;
    const double rate = config_.sampleRate.load();
    const auto sinceStart = static_cast<double>(static_cast<uint32_t>(header.timestamp - takeover_.heldTimestamp()));
    const double cameAfter = static_cast<double>(arrivalNs - takeover_.heldStartArrivalNs()) * 1e-9 * rate;
    const double aheadOfHeld = sinceStart - cameAfter;
    // Well behind the playing stream's pace too: a held start forged just
    // behind it takes none of the stream's own packets, late as jitter
    // brings them.
    const double wellBehind = Networking::ArrivalOffset::kEarlySeconds * rate;
    return -static_cast<double>(aheadOfStream) > wellBehind
        && std::abs(aheadOfHeld) < std::abs(static_cast<double>(aheadOfStream));
}

bool TRPReceiver::awayFromStream(TimestampClass cls, uint64_t timestamp) const
{
    if (cls == TimestampClass::Late || cls == TimestampClass::Discard || cls == TimestampClass::Switch)
        return true;
    // In the window: only away from the current position, from the end of
    // the packets handed on last and from the farthest end they reached (the
    // stream's own reset packets come there, also when its decoding stopped
    // and the position waits for them, or when the packet handed on last
    // was a copy forged back into the window; junk ahead of it moves
    // nothing).
    const uint32_t near = quietSamples();
    const Timestamp t(timestamp);
    return cls == TimestampClass::InWindow && !Timestamp::inWindow(t, currentTimestamp(), near)
        && !Timestamp::inWindow(t, Timestamp(liveEnd_), near)
        && !Timestamp::inWindow(t, Timestamp(liveReach_), near);
}

bool TRPReceiver::farFromStream(uint64_t timestamp) const
{
    const uint32_t far = kFarQuietTimes * quietSamples();
    const Timestamp t(timestamp);
    return !Timestamp::inWindow(t, currentTimestamp(), far) && !Timestamp::inWindow(t, Timestamp(liveEnd_), far);
}

uint32_t TRPReceiver::quietSamples() const
{
    return static_cast<uint32_t>(static_cast<double>(StreamTakeover::kQuietNs) * 1e-9 * config_.sampleRate.load());
}

void TRPReceiver::holdForTakeover(const uint8_t* data, uint32_t size, const Header& header, int64_t arrivalNs,
                                  int32_t port, bool behindPlaying)
{
    if (header.reset)
        reporter_.log(kDebug, "Holding reset packet {} of a possible new stream", header.timestamp);
    takeover_.hold(data, size, header, arrivalNs, port, false, true, behindPlaying);
    if (!takeover_.confirmed(config_.sampleRate.load()) || !takeover_.currentStopped(platform::steadyNowNs()))
        return;
    const uint64_t start = takeover_.heldTimestamp();
    const uint32_t held = takeover_.members(heldSlots_.get());
    const int32_t heldPort = takeover_.heldPort();
    reporter_.log(kInfo, "New stream from timestamp {} confirmed, taking over from the stopped one", start);
    if (watchdog_.receiving()) {
        reporter_.log(kInfo, "Switching to another stream");
        if (status_)
            status_->switchingStream();
    }
    // The move forgets the held stream; its bytes stay in place for the
    // calls below, which find each datagram in the new window and hand it
    // on, recovery packets to packet recovery.
    moveTimestampRange(start);
    replayingTakeover_ = true;
    for (uint32_t i = 0; i < held; ++i)
        handleDatagram(takeover_.heldData(heldSlots_[i]), takeover_.heldSize(heldSlots_[i]),
                       takeover_.heldArrivalNs(heldSlots_[i]), heldPort);
    replayingTakeover_ = false;
}

void TRPReceiver::handOnHeldStream()
{
    const uint32_t held = takeover_.heldOnlyHere(heldSlots_.get());
    const int32_t heldPort = takeover_.heldPort();
    reporter_.log(kDebug, "Held stream from {} lies on the playing stream's line; {} datagrams of it handed on",
                  takeover_.heldTimestamp(), held);
    takeover_.forget();
    // As come when they came, through the intake like any packet near the
    // stream: none is held again, and none moves the stream. A place the
    // stream decoded meanwhile needs none of them.
    const bool replaying = replayingTakeover_;
    replayingTakeover_ = true;
    for (uint32_t i = 0; i < held; ++i) {
        const uint32_t slot = heldSlots_[i];
        if (!accounting_.decoded(takeover_.timestampOf(slot)))
            handleDatagram(takeover_.heldData(slot), takeover_.heldSize(slot), takeover_.heldArrivalNs(slot),
                           heldPort);
    }
    replayingTakeover_ = replaying;
}

void TRPReceiver::openStartUp(uint64_t timestamp, int64_t arrivalNs)
{
    // A datagram sent before the first one comes within the decoder delay
    // after it, and lies at most that far before it.
    const double delay = std::clamp(static_cast<double>(config_.qmuxDecoderDelay.load()), 0.0, 10.0);
    startUp_.open = true;
    startUp_.first = static_cast<uint32_t>(timestamp);
    startUp_.reach = static_cast<uint32_t>(delay * config_.sampleRate.load());
    startUp_.untilNs = arrivalNs + static_cast<int64_t>(delay * 1e9);
}

void TRPReceiver::reachBackAtStart(uint64_t timestamp, int64_t arrivalNs)
{
    if (!startUp_.open)
        return;
    if (arrivalNs > startUp_.untilNs) {
        startUp_.open = false;
        return;
    }
    const Timestamp t(timestamp);
    const uint32_t back = startUp_.first - t.low32();
    if (back == 0 || back > startUp_.reach || !Timestamp::isBefore(t, currentTimestamp()))
        return;
    reporter_.log(kDebug, "Packet {} came after the stream's first one ({}) and before anything decoded: the stream "
                  "starts there", timestamp, startUp_.first);
    accounting_.startAtFirstDecoded();
    moveStartBack(t);
}

Timestamp TRPReceiver::oldestUseful() const
{
    if (startUp_.open)
        return Timestamp(startUp_.first - startUp_.reach);
    return currentTimestamp();
}

TimestampClass TRPReceiver::classifyTimestamp(uint64_t timestamp)
{
    const Timestamp t(timestamp);
    const Timestamp current = currentTimestamp();
    const uint32_t window = 15 * config_.sampleRate.load();
    if (Timestamp::inWindow(t, current, window))
        return Timestamp::atOrAfterInWindow(t, current, window) ? TimestampClass::InWindow : TimestampClass::Late;
    reporter_.log(kTrace, "Received packet with out-of-range timestamp {}", timestamp);
    if (hasBufferedOutput()) {
        reporter_.log(kTrace, "Discarding packet {}", timestamp);
        return TimestampClass::Discard;
    }
    if (Timestamp::inWindow(t, Timestamp(static_cast<uint32_t>(playoutPosition())), window))
        return TimestampClass::Accept;
    if (mayMoveTimestamp())
        return TimestampClass::Switch;
    reporter_.log(kTrace, "Discarding packet {}", timestamp);
    return TimestampClass::Discard;
}

bool TRPReceiver::mayMoveTimestamp()
{
    if (hasBufferedOutput())
        return false;
    if (platform::steadyNowNs() - lastMoveNs_ < kMoveIntervalNs) {
        reporter_.log(kWarning, "Last timestamp move was within the last second, another move not yet allowed");
        return false;
    }
    return true;
}

void TRPReceiver::moveTimestampRange(uint64_t timestamp, RecoveryRows rows)
{
    reporter_.log(kDebug, "Moving timestamp range to {}", timestamp);
    lastMoveNs_ = platform::steadyNowNs();
    liveEnd_ = static_cast<uint32_t>(timestamp);
    liveReach_ = liveEnd_;
    startUp_.open = false;
    // The range starts a stream at t: it counts as playing from now on.
    takeover_.forget();
    takeover_.packetTaken(platform::steadyNowNs());
    moveToTimestamp(Timestamp(timestamp));
    if (rows == RecoveryRows::Clear)
        recovery_->clear();
    accounting_.reset(timestamp);
}

} // namespace TRP
