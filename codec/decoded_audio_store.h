#pragma once
// The hand-over point between block decoding (packet process thread) and
// playout (receiver worker): a ring of five sample planes indexed by stream
// timestamp, and a heap of block records with the earliest block on top.
//
// Blocks are decoded per stream context, so they can arrive out of timestamp
// order; the heap hands them back in order. The writer fills the ring slots
// of a block first and only then pushes the record under the mutex, so a
// reader that finds a record also finds its samples.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "codec/codec_reporter.h"
#include "stream/timestamp.h"

namespace codec {

// Five float planes of one block stream: 0 channel A, 1 channel B, 2 channel C
// (quad), 3 and 4 the quantizer step of each sample of A and B.
class SamplePlanes {
public:
    static constexpr int kPlaneCount = 5;
    // 15 s at 192 kHz: the store's ring.
    static constexpr uint32_t kRingCapacity = 2'880'000;
    // Every plane keeps this many spare slots behind `length`.
    static constexpr uint32_t kSpareSlots = 32;

    // Allocates (64-byte aligned) and zeroes five planes of length + 32 slots.
    explicit SamplePlanes(uint32_t length = kRingCapacity);

    float* plane(int index) { return storage_.get() + static_cast<size_t>(index) * stride_; }
    const float* plane(int index) const { return storage_.get() + static_cast<size_t>(index) * stride_; }
    // Slots between the starts of two planes.
    uint32_t stride() const { return stride_; }

    uint32_t length; // slots in use; in the store, the ring capacity

private:
    struct AlignedDelete {
        void operator()(float* p) const;
    };
    uint32_t stride_;
    std::unique_ptr<float[], AlignedDelete> storage_;
};

// The RDS content of one block.
struct RdsBlockData {
    static constexpr uint32_t kBitCapacity = 100;

    std::array<uint64_t, 2> bits{}; // bit i in word i / 64 at position i % 64; bits from bitCount on are 0
    uint32_t bitCount = 0;          // 0 to 63
    float bitPhase = 0.0f;          // fraction of one RDS bit period, steps of 2^-16
    bool phaseFlag7 = false;
    bool phaseFlag6 = false;

    bool bit(uint32_t index) const { return index < kBitCapacity && ((bits[index / 64] >> (index % 64)) & 1u) != 0; }
    void setBit(uint32_t index, bool value)
    {
        if (index >= kBitCapacity)
            return;
        const uint64_t mask = uint64_t{1} << (index % 64);
        bits[index / 64] = value ? (bits[index / 64] | mask) : (bits[index / 64] & ~mask);
    }
};

// The record of one decoded block.
struct DecodedBlockInfo {
    uint64_t timestamp = 0;   // first sample, output rate; the 32-bit wire value zero-extended
    uint32_t sampleCount = 0; // output-rate samples the block occupies in the planes
    RdsBlockData rds;
    float rdsGain = 0.0f;
    float pilotPhase = 0.0f;            // 0.0 to 1.0 of a pilot cycle
    uint64_t pilotPhaseTimestamp = 0;   // (timestamp + duration) mod 2^32: the block's end
    bool pilotOn = false;
    int64_t arrivalTime = 0;            // steady clock, ns
    // Rebuilt by packet recovery: arrivalTime is that of the packet that
    // completed its recovery, later than the block's own would have been.
    bool recovered = false;
    float gain = 1.0f;

    // The block's first sample on the timestamp circle.
    Timestamp start() const { return Timestamp(timestamp); }
};

// A queued record with the ring slot where its samples begin.
struct QueuedBlock {
    DecodedBlockInfo info;
    uint32_t ringStart = 0;
};

// Binary heap of block records of fixed capacity, earliest on top.
class DecodedBlockQueue {
public:
    static constexpr uint32_t kCapacity = 1411;

    uint32_t size() const { return size_; }
    void clear() { size_ = 0; }
    const QueuedBlock& top() const { return records_[0]; }
    // Refuses (false) when full.
    bool push(const QueuedBlock& record);
    // Removes the top; the queue must not be empty.
    void pop();

private:
    std::array<QueuedBlock, kCapacity> records_{};
    uint32_t size_ = 0;
};

class DecodedAudioStore {
public:
    // `capacity`: ring slots per plane (15 s at 192 kHz by default). The
    // reporter receives the "queue full" line.
    explicit DecodedAudioStore(uint32_t capacity = SamplePlanes::kRingCapacity, CodecReporter reporter = {});
    DecodedAudioStore(const DecodedAudioStore&) = delete;
    DecodedAudioStore& operator=(const DecodedAudioStore&) = delete;

    uint32_t capacity() const { return planes_.length; }

    enum class WriteResult {
        Stored,
        QueueFull,  // the record queue holds its maximum: the block is lost (logged as critical)
        DoesNotFit, // more samples than the ring or `block` holds: nothing written (logged)
    };

    // Writer side (packet process thread; one writer): copies
    // `info.sampleCount` samples of each plane of `block` into the ring at the
    // block's stream position, then queues the record.
    WriteResult writeBlock(const DecodedBlockInfo& info, const SamplePlanes& block);

    // writeBlock for a block decoded at a lower rate: sample i of each plane
    // of `block` goes to output sample i * upsampling, the output samples
    // between stay 0.0 (zero stuffing), written straight into the ring.
    // `info.sampleCount` is the output count, a multiple of `upsampling`.
    WriteResult writeStuffedBlock(const DecodedBlockInfo& info, const SamplePlanes& block, uint32_t upsampling);

    // Reader side (receiver worker): takes the earliest record and copies
    // min(sampleCount, destination.length) samples of every plane out of the
    // ring into `destination`. False when nothing is queued.
    bool takeBlock(DecodedBlockInfo& info, SamplePlanes& destination);

    // The timestamp of the block takeBlock() would hand out next, without
    // taking it; empty when nothing is queued.
    std::optional<Timestamp> nextTimestamp() const;

    // Empties the queue; the ring keeps its samples.
    void clear();

    uint32_t queuedBlocks() const;

    // Ring slot of sample `index` of a block that starts at the (unwrapped)
    // stream position `position`.
    uint32_t ringSlot(uint64_t position, uint32_t index) const;

    // The stream position a block's 32-bit timestamp stands for: the value
    // nearest to the previous block's position that agrees with it modulo
    // 2^32 (the first block is placed relative to 2^32). The ring is indexed by this position rather than by the wire
    // timestamp: 2^32 is no multiple of the ring's capacity, so indexing by
    // the wire value would make the ring jump back by 2^32 mod capacity
    // (887,296 slots at 15 s) every time the timestamp wraps (every 6.2 h at
    // 192 kHz) and overwrite blocks still waiting to be played.
    // Writer thread only.
    uint64_t streamPosition(uint64_t timestamp);

    // Read access to the ring for tests and diagnostics (no lock).
    const SamplePlanes& ring() const { return planes_; }

private:
    WriteResult queueRecord(const DecodedBlockInfo& info, uint32_t start);

    SamplePlanes planes_;
    DecodedBlockQueue queue_;
    mutable std::mutex mutex_;
    CodecReporter reporter_;
    // The writer's last block position; touched by the writer thread only.
    uint64_t lastPosition_ = uint64_t{1} << 32;
};

} // namespace codec
