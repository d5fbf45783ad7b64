#pragma once
// The GPS time stamps an encoder puts into its stream (the extra values of
// a packet header), the ten most recent ones. The intake writes them for
// every packet with extras that it hands to the decoder; the GPS-aligned
// sound-card read consumes them. Each record is published by its valid
// flag, stored last, so the reader never sees a half-written stamp.
#include <array>
#include <atomic>
#include <cstdint>

namespace TRP {

struct StreamStamp {
    double offset = 0.0;        // the header's 20-bit extra value, scaled
    uint32_t secondOfDay = 0;   // the 17-bit extra value
    uint64_t streamPosition = 0; // the packet's timestamp
    std::atomic<bool> valid{false};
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
        StreamStamp& stamp = stamps[static_cast<size_t>(index)];
        stamp.valid.store(false, std::memory_order_relaxed);
        stamp.offset = offset;
        stamp.secondOfDay = secondOfDay;
        stamp.streamPosition = streamPosition;
        stamp.valid.store(true, std::memory_order_release);
        latestSecond.store(secondOfDay, std::memory_order_relaxed);
        writeIndex.store((index + 1) % kSize, std::memory_order_release);
    }
};

} // namespace TRP
