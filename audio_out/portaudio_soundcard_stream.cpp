/*
 * Keeps one PortAudio stream running by a loop on a dedicated thread that opens, supervises and
 * re-opens it. The owner, PortAudio's callbacks and the watchdog do not touch the stream
 * themselves: they set atomic flags such as reopenRequested_ and running_, and the loop acts on
 * them at its next pass. Audio takes the other path, from PortAudio through a trampoline into the
 * stream object and on to the bound callback, leaving a time stamp that the watchdog reads. The
 * stream handle stays with the loop's thread, which also closes it on the way out.
 */
#include "audio_out/portaudio_soundcard_stream.h"

#include <iterator>
#include <string_view>
#include <system_error>

#include "audio_out/portaudio_wrapper.h"
#include "platform/clock.h"
#include "platform/program_thread.h"
#include "status/instance_config.h"

namespace audio_out {
namespace {

// PortAudio takes a plain function pointer, so the object travels as userData; openStream() passes
// `this` there, and the cast must keep matching that type.
int streamCallbackTrampoline(const void* input, void* output, unsigned long frames,
                             const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags flags, void* userData)
{
    return static_cast<PortAudioSoundcardStream*>(userData)->streamCallback(input, output, frames, timeInfo, flags);
}

// PortAudio hands this the same userData that was given when the stream was opened, so no separate
// registration of the object is needed.
void streamFinishedTrampoline(void* userData)
{
    static_cast<PortAudioSoundcardStream*>(userData)->streamFinished();
}

// The stream whose thread is the calling thread, if any.
thread_local const PortAudioSoundcardStream* tStreamOfThisThread = nullptr;

// True for MME and DirectSound, the Windows interfaces for which this code warns about the
// driver's sample rate. A null record counts as not legacy.
bool isLegacyHostApi(const PaHostApiInfo* hostApi)
{
    return hostApi != nullptr && (hostApi->type == paMME || hostApi->type == paDirectSound);
}

} // namespace

PortAudioSoundcardStream::PortAudioSoundcardStream(PortaudioWrapper& wrapper, QuillmuxInstanceConfig* config,
                                                   int32_t device, int32_t channelCount, uint32_t rate,
                                                   StreamMode streamMode)
    : AudioCallbackProvider(channelCount, rate), deviceIndex(device), mode(streamMode), wrapper_(wrapper),
      config_(config)
{
    // Gives the watchdog a starting point: without a time here, the first pass would measure its
    // silence from an unset stamp.
    callbackTime.store(platform::steadyNowNs());
    // The report queue gets the semaphore the loop sleeps on, so a queued report can be drained
    // before the full wait has passed.
    reports().setConsumerWake(&wakeUp_);
}

PortAudioSoundcardStream::~PortAudioSoundcardStream()
{
    // Both are tested because a stop() made on the stream thread clears `started` but leaves a
    // joinable handle in thread_, which still has to be joined.
    if (started || thread_)
        stop();
}

void PortAudioSoundcardStream::setFailureMode(bool exitOnFailure, std::function<void()> onFatal)
{
    // Flag and function change under one lock, so the stream thread cannot pair a new flag with an
    // old function or copy the function while it is being replaced.
    std::lock_guard lock(failureModeMutex_);
    exitOnFailure_ = exitOnFailure;
    onFatal_ = std::move(onFatal);
}

void PortAudioSoundcardStream::start()
{
    // Also joins a thread that has already left its loop: replacing a handle that is still
    // joinable would end the process.
    if (started || thread_)
        stop();
    attempts_.store(0);
    // Must be true before the thread exists, because threadLoop() leaves at once when it finds it
    // false. The first open needs no request here: reopenRequested_ is true from construction.
    running_.store(true);
    started = true;
    thread_ = std::make_unique<std::thread>(
        platform::startProgramThread("Sound card stream", [this] { threadLoop(); }));
}

// Ends the loop and joins its thread; a second call, or one without a start, finds no thread and
// returns. The join can last as long as the PortAudio call the loop is in, since running_ is
// tested between steps and does not interrupt one.
void PortAudioSoundcardStream::stop()
{
    // Cleared so that a later reopen() records its request but does not start a thread again.
    started = false;
    running_.exchange(false);
    // Wakes the loop from its wait; without the post the join below could take up to waitSeconds
    // longer.
    wakeUp_.post();
    if (tStreamOfThisThread == this) {
        // The stream thread cannot join itself, and destroying its joinable
        // handle would end the process: it only leaves its loop now, and the
        // owner's next stop, start or destruction joins it.
        const std::error_code error = std::make_error_code(std::errc::resource_deadlock_would_occur);
        config_->logger().log(QuillLogger::kWarning, "Failed to join thread: {}", error.message());
        return;
    }
    if (!thread_)
        return;
    try {
        thread_->join();
    } catch (const std::system_error& error) {
        config_->logger().log(QuillLogger::kWarning, "Failed to join thread: {}", error.what());
    }
    if (thread_->joinable())
        thread_->detach(); // the join failed for another reason: never destroy a joinable thread
    thread_.reset();
}

// The request is stored before the post, so the woken loop finds it. Resetting the count gives the
// new device a full round of four attempts, even if the old one had already used three.
void PortAudioSoundcardStream::reopen()
{
    attempts_.store(0);
    reopenRequested_.store(true);
    wakeUp_.post();
    // Started but not running means the thread ended by itself, as it does in the exit-on-failure
    // mode. start() then joins the old thread before creating the next one.
    if (started && !running_.load())
        start();
}

int PortAudioSoundcardStream::streamCallback(const void* input, void* output, unsigned long frames,
                                             const PaStreamCallbackTimeInfo* timeInfo, PaStreamCallbackFlags flags)
{
    // Comes before the flag handling for two reasons: it refreshes callbackTime, which is read
    // below as the current time, and it clears hasHadHickup at its end. A hiccup flagged in this
    // cycle therefore stays visible during the next cycle's callback and is cleared after it.
    runAudioCallback(static_cast<const float*>(input), static_cast<float*>(output), frames);
    // PortAudio's own stream clock, used just for the log text; it is not comparable with the
    // steady clock that the limiters get.
    const double now = timeInfo != nullptr ? timeInfo->currentTime : 0.0;
    struct FlagReport {
        PaStreamCallbackFlags flag;
        const char* side;
        const char* what;
    };
    static constexpr FlagReport kReports[] = {{paInputOverflow, "input", "overflow"},
                                              {paInputUnderflow, "input", "underflow"},
                                              {paOutputOverflow, "output", "overflow"},
                                              {paOutputUnderflow, "output", "underflow"}};
    // A late cycle sets every flag of the host's cycle; only the directions
    // this stream uses are its own.
    const bool usesInput = mode == StreamMode::Input || mode == StreamMode::Duplex;
    const bool usesOutput = mode == StreamMode::Output || mode == StreamMode::Duplex;
    // Example: an Output stream called with input overflow and output underflow both set keeps the
    // output underflow alone, so one line is logged, not two.
    const PaStreamCallbackFlags own =
        (usesInput ? paInputOverflow | paInputUnderflow : 0) | (usesOutput ? paOutputOverflow | paOutputUnderflow : 0);
    // Under load an under- or overflow can come every cycle: the first is
    // logged at once, then a count once a minute while they go on.
    const int64_t nowNs = callbackTime.load();
    for (size_t i = 0; i < std::size(kReports); ++i) {
        const FlagReport& report = kReports[i];
        MinuteReportLimiter& limiter = flagLimiters_[i];
        if ((flags & own & report.flag) != 0) {
            if (limiter.event(nowNs))
                config_->logger().log(QuillLogger::kWarning, "Soundcard {} {} detected @ {}", report.side,
                                      report.what, now);
            hasHadHickup.store(true);
        }
        // Asked on every cycle, not just on those with a flag, so the count of a burst is still
        // reported after the burst has ended.
        if (const uint64_t count = limiter.takeSummary(nowNs); count > 0)
            config_->logger().log(QuillLogger::kWarning, "Soundcard {} {} detected {} more times in the last minute",
                                  report.side, report.what, count);
    }
    // Once stop() has cleared running_, paComplete lets PortAudio finish the stream by itself,
    // even before the stream thread gets to stop it.
    return running_.load() ? paContinue : paComplete;
}

// Leaves a request and does not post the semaphore, so the loop may notice the ended stream as
// late as one wait afterwards. It also runs when the program itself ends the stream, which is why
// threadLoop() clears the request after closing the old one.
void PortAudioSoundcardStream::streamFinished()
{
    config_->logger().log(QuillLogger::kWarning, "Soundcard callback stopped");
    reopenRequested_.exchange(true);
}

void PortAudioSoundcardStream::runAudioCallback(const float* input, float* output, unsigned long frames)
{
    // Stamped before the audio work, so a callback that hangs inside invokeCallback() also runs
    // into the watchdog.
    callbackTime.store(platform::steadyNowNs());
    invokeCallback(input, output, frames);
    // Both flags are cleared after the callback, so the code it runs can still see that this is
    // the first cycle or that the previous one had a hiccup.
    isFirstCallback.store(false);
    hasHadHickup.store(false);
}

// Each pass does one thing, then waits. With a missing card, passes 1 to 4 make attempts #1 to #4,
// pass 5 re-initialises PortAudio and sets the count to 0, and pass 6 makes attempt #1 again. If
// the third attempt succeeds, the fourth pass finds no request and a count of 3, reports the
// success and clears the count.
void PortAudioSoundcardStream::threadLoop()
{
    // Lets stop() recognise a call made from this thread, for example out of onFatal, and skip the
    // join that would deadlock.
    tStreamOfThisThread = this;
    config_->applyThreadPolicy(config_->threadPriorityNormal.load());
    // stop() may have been called before this thread first ran; the exit steps still run so the
    // state ends the same way.
    if (!running_.load()) {
        exitSteps();
        return;
    }
    // Drops posts left over from an earlier run. A post lost here does no harm, because running_
    // and reopenRequested_ are both read again before the first wait.
    wakeUp_.reset(0);
    while (true) {
        if (reopenRequested_.load() && attempts_.load() < kAttemptsBeforeReinitialize) {
            // The old stream goes first, since many devices cannot be opened twice; after a failed
            // open there is none and the call does nothing.
            closeStream();
            const int32_t attempt = attempts_.fetch_add(1) + 1;
            // The request is taken before the attempt: a reopen() (device
            // change) that arrives while this attempt runs sets it again and
            // is carried out on the next pass instead of being lost.
            reopenRequested_.exchange(false);
            if (!openStream()) {
                // Puts the request back, so the next pass tries again or, after the fourth
                // failure, takes the branch below.
                reopenRequested_.store(true);
                retryLimiter_.attemptFailed(platform::steadyNowNs());
                config_->logger().log(retryLevel(QuillLogger::kWarning), "Failed to open soundcard - attempt #{}",
                                      attempt);
            }
        } else if (reopenRequested_.load()) {
            const int32_t failed = attempts_.load();
            if (retryLimiter_.loud())
                config_->statusMessages.addFormatted(kStatusCritical, kKeyPlain,
                                                     "Failed to open soundcard after {} attempts", failed);
            config_->logger().log(retryLevel(QuillLogger::kCritical), "Failed to open soundcard after {} attempts",
                                  failed);
            bool exitOnFailure = false;
            std::function<void()> onFatal;
            {
                std::lock_guard lock(failureModeMutex_);
                exitOnFailure = exitOnFailure_;
                onFatal = onFatal_; // called outside the lock: it may set the mode again
            }
            if (exitOnFailure) {
                config_->logger().log(QuillLogger::kCritical, "Exiting Quillmux because soundcard failed to open...");
                // Runs on the stream thread with running_ still true. An empty function is allowed
                // and skipped.
                if (onFatal)
                    onFatal();
                // `started` stays true, which is how a later reopen() knows that it may restart
                // the thread.
                running_.store(false);
                break;
            }
            if (retryLimiter_.loud())
                config_->statusMessages.addMessage(kStatusInfo, "Attempting to re-initialize soundcards");
            config_->logger().log(retryLevel(QuillLogger::kInfo), "Attempting to re-initialize soundcards");
            if (retryLimiter_.loud())
                config_->logger().log(QuillLogger::kWarning,
                                      "Soundcard still not available: further attempts are summarised once a minute");
            wrapper_.reinitialize();
            // reopenRequested_ is left set, so the next pass begins a new round of attempts after
            // one wait.
            attempts_.store(0);
            retryLimiter_.roundEnded(platform::steadyNowNs());
        } else if (attempts_.load() > 0) {
            const int32_t count = attempts_.load();
            if (const uint64_t outage = retryLimiter_.cardAppeared(); outage > 0) {
                config_->statusMessages.addFormatted(kStatusInfo, kKeyPlain,
                                                     "Soundcard available again after {} failed attempts", outage);
                config_->logger().log(QuillLogger::kInfo, "Soundcard available again after {} failed attempts",
                                      outage);
            }
            if (count == 1)
                config_->logger().log(QuillLogger::kInfo, "Successfully opened sound card");
            else
                config_->logger().log(QuillLogger::kInfo, "Successfully opened sound card in {} attempts", count);
            attempts_.store(0);
        }
        if (const uint64_t failed = retryLimiter_.takeSummary(platform::steadyNowNs()); failed > 0)
            config_->logger().log(QuillLogger::kWarning,
                                  "Soundcard still not available: {} failed attempts to open it in the last minute",
                                  failed);
        // Tested before the wait as well, so a stop during a long open or after a lost post does
        // not cost another wait.
        if (!running_.load())
            break;
        // Returns after waitSeconds or earlier on a post from stop(), reopen() or the report
        // queue; early returns are harmless because each pass decides from the flags.
        wakeUp_.waitFor(waitSeconds);
        reports().drainInto(*config_);
        // A stopping stream gets no callbacks, so leaving here keeps a normal stop from being
        // reported as a watchdog timeout.
        if (!running_.load())
            break;
        // Nanoseconds to seconds: a last callback 6,200,000,000 ns ago gives 6.2, which is above
        // the default limit of 5.0. As the test runs once per pass, silence is noticed up to about
        // one wait after the limit.
        const double elapsed =
            static_cast<double>(platform::steadyNowNs() - callbackTime.load()) / 1e9;
        if (elapsed > watchdogSeconds) {
            if (retryLimiter_.loud())
                config_->statusMessages.addFormatted(kStatusCritical, kKeyPlain,
                                                     "Audio callback watchdog timeout. No data flow detected for {} "
                                                     "seconds.",
                                                     elapsed);
            config_->logger().log(retryLevel(QuillLogger::kCritical),
                                  "Audio callback watchdog timeout. No data flow detected for {} seconds.", elapsed);
            // The close and re-open are left to the top of the loop, so a silent stream takes the
            // same counted path as a failed one.
            reopenRequested_.store(true);
        }
    }
    exitSteps();
}

// Shared by the early return and the normal end of the loop, and run on the stream thread, which
// owns stream_. Stopping before closing lets PortAudio play out pending buffers; closing a running
// stream would discard them.
void PortAudioSoundcardStream::exitSteps()
{
    if (stream_ != nullptr) {
        const int error = wrapper_.stopStream(stream_);
        if (error != paNoError)
            config_->logger().log(QuillLogger::kWarning, "Failed to stop portaudio stream: {}",
                                  wrapper_.errorText(error));
    }
    closeStream();
    // Needed for the exit paths that stop() did not cause, so threadRunning() and reopen() see
    // that the loop is over.
    running_.store(false);
    // Drained after the close, so that problems queued by the last callbacks are still recorded.
    reports().drainInto(*config_);
    config_->logger().log(QuillLogger::kInfo, "Soundcard callback loop stopped");
}

void PortAudioSoundcardStream::makeStreamParameters(DeviceStreamParameters& out, int32_t device)
{
    // Starting from defaults keeps `ok` false on each early return; callers test it before using
    // the pointers. The device and host records are fetched anew for every open and not kept,
    // since a re-initialisation of PortAudio invalidates them.
    out = DeviceStreamParameters{};
    out.device = wrapper_.getDeviceInfo(device);
    if (out.device == nullptr) {
        if (retryLimiter_.loud())
            config_->statusMessages.addMessage(kStatusError, "Invalid sound device requested - device not found");
        config_->logger().log(retryLevel(QuillLogger::kError), "Invalid sound device requested - device not found");
        config_->logger().log(retryLevel(QuillLogger::kCritical), "Invalid device index for {}: {}",
                              mode == StreamMode::Input ? "input" : "output", device);
        return;
    }
    out.hostApi = wrapper_.getHostApiInfo(out.device->hostApi);
    if (out.hostApi == nullptr) {
        if (retryLimiter_.loud())
            config_->statusMessages.addMessage(kStatusError, "Invalid sound device requested - unknown host API");
        config_->logger().log(retryLevel(QuillLogger::kError), "Invalid sound device requested - unknown host API");
        config_->logger().log(retryLevel(QuillLogger::kCritical), "Invalid host api for device #{}", device);
        return;
    }
    out.parameters.device = device;
    out.parameters.channelCount = channels;
    out.parameters.sampleFormat = paFloat32;
    // The name may be null, and formatting a null string is undefined, so an empty one stands in.
    const char* apiName = out.hostApi->name != nullptr ? out.hostApi->name : "";
    if (isLegacyHostApi(out.hostApi)) {
        config_->statusMessages.addFormatted(kStatusWarning, kKeyPlain,
                                             "Using {} soundcard - This is NOT recommended and may lead to unexpected "
                                             "results! Make sure the sample rate in the driver userSettings is correct.",
                                             apiName);
        config_->logger().log(QuillLogger::kWarning,
                              "Using {} soundcard - This is NOT recommended and may lead to unexpected results! Make "
                              "sure the sample rate in the driver userSettings is correct.",
                              apiName);
    }
    if (suggestedLatency > 0)
        out.parameters.suggestedLatency = suggestedLatency;
    else
        out.parameters.suggestedLatency =
            mode == StreamMode::Output ? out.device->defaultHighOutputLatency : out.device->defaultHighInputLatency;
    // WASAPI's stream-information record exists only in Windows builds of
    // PortAudio; here no host-specific record is attached.
    out.parameters.hostApiSpecificStreamInfo = nullptr;
    // Set last: true means that both the device and hostApi pointers are non-null.
    out.ok = true;
}

bool PortAudioSoundcardStream::usesHostApi(const DeviceStreamParameters& in, const DeviceStreamParameters& out,
                                           int type) const
{
    // `ok` is tested first because the side a one-way stream does not use has a null hostApi.
    return (in.ok && in.hostApi->type == type) || (out.ok && out.hostApi->type == type);
}

// Returns true once the stream has been started. It makes one attempt; counting and repeating
// belong to threadLoop().
bool PortAudioSoundcardStream::openStream()
{
    DeviceStreamParameters input;
    DeviceStreamParameters output;
    // Read once, so both directions of a duplex stream get the same device even if the index
    // changes meanwhile.
    const int32_t device = deviceIndex.load();
    const bool useInput = mode == StreamMode::Input || mode == StreamMode::Duplex;
    const bool useOutput = mode == StreamMode::Output || mode == StreamMode::Duplex;
    if (useInput) {
        makeStreamParameters(input, device);
        if (!input.ok)
            return false;
        config_->logger().log(retryLevel(QuillLogger::kInfo), "Opening input device #{} (\"{}\" @ {})", device,
                              input.device->name ? input.device->name : "", input.hostApi->name ? input.hostApi->name : "");
    }
    if (useOutput) {
        makeStreamParameters(output, device);
        if (!output.ok)
            return false;
        config_->logger().log(retryLevel(QuillLogger::kInfo), "Opening output device #{} (\"{}\" @ {})", device,
                              output.device->name ? output.device->name : "",
                              output.hostApi->name ? output.hostApi->name : "");
    }
    // ALSA gets a fixed block of 4096 frames, about 21 ms at 192,000 Hz; elsewhere PortAudio
    // chooses the size, which may vary from callback to callback.
    const unsigned long framesPerBuffer =
        usesHostApi(input, output, paALSA) ? kAlsaFramesPerBuffer : paFramesPerBufferUnspecified;
    auto open = [&] {
        // A null side tells PortAudio that the direction is unused. The last argument reaches both
        // trampolines as userData, so the object must outlive the stream.
        return wrapper_.openStream(&stream_, useInput ? &input.parameters : nullptr,
                                   useOutput ? &output.parameters : nullptr, static_cast<double>(sampleRate),
                                   framesPerBuffer, paNoFlag, &streamCallbackTrampoline, this);
    };
    int error = open();
    if (error != paNoError && usesHostApi(input, output, paWASAPI)) {
        config_->logger().log(QuillLogger::kWarning,
                              "Failed to open WASAPI soundcard in exclusive mode, retrying in non-exclusive mode...");
        error = open();
    }
    if (error != paNoError) {
        const char* text = wrapper_.errorText(error);
        if (retryLimiter_.loud())
            config_->statusMessages.addFormatted(kStatusCritical, kKeyPlain, "Failed to open soundcard stream: {}",
                                                 text);
        config_->logger().log(retryLevel(QuillLogger::kCritical), "Failed to open soundcard stream: {}", text);
        // Keeps closeStream() from closing a handle that was not opened.
        stream_ = nullptr;
        return false;
    }
    // Example: a stream at 192000 Hz on an MME device whose default is 48000 Hz gets the warning,
    // while a default of 192000 Hz or more does not. The stream is used either way.
    for (const DeviceStreamParameters* side : {&input, &output}) {
        if (!side->ok || !isLegacyHostApi(side->hostApi) || side->device->defaultSampleRate >= sampleRate)
            continue;
        config_->statusMessages.addFormatted(
            kStatusWarning, kKeyPlain,
            "Incorrect samplerate! Using {}Hz, default samplerate is set to {}Hz.     Windows will resample using a "
            "low-quality resampler which will damage the FM MPX signal!     Please set the default samplerate of your "
            "soundcard to {}Hz.",
            sampleRate, side->device->defaultSampleRate, sampleRate);
        config_->logger().log(
            QuillLogger::kWarning,
            "Incorrect samplerate! Using {}Hz, default samplerate is set to {}Hz.     Windows will resample using a "
            "low-quality resampler which will damage the FM MPX signal!     Please set the default samplerate of your "
            "soundcard to {}Hz.",
            sampleRate, side->device->defaultSampleRate, sampleRate);
    }
    error = wrapper_.setStreamFinishedCallback(stream_, &streamFinishedTrampoline);
    // Not fatal: audio can still run, but the end of the stream is then noticed by the watchdog
    // and not at once.
    if (error != paNoError) {
        config_->statusMessages.addMessage(
            kStatusWarning,
            "Failed to correctly setup soundcard connection, soundcard handling may not work as expected");
        config_->logger().log(QuillLogger::kWarning,
                              "Failed to correctly setup soundcard connection, soundcard handling may not work as "
                              "expected");
        config_->logger().log(QuillLogger::kWarning, "Failed to register stream finished callback: {}",
                              wrapper_.errorText(error));
    }
    // Set before the start, because the first callback can arrive before startStream() returns and
    // would otherwise miss the flag.
    isFirstCallback.store(true);
    error = wrapper_.startStream(stream_);
    if (error != paNoError) {
        const char* text = wrapper_.errorText(error);
        config_->statusMessages.addFormatted(kStatusError, kKeyPlain, "Failed to start soundcard stream: {}", text);
        config_->logger().log(QuillLogger::kError, "Failed to start soundcard stream: {}", text);
        return false;
    }
    return true;
}

// Does nothing without a stream, so it can be called before each attempt and again on exit.
void PortAudioSoundcardStream::closeStream()
{
    if (stream_ == nullptr)
        return;
    config_->logger().log(retryLevel(QuillLogger::kInfo), "Closing soundcard stream...");
    const int error = wrapper_.closeStream(stream_);
    if (error != paNoError)
        config_->logger().log(QuillLogger::kError, "Failed to close soundcard output stream: {}",
                              wrapper_.errorText(error));
    // Dropped even when the close failed, so the same handle is not closed a second time.
    stream_ = nullptr;
}

} // namespace audio_out
