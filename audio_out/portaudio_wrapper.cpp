/*
 * Serialises PortAudio calls from many threads onto one task thread. A client method takes
 * callMutex_, fills the single request slot through submit(), posts requestSemaphore_ and waits on
 * doneSemaphore_; taskLoop() wakes, perform() runs the command against the backend and leaves the
 * result in the same slot. The mutex stays held until the caller has read that result, so one slot
 * is enough. An Initializer object stands for one counted initialisation, and replacing it is how
 * the device list is read again. start() must come before the client calls, and stop() ends the
 * thread for good.
 */
#include "audio_out/portaudio_wrapper.h"

#include <string_view>

#include "platform/program_thread.h"
#include "status/instance_config.h"

namespace audio_out {

// Holds one PortAudio initialisation; only the task thread makes and
// destroys these.
class PortaudioWrapper::Initializer {
public:
    // A failed initialisation does not throw: it is reported to the status messages and the log,
    // and the object lives on with initialized_ false. The task thread then still serves requests,
    // and each backend call returns its own error.
    Initializer(PortAudioBackend& backend, QuillmuxInstanceConfig* config) : backend_(backend), config_(config)
    {
        const PaError error = backend_.initialize();
        initialized_ = error == paNoError;
        if (initialized_)
            return;
        const char* text = backend_.errorText(error);
        config_->statusMessages.addFormatted(kStatusCritical, kKeyPlain, "Failed to initialize portaudio: {}", text);
        config_->logger().log(QuillLogger::kCritical, "Failed to initialize portaudio: {}", text);
        char line[kStatusTextCapacity];
        const int length = formatStatusLine(line, std::string_view("Cannot list audio devices..."));
        StatusMessage message;
        message.type = kStatusWarning;
        message.key = kKeyPlain;
        // The line is cut to at most kStatusTextCapacity - 1 characters, whatever length the
        // formatter returns, so the copy leaves the last byte of the buffer untouched.
        const int kept = length < kStatusTextCapacity - 1 ? length : kStatusTextCapacity - 1;
        std::string_view(line, static_cast<size_t>(kept)).copy(message.text, static_cast<size_t>(kept));
        config_->statusMessages.add(message);
        config_->logger().log(QuillLogger::kWarning, "Cannot list audio devices...");
    }
    ~Initializer()
    {
        // PortAudio wants one terminate for each successful initialise. Terminating after a failed
        // one would take away a count that another Initializer may hold.
        if (!initialized_)
            return;
        const PaError error = backend_.terminate();
        if (error != paNoError)
            config_->logger().log(QuillLogger::kError, "Failed to terminate portaudio: {}", backend_.errorText(error));
    }
    Initializer(const Initializer&) = delete;
    Initializer& operator=(const Initializer&) = delete;

private:
    PortAudioBackend& backend_;
    QuillmuxInstanceConfig* config_;
    bool initialized_ = false;
};

// Puts every field back to its default, both results included, so that nothing of an earlier
// request can be read as the answer to a refused or unknown one.
void PortaudioWrapper::Request::clear()
{
    command = 0;
    intArgument.store(0);
    streamOut = nullptr;
    inputParameters = nullptr;
    outputParameters = nullptr;
    sampleRate = 0.0;
    framesPerBuffer = 0;
    streamFlags = 0;
    streamCallback = nullptr;
    finishedCallback = nullptr;
    streamOrUserData = nullptr;
    pointerResult = nullptr;
    intResult = 0;
}

PortaudioWrapper::PortaudioWrapper(PortAudioBackend& backend) : backend_(backend) {}

PortaudioWrapper::~PortaudioWrapper()
{
    stop();
}

void PortaudioWrapper::stop()
{
    {
        // Under the call lock: a call in flight finishes first (its result
        // is never read while the task thread still writes it), and every
        // later one sees the wrapper stopped.
        std::lock_guard lock(callMutex_);
        // The flag drops before the cancels: a task thread woken by a cancel tests it next, and
        // would otherwise take the empty slot for a request.
        running_.store(false);
        // Both cancels are sticky, so a task thread that checked the run
        // flag just before them still leaves its wait.
        requestSemaphore_.cancel();
        doneSemaphore_.cancel();
    }
    // The join is outside the lock, so callers arriving while PortAudio shuts down get their
    // refusal at once instead of queueing. taskThread_ is null without a start and no longer
    // joinable on a second stop.
    if (taskThread_ && taskThread_->joinable())
        taskThread_->join();
    // PortAudio is terminated: nothing below it reports any more.
    libraryMessages_.reset();
}

void PortaudioWrapper::start(QuillmuxInstanceConfig* config, int threadPriority)
{
    if (config == nullptr)
        return;
    // stop() joins the thread but keeps the taskThread_ object, so a stopped wrapper is refused
    // here too. That matters because its semaphores stay cancelled: a wrapper is good for one
    // start.
    if (running_.load() || taskThread_) {
        config->logger().log(QuillLogger::kCritical, "Starting portaudiowrapper, but already started!");
        return;
    }
    config_ = config;
    threadPriority_ = threadPriority;
    // Before the first initialisation: the libraries under PortAudio report
    // from then on.
    libraryMessages_ = std::make_unique<AudioLibraryMessageRoute>(config->logger());
    // Set before the thread exists, because taskLoop() would leave its loop at once on a false
    // flag. config_ and threadPriority_ are stored earlier for the same reason: the new thread
    // reads them straight away.
    running_.store(true);
    taskThread_ = std::make_unique<std::thread>(
        platform::startProgramThread("Sound card tasks", [this] { taskLoop(); }));
}

// The unnamed lock parameter is never used; it makes the caller show that it holds callMutex_. The
// returned reference is to the shared slot, so the result must be read before that lock is
// released, as the callers do within their return statements.
template <class Fill>
PortaudioWrapper::Request& PortaudioWrapper::submit(std::unique_lock<std::mutex>&, PortaudioCommand command,
                                                    Fill fill)
{
    if (!running_.load()) {
        // Not started, or stopped: no task thread takes the request.
        request_.clear();
        // clear() has already made pointerResult null, so the pointer queries return null here and
        // the integer ones return paNotInitialized.
        request_.intResult = paNotInitialized;
        return request_;
    }
    request_.command = static_cast<int32_t>(command);
    fill(request_);
    requestSemaphore_.post();
    doneSemaphore_.wait();
    return request_;
}

// With PortAudio behind the backend, the structure belongs to the library and is valid only until
// it is terminated. A reinitialize() with no stream open therefore ends the life of pointers
// obtained earlier.
const PaDeviceInfo* PortaudioWrapper::getDeviceInfo(int device)
{
    std::unique_lock lock(callMutex_);
    return static_cast<const PaDeviceInfo*>(
        submit(lock, PortaudioCommand::GetDeviceInfo, [&](Request& r) { r.intArgument.store(device); })
            .pointerResult);
}

int PortaudioWrapper::getDeviceCount()
{
    std::unique_lock lock(callMutex_);
    return submit(lock, PortaudioCommand::GetDeviceCount, [](Request&) {}).intResult;
}

const PaHostApiInfo* PortaudioWrapper::getHostApiInfo(int hostApi)
{
    std::unique_lock lock(callMutex_);
    return static_cast<const PaHostApiInfo*>(
        submit(lock, PortaudioCommand::GetHostApiInfo, [&](Request& r) { r.intArgument.store(hostApi); })
            .pointerResult);
}

int PortaudioWrapper::openStream(PaStream** stream, const PaStreamParameters* input,
                                 const PaStreamParameters* output, double sampleRate, unsigned long framesPerBuffer,
                                 PaStreamFlags flags, PaStreamCallback* callback, void* userData)
{
    std::unique_lock lock(callMutex_);
    return submit(lock, PortaudioCommand::OpenStream,
                  [&](Request& r) {
                      // Only pointers go into the slot. The parameter structures may live on the
                      // caller's stack, since the caller stays blocked until the task thread has
                      // finished with them, and the new stream handle is written straight through
                      // this pointer.
                      r.streamOut = stream;
                      r.inputParameters = input;
                      r.outputParameters = output;
                      r.sampleRate = sampleRate;
                      r.framesPerBuffer = framesPerBuffer;
                      r.streamFlags = flags;
                      r.streamCallback = callback;
                      // This field has two uses: the callback's user data when opening, and the
                      // stream itself in the commands that act on an open one.
                      r.streamOrUserData = userData;
                  })
        .intResult;
}

int PortaudioWrapper::setStreamFinishedCallback(PaStream* stream, PaStreamFinishedCallback* callback)
{
    std::unique_lock lock(callMutex_);
    return submit(lock, PortaudioCommand::SetStreamFinishedCallback,
                  [&](Request& r) {
                      r.streamOrUserData = stream;
                      r.finishedCallback = callback;
                  })
        .intResult;
}

int PortaudioWrapper::startStream(PaStream* stream)
{
    std::unique_lock lock(callMutex_);
    return submit(lock, PortaudioCommand::StartStream, [&](Request& r) { r.streamOrUserData = stream; }).intResult;
}

int PortaudioWrapper::closeStream(PaStream* stream)
{
    std::unique_lock lock(callMutex_);
    return submit(lock, PortaudioCommand::CloseStream, [&](Request& r) { r.streamOrUserData = stream; }).intResult;
}

int PortaudioWrapper::stopStream(PaStream* stream)
{
    std::unique_lock lock(callMutex_);
    return submit(lock, PortaudioCommand::StopStream, [&](Request& r) { r.streamOrUserData = stream; }).intResult;
}

int PortaudioWrapper::getDefaultInputDevice()
{
    std::unique_lock lock(callMutex_);
    return submit(lock, PortaudioCommand::GetDefaultInputDevice, [](Request&) {}).intResult;
}

int PortaudioWrapper::getDefaultOutputDevice()
{
    std::unique_lock lock(callMutex_);
    return submit(lock, PortaudioCommand::GetDefaultOutputDevice, [](Request&) {}).intResult;
}

int PortaudioWrapper::isFormatSupported(const PaStreamParameters* input, const PaStreamParameters* output)
{
    std::unique_lock lock(callMutex_);
    return submit(lock, PortaudioCommand::IsFormatSupported,
                  [&](Request& r) {
                      r.inputParameters = input;
                      r.outputParameters = output;
                      r.sampleRate = kProbeSampleRate;
                  })
        .intResult;
}

void PortaudioWrapper::reinitialize()
{
    std::unique_lock lock(callMutex_);
    submit(lock, PortaudioCommand::Reinitialize, [](Request&) {});
}

// Works without submit() because the number need not be a PortaudioCommand. It sets no arguments,
// and when the wrapper is not running it returns 0, not paNotInitialized.
int PortaudioWrapper::executeCommand(int32_t command)
{
    std::unique_lock lock(callMutex_);
    if (!running_.load())
        return 0;
    request_.command = command;
    requestSemaphore_.post();
    doneSemaphore_.wait();
    return request_.intResult;
}

// Runs directly on the caller's thread, with neither lock nor request slot, so it also works
// before start() and after stop().
const char* PortaudioWrapper::errorText(int error)
{
    return backend_.errorText(error);
}

void PortaudioWrapper::taskLoop()
{
    if (config_ == nullptr)
        return;
    config_->applyThreadPolicy(threadPriority_);
    // Done on this thread before the first wait, so a request posted meanwhile keeps its caller
    // blocked until initialisation has succeeded or failed.
    initializer_ = std::make_unique<Initializer>(backend_, config_);
    while (running_.load()) {
        requestSemaphore_.wait();
        // The wait also returns when stop() cancels the semaphore, so the flag decides whether
        // there is a request to run.
        if (!running_.load()) {
            initializer_.reset();
            return;
        }
        perform();
        // The post must be the last touch of the slot in each round: after it the caller reads the
        // result, and the next caller may already be filling in new arguments.
        request_.command = 0;
        doneSemaphore_.post();
    }
    // Reached when stop() drops the flag before the loop tests it again, rather than during a
    // wait.
    request_.clear();
    doneSemaphore_.cancel();
    initializer_.reset();
}

void PortaudioWrapper::perform()
{
    Request& r = request_;
    switch (static_cast<PortaudioCommand>(r.command)) {
    case PortaudioCommand::GetDeviceInfo:
        r.pointerResult = backend_.deviceInfo(r.intArgument.load());
        break;
    case PortaudioCommand::GetDeviceCount:
        r.intResult = backend_.deviceCount();
        break;
    case PortaudioCommand::GetHostApiInfo:
        r.pointerResult = backend_.hostApiInfo(r.intArgument.load());
        break;
    case PortaudioCommand::OpenStream:
        r.intResult = backend_.openStream(r.streamOut, r.inputParameters, r.outputParameters, r.sampleRate,
                                          r.framesPerBuffer, r.streamFlags, r.streamCallback, r.streamOrUserData);
        if (r.intResult == paNoError) {
            openStreams_.fetch_add(1, std::memory_order_acq_rel);
            reinitialisationQuiet_ = false; // a card is there: the next outage is reported again
        }
        break;
    case PortaudioCommand::SetStreamFinishedCallback:
        r.intResult = backend_.setStreamFinishedCallback(static_cast<PaStream*>(r.streamOrUserData),
                                                         r.finishedCallback);
        break;
    case PortaudioCommand::StartStream:
        r.intResult = backend_.startStream(static_cast<PaStream*>(r.streamOrUserData));
        break;
    case PortaudioCommand::CloseStream:
        r.intResult = backend_.closeStream(static_cast<PaStream*>(r.streamOrUserData));
        // The caller forgets the stream whatever the result.
        if (r.streamOrUserData != nullptr && openStreams_.load(std::memory_order_acquire) > 0)
            openStreams_.fetch_sub(1, std::memory_order_acq_rel);
        break;
    case PortaudioCommand::StopStream:
        r.intResult = backend_.stopStream(static_cast<PaStream*>(r.streamOrUserData));
        break;
    case PortaudioCommand::GetDefaultInputDevice:
        r.intResult = backend_.defaultInputDevice();
        break;
    case PortaudioCommand::GetDefaultOutputDevice:
        r.intResult = backend_.defaultOutputDevice();
        break;
    case PortaudioCommand::IsFormatSupported:
        r.intResult = backend_.isFormatSupported(r.inputParameters, r.outputParameters, r.sampleRate);
        break;
    case PortaudioCommand::Reinitialize:
        reinitializeOnTaskThread();
        break;
    default:
        // Command 0 and unknown numbers end here. Clearing zeroes intResult: after a device count
        // of 4, executeCommand(99) returns 0 and not the old 4.
        r.clear();
        break;
    }
}

void PortaudioWrapper::reinitializeOnTaskThread()
{
    const int open = openStreams_.load(std::memory_order_acquire);
    if (open == 0) {
        // Nothing depends on the current initialisation: end it first, so
        // the new one enumerates the host APIs and devices afresh.
        initializer_.reset();
        // The reset above cannot be folded into this assignment, which would build the new object
        // before destroying the old. The library's count would go 1, 2, 1 and never reach 0, so no
        // devices would be listed afresh; with the reset it goes 1, 0, 1.
        initializer_ = std::make_unique<Initializer>(backend_, config_);
        // Without a card the stream asks for this every few seconds: said
        // once, then at debug level until a stream opens again.
        config_->logger().log(reinitialisationQuiet_ ? QuillLogger::kDebug : QuillLogger::kInfo,
                              "PortAudio re-initialised: sound-card list read again");
        reinitialisationQuiet_ = true;
        return;
    }
    // Open streams must stay valid: PortAudio counts initialisations, so the
    // new one first and then the old one leaves the library (and its device
    // list) as it was.
    auto fresh = std::make_unique<Initializer>(backend_, config_);
    // The move assignment destroys the previous Initializer, whose terminate brings the count from
    // 2 back to 1 without closing any stream.
    initializer_ = std::move(fresh);
    config_->logger().log(QuillLogger::kWarning,
                          "PortAudio not re-initialised: {} sound-card stream(s) still open, sound-card list unchanged",
                          open);
}

} // namespace audio_out
