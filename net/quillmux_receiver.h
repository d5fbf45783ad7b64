#pragma once
// The receiver that turns accepted packets into decoded audio: the packet
// intake (TRPReceiver), the datagram ring with its threads, a pool of
// decoding contexts (one per stream position being decoded, filed under the
// timestamp each expects next) and the retry buffer for packets that came
// before their context could take them.
//
// A stream decodes only in order: a reset packet claims a context and sets
// it up (kept only when the packet decodes; it then replaces a context of
// its packet duration that waited for its timestamp); a normal packet is
// decoded at once only when a context expects exactly its timestamp and is
// not in error; every other packet waits in the retry buffer, sorted by
// timestamp, until its context reaches it. When a reset packet starts its
// line (at once, once the packet after it comes, or never) and what the
// stream's live packet duration is are judged in one place,
// net/reset_gate.h, which the receiver asks on every packet: a copy of one
// of the stream's reset packets with its duration field changed never
// takes the stream's place, an encoder that changed its duration is
// followed a packet later. Contexts and waiting packets more than 15 s
// ahead of both the current and the played-up-to position (or
// behind both) are dropped at the next packet. A
// waiting packet that came ahead of the stream's pace (net/arrival_offset.h,
// the stream's offset taken from the packets that decode at once; well
// ahead of it, or less far than a copy taken for the stream's own may
// come, or well before the earliest of the stream's own lately,
// net/earliest_arrivals.h) decodes only where no copy that came on the
// stream's pace did, and not before its place is due to play (the stream's
// own copy, or recovery's rebuild of it, comes within the decoder delay;
// the process thread's idle tick looks when no datagram comes), handed on
// as come then: a copy with a forged timestamp would take the stream's
// place, and the stream's own that the network held back less than the
// packets it is judged by would be lost. The same bytes coming again on
// the pace are no duplicate of such a copy.
//
// The retry buffer keeps its records in a slot pool and sorts only small
// index entries, so draining a full buffer moves no whole records. What a
// full buffer gives up, if anything, for one more packet is decided in
// net/retry_admission.h, on the decoding contexts' own packet grids. A few
// different datagrams may wait for one timestamp; the first that decodes is
// kept. A packet that does not decode leaves its context as it was (it is
// not latched in error), so a forged or cut-short copy cannot stop the
// stream whose real packet comes before or after it; a packet whose duration
// differs from that of the packets its context decoded is not decoded at
// all (it would move the context off its stream's line). A block that parses
// whole but decodes to samples that are not finite is most likely the
// stream's own: when no copy of it decodes within a second, its context is
// freed and the stream's later packets are dropped until its next reset
// packet, so they cannot fill the retry buffer.
//
// Threads: the packet process thread runs the intake, submitPacket and
// the clean-ups; the sound-card side sets the played-up-to position
// (atomic); the current position is the playout side's (the receiver
// worker advances it); start and stop come from the controller thread.
// Nothing is allocated per packet.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/datagram_receiver.h"
#include "net/packet_intake.h"
#include "net/reset_gate.h"
#include "net/retry_admission.h"
#include "net/stream_pace.h"
#include "status/packet_reporter.h"
#include "stream/decoding_context.h"
#include "stream/packet_record.h"
#include "stream/timestamp.h"

class QuillmuxInstanceConfig;

// Decodes packets into the decoded-audio store (the codec's block decoder).
// Packet process thread only.
class PacketDecoder {
public:
    virtual ~PacketDecoder() = default;
    // A reset packet: sets the context up and decodes the packet's audio.
    virtual void processResetPacket(const PacketRecord& record, DecodingContext& context) = 0;
    // The packet the context expects: decodes it and advances the context's
    // expectedTimestamp by its duration; a failed decode leaves it and may
    // latch the context's error.
    virtual void decodePacket(const PacketRecord& record, DecodingContext& context) = 0;
    // How many of `count` packets decode as one stream, leaving no trace:
    // the first (a reset packet) sets `context` (a scratch context of the
    // receiver's own) up, and each later one decodes in it as the one before
    // left it; the count stops at the first that fails. Nothing is stored or
    // reported, and nothing outside `context` moves. A held stream proves
    // itself so before it may take over. A decoder that cannot try takes
    // every packet.
    virtual uint32_t tryStream(const PacketRecord* const* /*packets*/, uint32_t count, DecodingContext& /*context*/)
    {
        return count;
    }
};

// What the receiver needs of the playout side (player and receiver worker).
class PlayoutSide {
public:
    virtual ~PlayoutSide() = default;
    // The MPX output buffer still holds samples.
    virtual bool hasBufferedOutput() const = 0;
    // Blocks were decoded: wake the worker.
    virtual void blocksDecoded() = 0;
    // A reset packet set a context up and decoded (pilot level, modulator
    // choice); never called for one that failed.
    virtual void streamReset(const DecodingContext& /*context*/) {}
    // The stream position moved to `timestamp`: drop the decoded blocks and
    // re-place the output's read side.
    virtual void streamMoved(Timestamp timestamp) = 0;
    // Decoding stopped: drop the decoded blocks and the output's samples.
    virtual void decodingStopped() = 0;
    // The timestamp the next in-order block must carry. The playout side
    // keeps the only copy: the worker advances it and streamMoved moves it,
    // both under one lock, so a move can never be undone by a block taken
    // from the old range.
    virtual Timestamp currentTimestamp() const = 0;
};

struct ReceiverOptions {
    TRP::IntakeOptions intake{};
    uint32_t contexts = 1024;
    uint32_t retryCapacity = 1024;
    uint32_t ringSlots = Networking::Receiver::kDefaultSlotCount;
};

class QuillmuxReceiver final : public TRP::TRPReceiver {
public:
    using Options = ReceiverOptions;

    // `config`, `decoder` and `playout` are not owned and must outlive the
    // receiver.
    QuillmuxReceiver(QuillmuxInstanceConfig& config, PacketDecoder& decoder, PlayoutSide& playout,
                     Options options = {});
    QuillmuxReceiver(QuillmuxInstanceConfig& config, PacketDecoder& decoder, PlayoutSide& playout,
                     PacketReporter reporter, Options options = {});
    ~QuillmuxReceiver() override;
    QuillmuxReceiver(const QuillmuxReceiver&) = delete;
    QuillmuxReceiver& operator=(const QuillmuxReceiver&) = delete;

    // Starts the network threads and arms the watchdog. False when the
    // threads could not start.
    bool start();
    // Stops the network threads, disarms the watchdog, frees every context
    // and buffered packet and clears the playout side. The next packet moves
    // the stream position. Harmless when stopped.
    void stop();

    // UDP sources and stream protection.
    Networking::Receiver& network() { return network_; }

    // The played-up-to position (sound-card side).
    void setPlayoutPosition(Timestamp position) { playedUpTo_.store(position.value(), std::memory_order_release); }
    // The timestamp the next in-order block must carry (the playout side's).
    Timestamp currentTimestamp() const override { return playout_.currentTimestamp(); }
    uint64_t playoutPosition() const override { return playedUpTo_.load(std::memory_order_acquire); }

    // Observation for tests and diagnostics (packet process thread).
    size_t contextsInUse() const { return contextsInUse_.size(); }
    size_t queuedPackets() const { return retryIndex_.size(); }
    // Index in the pool of the context that expects `timestamp`, or -1.
    int32_t contextExpecting(Timestamp timestamp) const;
    const DecodingContext& context(uint32_t index) const { return contexts_[index]; }

    // The single entry of accepted packets (public for the tests that drive
    // the decoding side without the intake).
    void submitPacket(const PacketRecord& record) override;

protected:
    bool hasBufferedOutput() const override { return playout_.hasBufferedOutput(); }
    void moveToTimestamp(Timestamp timestamp) override;
    void moveStartBack(Timestamp timestamp) override;
    bool cameAheadOfStream(uint64_t timestamp, int64_t arrivalNs) const override
    {
        return pace_.aheadOfStream(timestamp, arrivalNs);
    }
    bool cameBeforeItsPace(uint64_t timestamp, int64_t arrivalNs) const override
    {
        return pace_.beforeItsPace(timestamp, arrivalNs);
    }
    bool cameBeyondTheNetwork(uint64_t timestamp, int64_t arrivalNs) const override
    {
        return pace_.beyondTheNetwork(timestamp, arrivalNs);
    }
    bool cameAgainstOwnArrivals(uint64_t timestamp, int64_t arrivalNs, int32_t& late, int32_t& latest) const override
    {
        return pace_.againstOwnArrivals(timestamp, arrivalNs, late, latest);
    }
    bool paceKnown(uint64_t /*timestamp*/, int64_t arrivalNs) const override { return pace_.known(arrivalNs); }
    bool judgedOnPace(uint64_t timestamp, int64_t arrivalNs) const override
    {
        return pace_.judgedOnPace(timestamp, arrivalNs);
    }
    uint32_t samplesOffPace(uint64_t timestamp, int64_t arrivalNs) const override
    {
        return pace_.offPace(timestamp, arrivalNs);
    }
    void datagramHandled(int64_t arrivalNs) override { retryCopiesWhoseTimeCame(arrivalNs); }
    bool placeDueToPlay(uint64_t timestamp, int64_t nowNs) const override
    {
        return dueToPlay(timestamp, resetGate_.liveDuration(), nowNs);
    }
    void copyCameAgain(uint64_t timestamp, uint64_t fingerprint, int64_t arrivalNs) override;
    void copyConfirmed(uint64_t timestamp, uint64_t fingerprint, int64_t arrivalNs) override;
    bool decodesAt(uint32_t duration) const override
    {
        return std::any_of(contextsInUse_.begin(), contextsInUse_.end(), [this, duration](const ContextEntry& entry) {
            const DecodingContext& context = contexts_[entry.context];
            return !context.errorLatched && context.packetDuration == duration;
        });
    }
    bool lineWillReach(uint64_t timestamp, uint32_t duration) const override
    {
        return duration > 0 && contextWillReach(timestamp, duration);
    }
    TRP::LinePassed linePassed(uint64_t timestamp) const override;
    uint32_t tryStream(const PacketRecord* const* packets, uint32_t count) override
    {
        return decoder_.tryStream(packets, count, *triedContext_);
    }
    recovery::StreamDurations decodedDurations() const override
    {
        // Only the line the stream's packets decoded on last: the line an
        // encoder left when it changed its duration waits, fed by nothing,
        // until playout passes it. Before a packet decoded after the stream's
        // reset packet, every line that decodes.
        recovery::StreamDurations durations;
        for (const ContextEntry& entry : contextsInUse_) {
            const DecodingContext& context = contexts_[entry.context];
            if (!context.errorLatched && (resetGate_.liveDuration() == 0 || context.packetDuration == resetGate_.liveDuration()))
                durations.add(context.packetDuration);
        }
        return durations;
    }

private:
    struct ContextEntry {
        uint64_t key; // the context's expectedTimestamp at its last re-keying
        uint32_t context;
    };
    static constexpr size_t kRetryCopiesPerTimestamp = 4;
    static constexpr size_t kVictimSearch = 32;
    // How long a context whose block was refused as undecodable audio waits
    // for another copy that decodes (a forged copy can be refused too).
    static constexpr int64_t kRefusedWaitNs = 1'000'000'000;
    using RetryEntry = Networking::RetryEntry;
    // The contexts' packet grids, as the retry buffer's admission asks.
    class ContextReach final : public Networking::RetryAdmission::Reach {
    public:
        explicit ContextReach(const QuillmuxReceiver& receiver) : receiver_(receiver) {}
        bool willReach(uint64_t timestamp) const override { return receiver_.contextWillReach(timestamp, 0); }
        bool fits(uint64_t timestamp, int32_t duration) const override
        {
            return duration > 0 && receiver_.contextWillReach(timestamp, static_cast<uint32_t>(duration));
        }

    private:
        const QuillmuxReceiver& receiver_;
    };

    // The decoding side as the reset gate asks it: the contexts' lines and
    // the retry buffer.
    class GateView final : public Networking::ResetGate::Stream {
    public:
        // `nowNs`: the time it is asked at (a copy that came before its
        // pace stands for a follower only once its place is due to play).
        GateView(const QuillmuxReceiver& receiver, int64_t nowNs) : receiver_(receiver), nowNs_(nowNs) {}
        uint32_t sampleRate() const override { return receiver_.config_.sampleRate.load(); }
        uint32_t window() const override { return 15 * sampleRate(); }
        bool lineExpects(uint64_t timestamp, uint32_t duration) const override;
        bool linePassed(uint64_t timestamp) const override;
        bool lineDecoded(uint64_t timestamp, uint32_t duration) const override;
        bool packetsWait() const override { return !receiver_.retryIndex_.empty(); }
        bool waitingAt(uint64_t timestamp, int32_t duration) const override;
        bool waitingLeadsTo(uint64_t timestamp, int32_t duration) const override;

    private:
        const QuillmuxReceiver& receiver_;
        const int64_t nowNs_;
    };

    // Copies the reset gate lets go never decode: packet recovery hears
    // them refused.
    class GateLetGo final : public Networking::ResetGate::LetGo {
    public:
        explicit GateLetGo(QuillmuxReceiver& receiver) : receiver_(receiver) {}
        void letGo(Timestamp timestamp, uint64_t fingerprint, bool recovered) override
        {
            receiver_.copyRefused(timestamp, fingerprint, recovered);
        }

    private:
        QuillmuxReceiver& receiver_;
    };

    DecodingContext* submitResetPacket(const PacketRecord& record);
    DecodingContext* submitNormalPacket(const PacketRecord& record);
    // Sets a context up for a reset packet, decodes it and files the
    // context; the context (free again when another one expects its next
    // timestamp), or null when none was free or the packet did not decode.
    // `confirmed`: a held reset packet whose follower came, or that the
    // live line got to; `nowNs`: the arrival time of the packet being
    // handled (a held one came earlier).
    DecodingContext* startLine(const PacketRecord& record, bool confirmed, int64_t nowNs);
    // Starts the lines of the held reset packets that the gate finds
    // confirmed: by `arrival` as their follower, or (null) by a follower
    // that waits or by the live line that got to them, at arrival time
    // `nowNs`.
    void startConfirmedLines(const PacketRecord* arrival, int64_t nowNs);
    // A held copy that came before its pace (the stream's own that the
    // network held back less than the packets it is judged by, or one it
    // duplicated) starts its line as come at `nowNs`: with its early
    // arrival playout would take it for a copy sent ahead, and drop it.
    const PacketRecord& asComeNow(const PacketRecord& record, int64_t nowNs);
    // Copies that came while the stream's pace was not known (before its
    // first packets decoded as they came: a copy sent ahead of the stream
    // before it began) are judged once enough of its packets did, in the
    // retry buffer and in packet recovery's store: one that came before its
    // pace is the last resort, as if judged so when it came.
    void judgeCopiesOfUnknownPace();
    static constexpr size_t kNotesToJudgeUnknownPace = 8;
    bool copiesOfUnknownPace_ = false;
    // The stream's own reset packet at `timestamp` was confirmed: a line
    // that started there at once with another duration and decoded nothing
    // after it was forged, and goes.
    void releaseRefutedLines(Timestamp timestamp, uint32_t duration);
    // A free context set up for a reset packet at `timestamp`, not yet
    // filed; null when none is free.
    DecodingContext* claimContext(Timestamp timestamp);
    // Back to the free list (a claimed context that was never filed).
    void returnContext(DecodingContext& context);
    // Files a context under the timestamp it expects.
    void fileContext(DecodingContext& context);
    void rekeyContext(uint64_t oldKey, DecodingContext& context);
    size_t releaseContext(size_t position);
    // Also releases a context whose refused block found no decodable copy
    // within kRefusedWaitNs of arrival time `now`.
    void releaseStaleContexts(int64_t now);
    DecodingContext* findContextExpecting(uint64_t timestamp);
    void removeObsoletePackets();
    // Decodes `record` into `context`; when it does not decode, or its
    // duration is not the context's packet duration, the context is left as
    // it was (no latch, still expecting the timestamp).
    // A block refused as undecodable audio marks the context refusedSince.
    // `nowNs`: the arrival time of the packet being handled.
    bool decodeOrRestore(const PacketRecord& record, DecodingContext& context, int64_t nowNs);
    // After a refused block, the packets that continue its stream can never
    // decode before the next reset packet: they are dropped on arrival and
    // from the retry buffer instead of filling it. Says so (rate-limited).
    void startUndecodableLine(Timestamp refused, int32_t duration, int32_t port);
    bool skipUndecodableLine(const PacketRecord& record);
    void queuePacket(const PacketRecord& record);
    // Packets arrive but no stream decodes: nothing plays before the
    // stream's next reset packet. Said once per such spell, and the status
    // shows waiting, not receiving, until a reset packet decodes.
    void waitForReset(int32_t port);
    void endWaitForReset();
    // Whether a context will reach the timestamp: it lies on the packet grid
    // of the nearest context at or before it (the timestamp it expects and
    // the duration of the packets it decoded), within the window; with a
    // `duration` other than 0, one whose packets have that duration.
    bool contextWillReach(uint64_t timestamp, uint32_t duration) const;
    // Decoding moved the context on from `before`: notes its packet grid.
    static void notePacketGrid(DecodingContext& context, Timestamp before);
    // Where the context's line began, kept within the window behind it.
    void keepLineStartNear(DecodingContext& context) const;
    // How much earlier against its timestamp a line hands a packet on than
    // the one before it. The player judges each block against the pace of
    // those it took, with an allowance of 0.2 s and their spread: where the
    // network's delay drops by more (a shorter path), its packets handed on
    // as they came would all look early there until that pace went stale,
    // and be dropped. Handed on in steps of at most this much, each step
    // widens the spread the next is judged with. Jitter within it is not
    // touched.
    static constexpr int64_t kHandedStepNs = 100'000'000;
    // `record` as the line (whose last packet was handed on with
    // `lastHandedNs`, `durationSamples` before it) hands it on: as come no
    // earlier than kHandedStepNs ahead of the pace of the one before it.
    const PacketRecord& asHandedOn(const PacketRecord& record, int64_t lastHandedNs, uint32_t durationSamples);
    // When a packet `samples` after one handed on at `handedNs` comes on
    // that one's pace; 0 where nothing was handed on.
    int64_t paceAfter(int64_t handedNs, uint32_t samples) const;
    // The line that decoded nearest before `timestamp` (within the window;
    // null where none handed a packet on), and `since`: the samples from
    // its last packet to `timestamp`.
    const DecodingContext* lineBefore(Timestamp timestamp, uint32_t& since) const;
    // A reset packet as handed on after the line that decoded nearest
    // before its timestamp (the line it carries on, or the one that stopped
    // short of it).
    const PacketRecord& asHandedOnAfterLineBefore(const PacketRecord& record);
    size_t retryEnd(size_t position) const;
    void eraseRetry(size_t position);
    uint32_t retryQueuedPackets(DecodingContext& context, int64_t nowNs);
    // How long before its place is due to play a copy that came well ahead
    // of the stream decodes there, where nothing else did: the time until
    // the next datagram or idle tick looks (one packet's duration more), for
    // the worker to play it, and for the sound card's period; never more
    // than a quarter of the decoder delay.
    static constexpr double kLastMomentLeadSeconds = 0.05;
    // Whether a waiting copy of `timestamp` (on a line of packets
    // `duration` long; 0: not known) that came well ahead of the stream may
    // decode at `nowNs`: its place is due to play. The played-up-to
    // position says when (the place would be counted as missed once the
    // sound card got there); where it says nothing of this stream (before
    // anything played), the stream's pace does: its own copy of the place
    // came a decoder delay ago. Till then the stream's own copy, held back
    // by the network up to half the delay, or recovery's rebuild from rows
    // that come within the delay, goes first.
    bool dueToPlay(uint64_t timestamp, uint32_t duration, int64_t nowNs) const;
    // A line that waits at a timestamp for which only a copy that came
    // ahead of the stream waits goes on once that place is due to play.
    void retryCopiesWhoseTimeCame(int64_t nowNs);
    void clearPacketBuffers();
    bool inPlayableWindow(uint64_t timestamp, Timestamp current, Timestamp playout) const;
    size_t findContext(uint64_t key) const;
    size_t findRetry(uint64_t key) const;
    uint32_t indexOf(const DecodingContext& context) const
    {
        return static_cast<uint32_t>(&context - contexts_.get());
    }

    PacketDecoder& decoder_;
    PlayoutSide& playout_;
    const uint32_t contextCapacity_;
    const uint32_t retryCapacity_;

    std::unique_ptr<DecodingContext[]> contexts_;
    std::vector<uint32_t> freeContexts_;      // context 0 on top after a clear
    std::vector<ContextEntry> contextsInUse_; // ascending key, keys unique
    std::unique_ptr<PacketRecord[]> retrySlots_;
    std::vector<uint32_t> freeRetrySlots_;
    std::vector<RetryEntry> retryIndex_;      // ascending key; equal keys in arrival order
    const Networking::RetryAdmission retryAdmission_;
    std::unique_ptr<DecodingContext> saved_;  // the context before a decode, to put back on failure
    std::unique_ptr<DecodingContext> triedContext_ = std::make_unique<DecodingContext>(); // held packets' tries
    std::unique_ptr<PacketRecord> comeNow_;   // a held copy handed on as come now (asComeNow)
    std::unique_ptr<PacketRecord> handed_;    // a packet handed on later than it came (asHandedOn)

    GateLetGo gateLetGo_{*this};
    Networking::ResetGate resetGate_;
    Networking::StreamPace pace_{config_}; // whether a copy came as the stream's own comes
    bool legacyWarningShown_ = false;
    bool undecodableLine_ = false;
    bool waitingForReset_ = false;
    uint64_t undecodableNext_ = 0; // the next timestamp of a stream whose block was refused
    std::atomic<uint64_t> playedUpTo_{0};

    // Declared last: its threads call into everything above, and it is
    // stopped (in the destructor) before anything else goes away.
    Networking::Receiver network_;
};
