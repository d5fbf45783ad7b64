#pragma once
// The GPS time stamps an encoder puts into its stream (the extra values of
// a packet header), the ten most recent ones. The intake writes them for
// every packet with extras that it hands to the decoder; the GPS-aligned
// sound-card read consumes them.
//
// A slot is rewritten while the reader may be reading it (the intake runs
// round the ring whenever the reader lags ten stamps behind, as it does at
// long decoder delays), so each slot is a sequence lock: the intake makes
// its sequence count odd, stores the fields, and makes it even again; the
// reader copies the fields between two reads of the count and keeps the
// copy only when both reads agree on the same even count. Every field is an
// atomic, so a copy that overlaps a rewrite is a discarded copy, never a
// data race.
#include <array>
#include <atomic>
#include <cstdint>

namespace TRP {

struct StreamStampValues {
    double offset = 0.0;         // the header's 20-bit extra value, scaled
    uint32_t secondOfDay = 0;    // the 17-bit extra value
    uint64_t streamPosition = 0; // the packet's timestamp
};

struct StreamStamp {
    // Intake side: publishes `values` and marks the stamp valid.
    void store(const StreamStampValues& values)
    {
        // Each field is stored with release order, so a reader that sees a
        // new field also sees the odd count stored before it (no fences:
        // ThreadSanitizer follows the orders of the operations themselves).
        const uint32_t sequence = sequence_.load(std::memory_order_relaxed);
        sequence_.store(sequence + 1, std::memory_order_relaxed);
        valid.store(false, std::memory_order_release);
        offset_.store(values.offset, std::memory_order_release);
        secondOfDay_.store(values.secondOfDay, std::memory_order_release);
        streamPosition_.store(values.streamPosition, std::memory_order_release);
        sequence_.store(sequence + 2, std::memory_order_release);
        valid.store(true, std::memory_order_release);
    }

    // Reader side: a consistent copy into `out`, true when the stamp is
    // valid. False (with `out` untouched) while the intake rewrites the
    // slot, when it rewrote it during the copy, or when the stamp is not
    // valid; the reader never waits for the intake.
    bool load(StreamStampValues& out) const
    {
        const uint32_t before = sequence_.load(std::memory_order_acquire);
        if ((before & 1u) != 0)
            return false;
        // Acquire loads: the second read of the count cannot move before
        // them, and sees the odd count of any rewrite they caught.
        const bool isValid = valid.load(std::memory_order_acquire);
        StreamStampValues copy;
        copy.offset = offset_.load(std::memory_order_acquire);
        copy.secondOfDay = secondOfDay_.load(std::memory_order_acquire);
        copy.streamPosition = streamPosition_.load(std::memory_order_acquire);
        if (sequence_.load(std::memory_order_relaxed) != before || !isValid)
            return false;
        out = copy;
        return true;
    }

    // Cleared by the reader when it moves past the stamp, set by store().
    std::atomic<bool> valid{false};

private:
    std::atomic<uint32_t> sequence_{0}; // odd while store() runs
    std::atomic<double> offset_{0.0};
    std::atomic<uint32_t> secondOfDay_{0};
    std::atomic<uint64_t> streamPosition_{0};
};

struct StreamStampRing {
    static constexpr int kSize = 10;

    std::array<StreamStamp, kSize> stamps;
    std::atomic<int32_t> readIndex{0};  // moved only by the reader
    std::atomic<int32_t> writeIndex{0}; // moved only by the intake
    std::atomic<uint32_t> latestSecond{0};

    // Intake side (packet process thread).
    void write(double offset, uint32_t secondOfDay, uint64_t streamPosition)
    {
        const int32_t index = writeIndex.load(std::memory_order_relaxed);
        stamps[static_cast<size_t>(index)].store({offset, secondOfDay, streamPosition});
        latestSecond.store(secondOfDay, std::memory_order_relaxed);
        writeIndex.store((index + 1) % kSize, std::memory_order_release);
    }
};

} // namespace TRP
