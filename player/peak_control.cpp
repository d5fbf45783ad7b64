#include "player/peak_control.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "player/frame_kernels.h"
#include "player/real_fft.h"

namespace player {
namespace {

constexpr float kReleasePerSample = 1.0f / 6400.0f;
constexpr float kAudioFloor = 1.0f / 65535.0f;

constexpr uint32_t kReleaseRun = 8;

// Whether the run of kReleaseRun floats holds +0 only (all bits clear).
bool runIsPlusZero(const float* x)
{
    uint32_t bits = 0;
    for (uint32_t k = 0; k < kReleaseRun; ++k)
        bits |= std::bit_cast<uint32_t>(x[k]);
    return bits == 0;
}

// reduction[i] = max(reduction[i], carry), carry = reduction[i] - weight[i]
// / 6400, from the first sample up (and below, from the last down). Each
// step waits for the one before, so runs that cannot change are stepped
// over: a carry below 0 leaves a +0 sample at +0 (the reductions are +0 to 1
// or not a number) and comes out of it as -weight / 6400, the same bits as
// the step-by-step loop.
void releaseForward(float* reduction, const float* weight, uint32_t n)
{
    float carry = 0.0f;
    for (uint32_t start = 0; start < n; start += kReleaseRun) {
        const uint32_t end = std::min(start + kReleaseRun, n);
        if (carry < 0.0f && end - start == kReleaseRun && runIsPlusZero(reduction + start)) {
            carry = 0.0f - weight[end - 1] * kReleasePerSample;
            continue;
        }
        for (uint32_t i = start; i < end; ++i) {
            reduction[i] = std::max(reduction[i], carry);
            carry = reduction[i] - weight[i] * kReleasePerSample;
        }
    }
}

void releaseBackward(float* reduction, const float* weight, uint32_t n)
{
    float carry = 0.0f;
    for (uint32_t end = n; end > 0;) {
        const uint32_t start = end >= kReleaseRun ? end - kReleaseRun : 0;
        if (carry < 0.0f && end - start == kReleaseRun && runIsPlusZero(reduction + start)) {
            carry = 0.0f - weight[start] * kReleasePerSample;
        } else {
            for (uint32_t i = end; i-- > start;) {
                reduction[i] = std::max(reduction[i], carry);
                carry = reduction[i] - weight[i] * kReleasePerSample;
            }
        }
        end = start;
    }
}

} // namespace

PeakControl::PeakControl(uint32_t frameLength, uint32_t sampleRate)
    : tables_(frameLength, sampleRate),
      n_(frameLength),
      m_(4 * frameLength),
      orderN_(std::countr_zero(frameLength)),
      orderM_(std::countr_zero(4 * frameLength)),
      upComposite_(4 * frameLength),
      upPilotRds_(4 * frameLength),
      spectrum_(4 * frameLength + 2),
      excess_(4 * frameLength),
      excessWork_(4 * frameLength),
      excessSpectrum_(4 * frameLength + 2),
      reduction_(frameLength),
      audioPart_(frameLength),
      audioPower_(frameLength / 2 + 1),
      passCorrection_(4 * frameLength),
      keptPart_(frameLength),
      frameSpectrum_(frameLength + 2),
      inverseScale_(1.0f / static_cast<float>(4 * frameLength))
{
}

bool PeakControl::correctionPasses(FrameKernel kernel, float peakLevel)
{
    const float* shape = tables_.window.data();
    float* up = upComposite_.data();
    float* pilotRds = upPilotRds_.data();
    float* work = excessWork_.data();
    float* spectrum = excessSpectrum_.data();

    bool corrected = false;
    for (int k = 0; k < 3; ++k) {
        const float gain = std::exp2(0.5f * static_cast<float>(k));
        excessBeyondWith(kernel, up, shape, peakLevel, work, nullptr, m_);
        // No excess is +0 throughout, and so is its band-limited correction:
        // the pass subtracts nothing (the subtraction still runs, for the
        // bits of its running total; taking +0 from the pilot-and-RDS part's
        // frame samples leaves them as they are, so its interpolation may
        // still follow).
        if (!isSilent(work, m_)) {
            if (!corrected) {
                measureAudioPower();
                interpolatePilotRds();
            }
            corrected = true;
            forwardFft(orderM_, work, spectrum);
            limitBinPowerWith(kernel, spectrum, audioPower_.data(), static_cast<float>(k + 1), n_ / 2);
            std::fill(spectrum + n_, spectrum + m_ + 2, 0.0f);
            subtractFromFrameSpectrum(spectrum, gain * inverseScale_);
            inverseFftUsingSpectrumUnscaled(orderM_, spectrum, work);
        }
        // The inverse left the correction M times too large: its 1/M goes
        // with the pass gain (a power of two, the same bits).
        subtractCorrectionWith(kernel, up, pilotRds, passCorrection_.data(), work, gain * inverseScale_, k == 0, m_);
    }
    return corrected;
}

void PeakControl::measureAudioPower()
{
    forwardFft(orderN_, audioPart_.data(), spectrum_.data());
    for (uint32_t b = 0; b <= n_ / 2; ++b) {
        const float re = spectrum_[2 * b];
        const float im = spectrum_[2 * b + 1];
        audioPower_[b] = re * re + im * im + kBinPowerFloor;
    }
}

void PeakControl::interpolate(float* up, float* frameSpectrum)
{
    // Silence interpolates to silence (+0 in, +0 out).
    if (isSilent(up, n_)) {
        std::fill(up + n_, up + m_, 0.0f);
        if (frameSpectrum)
            std::fill_n(frameSpectrum, n_ + 2, 0.0f);
        return;
    }
    float* spectrum = spectrum_.data();
    forwardFft(orderN_, up, spectrum);
    if (frameSpectrum)
        std::copy_n(spectrum, n_ + 2, frameSpectrum);
    // The inverse may use the spectrum as scratch: cheaper than a plan that
    // keeps it, which copies all M + 2 floats first. Only the zero padding
    // has to be put back, and it is a quarter shorter.
    std::fill(spectrum + n_ + 2, spectrum + m_ + 2, 0.0f);
    inverseFftUsingSpectrumUnscaled(orderM_, spectrum, up);
}

void PeakControl::interpolatePilotRds()
{
    if (pilotRdsInterpolated_)
        return;
    interpolate(upPilotRds_.data(), nullptr);
    pilotRdsInterpolated_ = true;
}

void PeakControl::subtractFromFrameSpectrum(const float* correctionSpectrum, float gain)
{
    float* frame = frameSpectrum_.data();
    for (uint32_t i = 0; i < n_ + 2; ++i)
        frame[i] -= gain * correctionSpectrum[i];
}

void PeakControl::controlPeaks(float* composite, const float* pilotRds, float peakLevel, bool extendedStream,
                               bool halfRate)
{
    const float* shape = tables_.window.data();
    float* up = upComposite_.data();
    float* upPilot = upPilotRds_.data();
    float* work = excessWork_.data();
    float* reduction = reduction_.data();
    const float level = peakLevel;
    const FrameKernel kernel = chooseFrameKernel();

    // 1-2: split, and interpolate by four through a zero-padded spectrum.
    // The interpolation's gain of 4 and the M-point inverse's 1/M are taken
    // here as one factor 1/N: every factor a power of two, so the
    // interpolated samples have the same bits as with the two applied apart.
    // The frame spectrum is then the frame's spectrum divided by N.
    const float toInterpolate = 4.0f * inverseScale_;
    for (uint32_t i = 0; i < n_; ++i) {
        audioPart_[i] = composite[i] - pilotRds[i];
        up[i] = toInterpolate * composite[i];
        upPilot[i] = toInterpolate * pilotRds[i];
    }
    interpolate(up, frameSpectrum_.data());
    // The pilot-and-RDS part is interpolated only once some correction needs it.
    pilotRdsInterpolated_ = false;

    const bool passesCorrected = extendedStream && correctionPasses(kernel, level);

    // 4-6: excess, spread, band-limited to the audio bands.
    excessBeyondWith(kernel, up, shape, level, excess_.data(), work, m_);
    spreadExcessWith(kernel, excess_.data(), work, m_);
    // Within the limit everywhere: the spread excess is +0 throughout, and so
    // is its band-limited form.
    const bool excessFound = !isSilent(work, m_);
    if (excessFound) {
        forwardFft(orderM_, work, excessSpectrum_.data());
        (halfRate ? tables_.audioMask : tables_.compositeMask).apply(excessSpectrum_.data());
        subtractFromFrameSpectrum(excessSpectrum_.data(), inverseScale_);
        inverseFftUsingSpectrumUnscaled(orderM_, excessSpectrum_.data(), work);
    }

    // 7: subtract, and measure what the audio part must still give up: per
    // oversampled sample first (the unspread excess is no longer needed),
    // then the largest of each four. Without an excess here the frame lies
    // within the limit everywhere (whatever the passes took out) and keeps
    // its oversampled samples: no sample is over it, so every share is
    // 1 - e/e = +0 whatever the pilot-and-RDS part. Its reduction is +0
    // throughout, which the release below leaves as it is.
    if (excessFound) {
        interpolatePilotRds();
        float* share = excess_.data();
        correctAndMeasureWith(kernel, up, work, inverseScale_, upPilot, shape, level, kAudioFloor, share, m_);
        largestOfFoursWith(kernel, share, reduction, n_);
    } else {
        std::fill_n(reduction, n_, 0.0f);
    }

    // 8: back to the frame rate. The corrected oversampled frame's spectrum
    // up to the frame rate's Nyquist bin is the interpolated frame's less
    // every correction's, which the steps above have subtracted as they
    // went: no forward transform of the oversampled frame is needed. Held
    // at 1/M of the oversampled spectrum, it inverts without scaling to the
    // frame itself (four times the amplitude and a quarter of it before).
    inverseFftUsingSpectrumUnscaled(orderN_, frameSpectrum_.data(), composite);

    // 9: linear release both ways, steeper where the taper is low.
    const float* weight = tables_.inverseWindowSquared.data();
    releaseForward(reduction, weight, n_);
    releaseBackward(reduction, weight, n_);
    reduction[0] = reduction[1];
    reduction[n_ - 1] = reduction[n_ - 2];

    // 10: fade the audio part, keep pilot and RDS. The reduction was measured
    // on the audio part alone, with the passes' correction counted as kept;
    // the fade must keep the same part, or the passes' correction is faded
    // as if it were audio and the result overshoots the level (by about 5 %
    // with loud stereo). Passes that corrected nothing leave +0 there, and
    // the kept part is the pilot and RDS alone. The passes' correction holds
    // nothing from the frame rate's Nyquist bin up (each pass clears those
    // bins), so every fourth sample of it is its frame-rate form: a transform
    // to the spectrum and back at the frame length would give four times
    // these samples, of which the kept part takes a quarter.
    const float* kept = pilotRds;
    if (passesCorrected) {
        const float* total = passCorrection_.data();
        for (uint32_t i = 0; i < n_; ++i)
            keptPart_[i] = pilotRds[i] - total[4 * i];
        kept = keptPart_.data();
    }
    for (uint32_t i = 0; i < n_; ++i)
        composite[i] = kept[i] + (1.0f - reduction[i]) * (composite[i] - kept[i]);
}

} // namespace player
