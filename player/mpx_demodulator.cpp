/*
 * Splits the composite, frame by frame, into left, right, quadrature and RDS signals, using
 * spectral masks and carriers locked to the pilot. One call of read() runs at most one frame
 * through takeFrame, recoverPilot, trackPilot and reconstructStereo; the order matters, because
 * each stage picks up what earlier ones left in the member work buffers. The loop's phase, step,
 * level and last two pilot samples carry over between frames. setup() has to come first, since the
 * loop step and difference scale start at 0.
 */
#include "player/mpx_demodulator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "player/real_fft.h"

namespace player {
namespace {

constexpr float kPi = 3.14159265f;
constexpr float kTwoPi = 6.28318531f;
constexpr uint32_t kRamp = MPXD::kFrame - MPXD::kHop; // 1024 samples at each frame end

// The loop's end-of-frame guard: anything not finite or absurdly large
// restarts from 0 instead of poisoning every later frame.
float guardedLoopValue(float v)
{
    // NaN fails both comparisons and so ends at 0.
    if (v > -4e27f && v < 4e27f)
        return std::max(v, -3.9e27f);
    return 0.0f;
}

// The windows differ from 1 only on the first and the last 1024 samples.
void applyRampWindow(float* signal, const float* window)
{
    for (uint32_t i = 0; i < kRamp; ++i)
        signal[i] *= window[i];
    for (uint32_t i = MPXD::kHop; i < MPXD::kFrame; ++i)
        signal[i] *= window[i];
}

// min(1, v) that gives v unless 1 < v (so NaN stays NaN, as the loop expects).
float atMostOne(float v) { return 1.0f < v ? 1.0f : v; }

// Squared de-emphasis time constants (2 pi tau)^2 for 50 and 75 us.
constexpr float kDeemphasis50 = 9.8696056e-8f;
constexpr float kDeemphasis75 = 2.2206612e-7f;

} // namespace

MPXD::MPXD(QuillLogger::Logger& logger)
    : inputBuffer("MPXD.inputBuffer", logger, kRingSamples),
      pilotReconstructionBuffer("MPXD.pilotReconstructionBuffer", logger, kFrame),
      leftReconstructionBuffer("MPXD.leftReconstructionBuffer", logger, kRingSamples),
      rightReconstructionBuffer("MPXD.rightReconstructionBuffer", logger, kRingSamples),
      pilotOutputBuffer("MPXD.pilotOutputBuffer", logger, kRingSamples),
      rdsReconstructionBuffer("MPXD.rdsReconstructionBuffer", logger, kRingSamples),
      quadReconstructionBuffer("MPXD.quadReconstructionBuffer", logger, kRingSamples),
      windows_(kFrame, 2 * kRamp),
      audioKernel_(kOrder, 0, 16500, 500),
      pilotKernel_(kOrder, 18675, 19325, 150),
      rdsKernel_(kOrder, 0, 2375, 150),
      frame_(kWork),
      monoSignal_(kWork),
      differenceSignal_(kWork),
      pilotSignal_(kWork),
      rdsSineSignal_(kWork),
      rdsCosineSignal_(kWork),
      quadSignal_(kWork),
      leftSignal_(kWork),
      rightSignal_(kWork),
      rawComposite_(kHop + 32),
      pilotPhase_(kHop),
      deemphasisGain_(kBins + 31)
{
    rawComposite_[0] = 1.0f;
}

void MPXD::setup(uint32_t sampleRate)
{
    sampleRate_ = sampleRate;
    audioKernel_.build(sampleRate);
    pilotKernel_.build(sampleRate);
    rdsKernel_.build(sampleRate);
    // At 192000 Hz this is 0.09896 cycles, or about 0.6218 radians per sample, which lies between
    // minStep_ and maxStep_.
    const float perSample = 19000.0f / static_cast<float>(sampleRate);
    nominalStep_ = (perSample + perSample) * kPi;
    pllStep_ = nominalStep_;
    // For a sine advancing by w per sample, x[n] - x[n-2] equals 2 sin(w) times the cosine at
    // sample n-1. This scale removes the factor, giving trackPilot a quadrature partner of equal
    // amplitude.
    differenceScale_ = 1.0f / (2.0f * std::sin(nominalStep_));
    tableMode_ = DeemphasisMode::none; // the bin width changed: rebuild on the next use
    if (deemphasisMode_ != DeemphasisMode::none) {
        const DeemphasisMode mode = deemphasisMode_;
        // Without this, setDeemphasis would see an unchanged mode and return before rebuilding the
        // table.
        deemphasisMode_ = DeemphasisMode::none;
        setDeemphasis(mode);
    }
}

void MPXD::setDeemphasis(DeemphasisMode mode)
{
    if (mode != DeemphasisMode::us50 && mode != DeemphasisMode::us75)
        mode = DeemphasisMode::none;
    if (mode == deemphasisMode_)
        return;
    deemphasisMode_ = mode;
    // tableMode_ survives a switch to none, so going from 50 us to none and back reuses the gains.
    if (mode == DeemphasisMode::none || mode == tableMode_)
        return;
    tableMode_ = mode;
    const float binHz = static_cast<float>(sampleRate_) * (1.0f / 4096.0f);
    const float q = mode == DeemphasisMode::us50 ? kDeemphasis50 : kDeemphasis75;
    for (uint32_t k = 0; k < kBins; ++k) {
        const float f = static_cast<float>(k) * binHz;
        // Magnitude of a first-order low-pass. At 192000 Hz bins are 46.875 Hz apart, so for 50 us
        // bin 68 (3187.5 Hz) gets about 0.707. Before setup() the rate is 0 and every gain is 1;
        // setup() then rebuilds them.
        deemphasisGain_[k] = 1.0f / std::sqrt(1.0f + q * f * f);
    }
}

uint32_t MPXD::read(DemodulatedFrame* out, uint32_t capacity)
{
    demodulate();
    // Never more than the caller's array, nor than one frame's raw composite.
    const uint32_t n = std::min({leftReconstructionBuffer.available(), capacity, kHop});
    if (n == 0)
        return 0;
    // The work buffers are free again once demodulate() returns, so they serve as scratch here.
    // All five rings must advance by the same n to stay in step.
    leftReconstructionBuffer.read(leftSignal_.data(), n, n);
    rightReconstructionBuffer.read(rightSignal_.data(), n, n);
    pilotOutputBuffer.read(pilotSignal_.data(), n, n);
    rdsReconstructionBuffer.read(rdsSineSignal_.data(), n, n);
    quadReconstructionBuffer.read(quadSignal_.data(), n, n);
    for (uint32_t i = 0; i < n; ++i)
        out[i] = DemodulatedFrame{leftSignal_[i], rightSignal_[i], quadSignal_[i],
                                  pilotSignal_[i], rdsSineSignal_[i], rawComposite_[i]};
    return n;
}

void MPXD::demodulate()
{
    if (inputBuffer.available() < kFrame)
        return;
    takeFrame();
    recoverPilot();
    trackPilot();
    reconstructStereo();
}

void MPXD::takeFrame()
{
    float* frame = frame_.data();
    // Takes 4096 samples but advances by 3072, so the last 1024 come back as the head of the next
    // frame.
    inputBuffer.read(frame, kFrame, kHop);
    // A non-finite sample would turn the whole spectrum, and with it the
    // loop, into NaN: it plays as silence instead.
    for (uint32_t i = 0; i < kFrame; ++i)
        if (!std::isfinite(frame[i]))
            frame[i] = 0.0f;
    std::memcpy(rawComposite_.data(), frame, kHop * sizeof(float));
    applyRampWindow(frame, windows_.analysis.data());
    // These copies must precede the in-place transform: the carriers are multiplied onto time
    // samples, while mono and pilot are cut from the spectrum.
    std::memcpy(differenceSignal_.data(), frame, kWork * sizeof(float));
    std::memcpy(rdsSineSignal_.data(), frame, kWork * sizeof(float));
    std::memcpy(rdsCosineSignal_.data(), frame, kWork * sizeof(float));
    forwardFftInPlace(kOrder, frame);

    // 2049 complex bins occupy 4098 floats, so copying only kFrame floats would lose the last bin.
    std::memcpy(monoSignal_.data(), frame, kWork * sizeof(float));
    audioKernel_.apply(monoSignal_.data());
    inverseFftInPlace(kOrder, monoSignal_.data());
}

void MPXD::recoverPilot()
{
    float* pilot = pilotSignal_.data();
    std::memcpy(pilot, frame_.data(), kWork * sizeof(float));
    pilotKernel_.apply(pilot);
    inverseFftInPlace(kOrder, pilot);
    applyRampWindow(pilot, windows_.synthesis.data());
    pilotReconstructionBuffer.writeOverlapAdd(pilot, kFrame, kHop);
    // The first 3072 samples are complete now; the remaining 1024 still await the next frame's
    // head.
    pilotReconstructionBuffer.read(pilot, kHop, kHop);
}

void MPXD::trackPilot()
{
    float* pilot = pilotSignal_.data();
    float* phase = pilotPhase_.data();
    float a = pilotDelay1_;
    float b = pilotDelay2_;
    float loopPhase = pllPhase_;
    float step = pllStep_;
    float power = pilotPower_;
    for (uint32_t n = 0; n < kHop; ++n) {
        const float x = pilot[n];
        // b, a and x are three successive pilot samples, so d is the quadrature value belonging to
        // a, not to x.
        const float d = (x - b) * differenceScale_;
        const float cp = std::cos(loopPhase);
        const float sp = std::sin(loopPhase);
        // Below a level of 1e-7 the step drifts back to nominal, by up to 0.001 of the distance
        // per sample when the pilot is gone.
        const float pull = 0.001f * (1.0f - atMostOne(power / 1e-7f));
        // The angle between the pilot at sample n-1 and the loop phase, independent of the pilot's
        // amplitude.
        const float err = std::atan2(a * cp - d * sp, d * cp + a * sp);
        // A weak pilot steers less: a level of 1e-5 gives a gain of 0.1.
        const float g = atMostOne(power / 1e-4f);
        step = (1.0f - pull) * step + pull * nominalStep_ + stepGain_ * g * err;
        if (maxStep_ < step)
            step = maxStep_;
        // Written so that a NaN step falls to minStep_.
        step = step > minStep_ ? step : minStep_;
        loopPhase = loopPhase + phaseGain_ * g * err + step;
        if (loopPhase < -kPi)
            loopPhase += kTwoPi;
        if (loopPhase > kPi)
            loopPhase -= kTwoPi;
        power = 0.9999f * power + 0.0001f * x * x;
        // Radians become cycles from 0 up to 1: phase 0 gives 1.0 and wraps to 0, -pi/2 gives
        // 0.75.
        float p = (loopPhase + kPi) * inverseTwoPi_ + 0.5f;
        if (p >= 1.0f)
            p -= 1.0f;
        phase[n] = p;
        float next = (loopPhase + kPi + step) * inverseTwoPi_ + 0.5f;
        if (next >= 1.0f)
            next -= 1.0f;
        // The slot's pilot sample is already in x, so the buffer can turn into phase output in
        // place.
        pilot[n] = next;
        b = a;
        a = x;
    }
    pilotDelay2_ = std::isfinite(b) ? b : 0.0f;
    pilotDelay1_ = std::isfinite(a) ? a : 0.0f;
    // The level gets the same guard as phase and step: a NaN here would
    // make every later phase NaN.
    pilotPower_ = std::isfinite(power) ? power : kInitialPilotPower;
    pllPhase_ = guardedLoopValue(loopPhase);
    pllStep_ = guardedLoopValue(step);
    pilotOutputBuffer.write(pilot, kHop);
}

void MPXD::reconstructStereo()
{
    float* difference = differenceSignal_.data();
    float* quad = quadSignal_.data();
    float* rdsSine = rdsSineSignal_.data();
    float* rdsCosine = rdsCosineSignal_.data();
    const float* phase = pilotPhase_.data();
    const float s = pllStep_ * inverseTwoPi_;
    float phi = 0.0f;
    for (uint32_t n = 0; n < kFrame; ++n) {
        if (n < kHop) {
            phi = phase[n];
        } else {
            // Only 3072 phases were tracked; the 1024 tail samples are extrapolated with the
            // loop's latest step.
            phi = phi + s;
            if (phi >= 1.0f)
                phi -= 1.0f;
        }
        const CarrierValues c = carrierTable_.at(phi);
        const float w = difference[n];
        // Multiplying by the carrier again leaves half the signal at baseband and half around 76
        // kHz. The factor 2 restores the level, and the mask below removes the upper part.
        quad[n] = 2.0f * c.c2 * w;
        difference[n] = 2.0f * c.s2 * w;
        rdsSine[n] = c.s3 * rdsSine[n];
        rdsCosine[n] = c.c3 * rdsCosine[n];
    }
    bandLimit(difference, audioKernel_);
    bandLimit(quad, audioKernel_);
    bandLimit(rdsSine, rdsKernel_);
    bandLimit(rdsCosine, rdsKernel_);

    float sineEnergy = 0.0f;
    float cosineEnergy = 0.0f;
    for (uint32_t n = 0; n < kFrame; ++n) {
        sineEnergy += rdsSine[n] * rdsSine[n];
        cosineEnergy += rdsCosine[n] * rdsCosine[n];
    }
    // RDS may sit on either carrier phase, so the stronger product is chosen afresh for each
    // frame; a tie takes the sine.
    rdsUseCosine_ = sineEnergy < cosineEnergy;

    const float* mono = monoSignal_.data();
    float* left = leftSignal_.data();
    float* right = rightSignal_.data();
    for (uint32_t n = 0; n < kFrame; ++n) {
        // Mono 0.5 and difference 0.2 give left 0.7 and right 0.3.
        left[n] = mono[n] + difference[n];
        right[n] = mono[n] - difference[n];
    }
    if (deemphasisMode_ != DeemphasisMode::none) {
        applyDeemphasis(left);
        applyDeemphasis(right);
    }
    synthesize(left, leftReconstructionBuffer);
    synthesize(right, rightReconstructionBuffer);
    synthesize(rdsUseCosine_ ? rdsCosine : rdsSine, rdsReconstructionBuffer);
    synthesize(quad, quadReconstructionBuffer);
}

// Works in place, so signal needs room for the 4098 floats of the spectrum, not just kFrame.
void MPXD::bandLimit(float* signal, const SpectralMask& kernel)
{
    forwardFftInPlace(kOrder, signal);
    kernel.apply(signal);
    inverseFftInPlace(kOrder, signal);
}

void MPXD::applyDeemphasis(float* signal)
{
    forwardFftInPlace(kOrder, signal);
    const float* gain = deemphasisGain_.data();
    for (uint32_t k = 0; k < kBins; ++k) {
        // Scaling both parts of a bin equally changes its magnitude but not its phase.
        signal[2 * k] *= gain[k];
        signal[2 * k + 1] *= gain[k];
    }
    inverseFftInPlace(kOrder, signal);
}

void MPXD::synthesize(float* signal, SampleRing& ring)
{
    // The window fades the frame's ends so that overlapping frames blend; it alters signal itself.
    applyRampWindow(signal, windows_.synthesis.data());
    ring.writeOverlapAdd(signal, kFrame, kHop);
}

} // namespace player
