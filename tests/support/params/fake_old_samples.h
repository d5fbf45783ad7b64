/*
 * Stands in for a sample history by keeping its whole state in public fields, which a test can set
 * beforehand and inspect afterwards. Slot numbers are range-checked before they index the arrays,
 * so a bad slot reads as 0 and writes nothing.
 */
#pragma once
// A sample history for the scope parameters' tests: plain fields.

#include <array>

#include "params/old_samples.h"

class FakeOldSamples : public OldSamples {
public:
    float sampleRate() const override { return rate; }
    int ringLength() const override { return length; }
    std::int32_t writePosition() const override { return write; }
    std::int32_t readPosition(int slot) const override { return slot >= 0 && slot < kSlotCount ? reads[slot] : 0; }
    void setReadPosition(int slot, std::int32_t position) override
    {
        if (slot >= 0 && slot < kSlotCount)
            reads[slot] = position;
    }
    std::int32_t takeSampleCount(int slot) override
    {
        if (slot < 0 || slot >= kSlotCount)
            return 0;
        const std::int32_t m = counts[slot];
        // Taking a count resets it: with 5 stored, the first call returns 5 and the next 0.
        counts[slot] = 0;
        return m;
    }
    int requestedLength() const override { return requested; }
    // Only records the wish; ringLength() keeps its value.
    void requestLength(int samples) override { requested = samples; }
    int unitCount() const override { return units; }
    void finishPendingResizeIfIdle() override {}

    float rate = 192000.0f;
    // 768000 samples, four seconds at the default rate.
    int length = 192000 * 4;
    std::int32_t write = 0;
    std::array<std::int32_t, kSlotCount> reads{};
    std::array<std::int32_t, kSlotCount> counts{};
    int requested = 0;
    int units = 1;
};
