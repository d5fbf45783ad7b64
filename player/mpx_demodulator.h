#pragma once
// The monitoring demodulator: turns the FM composite the player sends out
// (mono, 19 kHz pilot, 38 kHz stereo difference, 57 kHz RDS) back into left,
// right, quadrature and RDS signals, so the studio hears what the
// transmitter will send.
//
// Frames of 4096 composite samples advance by 3072; every band is cut out in
// the frequency domain (one forward transform per frame, a spectral mask and
// an inverse per band) and overlap-added into a ring per output. A phase-
// locked loop on the band-limited pilot gives the phase of every sample, from
// which the 38 and 57 kHz carriers are read out of the carrier table.
//
// Every frame adds 3072 samples to each output ring, all belonging to the same
// 3072 composite samples, so read() hands out aligned records.
//
// Non-finite input never stays: a non-finite composite sample is taken as 0
// at the frame head, and the loop's phase, step and pilot level are reset when
// they stop being finite, so one bad sample cannot silence the output for good.
//
// Threads: one thread only (the receiver worker, through the monitoring
// feed) writes the input ring, calls read() and sets the de-emphasis. Nothing
// allocates after construction.
#include <cstdint>

#include "logging/logger.h"
#include "player/aligned_buffer.h"
#include "player/carrier_table.h"
#include "player/frame_window_set.h"
#include "player/sample_ring.h"
#include "player/spectral_mask.h"

namespace player {

// One output record of read(), channels in this order.
struct DemodulatedFrame {
    float left;
    float right;
    float quad;
    float pilot;     // the loop's phase of the following sample, in cycles
    float rds;
    float composite; // the composite sample itself
};
static_assert(sizeof(DemodulatedFrame) == 6 * sizeof(float));

enum class DeemphasisMode : int32_t { none = 0, us50 = 1, us75 = 2 };

class MPXD {
public:
    static constexpr int kOrder = 12;
    static constexpr uint32_t kFrame = 4096;
    static constexpr uint32_t kHop = 3072;
    static constexpr uint32_t kWork = kFrame + 32;
    static constexpr uint32_t kRingSamples = 192000;
    static constexpr uint32_t kBins = kFrame / 2 + 1;
    static constexpr float kInitialPilotPower = 0.00405f; // a sine of amplitude 0.09

    explicit MPXD(QuillLogger::Logger& logger);

    // Designs the band masks for the rate and sets the loop's nominal step.
    void setup(uint32_t sampleRate);

    // Composite in: what does not fit is dropped by the ring, which logs.
    void write(const float* composite, uint32_t count) { inputBuffer.write(composite, count); }

    // Runs one demodulation step (at most one frame) and hands out what it
    // completed, at most min(capacity, 3072) records. 0 once the input holds
    // less than a frame.
    uint32_t read(DemodulatedFrame* out, uint32_t capacity);

    // De-emphasis of left and right from the next frame on; the gain table is
    // rebuilt only when the mode changes.
    void setDeemphasis(DeemphasisMode mode);
    DeemphasisMode deemphasis() const { return deemphasisMode_; }
    // Gain of bin k (0..2048) of the current table.
    float deemphasisGain(uint32_t bin) const { return deemphasisGain_[bin]; }

    float pllStep() const { return pllStep_; }
    float pllPhase() const { return pllPhase_; }
    float nominalStep() const { return nominalStep_; }
    float pilotPower() const { return pilotPower_; }
    bool rdsUseCosine() const { return rdsUseCosine_; }
    const SpectralMask& audioKernel() const { return audioKernel_; }
    const SpectralMask& pilotKernel() const { return pilotKernel_; }
    const SpectralMask& rdsKernel() const { return rdsKernel_; }
    uint32_t sampleRate() const { return sampleRate_; }

    // The demodulator's rings, named as in its log lines.
    SampleRing inputBuffer;
    SampleRing pilotReconstructionBuffer;
    SampleRing leftReconstructionBuffer;
    SampleRing rightReconstructionBuffer;
    SampleRing pilotOutputBuffer;
    SampleRing rdsReconstructionBuffer;
    SampleRing quadReconstructionBuffer;

private:
    void demodulate();
    void takeFrame();
    void recoverPilot();
    void trackPilot();
    void reconstructStereo();
    void bandLimit(float* signal, const SpectralMask& kernel);
    void applyDeemphasis(float* signal);
    void synthesize(float* signal, SampleRing& ring);

    // Loop constants (radians per sample; not rescaled for other rates).
    const float phaseGain_ = 0.01f;
    const float stepGain_ = 0.00005f;
    const float inverseTwoPi_ = 0.15915494f;
    const float minStep_ = 0.6152286f;
    const float maxStep_ = 0.6283185f;
    float pllPhase_ = 0.0f;
    float pllStep_ = 0.0f;
    float nominalStep_ = 0.0f;
    float differenceScale_ = 0.0f;
    float pilotDelay2_ = 0.0f;
    float pilotDelay1_ = 0.0f;
    float pilotPower_ = kInitialPilotPower;
    bool rdsUseCosine_ = false;
    uint32_t sampleRate_ = 0;

    CarrierTable carrierTable_;
    FrameWindowSet windows_;
    SpectralMask audioKernel_;
    SpectralMask pilotKernel_;
    SpectralMask rdsKernel_;

    AlignedBuffer<float> frame_;
    AlignedBuffer<float> monoSignal_;
    AlignedBuffer<float> differenceSignal_;
    AlignedBuffer<float> pilotSignal_;
    AlignedBuffer<float> rdsSineSignal_;
    AlignedBuffer<float> rdsCosineSignal_;
    AlignedBuffer<float> quadSignal_;
    AlignedBuffer<float> leftSignal_;
    AlignedBuffer<float> rightSignal_;
    AlignedBuffer<float> rawComposite_;
    AlignedBuffer<float> pilotPhase_;
    AlignedBuffer<float> deemphasisGain_;
    DeemphasisMode deemphasisMode_ = DeemphasisMode::none;
    DeemphasisMode tableMode_ = DeemphasisMode::none; // mode the table was last built for
};

} // namespace player
