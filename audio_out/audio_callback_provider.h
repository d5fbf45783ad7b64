#pragma once
// Base of every sound-card stream: holds the audio callback and publishes,
// for the processing behind it, the time at which the current callback
// began and whether it is the first one since the device was opened or
// follows an under- or overflow.
//
// Real-time contract of the callback (the function set with setCallback):
// it runs on the sound-card thread and must not allocate, lock, sleep, log
// synchronously or do file or network I/O. Reports it needs to make go
// through reports() (a lock-free hand-off the stream thread applies) or the
// logger (a lock-free queue). setCallback is called before the stream
// starts, never while callbacks run.
#include <atomic>
#include <cstdint>
#include <functional>

#include "status/callback_report_queue.h"

namespace audio_out {

using AudioCallback = std::function<int64_t(const float* input, float* output, unsigned long frames)>;

class AudioCallbackProvider {
public:
    AudioCallbackProvider(int32_t channelCount, uint32_t rate) : channels(channelCount), sampleRate(rate) {}
    virtual ~AudioCallbackProvider() = default;
    AudioCallbackProvider(const AudioCallbackProvider&) = delete;
    AudioCallbackProvider& operator=(const AudioCallbackProvider&) = delete;

    virtual void start() { started = true; }
    virtual void stop() { started = false; }

    // Installs a copy of `callback`; the previous one is destroyed after the
    // swap.
    void setCallback(const AudioCallback& callback)
    {
        AudioCallback copy(callback);
        callback_.swap(copy);
    }

    CallbackReportQueue& reports() { return reports_; }

    // Steady-clock ns at which the current (or last) callback began.
    std::atomic<int64_t> callbackTime{0};
    std::atomic<bool> isFirstCallback{false};
    std::atomic<bool> hasHadHickup{false};
    std::atomic<bool> started{false};
    const int32_t channels;
    const uint32_t sampleRate;

protected:
    // Runs the audio callback (when one is set).
    void invokeCallback(const float* input, float* output, unsigned long frames)
    {
        if (callback_)
            callback_(input, output, frames);
    }

private:
    AudioCallback callback_;
    CallbackReportQueue reports_;
};

} // namespace audio_out
