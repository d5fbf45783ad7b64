#pragma once
// The stream-protocol layer between the datagram ring and the decoding
// receiver (TRPReceiver). Per datagram it decides which port is listened to,
// whether the datagram is a normal or a recovery packet, whether a normal
// packet lies in the current timestamp window, when the whole stream
// position may jump (a stream switch), which packets are late or
// duplicates, and which packets go to packet recovery. Rebuilt packets come
// back through onRebuiltPacket and pass the same tests.
//
// Window: W = 15 s of samples around the current position, on the 2^32
// circle. Classes: 0 in window, 1 switch (outside both windows, a move is
// allowed), 2 accept (near the played-up-to position), 3 discard, 4 late.
// Only a new stream moves the range, never a lone datagram (junk parses as
// a packet now and then): a reset packet the window refuses, one inside it
// away from the current position and from the end of the packets handed on
// (the last and the farthest), or one that is none of the playing stream's
// (an encoder restarted on its grid), is held with the datagrams on its
// grid (in whatever order they come, some before it), and moves the range
// once it takes over (StreamTakeover); the held datagrams then go through
// the intake, packet recovery included. A held stream whose next packets
// come near the playing stream lies on its line: what was held of it goes
// through the intake then, as the stream's own.
//
// Which stream each datagram belongs to (the playing one, the held one, or
// neither), and when the held stream takes over, is StreamMembership's
// answer: an encoder restarted on the playing stream's own packet grid is
// told from it there by its packets' pace and by the places the playing
// stream decoded from other bytes. It is asked once a datagram's class is
// known, and after every datagram for the takeover.
//
// The start: the first datagram after a start or a stop moves the range to
// its timestamp. The network may deliver a stream's first datagrams out of
// order within the decoder delay, so the packets sent before that one (its
// first reset packet among them) may still come: until a packet decodes,
// and for one decoder delay of arrival time after the first datagram, a
// packet up to one decoder delay before it takes the start back to its own
// timestamp (nothing taken so far is dropped) instead of arriving late.
// Nothing has played yet, so a datagram that does so costs nothing; once
// the stream decodes, no datagram moves it.
//
// Thread: the packet process thread only (handlePacket and everything it
// calls, rebuilt packets included); the watchdog's timer thread touches only
// the watchdog. Nothing is locked here and nothing is allocated per packet.
#include <cstdint>
#include <memory>

#include "net/datagram_receiver.h"
#include "net/packet_accounting.h"
#include "net/packet_header.h"
#include "net/packet_watchdog.h"
#include "net/stream_membership.h"
#include "net/stream_stamps.h"
#include "recovery/redundancy_decoder.h"
#include "status/packet_reporter.h"
#include "stream/packet_record.h"
#include "stream/timestamp.h"

class QuillmuxInstanceConfig;
class QuillmuxStatus;

namespace TRP {

struct IntakeOptions {
    recovery::RecoveryCapacity recovery{};
    uint32_t accountingCapacity = PacketAccounting::kDefaultCapacity;
    bool watchdogThread = true; // tests drive the watchdog's tick() by hand
};

class TRPReceiver : public Networking::DatagramHandler,
                    private recovery::RebuiltPacketSink,
                    private PlayingStream,
                    private HeldTrial {
public:
    static constexpr int64_t kMoveIntervalNs = 6'000'000'000;
    static constexpr int64_t kLateGraceNs = 1'000'000'000;

    TRPReceiver(QuillmuxInstanceConfig& config, PacketReporter reporter, IntakeOptions options = {});
    ~TRPReceiver() override;

    // One decrypted datagram (process thread).
    void handlePacket(const uint8_t* data, uint32_t size, int64_t arrivalNs, int32_t port) override;
    // No datagram for a while (process thread; tests call it as the
    // thread's tick would).
    void idle(int64_t nowNs) override;

    // What packet recovery keeps of a copy the intake took: which datagram
    // it is, and whether it came ahead of the stream's pace (judged before
    // it decodes, so its own arrival moves nothing).
    struct TakenCopy {
        uint64_t fingerprint = 0;
        bool aheadOfStream = false;
        // What decoding found of it while it was being taken (it decoded at
        // once, or was refused at once): recovery stores the copy only
        // afterwards, and must not take a refused one as its row.
        recovery::CopyStanding decoding = recovery::CopyStanding::Unjudged;
        uint32_t offPace = 0;
        bool paceUnknown = false; // no pace of the stream was known when it came
        bool doubtful = false;    // PacketRecord::doubtful
    };

    // One normal packet, received or rebuilt; fills `header` (and `taken`
    // when given). True when the packet was handed to submitPacket.
    bool onPacket(const uint8_t* data, uint32_t size, bool recovered, int64_t arrivalNs, Header& header,
                  int32_t port, TakenCopy* taken = nullptr);

    TimestampClass classifyTimestamp(uint64_t timestamp);
    bool mayMoveTimestamp();
    // Packet recovery's blocks go with the old range, but for the first
    // packet after a start or a stop.
    enum class RecoveryRows : uint8_t { Clear, Keep };
    void moveTimestampRange(uint64_t timestamp, RecoveryRows rows = RecoveryRows::Clear);

    // The intake part of start and stop: the watchdog is armed while
    // running, and the first packet after a stop moves the stream position.
    void startIntake() { watchdog_.setArmed(true); }
    void stopIntake();

    int32_t listeningPort() const { return listeningPort_; }
    recovery::RedundancyDecoder& redundancyDecoder() { return *recovery_; }
    PacketAccounting& accounting() { return accounting_; }
    PacketArrivalWatchDog& watchdog() { return watchdog_; }
    StreamStampRing& streamStamps() { return streamStamps_; }

protected:
    // The decoding receiver's side.
    virtual void submitPacket(const PacketRecord& record) = 0;
    virtual Timestamp currentTimestamp() const = 0;
    virtual uint64_t playoutPosition() const = 0;
    virtual bool hasBufferedOutput() const = 0;
    virtual void moveToTimestamp(Timestamp timestamp) = 0;
    // The start goes back to `timestamp` before anything decoded: the
    // playout side waits for it, and what was taken since the start stays.
    virtual void moveStartBack(Timestamp timestamp) = 0;
    // Whether a packet arrived well ahead of the playing stream's own
    // packets, by their timestamps against their arrival times.
    virtual bool cameAheadOfStream(uint64_t timestamp, int64_t arrivalNs) const = 0;
    // Whether a copy of a normal packet arrived ahead of the pace the
    // stream's own packets keep (well ahead of it, or less far, within what
    // could still pass for the stream's own, or well before the earliest of
    // the stream's own lately): it never stands for the
    // stream's packet of its place while that, or recovery's rebuild of
    // it, may still come.
    virtual bool cameBeforeItsPace(uint64_t timestamp, int64_t arrivalNs) const = 0;
    // Whether a packet came further off the playing stream's pace, ahead of
    // it or behind it, than a network brings the stream's own packets
    // (StreamPace); never while no pace is known.
    virtual bool cameBeyondTheNetwork(uint64_t /*timestamp*/, int64_t /*arrivalNs*/) const { return false; }
    // How much later than the earliest of the playing stream's own copies
    // lately it came, and how late those come (StreamPace); false while
    // that is not known.
    virtual bool cameAgainstOwnArrivals(uint64_t /*timestamp*/, int64_t /*arrivalNs*/, int32_t& /*late*/,
                                        int32_t& /*latest*/) const
    {
        return false;
    }
    // How far (samples, either way) it came off the playing stream's pace;
    // 0 while that is not known.
    virtual uint32_t samplesOffPace(uint64_t timestamp, int64_t arrivalNs) const = 0;
    // Whether the stream's pace judged a packet when it came (else
    // cameBeforeItsPace says no, and is asked again once it judges): none
    // known yet, none since the stream paused, or its packets catching up
    // after the network held them.
    virtual bool paceKnown(uint64_t /*timestamp*/, int64_t /*arrivalNs*/) const { return true; }
    // Whether a packet was judged against the stream's pace when it came,
    // and did not come ahead of it.
    virtual bool judgedOnPace(uint64_t /*timestamp*/, int64_t /*arrivalNs*/) const { return false; }
    // A copy with these bytes came again, on the stream's pace, after one
    // that came before its pace was taken.
    virtual void copyCameAgain(uint64_t /*timestamp*/, uint64_t /*fingerprint*/, int64_t /*arrivalNs*/) {}
    // Whether a decoding line of packets `duration` long will get to
    // `timestamp`: it lies on that line's packet grid ahead of it.
    bool lineWillReach(uint64_t /*timestamp*/, uint32_t /*duration*/) const override { return false; }
    bool decodesAt(uint32_t /*duration*/) const override { return false; }
    // Whether a decoding line decoded past `timestamp`, and whether that lies
    // on its packet grid (off it, no packet of its stream lies there).
    LinePassed linePassed(uint64_t /*timestamp*/) const override { return LinePassed::No; }
    // Every datagram, whatever it was, once it was handled, and every idle
    // tick of the process thread: time has passed (copies that wait for
    // their time may decode now; the stream may have stopped, or the
    // network may hold it back, just when one's place is due to play).
    virtual void datagramHandled(int64_t /*arrivalNs*/) {}
    // Whether the place `timestamp` is due to play at `nowNs` (the last
    // moment for a copy that came ahead of the stream); true where the
    // playout side is not known.
    virtual bool placeDueToPlay(uint64_t /*timestamp*/, int64_t /*nowNs*/) const { return true; }
    // How many of `count` packets decode as one stream, leaving no trace
    // (PacketDecoder::tryStream); every one where decoding cannot tell.
    virtual uint32_t tryStream(const PacketRecord* const* /*packets*/, uint32_t count) { return count; }
    // The packet durations the stream decodes at: those of the lines its
    // packets still decode on (none while no stream does). Packet recovery
    // judges the duration fields of recovery packets by them.
    virtual recovery::StreamDurations decodedDurations() const = 0;

    // What decoding found of one copy of a packet: packet recovery takes
    // the copy the stream decoded as its block's row, and leaves out one
    // that did not decode or came too far ahead of the stream.
    void copyDecoded(const PacketRecord& record);
    void copyRefused(const PacketRecord& record);
    // A copy known by its timestamp and fingerprint (a rebuilt one is not
    // kept by packet recovery: nothing to leave out).
    void copyRefused(Timestamp timestamp, uint64_t fingerprint, bool recovered);
    // A copy that waits for coming well ahead of the stream: the same bytes
    // may still come in the stream's time, and are taken then.
    void copyWaits(const PacketRecord& record);

    QuillmuxInstanceConfig& config_;
    PacketReporter reporter_;
    std::shared_ptr<QuillmuxStatus> status_; // set at start-up, before the receiver is made

private:
    void handleDatagram(const uint8_t* data, uint32_t size, int64_t arrivalNs, int32_t port);
    bool readStamp(const uint8_t* data, uint32_t size, uint64_t& timestamp, uint64_t& duration) const override;
    bool onRebuiltPacket(const uint8_t* data, uint32_t size, int64_t arrivalNs, int32_t port) override;
    bool dueToPlay(uint64_t timestamp, int64_t nowNs) const override { return placeDueToPlay(timestamp, nowNs); }
    void handleRecoveryPacket(const uint8_t* data, uint32_t size, int64_t arrivalNs, int32_t port);

    // ---- the playing stream, as StreamMembership asks it ----
    bool away(TimestampClass cls, uint64_t timestamp) const override { return awayFromStream(cls, timestamp); }
    bool far(uint64_t timestamp) const override { return farFromStream(timestamp); }
    bool beyondTheNetwork(uint64_t timestamp, int64_t arrivalNs) const override
    {
        return cameBeyondTheNetwork(timestamp, arrivalNs);
    }
    bool againstOwnArrivals(uint64_t timestamp, int64_t arrivalNs, int32_t& late, int32_t& latest) const override
    {
        return cameAgainstOwnArrivals(timestamp, arrivalNs, late, latest);
    }
    bool decodedFromOtherBytes(uint64_t timestamp, uint64_t fingerprint, bool reset) const override
    {
        return accounting_.decodedFromOtherBytes(timestamp, fingerprint, reset);
    }
    bool decodedFromOtherReset(uint64_t timestamp, uint64_t fingerprint) const override
    {
        return accounting_.decodedFromOtherReset(timestamp, fingerprint);
    }

    // ---- held packets, as StreamMembership has them tried ----
    uint32_t decodingAsStream(const uint8_t* const* data, const uint32_t* sizes, uint32_t count,
                              int32_t port) override;
    static constexpr uint32_t kTriedPackets = StreamMembership::kProofRunMost;

    // A datagram at `timestamp` lies away from the playing stream: the
    // window refuses it, or it lies in the window away from the current
    // position, from where the stream's own packets handed on last end and
    // from the farthest end they reached.
    bool awayFromStream(TimestampClass cls, uint64_t timestamp) const;
    // Farther still (kFarQuietTimes the reach of awayFromStream) from both:
    // the playing stream's own packets come there only after it stopped
    // for that long, while another stream's start may lie there. Such a
    // packet is no sign of where the playing stream is or that it plays,
    // and its recovery packets may stand for its lost reset packet.
    bool farFromStream(uint64_t timestamp) const;
    static constexpr uint32_t kFarQuietTimes = 4;
    // The stream time of StreamTakeover::kQuietNs: how near the playing
    // stream a packet counts as its own.
    uint32_t quietSamples() const;
    // Holds a datagram of the held stream alone.
    void holdForTakeover(const uint8_t* data, uint32_t size, const Header& header, int64_t arrivalNs, int32_t port,
                         const StreamMembership::Verdict& verdict);
    // Tells packet recovery where the held stream, its reset packet just
    // held, may share places with the playing one.
    void sharePlacesWithHeldStream(int64_t nowNs);
    // How long after a held stream that shared places went unfollowed no
    // reset packet alone shares them again.
    static constexpr int64_t kShareQuietNs = 10'000'000'000;
    // The held stream takes over where the membership says so: the range
    // moves to its start, and what was held of it goes through the intake.
    void takeOverIfDue();
    // A held stream that nothing followed goes (StreamMembership::unfollowed).
    void dropUnfollowedHeldStream(int64_t nowNs);
    // The held stream lies on the playing stream's line: the datagrams held
    // of it that went nowhere else (its reset packet first) go on through
    // the intake, and nothing is held any more.
    void handOnHeldStream();
    // The start after a start or a stop, while the packets sent before its
    // first datagram may still come (see the top of this file).
    void openStartUp(uint64_t timestamp, int64_t arrivalNs);
    // Takes the start back to a packet that came after the first datagram
    // but lies before it, within the reach.
    void reachBackAtStart(uint64_t timestamp, int64_t arrivalNs);
    // Where packets and recovery blocks stop being of use: the current
    // position, or while the start may still go back, the farthest it may
    // go back to.
    Timestamp oldestUseful() const;

    // The received copy being taken, while it is handed on to decoding.
    TakenCopy* taking_ = nullptr;
    uint64_t takingTimestamp_ = 0;
    // Notes what decoding found of `record` when it is the copy being taken.
    void noteTakenCopy(uint64_t timestamp, uint64_t fingerprint, recovery::CopyStanding standing);

    int32_t listeningPort_ = 0;
    int64_t lastMoveNs_ = 0;
    bool moveOnNextPacket_ = true;
    uint32_t liveEnd_ = 0; // where the stream's own packets handed on last end (low 32 bits)
    // The farthest such end since the range moved, of packets judged on the
    // stream's pace: a packet handed on behind the stream (one the network
    // held back, or a copy forged back into the window) takes liveEnd_
    // back, never this; nor can a copy forged ahead while the pace is not
    // judged take this ahead.
    uint32_t liveReach_ = 0;
    struct StartUp {
        bool open = false;
        uint32_t first = 0;  // the first datagram's timestamp (low 32 bits)
        uint32_t reach = 0;  // how far before it the start may go back (samples)
        int64_t untilNs = 0; // the arrival time after which it no longer does
    } startUp_;
    PacketAccounting accounting_;
    PacketArrivalWatchDog watchdog_;
    StreamMembership membership_{config_, *this, *this};
    StreamStampRing streamStamps_;
    std::unique_ptr<recovery::RedundancyDecoder> recovery_;
    // The held stream's datagrams as they are handed on after its takeover;
    // meanwhile nothing is held.
    std::unique_ptr<uint32_t[]> heldSlots_;
    bool replayingTakeover_ = false;
    // The held stream packet recovery was last told shares places (its
    // reset packet's timestamp and arrival).
    struct HeldStreamMark {
        uint64_t timestamp = 0;
        int64_t arrivalNs = 0;
        bool set = false;
        bool operator==(const HeldStreamMark&) const = default;
    };
    HeldStreamMark sharedWith_;
    int64_t shareQuietUntilNs_ = 0;
    // The records of held packets being tried.
    std::unique_ptr<PacketRecord[]> triedRecords_;
};

} // namespace TRP
