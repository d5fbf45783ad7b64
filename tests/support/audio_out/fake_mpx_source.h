#pragma once
// Stand-ins around an MPX output for tests: a sound-card stream driven by
// hand (no PortAudio, no thread), and an MPX sample source that serves a
// counting ramp or a sine from a modelled output buffer.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "audio_out/audio_callback_provider.h"
#include "audio_out/mpx_sample_source.h"
#include "audio_out/sample_hook.h"

namespace testing_support {

class ManualStream final : public audio_out::AudioCallbackProvider {
public:
    ManualStream(int32_t channelCount, uint32_t rate) : AudioCallbackProvider(channelCount, rate) {}
    // One callback at steady time `timeNs`.
    void run(float* output, unsigned long frames, int64_t timeNs)
    {
        callbackTime.store(timeNs);
        invokeCallback(nullptr, output, frames);
        isFirstCallback.store(false);
        hasHadHickup.store(false);
    }
};

// Serves sample k of the stream as `value(k)`; the buffer holds `fill`
// samples, refilled at `incomingRate` per served sample.
class ModelSource final : public audio_out::MpxSampleSource {
public:
    enum class Shape { Ramp, Sine };
    explicit ModelSource(Shape shape = Shape::Ramp, uint32_t rate = 192000) : shape_(shape), rate_(rate) {}

    float value(uint64_t k) const
    {
        if (shape_ == Shape::Ramp)
            return static_cast<float>(k % 100000) * 1e-5f;
        return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(k) / rate_));
    }
    int64_t readSamples(float* destination, uint32_t count) override
    {
        reads.push_back(count);
        const uint64_t start = position;
        for (uint32_t i = 0; i < count; ++i)
            destination[i] = value(position++);
        // The writer side: stream samples arrive at the incoming speed.
        fillSamples += static_cast<double>(count) * (incoming - 1.0) + 0.0;
        return streaming ? static_cast<int64_t>(start) : -1;
    }
    double incomingSpeed() const override { return incoming; }
    uint32_t outputBufferFill() const override
    {
        return fillSamples <= 0 ? 0u : static_cast<uint32_t>(fillSamples);
    }
    uint32_t outputSampleRate() const override { return rate_; }
    void setLevelMonitoring(bool on) override { levelMonitoring = on; }

    uint64_t position = 0;
    double incoming = -1.0;
    double fillSamples = 192000.0;
    bool streaming = true;
    bool levelMonitoring = false;
    std::vector<uint32_t> reads;

private:
    Shape shape_;
    double rate_;
};

class CollectingHook final : public audio_out::SampleHook {
public:
    void onSamples(const float* samples, int count) override
    {
        chunks.push_back(count);
        samplesSeen.insert(samplesSeen.end(), samples, samples + count);
    }
    std::vector<int> chunks;
    std::vector<float> samplesSeen;
};

} // namespace testing_support
