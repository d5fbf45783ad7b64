#pragma once
// The sample history behind the web scope and spectrum, as the parameters
// see it. The web subsystem owns the real history (a 192 kHz ring fed by the
// decoding side); the parameters need only these few operations.

#include <cstdint>

class OldSamples {
public:
    static constexpr int kSlotCount = 31;   // one per session index
    static constexpr int kUnitSamples = 65536;

    virtual ~OldSamples() = default;

    virtual float sampleRate() const = 0;
    virtual int ringLength() const = 0;
    virtual std::int32_t writePosition() const = 0;
    // Where the web session of a slot starts reading (recorded per request).
    virtual std::int32_t readPosition(int slot) const = 0;
    virtual void setReadPosition(int slot, std::int32_t position) = 0;
    // Samples the scope producer prepared for a slot (-1 = none); the
    // parameter reads it and resets it to 0.
    virtual std::int32_t takeSampleCount(int slot) = 0;
    // The longest window asked for; raised, never lowered, by requestLength.
    virtual int requestedLength() const = 0;
    virtual void requestLength(int samples) = 0;
    // Window unit of 65,536 samples that every request adds (1 by default).
    virtual int unitCount() const = 0;
    // Frees a replaced buffer once no session reads it (bounded waits).
    virtual void finishPendingResizeIfIdle() = 0;
};
