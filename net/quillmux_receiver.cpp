#include "net/quillmux_receiver.h"

#include <algorithm>
#include <cstdint>

#include "platform/clock.h"
#include "status/instance_config.h"
#include "status/quillmux_status.h"

using Networking::RetryVerdict;

using QuillLogger::kCritical;
using QuillLogger::kDebug;
using QuillLogger::kInfo;
using QuillLogger::kTrace;
using QuillLogger::kWarning;

QuillmuxReceiver::QuillmuxReceiver(QuillmuxInstanceConfig& config, PacketDecoder& decoder, PlayoutSide& playout,
                                   Options options)
    : QuillmuxReceiver(config, decoder, playout, PacketReporter(config), options)
{
}

QuillmuxReceiver::QuillmuxReceiver(QuillmuxInstanceConfig& config, PacketDecoder& decoder, PlayoutSide& playout,
                                   PacketReporter reporter, Options options)
    : TRPReceiver(config, reporter, options.intake),
      decoder_(decoder),
      playout_(playout),
      contextCapacity_(options.contexts),
      retryCapacity_(options.retryCapacity),
      contexts_(std::make_unique<DecodingContext[]>(options.contexts)),
      retrySlots_(std::make_unique<PacketRecord[]>(options.retryCapacity)),
      retryAdmission_({options.retryCapacity, kRetryCopiesPerTimestamp, kVictimSearch}),
      saved_(std::make_unique<DecodingContext>()),
      comeNow_(std::make_unique<PacketRecord>()),
      handed_(std::make_unique<PacketRecord>()),
      resetGate_(reporter, &gateLetGo_),
      network_(&config, this, options.ringSlots)
{
    freeContexts_.reserve(contextCapacity_);
    contextsInUse_.reserve(contextCapacity_);
    freeRetrySlots_.reserve(retryCapacity_);
    retryIndex_.reserve(retryCapacity_);
    clearPacketBuffers();
}

QuillmuxReceiver::~QuillmuxReceiver()
{
    // The process thread calls into this object: it stops first.
    network_.stop();
}

bool QuillmuxReceiver::start()
{
    if (!network_.start())
        return false;
    startIntake();
    return true;
}

void QuillmuxReceiver::stop()
{
    network_.stop();
    stopIntake();
    clearPacketBuffers();
    endWaitForReset();
    playout_.decodingStopped();
}

void QuillmuxReceiver::moveToTimestamp(Timestamp timestamp)
{
    reporter_.log(kWarning, "Moving to timestamp {}, resetting packet shift counter", timestamp.value());
    clearPacketBuffers();
    reporter_.log(kTrace, "Moving read in MPX buffer to {}", timestamp.value());
    playout_.streamMoved(timestamp);
}

void QuillmuxReceiver::moveStartBack(Timestamp timestamp)
{
    // Nothing decoded since the start: no block to drop, and the packets
    // waiting for their stream's reset packet stay.
    playout_.streamMoved(timestamp);
}

// ---- the entry of accepted packets ----

void QuillmuxReceiver::submitPacket(const PacketRecord& record)
{
    const uint64_t timestamp = record.timestamp.value();
    reporter_.log(kTrace, "QuillmuxReceiver: Received a packet of {} bytes, ts {}, duration {}, reset {}, port {}",
                  record.payloadLength, timestamp, record.duration, record.reset, record.port);
    releaseStaleContexts(record.arrivalTime);
    removeObsoletePackets();
    copiesOfUnknownPace_ = copiesOfUnknownPace_ || record.paceUnknown;
    if (status_)
        status_->bufferLevel(timestamp, static_cast<uint32_t>(record.duration), record.recovered, record.reset);

    if (record.version < 1 && !legacyWarningShown_) {
        legacyWarningShown_ = true;
        char text[kStatusTextCapacity];
        const auto written = fmt::format_to_n(text, sizeof text - 1,
                                              "You're using a legacy Quillmux stream format on port {}. Update all "
                                              "encoders and decoders and then switch to Version 2 or higher for "
                                              "improved codec behavior.",
                                              record.port);
        reporter_.notice(kInfo, kStatusInfo, std::string_view(text, std::min(written.size, sizeof text - 1)));
    }

    // A held reset packet that this one follows starts its line first. (A
    // copy that came before its pace confirms nothing as it comes: a forged
    // one would start the line ahead of the stream's own follower. Waiting,
    // it does once its place is due to play.)
    if (!record.beforePace)
        startConfirmedLines(&record, record.arrivalTime);
    DecodingContext* context = record.reset ? submitResetPacket(record) : submitNormalPacket(record);
    if (context != nullptr) {
        playout_.blocksDecoded();
        if (!retryIndex_.empty() && !context->isFree && retryQueuedPackets(*context, record.arrivalTime) > 0)
            playout_.blocksDecoded();
    }
    // A line that moved on, or a packet that now waits, may let a held
    // reset packet whose follower waits start.
    startConfirmedLines(nullptr, record.arrivalTime);
}

DecodingContext* QuillmuxReceiver::submitResetPacket(const PacketRecord& record)
{
    switch (resetGate_.judge(record, GateView(*this, record.arrivalTime))) {
    case Networking::ResetGate::Verdict::Start:
        return startLine(record, false, record.arrivalTime);
    case Networking::ResetGate::Verdict::Hold:
    case Networking::ResetGate::Verdict::Drop:
        break;
    }
    return nullptr;
}

DecodingContext* QuillmuxReceiver::submitNormalPacket(const PacketRecord& record)
{
    const uint64_t timestamp = record.timestamp.value();
    const size_t position = findContext(timestamp);
    DecodingContext* candidate = position < contextsInUse_.size() && contextsInUse_[position].key == timestamp
        ? &contexts_[contextsInUse_[position].context]
        : nullptr;
    if (candidate == nullptr && skipUndecodableLine(record))
        return nullptr;
    if (candidate == nullptr || candidate->isFree || candidate->expectedTimestamp != record.timestamp ||
        candidate->errorLatched) {
        reporter_.log(kDebug, "Packet {} from port {} not immediately accepted, putting in queue...", timestamp,
                      record.port);
        // No line decodes, or the line a held reset packet would start
        // lost its follower: nothing plays before the next reset packet.
        if (contextsInUse_.empty() || resetGate_.awaitsLostFollower(record, GateView(*this, record.arrivalTime)))
            waitForReset(record.port);
        queuePacket(record);
        return nullptr;
    }
    if (!decodeOrRestore(record, *candidate, record.arrivalTime))
        return nullptr; // the context still waits for this timestamp: another copy may decode
    pace_.decodedAsCame(timestamp, record.arrivalTime, record.recovered);
    judgeCopiesOfUnknownPace();
    rekeyContext(timestamp, *candidate);
    reporter_.log(kTrace, "Decoded packet {} from stream on port {}", timestamp, record.port);
    return candidate;
}

DecodingContext* QuillmuxReceiver::startLine(const PacketRecord& record, bool confirmed, int64_t nowNs)
{
    const uint64_t timestamp = record.timestamp.value();
    DecodingContext* context = claimContext(record.timestamp);
    if (context == nullptr) {
        reporter_.log(kCritical, "Failed to obtain a free context for packets on port {}", record.port);
        return nullptr;
    }
    // Handed on as a packet of the line that got nearest to it before.
    const PacketRecord& handed = asHandedOnAfterLineBefore(record);
    decoder_.processResetPacket(handed, *context);
    context->handedArrivalNs = handed.arrivalTime;
    const bool decoded = !context->errorLatched && !(context->expectedTimestamp == record.timestamp);
    if (!decoded) {
        // A refused reset packet starts a line of its own only where no
        // context waits (else it is a forged copy of the live stream's).
        if (context->audioUndecodable && findContextExpecting(timestamp) == nullptr)
            startUndecodableLine(record.timestamp, record.duration, record.port);
        // Junk that merely parses as a reset packet changes nothing: no
        // player reset, and a context waiting for this timestamp stays.
        returnContext(*context);
        copyRefused(record);
        return nullptr;
    }
    copyDecoded(record);
    notePacketGrid(*context, record.timestamp);
    accounting().markDecoded(timestamp, context->packetDuration, !record.recovered, true, record.sentFingerprint);
    const uint32_t live = resetGate_.liveDuration();
    if (confirmed) {
        if (live != 0 && context->packetDuration != live)
            reporter_.log(kInfo, "The stream's packets changed their duration from {} to {} samples at timestamp {}",
                          live, context->packetDuration, timestamp);
        releaseRefutedLines(record.timestamp, context->packetDuration);
    }
    undecodableLine_ = false;
    reporter_.log(kTrace, "Decoded packet {} from stream on port {}", timestamp, record.port);
    playout_.streamReset(*context);
    endWaitForReset();
    // A new start replaces the context that waited for its timestamp, but
    // only on that context's grid, and carries its line on. (An encoder that
    // changed its packets' duration starts a line of its own beside the old
    // context, which nothing feeds any more and which goes once playout has
    // passed it.)
    const size_t waiting = findContext(timestamp);
    const bool carriesOn = waiting < contextsInUse_.size() && contextsInUse_[waiting].key == timestamp
        && contexts_[contextsInUse_[waiting].context].packetDuration == context->packetDuration;
    using Start = Networking::ResetGate::Start;
    const Start how = confirmed ? Start::Confirmed : carriesOn ? Start::Continues : Start::AtOnce;
    if (carriesOn) {
        context->startTimestamp = contexts_[contextsInUse_[waiting].context].startTimestamp;
        releaseContext(waiting);
    }
    resetGate_.lineStarted(record.timestamp, context->packetDuration, how, context->startTimestamp, nowNs);
    fileContext(*context);
    return context;
}

void QuillmuxReceiver::startConfirmedLines(const PacketRecord* arrival, int64_t nowNs)
{
    if (resetGate_.empty())
        return;
    const GateView view(*this, nowNs);
    // Each held copy in turn, until one decodes; the gate lets all of them
    // go once one started. What waits of its line follows it. A copy that
    // came ahead of the stream starts nothing before its place is due to
    // play, as a waiting packet that did: its line would play that much
    // early, and the stream's own copy, or recovery's, goes first (the same
    // bytes may still come in the stream's time, and stand for it then).
    // Then, in the second pass, it starts its
    // line where no copy that came on the pace did, as come then: under
    // jitter the stream's own reset packet, in its time, may look early
    // beside the packets the network held back longest, and no other copy
    // of it may come.
    for (int pass = 0; pass < 2; ++pass) {
        resetGate_.startPass();
        for (;;) {
            const Networking::ResetGate::Held held =
                arrival != nullptr ? resetGate_.followedBy(*arrival, view) : resetGate_.readyToStart(nowNs, view);
            if (held.place < 0)
                break;
            const PacketRecord& copy = resetGate_.record(held);
            const bool ahead = copy.beforePace || cameAheadOfStream(copy.timestamp.value(), copy.arrivalTime);
            if (ahead
                && (pass == 0
                    || !dueToPlay(copy.timestamp.value(), static_cast<uint32_t>(std::max(copy.duration, 0)), nowNs))) {
                if (resetGate_.defer(held))
                    copyWaits(copy);
                continue; // looked at again in the next pass, or with the next packet
            }
            if (ahead)
                resetGate_.cameAt(held, nowNs);
            // A copy that came before its pace starts its line as come now:
            // the line plays from the stream's own time, not the copy's.
            const PacketRecord& start = resetGate_.record(held);
            DecodingContext* context = startLine(start.beforePace ? asComeNow(start, nowNs) : start, true, nowNs);
            if (context == nullptr) {
                resetGate_.release(held);
                continue;
            }
            playout_.blocksDecoded();
            if (!retryIndex_.empty() && !context->isFree && retryQueuedPackets(*context, nowNs) > 0)
                playout_.blocksDecoded();
        }
    }
}

void QuillmuxReceiver::judgeCopiesOfUnknownPace()
{
    // (Only once the pace judges again: not while the stream's packets
    // catch up after a hold.)
    if (!copiesOfUnknownPace_ || pace_.noted() < kNotesToJudgeUnknownPace
        || !pace_.judges(0, platform::steadyNowNs()))
        return;
    copiesOfUnknownPace_ = false;
    for (const RetryEntry& entry : retryIndex_) {
        PacketRecord& waiting = retrySlots_[entry.slot];
        if (!waiting.paceUnknown)
            continue;
        waiting.paceUnknown = false;
        waiting.beforePace = cameBeforeItsPace(entry.key, waiting.arrivalTime);
    }
    redundancyDecoder().judgeCopiesOfUnknownPace([this](uint64_t timestamp, int64_t arrivalNs, uint32_t& offPace) {
        offPace = samplesOffPace(timestamp, arrivalNs);
        return cameBeforeItsPace(timestamp, arrivalNs);
    });
}

const PacketRecord& QuillmuxReceiver::asComeNow(const PacketRecord& record, int64_t nowNs)
{
    // Never later than the pace of the line that got nearest to it before:
    // at the last moment it comes long after its time, and would drag the
    // pace the player judges by behind the stream.
    uint32_t since = 0;
    const DecodingContext* line = lineBefore(record.timestamp, since);
    const int64_t onPace = line != nullptr ? paceAfter(line->handedArrivalNs, since) : 0;
    *comeNow_ = record;
    comeNow_->arrivalTime = onPace > 0 ? std::min(nowNs, onPace) : nowNs;
    comeNow_->beforePace = false;
    return *comeNow_;
}

void QuillmuxReceiver::releaseRefutedLines(Timestamp timestamp, uint32_t duration)
{
    size_t i = 0;
    while (i < contextsInUse_.size()) {
        const DecodingContext& line = contexts_[contextsInUse_[i].context];
        const bool onlyThere = line.packetDuration != 0 && line.packetDuration != duration
            && line.expectedTimestamp.low32() - line.packetDuration == timestamp.low32();
        if (!onlyThere) {
            ++i;
            continue;
        }
        reporter_.log(kDebug, "Line started at {} with duration {} was not the stream's: dropped", timestamp.value(),
                      line.packetDuration);
        i = releaseContext(i);
    }
}

// ---- what the reset gate asks of the decoding side ----

bool QuillmuxReceiver::GateView::lineExpects(uint64_t timestamp, uint32_t duration) const
{
    const int32_t index = receiver_.contextExpecting(Timestamp(timestamp));
    if (index < 0)
        return false;
    const DecodingContext& line = receiver_.contexts_[static_cast<size_t>(index)];
    return !line.errorLatched && (duration == 0 || line.packetDuration == duration);
}

bool QuillmuxReceiver::GateView::linePassed(uint64_t timestamp) const
{
    const auto at = static_cast<uint32_t>(timestamp);
    for (const ContextEntry& entry : receiver_.contextsInUse_) {
        const DecodingContext& line = receiver_.contexts_[entry.context];
        if (line.errorLatched || line.packetDuration == 0)
            continue;
        // The line decoded from its start up to its last packet.
        const uint32_t last = line.expectedTimestamp.low32() - line.packetDuration;
        const uint32_t back = last - at;
        if (back != 0 && back <= last - line.startTimestamp.low32())
            return true;
    }
    return false;
}

bool QuillmuxReceiver::GateView::lineDecoded(uint64_t timestamp, uint32_t duration) const
{
    const auto at = static_cast<uint32_t>(timestamp);
    for (const ContextEntry& entry : receiver_.contextsInUse_) {
        const DecodingContext& line = receiver_.contexts_[entry.context];
        if (line.errorLatched || line.packetDuration != duration || duration == 0)
            continue;
        const uint32_t last = line.expectedTimestamp.low32() - duration;
        const uint32_t back = last - at;
        if (back <= last - line.startTimestamp.low32() && back % duration == 0)
            return true;
    }
    return false;
}

TRP::LinePassed QuillmuxReceiver::linePassed(uint64_t timestamp) const
{
    const auto at = static_cast<uint32_t>(timestamp);
    TRP::LinePassed passed = TRP::LinePassed::No;
    for (const ContextEntry& entry : contextsInUse_) {
        const DecodingContext& line = contexts_[entry.context];
        if (line.errorLatched || line.packetDuration == 0)
            continue;
        // The line decoded from its start up to its last packet.
        const uint32_t last = line.expectedTimestamp.low32() - line.packetDuration;
        const uint32_t back = last - at;
        if (back > last - line.startTimestamp.low32())
            continue;
        if (back % line.packetDuration == 0)
            return TRP::LinePassed::OnItsGrid;
        passed = TRP::LinePassed::OffItsGrid;
    }
    return passed;
}

bool QuillmuxReceiver::GateView::waitingAt(uint64_t timestamp, int32_t duration) const
{
    // A copy that came on the stream's pace stands for its follower; one
    // that came before it, only as the last resort, once its place is due
    // to play (under jitter the stream's own may look early, and no other
    // copy of it come).
    const auto& index = receiver_.retryIndex_;
    for (size_t i = receiver_.findRetry(timestamp); i < index.size() && index[i].key == timestamp; ++i) {
        const PacketRecord& waiting = receiver_.retrySlots_[index[i].slot];
        if (waiting.duration == duration
            && (!waiting.beforePace
                || receiver_.dueToPlay(timestamp, static_cast<uint32_t>(std::max(duration, 0)), nowNs_)))
            return true;
    }
    return false;
}

bool QuillmuxReceiver::GateView::waitingLeadsTo(uint64_t timestamp, int32_t duration) const
{
    if (duration <= 0)
        return false;
    const auto& index = receiver_.retryIndex_;
    const auto at = static_cast<uint32_t>(timestamp);
    for (size_t i = receiver_.findRetry(timestamp); i > 0; --i) {
        const uint32_t back = at - static_cast<uint32_t>(index[i - 1].key);
        if (back == 0)
            continue;
        if (back > window())
            break;
        if (receiver_.retrySlots_[index[i - 1].slot].duration == duration
            && back % static_cast<uint32_t>(duration) == 0)
            return true;
    }
    return false;
}

DecodingContext* QuillmuxReceiver::findContextExpecting(uint64_t timestamp)
{
    const size_t position = findContext(timestamp);
    return position < contextsInUse_.size() && contextsInUse_[position].key == timestamp
        ? &contexts_[contextsInUse_[position].context]
        : nullptr;
}

void QuillmuxReceiver::startUndecodableLine(Timestamp refused, int32_t duration, int32_t port)
{
    undecodableLine_ = true;
    undecodableNext_ = refused.plus(static_cast<uint32_t>(std::max(duration, 0))).value();
    char text[kStatusTextCapacity];
    const auto written = fmt::format_to_n(text, sizeof text - 1,
                                          "The stream's audio on port {} cannot be decoded (its blocks decode to "
                                          "samples that are not numbers); waiting for its next reset packet",
                                          port);
    const std::string_view message(text, std::min(written.size, sizeof text - 1));
    reporter_.packetStatus(kStatusError, message);
    reporter_.log(kWarning, "{}", message);
    // What waits of the stream beyond the refused block goes at once.
    while (duration > 0) {
        const size_t position = findRetry(undecodableNext_);
        if (position >= retryIndex_.size() || retryIndex_[position].key != undecodableNext_)
            break;
        const PacketRecord& next = retrySlots_[retryIndex_[position].slot];
        if (next.reset)
            break; // a new start: it may decode
        const uint64_t after = next.timestamp.plus(static_cast<uint32_t>(std::max(next.duration, 0))).value();
        for (size_t i = retryEnd(position); i > position; --i)
            eraseRetry(i - 1);
        if (after == undecodableNext_)
            break;
        undecodableNext_ = after;
    }
}

void QuillmuxReceiver::waitForReset(int32_t port)
{
    if (waitingForReset_)
        return;
    waitingForReset_ = true;
    if (status_)
        status_->waitingForReset(true);
    char text[kStatusTextCapacity];
    const auto written = fmt::format_to_n(text, sizeof text - 1,
                                          "Waiting for a reset packet: the packets arriving on port {} can be "
                                          "decoded only from their stream's next reset packet on",
                                          port);
    reporter_.notice(kInfo, kStatusInfo, std::string_view(text, std::min(written.size, sizeof text - 1)));
}

void QuillmuxReceiver::endWaitForReset()
{
    if (!waitingForReset_)
        return;
    waitingForReset_ = false;
    if (status_)
        status_->waitingForReset(false);
}

bool QuillmuxReceiver::skipUndecodableLine(const PacketRecord& record)
{
    if (!undecodableLine_ || record.timestamp.value() != undecodableNext_)
        return false;
    reporter_.log(kDebug, "Packet {} follows a block that could not be decoded: dropped", record.timestamp.value());
    undecodableNext_ = record.timestamp.plus(static_cast<uint32_t>(std::max(record.duration, 0))).value();
    return true;
}

// ---- contexts ----

size_t QuillmuxReceiver::findContext(uint64_t key) const
{
    return static_cast<size_t>(
        std::lower_bound(contextsInUse_.begin(), contextsInUse_.end(), key,
                         [](const ContextEntry& e, uint64_t k) { return e.key < k; }) -
        contextsInUse_.begin());
}

int32_t QuillmuxReceiver::contextExpecting(Timestamp timestamp) const
{
    const size_t position = findContext(timestamp.value());
    if (position < contextsInUse_.size() && contextsInUse_[position].key == timestamp.value())
        return static_cast<int32_t>(contextsInUse_[position].context);
    return -1;
}

DecodingContext* QuillmuxReceiver::claimContext(Timestamp timestamp)
{
    if (freeContexts_.empty())
        return nullptr;
    const uint32_t index = freeContexts_.back();
    freeContexts_.pop_back();
    DecodingContext& context = contexts_[index];
    context.startTimestamp = timestamp;
    context.expectedTimestamp = timestamp;
    context.isFree = false;
    return &context;
}

void QuillmuxReceiver::returnContext(DecodingContext& context)
{
    context.release();
    freeContexts_.push_back(indexOf(context));
}

void QuillmuxReceiver::fileContext(DecodingContext& context)
{
    const uint64_t key = context.expectedTimestamp.value();
    const size_t position = findContext(key);
    if (position < contextsInUse_.size() && contextsInUse_[position].key == key) {
        // Another context already expects that timestamp: this one goes.
        returnContext(context);
        return;
    }
    contextsInUse_.insert(contextsInUse_.begin() + static_cast<std::ptrdiff_t>(position),
                          ContextEntry{key, indexOf(context)});
}

void QuillmuxReceiver::rekeyContext(uint64_t oldKey, DecodingContext& context)
{
    const uint64_t newKey = context.expectedTimestamp.value();
    const size_t newPosition = findContext(newKey);
    const bool newKeyTaken = newPosition < contextsInUse_.size() && contextsInUse_[newPosition].key == newKey;
    const size_t oldPosition = findContext(oldKey);
    const bool oldFound = oldPosition < contextsInUse_.size() && contextsInUse_[oldPosition].key == oldKey;
    if (!newKeyTaken) {
        if (oldFound)
            contextsInUse_.erase(contextsInUse_.begin() + static_cast<std::ptrdiff_t>(oldPosition));
        const size_t at = findContext(newKey);
        contextsInUse_.insert(contextsInUse_.begin() + static_cast<std::ptrdiff_t>(at),
                              ContextEntry{newKey, indexOf(context)});
        return;
    }
    // Another context already expects that timestamp, or the decode did not
    // advance this one (an error, a zero duration): this one goes.
    if (oldFound)
        releaseContext(oldPosition);
    else
        reporter_.log(kCritical, "Unexpected end of contexts-usemap");
}

size_t QuillmuxReceiver::releaseContext(size_t position)
{
    const uint32_t index = contextsInUse_[position].context;
    contextsInUse_.erase(contextsInUse_.begin() + static_cast<std::ptrdiff_t>(position));
    contexts_[index].release();
    freeContexts_.push_back(index);
    return position;
}

bool QuillmuxReceiver::inPlayableWindow(uint64_t timestamp, Timestamp current, Timestamp playout) const
{
    const uint32_t window = 15 * config_.sampleRate.load();
    const Timestamp t(timestamp);
    return Timestamp::atOrAfterInWindow(t, current, window) || Timestamp::atOrAfterInWindow(t, playout, window);
}

void QuillmuxReceiver::releaseStaleContexts(int64_t now)
{
    const Timestamp current = currentTimestamp();
    const Timestamp playout(static_cast<uint32_t>(playoutPosition()));
    size_t i = 0;
    while (i < contextsInUse_.size()) {
        const DecodingContext& context = contexts_[contextsInUse_[i].context];
        if (context.refusedSince != 0 && now - context.refusedSince >= kRefusedWaitNs) {
            // No copy of the refused block decoded: the stream's audio cannot
            // be decoded. Its context and what waits of it go.
            const Timestamp refused = context.expectedTimestamp;
            const int32_t duration = context.refusedDuration;
            const int32_t port = context.refusedPort;
            releaseContext(i);
            startUndecodableLine(refused, duration, port);
            continue;
        }
        if (inPlayableWindow(context.expectedTimestamp.value(), current, playout)) {
            ++i;
            continue;
        }
        reporter_.log(kTrace, "Releasing context, its expected timestamp {} is out of range",
                      context.expectedTimestamp.value());
        i = releaseContext(i);
    }
    resetGate_.releaseUnless([&](uint64_t timestamp) { return inPlayableWindow(timestamp, current, playout); });
}

// ---- the retry buffer ----

bool QuillmuxReceiver::contextWillReach(uint64_t timestamp, uint32_t duration) const
{
    if (contextsInUse_.empty())
        return false;
    // The nearest context at or before the timestamp (the last one, across
    // the wrap, when none lies before it): a stream decodes only forward,
    // packet after packet, so its packets lie on its grid ahead of it.
    const size_t after = findContext(timestamp + 1);
    const ContextEntry& entry = contextsInUse_[after == 0 ? contextsInUse_.size() - 1 : after - 1];
    const uint32_t grid = contexts_[entry.context].packetDuration;
    return (duration == 0 || duration == grid)
        && Networking::onPacketGrid(timestamp, entry.key, grid, 15 * config_.sampleRate.load());
}

void QuillmuxReceiver::notePacketGrid(DecodingContext& context, Timestamp before)
{
    context.packetDuration = context.expectedTimestamp.low32() - before.low32();
}

void QuillmuxReceiver::keepLineStartNear(DecodingContext& context) const
{
    // A line that has played for hours would wrap the 2^32 circle; what lies
    // more than the window behind it is of no more use to anyone.
    const uint32_t window = 15 * config_.sampleRate.load();
    if (context.expectedTimestamp.low32() - context.startTimestamp.low32() > window)
        context.startTimestamp = Timestamp(context.expectedTimestamp.low32() - window);
}

size_t QuillmuxReceiver::findRetry(uint64_t key) const
{
    return Networking::firstRetryAt(retryIndex_, key);
}

bool QuillmuxReceiver::decodeOrRestore(const PacketRecord& record, DecodingContext& context, int64_t nowNs)
{
    // A packet that does not decode (forged, cut short) must leave the
    // stream as it was, so that the real packet for the same timestamp,
    // arriving before or after it, still decodes.
    if (context.packetDuration != 0 && static_cast<uint32_t>(record.duration) != context.packetDuration) {
        // The stream's packets follow one another on its grid: one whose
        // duration field says otherwise (forged, or broken on the way)
        // would move the context off the line the stream's real packets
        // lie on, and the stream would wait for its next reset packet. It
        // is not decoded; its real copy, or recovery, may still fill its place.
        reporter_.packetStatus(kStatusError, kBitstreamErrorText);
        reporter_.log(kWarning, "Invalid data packet received - duration {} does not match earlier received {}",
                      record.duration, context.packetDuration);
        copyRefused(record);
        return false;
    }
    *saved_ = context;
    const Timestamp before = context.expectedTimestamp;
    const PacketRecord& handed = asHandedOn(record, context.handedArrivalNs, context.packetDuration);
    decoder_.decodePacket(handed, context);
    if (!context.errorLatched && !(context.expectedTimestamp == before)) {
        context.handedArrivalNs = handed.arrivalTime;
        notePacketGrid(context, before);
        context.refusedSince = 0;
        resetGate_.decoded(context.startTimestamp, before, context.packetDuration, nowNs);
        keepLineStartNear(context);
        accounting().markDecoded(before.value(), context.packetDuration, !record.recovered, record.reset,
                                 record.sentFingerprint);
        copyDecoded(record);
        return true;
    }
    const bool refused = context.audioUndecodable;
    context = *saved_;
    if (refused && context.refusedSince == 0) {
        // Most likely the stream's own block; but a forged copy can parse
        // whole too: the real one has a second to come (releaseStaleContexts).
        context.refusedSince = std::max<int64_t>(record.arrivalTime, 1);
        context.refusedDuration = record.duration;
        context.refusedPort = record.port;
    }
    // (A doubtful copy that does not decode is most likely no packet of the
    // stream's: no error of it.)
    reporter_.log(record.doubtful ? kTrace : kWarning,
                  "Packet timestamped {} from port {} did not decode; waiting for another copy",
                  record.timestamp.value(), record.port);
    copyRefused(record);
    return false;
}

const PacketRecord& QuillmuxReceiver::asHandedOn(const PacketRecord& record, int64_t lastHandedNs,
                                                 uint32_t durationSamples)
{
    const int64_t onLinesPace = paceAfter(lastHandedNs, durationSamples);
    if (onLinesPace <= 0 || record.arrivalTime <= 0)
        return record;
    // A rebuilt packet carries the arrival of the datagram that completed
    // its block, or the moment its place came due (its rows came ahead of
    // the stream): it came no later than the line's pace says, and later
    // would drag the pace the player judges by behind the stream.
    const int64_t latest = record.recovered ? onLinesPace : INT64_MAX;
    const int64_t arrival = std::clamp(record.arrivalTime, onLinesPace - kHandedStepNs, latest);
    if (arrival == record.arrivalTime)
        return record;
    *handed_ = record;
    handed_->arrivalTime = arrival;
    return *handed_;
}

int64_t QuillmuxReceiver::paceAfter(int64_t handedNs, uint32_t samples) const
{
    const uint32_t rate = config_.sampleRate.load();
    if (handedNs <= 0 || rate == 0)
        return 0;
    return handedNs + static_cast<int64_t>(samples) * 1'000'000'000 / rate;
}

const DecodingContext* QuillmuxReceiver::lineBefore(Timestamp timestamp, uint32_t& since) const
{
    if (contextsInUse_.empty())
        return nullptr;
    const size_t after = findContext(timestamp.value() + 1);
    const DecodingContext& line =
        contexts_[contextsInUse_[after == 0 ? contextsInUse_.size() - 1 : after - 1].context];
    if (line.packetDuration == 0 || line.errorLatched || line.handedArrivalNs <= 0)
        return nullptr;
    since = timestamp.low32() - (line.expectedTimestamp.low32() - line.packetDuration);
    if (since == 0 || since > 15 * config_.sampleRate.load())
        return nullptr;
    return &line;
}

const PacketRecord& QuillmuxReceiver::asHandedOnAfterLineBefore(const PacketRecord& record)
{
    uint32_t since = 0;
    const DecodingContext* line = lineBefore(record.timestamp, since);
    return line != nullptr ? asHandedOn(record, line->handedArrivalNs, since) : record;
}

size_t QuillmuxReceiver::retryEnd(size_t position) const
{
    const uint64_t key = position < retryIndex_.size() ? retryIndex_[position].key : 0;
    while (position < retryIndex_.size() && retryIndex_[position].key == key)
        ++position;
    return position;
}

void QuillmuxReceiver::eraseRetry(size_t position)
{
    freeRetrySlots_.push_back(retryIndex_[position].slot);
    retryIndex_.erase(retryIndex_.begin() + static_cast<std::ptrdiff_t>(position));
}

void QuillmuxReceiver::queuePacket(const PacketRecord& record)
{
    const uint64_t key = record.timestamp.value();
    const RetryVerdict verdict =
        retryAdmission_.judge(retryIndex_, key, record.duration, currentTimestamp().low32(), ContextReach(*this));
    if (verdict.action == RetryVerdict::Action::Refuse) {
        // A copy of a place a line decoded already is of no more use: its
        // refusal leaves nothing out.
        if (accounting().decoded(key)) {
            reporter_.log(kTrace, "Packet {} not kept: its place decoded already and the packet buffer is full", key);
            return;
        }
        char text[kStatusTextCapacity];
        const auto written = fmt::format_to_n(text, sizeof text - 1, "Packet buffer full... ignoring packet {}", key);
        reporter_.packetStatus(kStatusCritical, std::string_view(text, std::min(written.size, sizeof text - 1)));
        reporter_.log(kCritical, "Packet buffer full... ignoring packet {}", key);
        return;
    }
    if (verdict.action == RetryVerdict::Action::Replace)
        eraseRetry(verdict.leaving);
    const uint32_t slot = freeRetrySlots_.back();
    freeRetrySlots_.pop_back();
    retrySlots_[slot] = record;
    retryIndex_.insert(retryIndex_.begin() + static_cast<std::ptrdiff_t>(verdict.insertAt),
                       RetryEntry{key, slot, record.duration});
}

uint32_t QuillmuxReceiver::retryQueuedPackets(DecodingContext& context, int64_t nowNs)
{
    const size_t before = retryIndex_.size();
    reporter_.log(kTrace, "Checking if {} queued packets are accepted now", before);
    const uint64_t firstKey = context.expectedTimestamp.value();
    uint64_t wanted = firstKey;
    for (;;) {
        const size_t position = findRetry(wanted);
        if (position >= retryIndex_.size() || retryIndex_[position].key != wanted)
            break;
        // Each waiting copy in turn, until one decodes, straight from its
        // slot: first those that came on the stream's pace, in the order
        // they came; then one that came ahead of it (a copy sent early, one
        // a network duplicated, or the stream's own that the network held
        // back less than the packets it is judged by), once its place is
        // due to play. Till then it waits, so that the stream's own copy, or
        // recovery's, goes first: played, it counts as come on the pace,
        // and the worker hears of it at once (it is due; what follows it
        // decodes after it). Every copy tried leaves.
        const size_t end = retryEnd(position);
        const bool timeCame = dueToPlay(wanted, context.packetDuration, nowNs);
        // Only in a place no line decoded: a line the stream's reset packet
        // started there has gone on without it.
        const bool aheadMayDecode = timeCame && !accounting().decoded(wanted);
        bool decoded = false;
        for (int pass = 0; pass < 2 && !decoded; ++pass) {
            for (size_t i = position; i < end && !decoded; ++i) {
                PacketRecord& waiting = retrySlots_[retryIndex_[i].slot];
                const bool ahead = waiting.beforePace;
                if (ahead != (pass == 1) || (ahead && !aheadMayDecode))
                    continue;
                // A copy that came ahead of the stream's pace is handed on
                // as come on it, never later than now (one that came after
                // it, as it came; where no pace is known, as it came, or now
                // for one that came well ahead). The player judges blocks by
                // the pace of those it took: handed on with its own early
                // arrival, a copy a network duplicated early and taken here
                // as on the pace would be dropped there as come early, its
                // place lost (the stream's own copy was skipped here as its
                // duplicate); handed on as come now, at the last moment, a
                // run of copies that came well ahead (a flood meeting every
                // place the stream lost) would shift that pace, and the
                // stream's own blocks after them would look early.
                const int64_t came = waiting.arrivalTime;
                // (Where the stream's pace says nothing, as the line's: the
                // packet after the one it handed on last.)
                const int64_t streamPace = pace_.arrivalOnPace(wanted);
                const int64_t onPace =
                    streamPace > 0 ? streamPace : paceAfter(context.handedArrivalNs, context.packetDuration);
                if (ahead)
                    waiting.arrivalTime = onPace > 0 ? std::min(nowNs, onPace) : nowNs;
                else if (onPace > 0)
                    waiting.arrivalTime = std::max(waiting.arrivalTime, std::min(nowNs, onPace));
                waiting.beforePace = false;
                decoded = decodeOrRestore(waiting, context, nowNs);
                // How early the stream's own copies come is learnt from when
                // each came, not from when it is handed on.
                if (decoded && !waiting.recovered)
                    pace_.decodedAfterWaiting(wanted, came);
                if (decoded && ahead)
                    playout_.blocksDecoded();
            }
        }
        for (size_t i = end; i > position; --i) {
            const PacketRecord& waiting = retrySlots_[retryIndex_[i - 1].slot];
            if (decoded || timeCame || !waiting.beforePace)
                eraseRetry(i - 1);
        }
        if (!decoded)
            break;
        reporter_.log(kTrace, "Decoded packet {}", wanted);
        wanted = context.expectedTimestamp.value();
    }
    if (retryIndex_.size() == before)
        return 0;
    if (!(context.expectedTimestamp.value() == firstKey))
        rekeyContext(firstKey, context);
    reporter_.log(kTrace, "Now {} packets left", retryIndex_.size());
    return static_cast<uint32_t>(before - retryIndex_.size());
}

void QuillmuxReceiver::copyCameAgain(uint64_t timestamp, uint64_t fingerprint, int64_t arrivalNs)
{
    // A network that duplicated: the copy that came before its pace waits
    // as one that came now, on the pace, and packet recovery takes it for
    // the stream's own. One taken as on the pace waits with this arrival
    // too: it may still have come ahead of the pace the player judges by
    // (its own, of the packets it played), which would drop it as come
    // early, and this copy, the stream's own, was skipped as its duplicate.
    const size_t position = findRetry(timestamp);
    const size_t end = retryEnd(position);
    bool waits = false;
    for (size_t i = position; i < end; ++i) {
        PacketRecord& waiting = retrySlots_[retryIndex_[i].slot];
        if (waiting.fingerprint != fingerprint)
            continue;
        waiting.arrivalTime = arrivalNs;
        if (!waiting.beforePace)
            continue;
        waiting.beforePace = false;
        waits = true;
    }
    if (!waits)
        return;
    redundancyDecoder().judgeNormalPacket(timestamp, fingerprint, recovery::CopyStanding::Unjudged);
    DecodingContext* context = findContextExpecting(timestamp);
    if (context != nullptr && !context->errorLatched && retryQueuedPackets(*context, arrivalNs) > 0)
        playout_.blocksDecoded();
}

void QuillmuxReceiver::copyConfirmed(uint64_t timestamp, uint64_t fingerprint, int64_t arrivalNs)
{
    // Checked by its block's recovery rows: the stream's own, whenever it
    // came. Its arrival says where the stream's pace now lies (a path that
    // got shorter brings every packet ahead of the pace learnt on the
    // longer one), and it waits no longer for its place to be due.
    pace_.confirmed(timestamp, arrivalNs);
    const size_t position = findRetry(timestamp);
    const size_t end = retryEnd(position);
    for (size_t i = position; i < end && retryIndex_[i].key == timestamp; ++i) {
        PacketRecord& waiting = retrySlots_[retryIndex_[i].slot];
        if (waiting.fingerprint == fingerprint)
            waiting.beforePace = false;
    }
    DecodingContext* context = findContextExpecting(timestamp);
    if (context != nullptr && !context->errorLatched && retryQueuedPackets(*context, platform::steadyNowNs()) > 0)
        playout_.blocksDecoded();
}

bool QuillmuxReceiver::dueToPlay(uint64_t timestamp, uint32_t duration, int64_t nowNs) const
{
    const uint32_t rate = config_.sampleRate.load();
    const double delay = std::max(0.0, static_cast<double>(config_.qmuxDecoderDelay.load()));
    const double lead =
        std::min(0.25 * delay, kLastMomentLeadSeconds + static_cast<double>(duration) / std::max(rate, 1u));
    const Timestamp place(timestamp);
    const Timestamp played(static_cast<uint32_t>(playoutPosition()));
    if (Timestamp::inWindow(place, played, 15 * rate))
        return !Timestamp::isBefore(played.plus(static_cast<uint32_t>(lead * rate)), place);
    return pace_.reachedBy(timestamp, nowNs - static_cast<int64_t>((delay - lead) * 1e9));
}

void QuillmuxReceiver::retryCopiesWhoseTimeCame(int64_t nowNs)
{
    // A held reset packet whose follower came before its pace starts its
    // line once that place is due.
    startConfirmedLines(nullptr, nowNs);
    for (size_t c = 0; c < contextsInUse_.size(); ++c) {
        DecodingContext& context = contexts_[contextsInUse_[c].context];
        const uint64_t expected = context.expectedTimestamp.value();
        const size_t position = findRetry(expected);
        if (context.isFree || position >= retryIndex_.size() || retryIndex_[position].key != expected
            || !dueToPlay(expected, context.packetDuration, nowNs))
            continue;
        if (retryQueuedPackets(context, nowNs) > 0) {
            playout_.blocksDecoded();
            return; // the context was filed anew; the next packet looks again
        }
    }
}

void QuillmuxReceiver::removeObsoletePackets()
{
    const Timestamp current = currentTimestamp();
    const Timestamp playout(static_cast<uint32_t>(playoutPosition()));
    const size_t before = retryIndex_.size();
    size_t i = 0;
    while (i < retryIndex_.size()) {
        if (inPlayableWindow(retryIndex_[i].key, current, playout)) {
            ++i;
            continue;
        }
        freeRetrySlots_.push_back(retryIndex_[i].slot);
        retryIndex_.erase(retryIndex_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (retryIndex_.size() != before)
        reporter_.log(kTrace, "Removed {} obsolete packets", before - retryIndex_.size());
}

void QuillmuxReceiver::clearPacketBuffers()
{
    reporter_.log(kTrace, "Clearing all packet buffers and setting all blocks to 'available'");
    retryIndex_.clear();
    freeRetrySlots_.clear();
    for (uint32_t i = retryCapacity_; i > 0; --i)
        freeRetrySlots_.push_back(i - 1);
    for (const ContextEntry& entry : contextsInUse_)
        contexts_[entry.context].release();
    contextsInUse_.clear();
    resetGate_.clear();
    pace_.forget();
    freeContexts_.clear();
    for (uint32_t i = contextCapacity_; i > 0; --i)
        freeContexts_.push_back(i - 1);
}
