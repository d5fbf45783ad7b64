#pragma once
// Lock-free single-producer single-consumer float rings that join the stages
// of the playout chain, and the five-plane variant that carries the decoded
// planes into the modulator.
//
// Sample number k of the stream lives in slot k mod capacity; the two
// free-running 64-bit counters (samples ever written, samples ever read) are
// never reduced, so indexing stays continuous past 2^32 samples. Only the
// writer advances writeCounter, only the reader advances readCounter; each
// side loads the other's counter to learn how far it may go. The writer
// stores slots before it advances its counter, the reader copies before it
// advances its own, so neither side ever waits or takes a lock.
//
// Shortfalls are never waited for: a reader gets zeros and a log line, a
// writer loses the excess and logs it, an overlap-add frame that does not fit
// whole is refused whole. The lines are logged every time (the logger itself
// never blocks). Nothing allocates after construction.
#include <atomic>
#include <cstdint>
#include <string>

#include "logging/logger.h"
#include "player/aligned_buffer.h"

namespace player {

// Counters, name and logger shared by both ring kinds.
class RingCounters {
public:
    RingCounters(std::string name, QuillLogger::Logger& logger, uint32_t capacity);

    uint32_t capacity() const { return capacity_; }
    const std::string& name() const { return name_; }

    // Readable samples: writeCounter - readCounter from one snapshot (write
    // counter loaded first), 0 while the read counter is ahead (possible only
    // while the owner restarts the ring).
    uint32_t available() const;

    // Restarts the stream at `position` (0 for the owners' resets): the write
    // counter is stored first, then the read counter. Only from the thread
    // that is both the reader and the writer. The slots keep their contents.
    void resetCounters(uint64_t position = 0);

    uint64_t readCounter() const { return readCounter_.load(); }
    uint64_t writeCounter() const { return writeCounter_.load(); }

protected:
    uint32_t slotOf(uint64_t counter) const
    {
        return isPowerOfTwo_ ? static_cast<uint32_t>(counter & mask_) : static_cast<uint32_t>(counter % capacity_);
    }
    // The run a write or read may take, from one snapshot of both counters
    // (write counter loaded first).
    struct Run {
        uint64_t first; // counter value of its first sample
        uint32_t count;
    };
    // Up to count free slots from the write counter; a shortfall is logged
    // here, before anything is copied.
    Run claimWrite(uint32_t count);
    // Up to count readable samples from the read counter.
    Run claimRead(uint32_t count) const;
    // After the copy: consumes min(slide, copied) and logs a shortfall.
    void finishRead(uint32_t count, uint32_t copied, uint32_t slide);

    static_assert(std::atomic<uint64_t>::is_always_lock_free);
    std::atomic<uint64_t> readCounter_{0};
    std::atomic<uint64_t> writeCounter_{0};
    QuillLogger::Logger& logger_;
    const std::string name_;
    const uint32_t capacity_;
    const bool isPowerOfTwo_;
    const uint64_t mask_;
};

class SampleRing : public RingCounters {
public:
    // Capacity in samples (1,024 to 192,000 in the program); slots start at 0.0.
    SampleRing(std::string name, QuillLogger::Logger& logger, uint32_t capacity);

    // Copies min(count, available) samples to destination and consumes
    // min(slide, copied) of them: the rest open the next read (a sliding
    // window). A shortfall is logged and the rest of destination is set to
    // 0.0, so destination always receives count samples. Returns the number
    // copied.
    uint32_t read(float* destination, uint32_t count, uint32_t slide);
    // As read, but when all count samples are there and lie in one run of
    // slots, returns those slots instead of copying them out; otherwise reads
    // into destination and returns destination. Spares a frame's copy of a
    // read-only window. The slots stay as they are only until the next write,
    // so this is for an owner that writes and reads the ring on one thread
    // and uses the window before writing again.
    const float* readInPlace(float* destination, uint32_t count, uint32_t slide);

    // Appends what fits of count samples and returns how many were stored;
    // a shortfall is logged first, the excess is dropped.
    uint32_t write(const float* source, uint32_t count);

    // The slots of the next count samples, for a writer that computes them
    // in place instead of copying them in: firstCount slots from first, the
    // rest from second (slot 0). first is null when fewer than count slots
    // are free (nothing is logged then). The samples count once publish
    // advances the write counter by them.
    struct WriteSlots {
        float* first;
        uint32_t firstCount;
        float* second;
    };
    WriteSlots slotsToWrite(uint32_t count);
    void publish(uint32_t count) { writeCounter_.fetch_add(count); }

    // One frame of an overlap-add synthesis: the first count - hop samples
    // are added onto the tail the previous frame left beyond the write
    // counter, the last hop are stored, and the ring advances by hop. A frame
    // that does not fit whole (unread + count > capacity) is refused and
    // logged: nothing changes. Callers keep hop <= count <= capacity and
    // count - hop <= hop; a frame with hop > count is ignored. Returns false
    // when the frame was refused or ignored.
    bool writeOverlapAdd(const float* frame, uint32_t count, uint32_t hop);

    // Sets the count slots from the write counter on to 0.0: the unfinished
    // overlap tail that the next overlap-add frame adds onto. Owners call it
    // after resetCounters so a restarted synthesis starts from silence.
    void clearAhead(uint32_t count);

    // The slots, for tests and owners that inspect what a ring holds.
    const float* slots() const { return data_.data(); }

private:
    AlignedBuffer<float> data_;
};

// Five decoded planes behind one pair of counters. The caller's blocks hold
// their planes `blockStride` samples apart; the ring's own planes are only
// `capacity` long.
class MultiChannelSampleRing : public RingCounters {
public:
    static constexpr uint32_t kPlanes = 5;

    MultiChannelSampleRing(std::string name, QuillLogger::Logger& logger, uint32_t capacity, uint32_t blockStride);

    // As SampleRing::write, for all planes at once; returns samples per plane.
    uint32_t write(const float* source, uint32_t count) { return write(source, count, blockStride_); }
    // The same for a block whose planes lie sourceStride samples apart.
    uint32_t write(const float* source, uint32_t count, uint32_t sourceStride);
    // As SampleRing::read; every plane of destination receives count samples.
    uint32_t read(float* destination, uint32_t count, uint32_t slide) { return read(destination, count, slide, blockStride_); }
    // The same into planes destinationStride samples apart (a frame buffer
    // needs no more than one frame per plane), copying only the first
    // `planes` planes: the counters move as for all five, so a reader that
    // needs fewer planes in some frames stays in step.
    uint32_t read(float* destination, uint32_t count, uint32_t slide, uint32_t destinationStride,
                  uint32_t planes = kPlanes);

    uint32_t blockStride() const { return blockStride_; }

private:
    const uint32_t blockStride_;
    AlignedBuffer<float> planes_; // plane p at p * capacity
};

} // namespace player
