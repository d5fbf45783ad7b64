#pragma once
// The MPX modulator: turns decoded blocks (five planes: left, right, the
// 38 kHz quadrature component and the quantiser steps of left and right) and
// the RDS waveform into the FM multiplex composite at the instance rate:
//
//   (L + R)/2 + (L - R)/2 sin 2θ + Q cos 2θ + g sin θ + RDS (sin 3θ or cos 3θ)
//
// with θ = 2π x the pilot phase, which the pilot lock keeps on the phase the
// stream carries. It works in overlapping frames of F samples advancing by
// H = F - 512: F = 1024 for ordinary streams, F = 8192 for streams of the
// extended type. Per frame the planes are windowed, band-limited (and for
// extended streams refined), the RDS waveform is shaped, the composite is
// built, kept within the stream's level by the peak control, optionally
// passed through the high tilt correction and overlap-added into the output
// ring, whose samples readOutput hands out with their pilot phases.
//
// Feeding it, per decoded block on the receiver worker:
//   modulator.pilotOn = info.pilotOn;
//   modulator.processBlock(info.timestamp, planes.plane(0), planes.stride(), info.sampleCount,
//                          info.pilotPhase, info.pilotPhaseTimestamp, peakLevel);
//   then the RDS waveform in chunks through writeRds, each followed by
//   readOutput (the player's output stage).
//
// Threads: every operation runs on the receiver worker; the per-stream values
// the packet thread stores (pilotLevel, rdsQuadrature, and the configuration's
// stream fields) are atomics. Real-time path: nothing is allocated or locked after
// construction; ring shortfalls are logged by the rings and answered with a
// reset.
#include <atomic>
#include <cstdint>

#include "player/aligned_buffer.h"
#include "player/carrier_table.h"
#include "player/emphasis.h"
#include "player/frame_window_set.h"
#include "player/morebits_filter.h"
#include "player/peak_control.h"
#include "player/pilot_lock.h"
#include "player/rds_shaper.h"
#include "player/sample_ring.h"

class QuillmuxInstanceConfig;

namespace player {

inline constexpr float kInitialPilotLevel = 0.09f;

template <uint32_t F>
class MPXModulator {
public:
    static constexpr uint32_t kFrameLength = F;
    static constexpr uint32_t kOverlap = 512;
    static constexpr uint32_t kHop = F - kOverlap;
    static constexpr uint32_t kRingCapacity = 16384;
    // The longest block one call takes; the decoder's blocks hold at most 4096.
    static constexpr uint32_t kMaxBlockLength = kRingCapacity;
    // Priming piece of writeRds: the RDS frame's length (2F + 64 floats).
    static constexpr uint32_t kRdsFrameFloats = 2 * F + 64;
    // Two RDS timestamps this close around the 2^32 circle (15 s) are
    // ordered across its wrap.
    static constexpr uint32_t kRdsWrapWindow = 2880000;

    // Reads the instance rate (config.sampleRate) once, here. Every frame reads
    // the stream values of the last reset packet from the configuration
    // (extendedStreamType, halfRate, codedSampleRate) and the high tilt
    // settings.
    explicit MPXModulator(QuillmuxInstanceConfig& config);
    MPXModulator(const MPXModulator&) = delete;
    MPXModulator& operator=(const MPXModulator&) = delete;

    // One decoded block: count samples (0 to 4096) of five planes, plane k at
    // planes + k x planeStride. blockPilotPhase (cycles) holds at
    // blockPilotPhaseTimestamp (the sample after the block for a packet).
    // peakLevel: the largest block level of the last 12 blocks, >= 0.
    void processBlock(uint64_t timestamp, const float* planes, uint32_t planeStride, uint32_t count,
                      double blockPilotPhase, uint64_t blockPilotPhaseTimestamp, float peakLevel);

    // RDS waveform samples starting at stream timestamp `timestamp`, against
    // rdsExpectedTimestamp: late samples are skipped, a gap is primed with
    // zeros, then frames run while they can.
    void writeRds(const float* samples, uint32_t count, uint64_t timestamp, float peakLevel);

    // One frame when the inputs hold one; false otherwise.
    bool processFrame(float peakLevel);

    // Empties the nine rings and restarts the output at `timestamp`.
    void reset(uint64_t timestamp);

    // Up to maxCount finished composite samples with their pilot phases;
    // *timestamp receives the stream timestamp of the first. The first 512
    // samples after a reset are restored to full gain and held to +-1.
    uint32_t readOutput(float* composite, float* phase, uint64_t* timestamp, uint32_t maxCount);

    // ---- settings stored by other parts of the player ----
    std::atomic<float> pilotLevel;          // pilot amplitude; the packet thread sets it from reset packets
    std::atomic<bool> rdsQuadrature{false}; // 57 kHz carrier cos 3θ instead of sin 3θ
    bool pilotOn = false;                   // the block's pilot flag, set by the worker before processBlock
    bool switching = false;                 // the worker switched modulators in the last two blocks

    // ---- state, read by the output stage and by tests ----
    bool streamReset = true;        // the output must fade in; cleared by the output stage
    uint64_t expectedTimestamp = 0; // the next block's timestamp
    uint64_t rdsExpectedTimestamp = 0;
    uint64_t outputTimestamp = 0;   // timestamp of the next sample readOutput hands out
    bool pilotWasOn = false;
    uint32_t resetCount = 0;        // resets so far (diagnostics and tests)

    PilotLock pilotLock;

    SampleRing rdsInputBuffer;
    SampleRing pilotPhaseBuffer;
    SampleRing pilot19Buffer;
    SampleRing pilot38Buffer;
    SampleRing pilot38ShiftedBuffer;
    SampleRing pilot57Buffer;
    MultiChannelSampleRing mpxAudioFrameInputBuffer;
    SampleRing mpxOutputBuffer;
    SampleRing phaseOutputBuffer;

    const FrameWindowSet& frameWindows() const { return frameWindows_; }
    uint32_t sampleRate() const { return sampleRate_; }
    const PeakControl& peakControl() const { return peakControl_; }
    // The pilot gain of each sample of the last frame.
    const float* pilotGainFrame() const { return pilotGainFrame_.data(); }

    // Counts the plane stage's band limits (two per plane for extended
    // streams), for tests of the frame step.
    uint32_t planeFilterCalls = 0;

private:
    // The block's four carriers into their rings; false when they did not all fit.
    bool writeCarriers(const float* phases, uint32_t count);
    void applyOverlapWindow(float* frame, const float* window) const { applyOverlapWindow(frame, window, frame); }
    // The same from `frame` into `out` (F floats).
    void applyOverlapWindow(const float* frame, const float* window, float* out) const;
    void shapeRds();
    void buildPilotGain(bool on, float level);
    void filterPlane(float* plane, float* steps, float thresholdFactor, float clampFactor, float floorSlope);
    void filterPlanePair(float* first, float* second);
    void filterPlaneToSpectrum(const float* plane, float* steps, float thresholdFactor, float clampFactor,
                               float floorSlope, float* spectrum);
    void filterSpectrumAgain(float* spectrum, float* plane);

    QuillmuxInstanceConfig& config_;
    const uint32_t sampleRate_;
    FrameWindowSet frameWindows_;
    MorebitsFilter morebitsFilter_;
    RdsShaper rdsShaper_;
    PeakControl peakControl_;
    CarrierTable carriers_;
    Emphasis highTiltEmphasis_;

    AlignedBuffer<float> blockPhase_;      // pilot phase of each sample of a block
    AlignedBuffer<float> carrierBlock_;    // four carriers of each sample of a block
    AlignedBuffer<float> framePlanes_;     // five planes of F
    // Planes 0-2 between their two band limits: three spectra of F + 2
    // floats, each on a 32-byte boundary for the aligned transforms.
    static constexpr uint32_t kSpectrumStride = F + 8;
    AlignedBuffer<float> planeSpectra_;
    AlignedBuffer<float> rdsFrame_;        // 2F + 64: the RDS frame (2F for the shaping), then pilot + RDS
    AlignedBuffer<float> pilotGainFrame_;  // F
    AlignedBuffer<float> phaseFrame_;      // H
    AlignedBuffer<float> carrierFrames_;   // four frames of F: sin θ, sin 2θ, 57 kHz, cos 2θ
    AlignedBuffer<float> compositeFrame_;  // F + 32
};

extern template class MPXModulator<1024>;
extern template class MPXModulator<8192>;

} // namespace player
