#pragma once
// The receiver's worker thread: takes the decoded blocks in timestamp order
// and plays each through the selected modulator, the RDS generator and the
// output stage into the MPX output buffer.
//
// When the next block in order is missing the worker waits for it as long as
// the sound card is still served from the stream; once the sound-card side
// reports a read the stream did not fill, it jumps to the earliest stored
// block ("Buffer empty: had to jump from {} to {}", a new statistics period
// and a restart of the speed measurement, unless a timestamp move announced
// the jump). A block behind the next expected timestamp (within the 15 s
// window) is dropped, never played: the output never goes back in time; so
// is one that came ahead of the stream (its timestamp against its arrival
// time, net/arrival_offset.h): a copy with a forged timestamp.
// While it waits it sleeps: it wakes for a decoded block, a short
// read, a stop, or, while a block is missing, after kGapRecheck at the
// latest (a second look that costs little and never leaves a gap waiting).
//
// Per block the worker also keeps the largest header gain of the last 12
// blocks (the peak ceiling of the modulators), measures the incoming stream's
// speed, and selects the modulator from the stream's extended-type flag,
// keeping the RDS messages quiet for the switching block and the next.
//
// Threads: its own thread (start/stop), or pumpOnce() from a test. Nothing
// is allocated per block.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "codec/decoded_audio_store.h"
#include "net/arrival_offset.h"
#include "net/playout_sync.h"
#include "player/stream_speed_counter.h"

class QuillmuxInstanceConfig;

namespace player {

// Where the worker's blocks come from (the decoded-audio store).
class DecodedBlockSource {
public:
    virtual ~DecodedBlockSource() = default;
    // Timestamp of the earliest stored block, if any.
    virtual std::optional<uint64_t> earliestTimestamp() const = 0;
    // Takes the earliest block and copies min(sampleCount, planes.length)
    // samples of each plane; false when none is stored.
    virtual bool takeEarliest(codec::DecodedBlockInfo& info, codec::SamplePlanes& planes) = 0;
};

// The decoded-audio store as the worker's block source.
class StoreBlockSource final : public DecodedBlockSource {
public:
    explicit StoreBlockSource(codec::DecodedAudioStore& store) : store_(store) {}
    std::optional<uint64_t> earliestTimestamp() const override
    {
        const auto next = store_.nextTimestamp();
        return next ? std::optional<uint64_t>(next->value()) : std::nullopt;
    }
    bool takeEarliest(codec::DecodedBlockInfo& info, codec::SamplePlanes& planes) override
    {
        return store_.takeBlock(info, planes);
    }

private:
    codec::DecodedAudioStore& store_;
};

// What the worker drives per block: the modulators, the RDS generator and
// the output stage.
class BlockPlayout {
public:
    virtual ~BlockPlayout() = default;
    // planes hold at least info.sampleCount samples per plane. peakGain: the
    // largest header gain of the last 12 blocks. use8192: the modulator for
    // extended streams. quietRdsLog: a modulator switch is under way.
    virtual void playBlock(const codec::DecodedBlockInfo& info, const codec::SamplePlanes& planes, float peakGain,
                           bool use8192, bool quietRdsLog) = 0;
    // The incoming stream's measured speed after every block (-1 while not
    // known): the stream-synchronised output paces the card by it.
    virtual void publishIncomingSpeed(double speed) = 0;
};

class ReceiverWorker {
public:
    static constexpr uint32_t kMaxBlockSamples = 10240; // the longest block the decoder admits
    static constexpr int kGainHistory = 12;
    static constexpr std::chrono::milliseconds kGapRecheck{5};

    ReceiverWorker(QuillmuxInstanceConfig& config, Networking::PlayoutSync& sync, DecodedBlockSource& blocks,
                   BlockPlayout& playout, const std::atomic<bool>& extendedStream, uint32_t sampleRate = 192000);
    ~ReceiverWorker();
    ReceiverWorker(const ReceiverWorker&) = delete;
    ReceiverWorker& operator=(const ReceiverWorker&) = delete;

    void start();
    // Wakes the worker and joins it; a pass under way finishes its in-order blocks.
    void stop();

    enum class PassResult {
        StoreEmpty, // nothing stored
        Waiting,    // the next block in order is missing and the output is still served
        Interrupted // the store emptied between look and take
    };
    // One pass of the worker without waiting: takes every block that follows
    // (or jumps when the output ran short). Tests drive the worker with it.
    PassResult pumpOnce();

    // Speed of the incoming stream (-1 while not known), for the outputs.
    double packetSpeed() const { return packetSpeed_.load(std::memory_order_relaxed); }
    bool use8192() const { return use8192_; }
    uint64_t blocksTaken() const { return blocksTaken_.load(); }
    uint64_t passes() const { return passes_.load(); }
    // Blocks dropped because they lay behind the playout position or came
    // ahead of the stream.
    uint64_t blocksDropped() const { return blocksDropped_.load(); }

private:
    void run();
    void takeBlock(uint64_t head, bool jump);

    QuillmuxInstanceConfig& config_;
    Networking::PlayoutSync& sync_;
    DecodedBlockSource& blocks_;
    BlockPlayout& playout_;
    const std::atomic<bool>& extendedStream_;
    const uint32_t sampleRate_;

    codec::SamplePlanes blockBuffer_;
    codec::DecodedBlockInfo block_;
    float gainHistory_[kGainHistory] = {1.0f};
    int gainHistoryIndex_ = 0;
    StreamSpeedCounter speedCounter_;
    std::atomic<double> packetSpeed_{-1.0};
    bool use8192_ = true;
    int32_t selectorCountdown_ = 0;
    std::atomic<uint64_t> blocksTaken_{0};
    std::atomic<uint64_t> passes_{0};
    std::atomic<uint64_t> blocksDropped_{0};
    Networking::ArrivalOffset offset_; // of the blocks taken in order
    std::thread thread_;
};

} // namespace player
