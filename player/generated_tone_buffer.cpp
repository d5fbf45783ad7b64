/*
 * Serves a test tone from a ring and renders another frame whenever a read empties it. A refill
 * synthesizes a whole frame from the current settings, scales it, optionally corrects its tilt,
 * applies both windows and overlap-adds it to the ring. Consecutive frames share 512 samples, so
 * the generator is set back after each frame to its state at the hop.
 */
#include "player/generated_tone_buffer.h"

#include <algorithm>
#include <bit>

namespace player {

// The 512 taken off the length is half the window set's ramp period of 1024, so both agree on the
// hop.
GeneratedToneBuffer::GeneratedToneBuffer(const RunningSettings& settings, QuillLogger::Logger& logger,
                                         uint32_t frameLength, uint32_t sampleRate)
    : settings_(settings),
      frameLength_(frameLength),
      hop_(frameLength - 512),
      calibrate_(&calibrateSettings_),
      ring_("GeneratedToneBuffer", logger, frameLength),
      frameWindows_(frameLength, 1024),
      frame_(frameLength + 32, 0.0f)
{
    calibrate_.setBlockBuffers(AudioBlockBuffers{});
    // For a power of two this is the base-2 logarithm: 1024 gives 10, 8192 gives 13.
    highTiltEmphasis_.setFftOrder(std::countr_zero(frameLength));
    highTiltEmphasis_.sampleRate = static_cast<float>(sampleRate);
    highTiltEmphasis_.useTimeConstant = true;
    highTiltEmphasis_.designFir = true;
}

void GeneratedToneBuffer::read(float* destination, uint32_t count)
{
    uint32_t delivered = 0;
    do {
        const uint32_t take = std::min(ring_.available(), count - delivered);
        delivered += ring_.read(destination + delivered, take, take);
        // Refilling as soon as the ring is empty, not at the next call, leaves samples buffered
        // after the read. With hop 512, a first read of 700 refills twice and leaves 324.
        if (ring_.available() == 0) {
            refill();
            // A refill always adds a hop to an empty ring; should it ever
            // not, play silence rather than spin on the callback thread.
            if (ring_.available() == 0) {
                std::fill(destination + delivered, destination + count, 0.0f);
                return;
            }
        }
    } while (delivered < count);
}

void GeneratedToneBuffer::refill()
{
    float* frame = frame_.data();
    // With the tone off the frame stays silent but is still added, so the tone fades out over the
    // overlap.
    std::fill(frame_.begin(), frame_.end(), 0.0f);

    if (settings_.fmoutputtiltToneOn.load(std::memory_order_relaxed)) {
        calibrateSettings_.toneMode = settings_.fmoutputtiltToneSquare.load(std::memory_order_relaxed);
        calibrateSettings_.toneFrequency = settings_.fmoutputtiltToneFreq.load(std::memory_order_relaxed);
        calibrateSettings_.toneOn = true;
        // The generator advances by one hop per frame: its state after hop
        // samples is where the next frame starts.
        float savedPhase = 0.0f, savedSweepFrequency = 0.0f, savedSweepFactor = 0.0f;
        for (uint32_t i = 0; i < frameLength_; ++i) {
            // Tested before synthesizing, so the saved state is the one that produces sample hop_.
            if (i == hop_) {
                savedPhase = calibrate_.phase;
                savedSweepFrequency = calibrate_.sweepFrequency;
                savedSweepFactor = calibrate_.sweepFactor;
            }
            frame[i] = calibrate_.synthesize(kSynthesisRate);
        }
        calibrate_.phase = savedPhase;
        calibrate_.sweepFrequency = savedSweepFrequency;
        calibrate_.sweepFactor = savedSweepFactor;
        for (uint32_t i = 0; i < frameLength_; ++i)
            frame[i] *= kToneScale;
    }

    // One local copy, so the value checked is the value used even if the setting changes in
    // between.
    const float timeConstantUs = settings_.fmCalibrateHightiltRc.load(std::memory_order_relaxed);
    if (settings_.fmCalibrateHightiltOn.load(std::memory_order_relaxed)
        && Emphasis::timeConstantUsable(timeConstantUs, highTiltEmphasis_.sampleRate)) {
        highTiltEmphasis_.timeConstantUs = timeConstantUs;
        highTiltEmphasis_.updateResponse();
        highTiltEmphasis_.filterFrame(frame);
    }

    // Crossfade regions at both ends; the middle has windows of 1.0.
    const uint32_t overlap = frameLength_ - hop_;
    const float* analysis = frameWindows_.analysis.data();
    const float* synthesis = frameWindows_.synthesis.data();
    // At length 1024 the two loops meet at sample 512; at 8192 they leave samples 512 to 7679
    // alone.
    for (uint32_t i = 0; i < overlap; ++i) {
        frame[i] *= analysis[i];
        frame[i] *= synthesis[i];
    }
    for (uint32_t i = hop_; i < frameLength_; ++i) {
        frame[i] *= analysis[i];
        frame[i] *= synthesis[i];
    }
    ring_.writeOverlapAdd(frame, frameLength_, hop_);
}

} // namespace player
