#pragma once
// The tap through which the finished FM output reaches the web interface's
// scope and spectrum views. Called on the sound-card callback thread with at
// most 2,048 mono samples; an implementation copies them before it returns
// and must not block.
namespace audio_out {

class SampleHook {
public:
    virtual ~SampleHook() = default;
    virtual void onSamples(const float* samples, int count) = 0;
};

} // namespace audio_out
