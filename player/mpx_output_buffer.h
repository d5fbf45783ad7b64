#pragma once
// The timestamped jitter buffer between the rebuilt composite and the sound
// card. The output stage writes every chunk of composite, with the pilot
// phase of each sample and the stream timestamp of the first, on the
// receiver worker thread; the FM output's sound-card callback reads it.
//
// Capacity: twice the decoder delay in samples (the delay held to its range
// of 0.022 to 10 s), so 384,000 slots at the default 1 s and 192 kHz. The
// reader trails the writer by half a capacity: a sample leaves one decoder
// delay after it was written. Timestamps are 32-bit counters kept in 64-bit
// values with the upper half zero; every derived timestamp wraps at 2^32.
//
// Which slot is the reader's to play. The writer publishes its position and
// the timestamp it expects next as one 64-bit word, so the reader always
// knows which timestamp each slot must hold if it belongs to the current
// stream line (slot k, d slots behind the write position, holds the write
// timestamp minus d). A slot whose timestamp does not match (left over from
// an earlier capacity, an abandoned stream or a skipped stretch) plays as a
// hole of generated pilot and is emptied. A sample that is skipped unplayed
// (the reader re-centred forward, or skipped what played as pilot) is
// emptied too: left in place it would match its slot's expected timestamp
// again one capacity later and make an empty buffer read as full, replaying
// old audio. Only the skipped part of the buffered range is emptied, on
// those rare moves (the writer empties the rest of a line it abandons);
// otherwise the callback does no more than its own count of slots.
//
// Positions are reduced modulo the capacity of the moment at every use, so
// no index ever leaves the slot array whatever the delay setting does.
//
// Threads: write() on the receiver worker, read() on the sound-card callback,
// moveRead() and setPilotLevel() on the packet-process thread, clear() when
// decoding stops, after the writer stopped, fill()/capacity() anywhere. No lock:
// each position has one writer and is published after the slots it covers;
// requests between the parties are a value stored before an atomic flag.
// Neither read() nor write() allocates, blocks or takes a lock: the logger
// only queues, and read() sends its status reports through the sound-card
// stream's lock-free report queue.
#include <atomic>
#include <cstdint>

#include "player/aligned_buffer.h"
#include "player/carrier_table.h"
#include "status/callback_report_queue.h"

class QuillmuxInstanceConfig;

namespace player {

// One buffered sample. Both parties reach the fields through relaxed
// std::atomic_ref only, so the rare overlap of writer and reader on one slot
// (overflow) is defined behaviour; the accesses compile to plain moves.
struct alignas(16) MpxOutputSlot {
    float composite = 0.0f;
    float pilotPhase = 0.0f; // pilot cycles, 0 <= phase < 1
    int64_t timestamp = -1;  // 32-bit stream timestamp, or -1 while empty
};
static_assert(sizeof(MpxOutputSlot) == 16);

class MpxOutputBuffer {
public:
    static constexpr uint32_t kMaxSlots = 5'760'000;
    static constexpr int64_t kEmpty = -1;
    static constexpr float kMinDelaySeconds = 0.022f;
    static constexpr float kMaxDelaySeconds = 10.0f;
    static constexpr float kDefaultDelaySeconds = 1.0f;
    static constexpr uint32_t kFadeOutSamples = 100;
    static constexpr uint32_t kFillAverageWrites = 8192;
    static constexpr double kOutOfRangeGraceSeconds = 10.0;

    // maxSlots: the largest capacity (5,760,000 in the program; tests build
    // smaller buffers). sampleRate: the instance rate in Hz.
    explicit MpxOutputBuffer(QuillmuxInstanceConfig& config, uint32_t sampleRate = 192000,
                             uint32_t maxSlots = kMaxSlots);
    MpxOutputBuffer(const MpxOutputBuffer&) = delete;
    MpxOutputBuffer& operator=(const MpxOutputBuffer&) = delete;

    // ---- writer (receiver worker) ----

    // Stores count samples (at most one capacity) from the slot that the
    // timestamp maps to; never refuses, overwrites unread samples when full.
    // A timestamp ahead of the expected one leaves a gap of empty slots; one
    // behind it, or so far ahead that it would pass the reader, starts a new
    // stream line one decoder delay ahead of the reader, as moveRead does.
    // A stream that comes back from a pause behind its time line by a
    // quarter of the delay or more, leaving the buffer below the level
    // watch's band (or within a block of its edge), plays one delay after
    // its arrival instead, once it has gone on at its own pace for a
    // quarter of the delay; a reader with less than that left sees its
    // blocks only then. Packets that come faster than the stream's pace
    // (catching up after the network or the program held them) play on.
    void write(uint64_t timestamp, const float* composite, const float* pilotPhase, uint32_t count);
    // Steady time (ns) at which the block whose composite the next writes
    // carry arrived (a block rebuilt by recovery: the packet that completed
    // its recovery); 0 when not known. A new stream line starts one decoder
    // delay after that arrival.
    void noteBlockArrival(int64_t arrivalNs) { blockArrivalNs_ = arrivalNs; }

    // ---- receiver (packet-process thread) ----

    // Asks the next write to place its block at timestamp mod capacity and
    // the reader to play it one decoder delay after the block arrived
    // (noteBlockArrival).
    void moveRead(uint64_t timestamp);
    // Amplitude of the generated pilot (the stream's pilot level).
    void setPilotLevel(float level) { pilotLevel_.store(level, std::memory_order_relaxed); }
    float pilotLevel() const { return pilotLevel_.load(std::memory_order_relaxed); }

    // ---- controller ----

    // Whether the writer watches the fill level and re-centres the reader
    // (off for GPS-synchronised playout, which aligns by timestamps itself).
    void setLevelMonitoring(bool on) { levelMonitoring_.store(on, std::memory_order_relaxed); }
    bool levelMonitoring() const { return levelMonitoring_.load(std::memory_order_relaxed); }
    // Empties every slot; positions and timestamps stay. Only while the
    // writer does not run; the reader may (it only empties slots too, and a
    // slot it meets half emptied plays as silence or a hole).
    void clear();

    // ---- anyone ----

    // Slots in use: twice the (range-checked) decoder delay times the rate.
    uint32_t capacity() const;
    // Samples buffered from the read to the write position; a buffer written
    // one whole capacity ahead of its reader reports the capacity, not 0.
    uint32_t fill() const;
    // Capacity for a delay in seconds, held to the delay's range (NaN gives
    // the default delay).
    static uint32_t capacityFor(float delaySeconds, uint32_t sampleRate, uint32_t maxSlots);

    // ---- reader (FM output's sound-card callback) ----

    // Writes exactly count samples to out: buffered stream samples, holes
    // and a dry buffer filled with generated pilot that continues the
    // stream's pilot phase (the last up to 100 stream samples fade into it).
    // Returns how many samples came from the buffered range; *firstTimestamp
    // receives the successor of the last timestamp handed out before. The
    // silence reports go into `reports` (the queue of the stream whose
    // callback reads), never to the status objects directly.
    uint32_t read(float* out, uint32_t count, uint64_t* firstTimestamp, CallbackReportQueue& reports);

    // For the GPS-synchronised output: the index of the next slot to play
    // and its timestamp (kEmpty when the slot does not hold a current sample).
    uint32_t readPosition() const;
    int64_t timestampAtReadPosition() const;

    // Times the reader has re-centred (a requested jump, a delay change, a
    // skip over what played as pilot): each is a discontinuity of the fill.
    uint32_t recentres() const { return recentres_.load(std::memory_order_relaxed); }

    uint32_t maxSlots() const { return maxSlots_; }
    uint32_t sampleRate() const { return sampleRate_; }

private:
    // The writer's published state: write position (low half) and the
    // timestamp the next sample will carry (high half).
    static uint64_t packMark(uint32_t position, uint32_t nextTimestamp)
    {
        return (uint64_t{nextTimestamp} << 32) | position;
    }
    struct Mark {
        uint32_t position;      // reduced modulo the capacity of the moment
        uint32_t nextTimestamp;
    };
    Mark loadMark(uint32_t cap) const;

    uint32_t fillFor(uint32_t cap, const Mark& mark, uint32_t readPosition) const;
    // Timestamp a current sample in slot `position` carries: the distance
    // behind the write position (0 counts as a whole capacity) subtracted
    // from the next write timestamp.
    static uint32_t expectedTimestamp(const Mark& mark, uint32_t position, uint32_t cap);

    void requestReadJump(uint32_t target, bool clearsSilence);
    // A block as a write stored it: at `position`, `timestamp` its first
    // sample's, and what the reader had left before the write.
    struct WrittenBlock {
        uint32_t position;
        uint32_t timestamp;
        uint32_t count;
        uint32_t left;
    };
    // The sound card's time since the last write, and what it tells of the
    // stream; noteWrite() takes it and starts the next count.
    struct SinceLastWrite {
        uint64_t played = 0;      // samples the reader handed out
        int64_t fallenBehind = 0; // played less the stream time from the last write's block to this one
        uint64_t dry = 0;         // of them, pilot after all that was buffered had played
        uint32_t buffered = 0;    // now, this block included
    };
    SinceLastWrite noteWrite(const WrittenBlock& block, uint32_t cap);
    // What the write does with a block it stored, after a stream came back
    // from a pause: publish it, hold it back while the stream's pace is not
    // known yet, or publish it with a jump of the reader to one delay
    // before it (the fill the reader will find then in `placedFill`).
    struct ReturnJudgement {
        bool holding = false;
        uint32_t placedFill = 0;
    };
    ReturnJudgement judgeReturn(const WrittenBlock& block, uint32_t cap, bool newLine);
    // Counts a written block of a stream back from a pause into the
    // buffer's level over its blocks and their earliest arrival.
    void noteReturnBlock(const WrittenBlock& block, uint32_t cap);
    // The buffer's level as of the arrival of the block the writes carry:
    // `fill` and what the reader played since (at most the capacity). The
    // level watch and the judgement of a return measure by it.
    uint32_t levelAtArrival(uint32_t fill, uint32_t cap) const;
    int64_t streamNs(int32_t samples) const;
    void watchLevel(uint32_t cap, uint32_t fill);
    float generatedPilot(double phase) const;
    // count samples of generated pilot, continuing pilotPhase_.
    void writeGeneratedPilot(float* out, uint32_t count);
    void reportSilence(uint64_t lastTimestamp, CallbackReportQueue& reports);
    // Plays n buffered slots from `position` into out (a slot that does not
    // hold its expected timestamp as generated pilot) and empties them;
    // true if any held a stream sample.
    bool playBuffered(float* out, uint32_t n, uint32_t position, uint32_t cap, const Mark& mark);
    // Where the reader goes on when stream samples follow generated pilot
    // (`buffered` samples from `position` to the writer).
    uint32_t returnPosition(uint32_t position, uint32_t buffered, uint32_t cap, const Mark& mark) const;
    void emptySlots(uint32_t from, uint32_t count, uint32_t cap);
    void emptySkippedSlots(uint32_t from, uint32_t target, uint32_t cap, const Mark& mark);
    void abandonLine(uint32_t cap, uint32_t position);
    // Samples of time since arrivalNs (0 when not known).
    uint64_t samplesSince(int64_t arrivalNs) const;
    // Samples of time since the block the writes carry arrived (0 when not
    // known).
    uint64_t samplesWaited() const { return samplesSince(blockArrivalNs_); }
    // The read position for a new stream line whose first block lies at
    // `position` and arrived at arrivalNs (0: not known).
    uint32_t lineStartRead(uint32_t position, uint32_t cap, int64_t arrivalNs) const;

    QuillmuxInstanceConfig& config_;
    const uint32_t sampleRate_;
    const uint32_t maxSlots_;
    const double pilotPhaseStep_;
    AlignedBuffer<MpxOutputSlot> slots_;
    CarrierTable carrierTable_;

    std::atomic<bool> levelMonitoring_{true};
    std::atomic<float> pilotLevel_{0.0f};

    // Shared between the parties.
    std::atomic<uint64_t> writeMark_{0};
    std::atomic<uint32_t> readPosition_{0};
    std::atomic<bool> readJumpRequested_{false};
    std::atomic<bool> readJumpClearsSilence_{false};
    std::atomic<uint32_t> readJumpTarget_{0};
    std::atomic<bool> moveReadPending_{false};
    std::atomic<uint64_t> moveReadTimestamp_{0};
    std::atomic<uint32_t> recentres_{0}; // written by the reader
    // Samples the reader has handed out, stream and pilot alike: the sound
    // card's clock, by which the writer tells a stream that paused.
    std::atomic<uint64_t> samplesServed_{0};

    // Writer only.
    uint32_t writePosition_ = 0;
    uint64_t nextWriteTimestamp_ = 0;
    int64_t blockArrivalNs_ = 0;
    uint64_t servedAtLastWrite_ = 0; // samplesServed_ at the last write
    uint32_t writtenTimestamp_ = 0;  // the first timestamp of the last write
    uint32_t filledAtLastWrite_ = 0; // what was buffered after it
    // A stream that came back behind its time line with too little
    // buffered, its pace not known yet: whether its blocks are held back,
    // samplesServed_ and the block's first timestamp at its return, what
    // the reader had left then, the buffer's level over the writes since,
    // and the earliest arrival the returning block could have had (see
    // noteReturnBlock; 0 while none is known).
    struct ReturnCheck {
        bool pending = false;
        bool holding = false; // its blocks not published yet
        uint64_t served = 0;
        uint32_t timestamp = 0;
        uint32_t leftAtReturn = 0;
        uint64_t levelSum = 0; // the level at each write since (see noteReturnBlock)
        uint32_t writes = 0;
        int64_t earliestNs = 0;
    } returnCheck_;
    bool levelOutOfBand_ = false;
    int64_t levelOutOfBandSinceNs_ = 0;
    uint32_t overflowBlocks_ = 0;
    uint32_t fillAverageBlocks_ = 0;
    float fillAverageSum_ = 0.0f;

    // Reader only.
    uint64_t lastReadTimestamp_ = 0;
    bool playingGeneratedPilot_ = false;
    uint64_t generatedPilotSamples_ = 0;
    uint64_t silenceSamples_ = 0;
    double pilotPhase_ = 0.0;
    float lastDelay_ = 0.0f;
    bool forceSilenceReport_ = false;
    bool suppressSilenceReport_ = false;
};

} // namespace player
