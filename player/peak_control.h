#pragma once
// The modulator's peak control: keeps every composite frame, including the
// peaks between samples, within the peak level the stream transmits (times
// the frame's taper, so overlapping frames' limits add up to the level).
//
// It works on a four-times oversampled copy of the frame. The excess beyond
// the limit is spread by a short raised-cosine kernel, band-limited to the
// bands that carry audio (mono 0-16.5 kHz and the stereo subcarrier
// 21.5-54.5 kHz, or mono only for half-rate streams, so the pilot and the
// RDS band get nothing) and subtracted; where the result still exceeds the
// limit, the audio part is faded towards zero with a linear release of 1/6400
// per sample while pilot and RDS pass unchanged. Extended streams first run
// three spectrally limited correction passes.
//
// Receiver worker thread only, inside the frame step; nothing is allocated
// after construction and nothing is kept from one frame to the next.
#include <cstdint>

#include "player/aligned_buffer.h"
#include "player/frame_kernels.h"
#include "player/peak_control_stage.h"

namespace player {

class PeakControl {
public:
    PeakControl(uint32_t frameLength, uint32_t sampleRate);

    // composite: N floats, rewritten; pilotRds: its pilot-and-RDS part.
    // peakLevel: L >= 0; extendedStream: run the correction passes;
    // halfRate: correct in the mono band only.
    void controlPeaks(float* composite, const float* pilotRds, float peakLevel, bool extendedStream, bool halfRate);

    const PeakControlStage& tables() const { return tables_; }
    // Per frame sample, the fraction of the audio part the last call removed.
    const float* reduction() const { return reduction_.data(); }
    // The band-limited correction the last call subtracted, M times (M
    // floats): the inverse transform's 1/M is applied where it is subtracted.
    const float* correction() const { return excessWork_.data(); }

private:
    // Whether any pass found an excess to correct.
    bool correctionPasses(FrameKernel kernel, float peakLevel);
    // Per-bin power of the audio part, the passes' spectral bound.
    void measureAudioPower();
    // N samples at the start of up to M, through a zero-padded spectrum.
    // With frameSpectrum, its first N + 2 floats of the spectrum are kept there.
    void interpolate(float* up, float* frameSpectrum);
    // The pilot-and-RDS part's interpolation, once per frame and only for
    // frames with something to correct.
    void interpolatePilotRds();
    // frameSpectrum_ -= gain x the first N + 2 floats of a correction's
    // spectrum (gain including the frame spectrum's 1/M).
    void subtractFromFrameSpectrum(const float* correctionSpectrum, float gain);

    PeakControlStage tables_;
    uint32_t n_;
    uint32_t m_;
    int orderN_;
    int orderM_;
    AlignedBuffer<float> upComposite_;    // M
    AlignedBuffer<float> upPilotRds_;     // M
    AlignedBuffer<float> spectrum_;       // M + 2
    AlignedBuffer<float> excess_;         // M
    AlignedBuffer<float> excessWork_;     // M
    AlignedBuffer<float> excessSpectrum_; // M + 2
    AlignedBuffer<float> reduction_;      // N
    AlignedBuffer<float> audioPart_;      // N
    AlignedBuffer<float> audioPower_;     // N/2 + 1
    AlignedBuffer<float> passCorrection_; // M: what the correction passes took out
    AlignedBuffer<float> keptPart_;       // N: the part the final fade keeps
    AlignedBuffer<float> frameSpectrum_;  // N + 2: the corrected oversampled frame's spectrum / M, bins 0 to N/2
    // 1/M: the inverse transforms here are left unscaled and this power of
    // two is folded into the gains next to them, which keeps every bit.
    float inverseScale_;
    bool pilotRdsInterpolated_ = false;
};

} // namespace player
