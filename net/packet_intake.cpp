#include "net/packet_intake.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "net/arrival_offset.h"
#include "net/header_parser.h"
#include "platform/clock.h"
#include "recovery/recovery_header.h"
#include "status/instance_config.h"
#include "status/network_reach.h"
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
      heldSlots_(std::make_unique<uint32_t[]>(StreamTakeover::kMaxHeld)),
      triedRecords_(std::make_unique<PacketRecord[]>(kTriedPackets))
{
}

TRPReceiver::~TRPReceiver() = default;

void TRPReceiver::stopIntake()
{
    watchdog_.setArmed(false);
    moveOnNextPacket_ = true;
    recovery_->clear();
    startUp_.open = false;
    membership_.forgetHeld();
}

void TRPReceiver::handlePacket(const uint8_t* data, uint32_t size, int64_t arrivalNs, int32_t port)
{
    handleDatagram(data, size, arrivalNs, port);
    // Copies that decoding refused meanwhile may leave rows to rebuild.
    recovery_->rebuildRefusedRows();
    datagramHandled(arrivalNs);
    // (Also where the held stream's packets go on to the playing stream as
    // fitting either.)
    takeOverIfDue();
}

void TRPReceiver::idle(int64_t nowNs)
{
    // A rebuild that waited for its block's place to be due may be due now.
    recovery_->rebuildOverdueBlocks();
    datagramHandled(nowNs);
    if (!replayingTakeover_)
        dropUnfollowedHeldStream(nowNs);
}

void TRPReceiver::dropUnfollowedHeldStream(int64_t nowNs)
{
    switch (membership_.unfollowed(nowNs)) {
    case StreamMembership::Unfollowed::No:
        return;
    case StreamMembership::Unfollowed::HandOn:
        handOnHeldStream();
        return;
    case StreamMembership::Unfollowed::Forget: {
        const StreamTakeover& held = membership_.held();
        reporter_.log(kDebug, "Nothing followed reset packet {} at an encoder's pace: no new stream starts there",
                      held.heldTimestamp());
        if (sharedWith_ == HeldStreamMark{held.heldTimestamp(), held.heldStartArrivalNs(), true}) {
            sharedWith_ = HeldStreamMark{};
            shareQuietUntilNs_ = nowNs + kShareQuietNs;
            recovery_->endSharing();
        }
        membership_.forgetHeld();
        return;
    }
    }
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
    membership_.handedOn(platform::steadyNowNs());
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
        const int64_t nowNs = platform::steadyNowNs();
        const StreamMembership::Verdict verdict =
            membership_.judge({held, lastPacket, 0, arrivalNs, port, cls}, nowNs);
        if (verdict.kept)
            membership_.hold(data, size, held, lastPacket, arrivalNs, port, verdict, nowNs);
        if (verdict.stream != StreamMembership::Stream::Playing)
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
    const int64_t judgedNs = platform::steadyNowNs();
    // Rebuilt packets, and the held stream's own as it takes over, are the
    // playing stream's.
    StreamMembership::Verdict verdict;
    if (recovered)
        verdict = membership_.rebuilt(header, port);
    else if (!replayingTakeover_)
        verdict = membership_.judge({header, timestamp, fingerprint, arrivalNs, port, cls}, judgedNs);
    if (verdict.handOnHeld)
        handOnHeldStream();
    if (verdict.stream == StreamMembership::Stream::Held) {
        holdForTakeover(data, size, header, arrivalNs, port, verdict);
        return false;
    }
    if (verdict.kept)
        membership_.hold(data, size, header, timestamp, arrivalNs, port, verdict, judgedNs);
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
    record.sentFingerprint = recovered ? sentFingerprint(data, size) : 0;
    record.beforePace = !recovered && cameBeforeItsPace(timestamp, arrivalNs);
    record.paceUnknown = !recovered && !paceKnown(timestamp, arrivalNs);
    record.doubtful = !recovered
        && (record.beforePace || !judgedOnPace(timestamp, arrivalNs)
            || membership_.laterThanPlaying(timestamp, arrivalNs));
    if (taken != nullptr) {
        *taken = TakenCopy{fingerprint, record.beforePace};
        taken->offPace = samplesOffPace(timestamp, arrivalNs);
        taken->paceUnknown = record.paceUnknown;
        taken->doubtful = record.doubtful;
    }
    accounting_.registerPacket(timestamp, header.duration, arrivalNs, fingerprint);
    if (header.hasExtras)
        streamStamps_.write(static_cast<double>(header.extraValue20), header.extraValue17, timestamp);
    watchdog_.packetArrived();
    membership_.taken(verdict, nowNs);
    // Where the stream's own packets have got to: a copy that came well
    // ahead of them (its timestamp forged ahead) says nothing about that, and
    // would let a forged reset packet near it pass for the stream's own. A
    // rebuilt packet only moves it on: recovery hands one on as late as its
    // place is due to play (where it takes a copy that came ahead of the
    // stream), long after the stream's own packets went on; taken back to
    // it, the stream's next reset packet would look like a new stream's.
    const auto end = static_cast<uint32_t>(timestamp + header.duration);
    if (!verdict.far && !cameAheadOfStream(timestamp, arrivalNs)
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
                                  int32_t port, const StreamMembership::Verdict& verdict)
{
    const bool held =
        membership_.hold(data, size, header, header.timestamp, arrivalNs, port, verdict, platform::steadyNowNs());
    if (header.reset && held) {
        reporter_.log(kDebug, "Holding reset packet {} of a possible new stream", header.timestamp);
        sharePlacesWithHeldStream(platform::steadyNowNs());
    } else if (header.reset)
        reporter_.log(kDebug, "Reset packet {} does not decode: no new stream starts there", header.timestamp);
}

void TRPReceiver::sharePlacesWithHeldStream(int64_t nowNs)
{
    // (Held behind where the stream's packets got, within the network's
    // reach, and decoding: from its start to there, and as far again as
    // the stream's own come late, both streams' packets may lie. One
    // further behind takes over before its packets get there. A held
    // stream that nothing followed gives the places back; for a while
    // after, no reset packet alone takes them: forged ones at any rate
    // would keep the stream's losses from being rebuilt.)
    const StreamTakeover& held = membership_.held();
    if (nowNs < shareQuietUntilNs_ || !held.heldBehindPlaying()
        || held.trialOf(held.heldResetSlot()) != StreamTakeover::Trial::Decodes)
        return;
    const uint32_t behind = liveEnd_ - static_cast<uint32_t>(held.heldTimestamp());
    if (behind > networkReachSamples(config_.qmuxDecoderDelay.load(), config_.sampleRate.load()))
        return;
    sharedWith_ = HeldStreamMark{held.heldTimestamp(), held.heldStartArrivalNs(), true};
    const auto spread = static_cast<uint32_t>(membership_.spreadAt(held.heldTimestamp(), held.heldStartArrivalNs()));
    recovery_->shareWithAnotherStream(held.heldTimestamp(), uint64_t{liveEnd_} + spread, held.heldPort());
}

uint32_t TRPReceiver::decodingAsStream(const uint8_t* const* data, const uint32_t* sizes, uint32_t count,
                                       int32_t port)
{
    count = std::min(count, kTriedPackets);
    std::array<const PacketRecord*, kTriedPackets> records{};
    for (uint32_t i = 0; i < count; ++i) {
        Header header;
        PacketRecord& record = triedRecords_[i];
        if (decodeHeader(data[i], sizes[i], header) != HeaderStatus::Ok
            || fillPacketRecord(data[i], sizes[i], header, false, 0, port, record) != RecordStatus::Ok)
            return tryStream(records.data(), i);
        records[i] = &record;
    }
    return tryStream(records.data(), count);
}

void TRPReceiver::takeOverIfDue()
{
    if (replayingTakeover_)
        return;
    const int64_t nowNs = platform::steadyNowNs();
    dropUnfollowedHeldStream(nowNs);
    if (!membership_.held().holding() || !membership_.takesOver(nowNs) || !membership_.proveHeld(nowNs))
        return;
    const StreamTakeover& held = membership_.held();
    const uint64_t start = held.startTimestamp();
    const uint32_t count = membership_.heldMembers(heldSlots_.get());
    const int32_t heldPort = held.heldPort();
    reporter_.log(kInfo, "New stream from timestamp {} confirmed, taking over from the stopped one", start);
    if (watchdog_.receiving()) {
        reporter_.log(kInfo, "Switching to another stream");
        if (status_)
            status_->switchingStream();
    }
    // (Behind where the stopped stream got by less than its packets come
    // off their pace, its own may still come after the move, at the new
    // stream's places; no pace tells them apart there.)
    const uint32_t stoppedAt = liveEnd_;
    const auto spread = static_cast<uint32_t>(membership_.spreadAt(held.heldTimestamp(), held.heldStartArrivalNs()));
    const bool shared = held.heldBehindPlaying() && stoppedAt - static_cast<uint32_t>(start) <= spread;
    // The move forgets the held stream; its bytes stay in place for the
    // calls below, which find each datagram in the new window and hand it
    // on, recovery packets to packet recovery.
    moveTimestampRange(start);
    recovery_->takenOverAt(start, heldPort, nowNs);
    sharedWith_ = HeldStreamMark{};
    if (shared)
        recovery_->shareWithAnotherStream(start, uint64_t{stoppedAt} + spread, heldPort);
    replayingTakeover_ = true;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t slot = heldSlots_[i];
        // (A reset packet rebuilt from the held rows, where the stream's
        // own was lost, goes on as packet recovery's would.)
        if (held.wasRebuilt(slot))
            onRebuiltPacket(held.heldData(slot), held.heldSize(slot), held.heldArrivalNs(slot), heldPort);
        else
            handleDatagram(held.heldData(slot), held.heldSize(slot), held.heldArrivalNs(slot), heldPort);
    }
    replayingTakeover_ = false;
}

void TRPReceiver::handOnHeldStream()
{
    const StreamTakeover& takeover = membership_.held();
    // (One that began at a recovery packet, no reset packet of it come,
    // holds what came off or away from the playing stream's pace on its
    // grid: none of it is the playing stream's own. It goes.)
    if (takeover.startsAtRecovery()) {
        reporter_.log(kDebug, "Held stream from {} lies on the playing stream's line; it goes",
                      takeover.heldTimestamp());
        membership_.forgetHeld();
        return;
    }
    const uint32_t held = takeover.heldAlone(heldSlots_.get());
    const int32_t heldPort = takeover.heldPort();
    reporter_.log(kDebug, "Held stream from {} lies on the playing stream's line; {} datagrams of it handed on",
                  takeover.heldTimestamp(), held);
    membership_.forgetHeld();
    // As come when they came, through the intake like any packet near the
    // stream: none is held again, and none moves the stream. A place the
    // stream decoded meanwhile needs none of them.
    const bool replaying = replayingTakeover_;
    replayingTakeover_ = true;
    for (uint32_t i = 0; i < held; ++i) {
        const uint32_t slot = heldSlots_[i];
        if (!accounting_.decoded(takeover.timestampOf(slot)))
            handleDatagram(takeover.heldData(slot), takeover.heldSize(slot), takeover.heldArrivalNs(slot), heldPort);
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
    membership_.moved(platform::steadyNowNs());
    moveToTimestamp(Timestamp(timestamp));
    if (rows == RecoveryRows::Clear)
        recovery_->clear();
    else
        recovery_->movedKeepingRows();
    accounting_.reset(timestamp);
}

} // namespace TRP
