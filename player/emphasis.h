#pragma once
// The high tilt correction: a first-order high-frequency boost, 1 + jf/fc
// in shape with fc = 10^6 / (2π τ) for a time constant τ in microseconds,
// that makes up for a first-order low-pass (an RC circuit) in the sound
// card's output. It is no FM pre-emphasis.
//
// The block filters no samples by itself. updateResponse() designs the
// complex response on the owner's FFT grid (bins 0 to N/2 of an N-point real
// transform) and keeps it until τ, the rate or N change; filterFrame()
// applies it to one frame. The design runs at eight times the rate with
// five transforms of up to 32,768 points, on the owner's real-time thread
// once per change of τ; nothing is allocated after setFftOrder.
//
// A time constant too small for the design (fc at or above 4 x the rate, the
// bilinear warp's limit, with a margin: τ below kMinimumTimeConstantUs at
// 192 kHz) or not a number is treated as off: the response is 1 and owners
// skip the transforms (timeConstantUsable). Such a design would otherwise
// put garbage or NaN into every frame.
#include <cstdint>

#include "player/aligned_buffer.h"
#include "player/audio.h"

namespace player {

class Emphasis : public Audio {
public:
    static constexpr float kMinimumTimeConstantUs = 0.25f;
    static constexpr int32_t kResponseFloats = 131136;

    Emphasis();

    // The base reset, then τ 25 µs and both mode flags off; the design
    // record and the response stay.
    void reset() override;

    // Whether a time-constant setting (µs) leads to a usable boost at this
    // sample rate: finite, at least kMinimumTimeConstantUs and its corner
    // below the design's limit.
    static bool timeConstantUsable(float timeConstantUs, float sampleRate);

    // Brings `response` up to date with timeConstantUs, sampleRate and the
    // FFT order; returns at once when none of them changed since the last
    // design (a value that is not a number never compares equal).
    void updateResponse();

    // Audio's geometry, and the spectrum buffer filterFrame uses for N: the
    // one allocation a change of N makes, never on the frame path.
    void setFftOrder(int32_t order);

    // Forward transform of the frame's first N floats, complex product with
    // the response for bins 0 to N/2, inverse transform back into them.
    // Through the block's own spectrum buffer: transforms in place would
    // have the FFT library allocate a work buffer on every frame.
    void filterFrame(float* frame);

    bool useTimeConstant = false;
    float timeConstantUs = 25.0f;
    bool designFir = false;
    bool designedFir = false;
    bool preEmphasis = true;
    float designedCoefficient = -1.0f;
    float designedSampleRate = -1.0f;
    int32_t designedLength = -1;
    // The design buffer; after a design, bin k's real part at 2k and
    // imaginary part at 2k + 1, for k = 0 to N/2.
    AlignedBuffer<float> response;

private:
    void designIdentity();
    void designBoost(float cornerHz);

    AlignedBuffer<float> frameSpectrum_; // N + 2 floats
};

} // namespace player
