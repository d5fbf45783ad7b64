#pragma once
// Shapes the modulator's RDS frame: the F impulse samples of a frame, taken
// with F zeros after them, through the RDS shaping low-pass (RdsShapingMask)
// on a 2F-point transform grid; the first F samples of the result are the
// shaped frame.
//
// The filter is a fixed circular convolution with the low-pass's impulse
// response h (2F points), and the RDS generator's frames are sparse: each
// half bit is one impulse split over two neighbouring samples, about 25
// non-zero samples in 1024. Such a frame is shaped as the sum of one copy of
// h per non-zero sample, scaled and shifted, which takes a fraction of the
// forward and inverse transform; a frame with more non-zero samples than
// that pays off for goes through the transforms, as every frame of
// F = 8192 does (about 200 non-zero samples). The two ways agree up to
// rounding (both are the same linear filter).
//
// Receiver worker thread only; every buffer is made by the constructor.
#include <cstdint>

#include "player/aligned_buffer.h"
#include "player/spectral_mask.h"

namespace player {

class RdsShaper {
public:
    // frameLength: F, a power of two from 1024 up; rate: the instance rate.
    RdsShaper(uint32_t frameLength, uint32_t rate);

    // frame: 2F floats. Its first F samples are shaped in place; the other F
    // are scratch.
    void shape(float* frame);

    // The most non-zero samples a frame may have to be shaped as a sum of
    // pulses; a frame with more goes through the transforms.
    uint32_t maxPulses() const { return maxPulses_; }
    // Whether the last shape() summed pulses (for tests).
    bool lastSummedPulses() const { return lastSummedPulses_; }

    const RdsShapingMask& mask() const { return mask_; }
    // h shifted by F: response(d) for an offset d from -F to F - 1 at d + F
    // (empty where no frame is summed).
    const float* centredResponse() const { return centredResponse_.data(); }

private:
    bool shapeAsPulses(float* frame);
    void shapeThroughTransforms(float* frame);

    uint32_t frameLength_;
    int order_; // of the 2F-point transform
    RdsShapingMask mask_;
    uint32_t maxPulses_;
    bool lastSummedPulses_ = false;
    AlignedBuffer<float> centredResponse_; // 2F
    AlignedBuffer<float> spectrum_;        // 2F + 2
    AlignedBuffer<float> pulseValues_;     // maxPulses
    AlignedBuffer<uint32_t> pulsePositions_;
};

} // namespace player
