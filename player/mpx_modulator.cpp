#include "player/mpx_modulator.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "player/frame_kernels.h"
#include "status/instance_config.h"

namespace player {
namespace {

constexpr char kUnexpectedTimestampText[] = "Received unexpected timestamp {} in modulator (expected {}), resetting";
constexpr char kBuffersFullText[] = "One or more modulator buffers too full... resetting state";

uint64_t circle(uint64_t value)
{
    return value & 0xFFFFFFFFu;
}

// The frame's inputs and outputs never overlap (the carriers may lie in their
// rings); saying so lets the compiler vectorise the loop instead of checking
// every pair of them. Element by element, so each sample's arithmetic is the
// same either way.
void mixComposite(uint32_t count, const float* __restrict gain, const float* __restrict sinTheta,
                  const float* __restrict carrier57, const float* __restrict sin2Theta,
                  const float* __restrict cos2Theta, const float* __restrict left, const float* __restrict right,
                  const float* __restrict quadrature, float* __restrict rds, float* __restrict composite)
{
    for (uint32_t i = 0; i < count; ++i) {
        const float pilotAndRds = gain[i] * sinTheta[i] + rds[i] * carrier57[i];
        rds[i] = pilotAndRds;
        const float mono = 0.5f * (left[i] + right[i]);
        const float difference = 0.5f * (left[i] - right[i]);
        composite[i] = ((mono + difference * sin2Theta[i]) + quadrature[i] * cos2Theta[i]) + pilotAndRds;
    }
}

} // namespace

namespace {

uint32_t instanceRate(const QuillmuxInstanceConfig& config)
{
    return config.sampleRate.load(std::memory_order_relaxed);
}

} // namespace

template <uint32_t F>
MPXModulator<F>::MPXModulator(QuillmuxInstanceConfig& config)
    : pilotLevel(kInitialPilotLevel),
      pilotLock(config.packetErrors, config.statusMessages, static_cast<double>(instanceRate(config))),
      rdsInputBuffer("MPXModulator.rdsInputBuffer", config.logger(), kRingCapacity),
      pilotPhaseBuffer("MPXModulator.pilotPhaseBuffer", config.logger(), kRingCapacity),
      pilot19Buffer("MPXModulator.pilot19Buffer", config.logger(), kRingCapacity),
      pilot38Buffer("MPXModulator.pilot38Buffer", config.logger(), kRingCapacity),
      pilot38ShiftedBuffer("MPXModulator.pilot38ShiftedBuffer", config.logger(), kRingCapacity),
      pilot57Buffer("MPXModulator.pilot57Buffer", config.logger(), kRingCapacity),
      mpxAudioFrameInputBuffer("MPXModulator.mpxAudioFrameInputBuffer", config.logger(), kRingCapacity, F),
      mpxOutputBuffer("MPXModulator.mpxOutputBuffer", config.logger(), kRingCapacity),
      phaseOutputBuffer("MPXModulator.phaseOutputBuffer", config.logger(), kRingCapacity),
      config_(config),
      sampleRate_(instanceRate(config)),
      frameWindows_(F, 1024),
      morebitsFilter_(F, sampleRate_, config.logger(), config.statusMessages, PlaneScale::timesLength),
      rdsShaper_(F, sampleRate_),
      peakControl_(F, sampleRate_),
      blockPhase_(kMaxBlockLength),
      carrierBlock_(4 * kMaxBlockLength),
      framePlanes_(5 * F),
      planeSpectra_(3 * kSpectrumStride),
      rdsFrame_(kRdsFrameFloats),
      pilotGainFrame_(F),
      phaseFrame_(kHop),
      carrierFrames_(4 * F),
      compositeFrame_(F + 32)
{
    highTiltEmphasis_.setFftOrder(std::countr_zero(F));
    highTiltEmphasis_.sampleRate = static_cast<float>(sampleRate_);
    highTiltEmphasis_.useTimeConstant = true;
    highTiltEmphasis_.designFir = true;
}

template <uint32_t F>
void MPXModulator<F>::reset(uint64_t timestamp)
{
    streamReset = true;
    ++resetCount;
    for (RingCounters* ring : {static_cast<RingCounters*>(&rdsInputBuffer), static_cast<RingCounters*>(&pilotPhaseBuffer),
                               static_cast<RingCounters*>(&pilot19Buffer), static_cast<RingCounters*>(&pilot38Buffer),
                               static_cast<RingCounters*>(&pilot57Buffer),
                               static_cast<RingCounters*>(&mpxAudioFrameInputBuffer),
                               static_cast<RingCounters*>(&pilot38ShiftedBuffer),
                               static_cast<RingCounters*>(&mpxOutputBuffer),
                               static_cast<RingCounters*>(&phaseOutputBuffer)})
        ring->resetCounters();
    // The first frame after the reset adds its head onto these slots: they
    // must be silence, or the output read's start gain (up to 10^5) turns the
    // old tail into a click.
    mpxOutputBuffer.clearAhead(kOverlap);
    outputTimestamp = timestamp;
    rdsExpectedTimestamp = timestamp;
    pilotLock.startSettling();
}

template <uint32_t F>
void MPXModulator<F>::processBlock(uint64_t timestamp, const float* planes, uint32_t planeStride, uint32_t count,
                                   double blockPilotPhase, uint64_t blockPilotPhaseTimestamp, float peakLevel)
{
    QuillLogger::Logger& logger = config_.logger();
    if (timestamp != expectedTimestamp) {
        logger.log(QuillLogger::kWarning, kUnexpectedTimestampText, timestamp, expectedTimestamp);
        pilotLock.carryAcrossGap(static_cast<uint32_t>(timestamp - expectedTimestamp));
        reset(timestamp);
    }

    bool accepted = false;
    if (count <= kMaxBlockLength) {
        float* phases = blockPhase_.data();
        pilotLock.lock(timestamp, expectedTimestamp, phases, count, blockPilotPhase, blockPilotPhaseTimestamp);
        const uint32_t written = mpxAudioFrameInputBuffer.write(planes, count, planeStride);

        accepted = written == count && pilotPhaseBuffer.write(phases, count) == count && writeCarriers(phases, count);
    }

    expectedTimestamp = circle(timestamp + count);
    if (!accepted) {
        logger.log(QuillLogger::kWarning, kBuffersFullText);
        reset(expectedTimestamp);
    }
    while (processFrame(peakLevel)) {
    }
}

template <uint32_t F>
bool MPXModulator<F>::writeCarriers(const float* phases, uint32_t count)
{
    const bool quadrature = rdsQuadrature.load(std::memory_order_relaxed);
    SampleRing* rings[4] = {&pilot19Buffer, &pilot38Buffer, &pilot57Buffer, &pilot38ShiftedBuffer};
    SampleRing::WriteSlots slots[4];
    bool inPlace = true;
    for (int c = 0; c < 4; ++c) {
        slots[c] = rings[c]->slotsToWrite(count);
        inPlace = inPlace && slots[c].first != nullptr && slots[c].firstCount == slots[0].firstCount;
    }
    if (inPlace) {
        // Computed where the rings keep them, in the runs the rings' slots
        // wrap into (the four rings move together).
        const uint32_t head = slots[0].firstCount;
        carriers_.fillCarriers(phases, head, quadrature, slots[0].first, slots[1].first, slots[2].first,
                               slots[3].first);
        carriers_.fillCarriers(phases + head, count - head, quadrature, slots[0].second, slots[1].second,
                               slots[2].second, slots[3].second);
        // cos 2θ goes last: the frame step looks at it to see a whole frame.
        for (SampleRing* ring : rings)
            ring->publish(count);
        return true;
    }
    // A ring without room (logged by its write) or rings out of step.
    float* s1 = carrierBlock_.data();
    float* s2 = s1 + kMaxBlockLength;
    float* c57 = s2 + kMaxBlockLength;
    float* c2 = c57 + kMaxBlockLength;
    carriers_.fillCarriers(phases, count, quadrature, s1, s2, c57, c2);
    return pilot19Buffer.write(s1, count) == count && pilot38Buffer.write(s2, count) == count
           && pilot57Buffer.write(c57, count) == count && pilot38ShiftedBuffer.write(c2, count) == count;
}

template <uint32_t F>
void MPXModulator<F>::applyOverlapWindow(const float* frame, const float* window, float* out) const
{
    // The windows differ from 1 only in the first and last 512 samples.
    multiplySamplesInto(frame, window, out, kOverlap);
    const uint32_t tail = std::max(kOverlap, F - kOverlap);
    if (out != frame)
        std::copy(frame + kOverlap, frame + tail, out + kOverlap);
    multiplySamplesInto(frame + tail, window + tail, out + tail, F - tail);
}

template <uint32_t F>
void MPXModulator<F>::filterPlane(float* plane, float* steps, float thresholdFactor, float clampFactor,
                                  float floorSlope)
{
    ++planeFilterCalls;
    morebitsFilter_.process(plane, steps, thresholdFactor, clampFactor, floorSlope);
}

template <uint32_t F>
void MPXModulator<F>::filterPlanePair(float* first, float* second)
{
    planeFilterCalls += 2;
    morebitsFilter_.processPair(first, second);
}

template <uint32_t F>
void MPXModulator<F>::filterPlaneToSpectrum(const float* plane, float* steps, float thresholdFactor,
                                            float clampFactor, float floorSlope, float* spectrum)
{
    ++planeFilterCalls;
    morebitsFilter_.processToSpectrum(plane, steps, thresholdFactor, clampFactor, floorSlope, spectrum);
}

template <uint32_t F>
void MPXModulator<F>::filterSpectrumAgain(float* spectrum, float* plane)
{
    ++planeFilterCalls;
    morebitsFilter_.bandLimitAgain(spectrum, plane);
}

template <uint32_t F>
void MPXModulator<F>::shapeRds()
{
    float* rds = rdsFrame_.data();
    rdsShaper_.shape(rds);
    applyOverlapWindow(rds, frameWindows_.analysis.data());
}

template <uint32_t F>
void MPXModulator<F>::buildPilotGain(bool on, float level)
{
    float* g = pilotGainFrame_.data();
    constexpr float step = 1.0f / static_cast<float>(F);
    if (on != pilotWasOn) {
        for (uint32_t i = 0; i < F; ++i) {
            const uint32_t x = on ? i : F - i;
            g[i] = std::min(static_cast<float>(x) * step, level);
        }
    } else {
        std::fill(g, g + F, on ? level : 0.0f);
    }
}

template <uint32_t F>
bool MPXModulator<F>::processFrame(float peakLevel)
{
    if (rdsInputBuffer.available() < F || pilot38ShiftedBuffer.available() < F)
        return false;

    const uint32_t coded = config_.codedSampleRate.load(std::memory_order_relaxed);
    // A coded rate of 0 or above the output rate cannot come from a valid
    // stream; such planes are taken as they stand rather than divided by 0.
    const uint32_t ratio = coded == 0 ? 1u : std::max(1u, sampleRate_ / coded);
    const float planeGain = static_cast<float>(ratio);

    float* sinTheta = carrierFrames_.data();
    float* rds = rdsFrame_.data();
    float* planes = framePlanes_.data();
    // Only read below, and the carriers are written by processBlock on this
    // same thread: used where they lie in their rings, mostly without a copy;
    // sin θ is windowed on its way out of its ring.
    const float* sinThetaRing = pilot19Buffer.readInPlace(sinTheta, F, kHop);
    const float* sin2Theta = pilot38Buffer.readInPlace(sinTheta + F, F, kHop);
    const float* carrier57 = pilot57Buffer.readInPlace(sinTheta + 2 * F, F, kHop);
    const float* cos2Theta = pilot38ShiftedBuffer.readInPlace(sinTheta + 3 * F, F, kHop);
    pilotPhaseBuffer.read(phaseFrame_.data(), kHop, kHop);
    rdsInputBuffer.read(rds, F, kHop);
    // Only the refinement of extended streams uses the quantiser steps
    // (planes 3 and 4); ordinary frames leave them in the ring.
    const bool extended = config_.extendedStreamType.load(std::memory_order_relaxed);
    const uint32_t usedPlanes = extended ? MultiChannelSampleRing::kPlanes : 3u;
    mpxAudioFrameInputBuffer.read(planes, F, kHop, F, usedPlanes);

    const float* analysis = frameWindows_.analysis.data();
    for (uint32_t p = 0; p < usedPlanes; ++p)
        applyOverlapWindow(planes + p * F, analysis);

    float* left = planes;
    float* right = planes + F;
    float* quadrature = planes + 2 * F;
    if (extended) {
        // Refined, then band-limited a second time; the planes stay spectra
        // in between.
        float* leftSpectrum = planeSpectra_.data();
        float* rightSpectrum = leftSpectrum + kSpectrumStride;
        float* quadratureSpectrum = rightSpectrum + kSpectrumStride;
        filterPlaneToSpectrum(right, planes + 4 * F, 0.9f, 0.78f, 0.38f, rightSpectrum);
        filterPlaneToSpectrum(left, planes + 3 * F, 0.9f, 0.78f, 0.38f, leftSpectrum);
        filterPlaneToSpectrum(quadrature, nullptr, 0.0f, 0.0f, 0.0f, quadratureSpectrum);
        filterSpectrumAgain(leftSpectrum, left);
        filterSpectrumAgain(rightSpectrum, right);
        filterSpectrumAgain(quadratureSpectrum, quadrature);
    } else {
        filterPlanePair(left, right);
        filterPlane(quadrature, nullptr, 0.0f, 0.0f, 0.0f);
    }
    // The band limits leave the planes F times too large; 1/F is a power of
    // two, so folded into the plane gain it changes no bits.
    scaleSamples(planes, 3 * F, planeGain * (1.0f / static_cast<float>(F)));

    shapeRds();
    applyOverlapWindow(sinThetaRing, analysis, sinTheta);
    const bool on = pilotOn;
    buildPilotGain(on, pilotLevel.load(std::memory_order_relaxed));

    const float* g = pilotGainFrame_.data();
    float* composite = compositeFrame_.data();
    mixComposite(F, g, sinTheta, carrier57, sin2Theta, cos2Theta, left, right, quadrature, rds, composite);
    pilotWasOn = on;

    peakControl_.controlPeaks(composite, rds, peakLevel, extended, config_.halfRate.load(std::memory_order_relaxed));

    const float timeConstantUs = config_.fmCalibrateHightiltRc.load(std::memory_order_relaxed);
    if (config_.fmCalibrateHightiltOn.load(std::memory_order_relaxed)
        && Emphasis::timeConstantUsable(timeConstantUs, highTiltEmphasis_.sampleRate)) {
        highTiltEmphasis_.timeConstantUs = timeConstantUs;
        highTiltEmphasis_.updateResponse();
        highTiltEmphasis_.filterFrame(composite);
    }

    applyOverlapWindow(composite, frameWindows_.synthesis.data());
    if (!mpxOutputBuffer.writeOverlapAdd(composite, F, kHop)) {
        // Publishing the phases of a frame whose composite was refused would
        // pair every later composite sample with the phase of a sample H
        // later. Restart cleanly where the next block continues instead.
        config_.logger().log(QuillLogger::kWarning, kBuffersFullText);
        reset(expectedTimestamp);
        return false;
    }
    phaseOutputBuffer.write(phaseFrame_.data(), kHop);
    return true;
}

template <uint32_t F>
uint32_t MPXModulator<F>::readOutput(float* composite, float* phase, uint64_t* timestamp, uint32_t maxCount)
{
    const uint32_t count = std::min({mpxOutputBuffer.available(), phaseOutputBuffer.available(), maxCount});
    mpxOutputBuffer.read(composite, count, count);
    phaseOutputBuffer.read(phase, count, count);
    if (streamReset && count > 0) {
        const float* gain = frameWindows_.startGain.data();
        for (uint32_t i = 0, m = std::min(count, kOverlap); i < m; ++i) {
            // Upper bound first, then the lower one, so NaN ends at -1.
            float v = composite[i] * gain[i];
            v = v > 1.0f ? 1.0f : v;
            composite[i] = v > -1.0f ? v : -1.0f;
        }
    }
    *timestamp = outputTimestamp;
    outputTimestamp = circle(outputTimestamp + count);
    return count;
}

template <uint32_t F>
void MPXModulator<F>::writeRds(const float* samples, uint32_t count, uint64_t timestamp, float peakLevel)
{
    QuillLogger::Logger& logger = config_.logger();
    const uint64_t expected = rdsExpectedTimestamp;
    const uint32_t e = static_cast<uint32_t>(expected);
    const uint32_t t = static_cast<uint32_t>(timestamp);
    const uint32_t gap = t - e;
    const bool close = gap <= kRdsWrapWindow || gap >= 0u - kRdsWrapWindow;
    bool late;
    if (close && e <= kRdsWrapWindow && t >= 0u - kRdsWrapWindow)
        late = true;
    else if (close && e >= 0u - kRdsWrapWindow && t <= kRdsWrapWindow)
        late = false;
    else
        late = timestamp < expected;
    if (late) {
        if (!switching)
            logger.log(QuillLogger::kWarning, "Skipping RDS block {}, expected {}", timestamp, expected);
        return;
    }

    if (gap > 0) {
        if (!switching)
            logger.log(QuillLogger::kWarning, "Priming RDS block {}, expected {}, priming {} samples", timestamp,
                       expected, gap);
        // More missing RDS than the input rings can hold audio for is no gap
        // to fill but lost continuity; filling it would run hundreds of
        // thousands of frames on the worker.
        if (gap > kRingCapacity) {
            logger.log(QuillLogger::kWarning, kBuffersFullText);
            reset(expectedTimestamp);
            return;
        }
        uint32_t primed = 0;
        while (primed < gap) {
            // Never more zeros than the ring has room for: a piece cut short
            // would leave the RDS ring behind its timestamp.
            const uint32_t free = kRingCapacity - std::min(kRingCapacity, rdsInputBuffer.available());
            const uint32_t piece = std::min({gap - primed, kRdsFrameFloats, free});
            if (piece == 0) {
                logger.log(QuillLogger::kWarning, kBuffersFullText);
                reset(expectedTimestamp);
                return;
            }
            std::fill(rdsFrame_.begin(), rdsFrame_.end(), 0.0f);
            rdsExpectedTimestamp = circle(rdsExpectedTimestamp + piece);
            rdsInputBuffer.write(rdsFrame_.data(), piece);
            primed += piece;
            const uint32_t resetsBefore = resetCount;
            processFrame(peakLevel);
            if (resetCount != resetsBefore)
                return; // the frame step reset the modulator: this chunk now lies before it
        }
    }

    rdsExpectedTimestamp = circle(rdsExpectedTimestamp + count);
    if (rdsInputBuffer.write(samples, count) < count) {
        logger.log(QuillLogger::kWarning, kBuffersFullText);
        reset(expectedTimestamp);
        return;
    }
    while (processFrame(peakLevel)) {
    }
}

template class MPXModulator<1024>;
template class MPXModulator<8192>;

} // namespace player
