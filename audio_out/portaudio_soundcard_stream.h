#pragma once
// One PortAudio stream on one device, kept alive by its own stream thread:
// the thread opens the device (up to four attempts, one wait apart), re-
// initialises PortAudio after four failures in a row, re-opens the device on
// request or when PortAudio ends the stream, and re-opens it when no audio
// callback has come for longer than the watchdog time. Every PortAudio call
// goes through the PortAudio task thread.
//
// Threads: the owner calls start/stop/reopen (never from the stream thread
// or the callback); the stream thread runs the loop and every open and
// close; PortAudio's callback thread runs streamCallback/streamFinished,
// which take no lock and allocate nothing.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <portaudio.h>

#include "audio_out/audio_callback_provider.h"
#include "audio_out/minute_report_limiter.h"
#include "audio_out/retry_report_limiter.h"
#include "logging/log_entry.h"
#include "platform/semaphore.h"

class QuillmuxInstanceConfig;

namespace audio_out {

class PortaudioWrapper;

enum class StreamMode : int32_t { Output = 0, Input = 1, Duplex = 2 };

struct DeviceStreamParameters {
    PaStreamParameters parameters{};
    const PaHostApiInfo* hostApi = nullptr;
    const PaDeviceInfo* device = nullptr;
    bool ok = false;
};

class PortAudioSoundcardStream : public AudioCallbackProvider {
public:
    static constexpr int32_t kAttemptsBeforeReinitialize = 4;
    static constexpr unsigned long kAlsaFramesPerBuffer = 4096;

    PortAudioSoundcardStream(PortaudioWrapper& wrapper, QuillmuxInstanceConfig* config, int32_t device,
                             int32_t channelCount, uint32_t rate, StreamMode mode);
    ~PortAudioSoundcardStream() override;

    void start() override;
    void stop() override;
    // Closes and re-opens the device (after a change of deviceIndex, or to
    // recover); restarts an ended thread while the stream is started.
    void reopen();

    // Failure mode: after four failed attempts end the stream thread and call
    // `onFatal` (the controller ends its loop) instead of re-initialising.
    // Any thread but the stream thread; safe while the stream runs.
    void setFailureMode(bool exitOnFailure, std::function<void()> onFatal = {});

    // PortAudio's callbacks (through the trampolines).
    virtual int streamCallback(const void* input, void* output, unsigned long frames,
                               const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags flags);
    virtual void streamFinished();

    bool threadRunning() const { return running_.load(); }
    bool reopenPending() const { return reopenRequested_.load(); }
    int32_t attempts() const { return attempts_.load(); }

    std::atomic<int32_t> deviceIndex;
    const StreamMode mode;
    double suggestedLatency = -1.0; // seconds; <= 0: the device's default high latency
    // Longest wait between two passes, and the callback watchdog time.
    double waitSeconds = 1.0;
    double watchdogSeconds = 5.0;

private:
    void runAudioCallback(const float* input, float* output, unsigned long frames);
    void threadLoop();
    void exitSteps();
    bool openStream();
    void closeStream();
    void makeStreamParameters(DeviceStreamParameters& out, int32_t device);
    bool usesHostApi(const DeviceStreamParameters& in, const DeviceStreamParameters& out, int type) const;
    // The level of a line the retries repeat: as given while loud, debug once quiet.
    QuillLogger::LogLevel retryLevel(QuillLogger::LogLevel level) const
    {
        return retryLimiter_.loud() ? level : QuillLogger::kDebug;
    }

    PortaudioWrapper& wrapper_;
    QuillmuxInstanceConfig* config_;
    std::atomic<bool> running_{false};
    std::atomic<bool> reopenRequested_{true};
    std::atomic<int32_t> attempts_{0};
    PaStream* stream_ = nullptr; // stream thread only
    // The failure mode: set by the owner's thread, read by the stream thread
    // when a round of attempts has failed.
    std::mutex failureModeMutex_;
    bool exitOnFailure_ = false;
    std::function<void()> onFatal_;
    RetryReportLimiter retryLimiter_; // stream thread only
    // Input overflow, input underflow, output overflow, output underflow;
    // PortAudio's callback thread only.
    std::array<MinuteReportLimiter, 4> flagLimiters_{};
    platform::Semaphore wakeUp_;
    std::unique_ptr<std::thread> thread_;
};

} // namespace audio_out
