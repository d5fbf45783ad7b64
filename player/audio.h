#pragma once
// Base of the small signal-processing blocks (tilt correction, high-tilt
// emphasis, test-tone synthesiser, the web scope's history and spectrum):
// 64-byte-aligned allocation, one set of frame-geometry fields, pointers to
// an owner's shared work areas, a history ring, and four virtual operations.
// Owners drive their blocks mostly through the blocks' own operations; the
// base supplies the defaults those blocks keep.
//
// Not thread-safe: each block is used by its owner's thread only.
#include <cstdint>

#include "platform/aligned_new.h"

namespace player {

// A shared sample-buffer block handed to a block by its owner: three work
// areas of 132,096, 65,552 and 65,552 floats back to back (1,052,800 bytes),
// or null.
struct AudioBlockBuffers {
    float* sharedBlock = nullptr;
};

class Audio : public platform::AlignedNew<Audio> {
public:
    static constexpr int32_t kWorkArrayAOffset = 132096; // floats into the shared block
    static constexpr int32_t kWorkArrayBOffset = 197648;

    Audio() = default;
    virtual ~Audio() = default;
    Audio(const Audio&) = delete;
    Audio& operator=(const Audio&) = delete;

    // The base holds no running state that any block reads; overrides call
    // it first, then set their own start values.
    virtual void reset() {}
    // Takes nine 32-bit values and does nothing; no block overrides it.
    virtual void configure(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {}
    // Appends blockLength values of blockSource to the history ring, value by
    // value, wrapping at historyLength. Nothing happens for blockLength <= 0.
    virtual void process();

    // Attaches the owner's shared block: workArrayA and workArrayB point into
    // it, or are null with it.
    void setBlockBuffers(const AudioBlockBuffers& buffers);

    // Sets the order-dependent geometry (fftOrder, fftSize, fftMask,
    // halfSize, halfMask); hopSize, blockLength and historyLength keep their
    // values.
    void setFftOrder(int32_t order);

    float sampleRate = 0.0f;   // Hz; the owner sets it
    int32_t overlapShift = 2;  // hop = halfSize >> overlapShift on a size change
    int32_t blockLength = 14336;
    int32_t fftOrder = 13;
    float* workArrayA = nullptr;
    float* workArrayB = nullptr;
    float* sharedBlock = nullptr;
    int32_t fftSize = 8192;
    int32_t hopSize = 1024;
    int32_t fftMask = 8191;
    int32_t halfSize = 4096;   // index of the last spectrum bin
    int32_t halfMask = 4095;
    int32_t historyLength = 14338;
    const float* blockSource = nullptr;
    float* history = nullptr;
    int32_t historyPosition = 0;
};

// State of the tilt correction of the FM output: four first-order sections
// in two pairs, for two channels. The output applies the sections and updates
// the coefficients; the block itself only holds them.
class Tilt : public Audio {
public:
    Tilt() { reset(); }

    // Makes the first section pair transparent and clears every section's
    // state; pole2, gain2 and the geometry keep their values.
    void reset() override;

    float rc = 5.0f;
    float combinedRc = 5.0f;
    float rc2 = 5.0f;
    bool rc2LinkedToRc = true;
    float cascadeFactor = 1.0f;
    double sectionState[4][2] = {};
    double pole1 = 1.0;
    double gain1 = 0.0;
    double pole2 = 0.0;
    double gain2 = 0.0;
};

} // namespace player
