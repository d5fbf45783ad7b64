/*
 * Plays the part of PortAudio for tests without any audio hardware: results are scripted through
 * setters, and calls and calling threads are recorded for assertions. Initialisations nest through
 * a depth count, and the outermost one takes a snapshot of the scripted hardware that the device
 * queries then answer from. A stream is opened, started, stopped and closed as with the real
 * library, but sound data moves only when a test calls runCallback. State is guarded by one mutex,
 * which is released before a stream callback, a finished callback or the open hook runs, so these
 * may call back into the backend.
 */
#include "support/audio_out/fake_portaudio_backend.h"

namespace testing_support {

FakePortAudioBackend::FakePortAudioBackend()
{
    hostApis_ = {{"ALSA", paALSA}};
}

// Takes no lock itself: the caller must already hold mutex_, since this changes threads_.
void FakePortAudioBackend::note()
{
    threads_.insert(std::this_thread::get_id());
}

void FakePortAudioBackend::setHostApis(std::vector<FakeHostApi> apis)
{
    std::lock_guard lock(mutex_);
    hostApis_ = std::move(apis);
}

// A device list already handed out stays as it was until the library is fully terminated and
// initialised again. Opening, however, checks this new list at once, so a removed device is still
// listed but fails to open.
void FakePortAudioBackend::setHardware(std::vector<FakeDevice> devices)
{
    std::lock_guard lock(mutex_);
    hardware_ = std::move(devices);
}

void FakePortAudioBackend::setDefaultOutput(int device)
{
    std::lock_guard lock(mutex_);
    defaultOutput_ = device;
}

void FakePortAudioBackend::failInitializations(int count)
{
    std::lock_guard lock(mutex_);
    failInits_ = count;
}

void FakePortAudioBackend::failOpens(int count, PaError error)
{
    std::lock_guard lock(mutex_);
    failOpens_ = count;
    openError_ = error;
}

void FakePortAudioBackend::failStarts(int count)
{
    std::lock_guard lock(mutex_);
    failStarts_ = count;
}

// Stays in force until switched off, unlike the failure counts, which run down by one per failed
// call.
void FakePortAudioBackend::failFinishedCallbackRegistration(bool fail)
{
    std::lock_guard lock(mutex_);
    failFinished_ = fail;
}

void FakePortAudioBackend::setOpenHook(std::function<void()> hook)
{
    std::lock_guard lock(mutex_);
    openHook_ = std::move(hook);
}

// Looks in the current hardware, not in the snapshot, and relies on the caller holding mutex_.
bool FakePortAudioBackend::present(const std::string& name) const
{
    for (const auto& d : hardware_)
        if (d.name == name)
            return true;
    return false;
}

PaError FakePortAudioBackend::initialize()
{
    std::lock_guard lock(mutex_);
    note();
    ++initializeCalls_;
    // A scripted failure returns before depth_ is raised, so it must not be paired with a
    // terminate. It is still counted as a call.
    if (failInits_ > 0) {
        --failInits_;
        return paUnanticipatedHostError;
    }
    if (depth_++ == 0) {
        // Like PortAudio: devices are enumerated only by the initialisation
        // that takes the library from uninitialised to initialised.
        ++enumerations_;
        // The copy comes before the infos are built because their name pointers borrow the strings
        // in visible_, which must outlive them.
        visible_ = hardware_;
        deviceInfos_.clear();
        hostApiInfos_.clear();
        for (const auto& d : visible_) {
            PaDeviceInfo info{};
            info.structVersion = 2;
            info.name = d.name.c_str();
            info.hostApi = d.hostApi;
            info.maxInputChannels = d.maxInputChannels;
            info.maxOutputChannels = d.maxOutputChannels;
            info.defaultHighInputLatency = 0.05;
            info.defaultHighOutputLatency = 0.1;
            info.defaultSampleRate = d.defaultSampleRate;
            deviceInfos_.push_back(info);
        }
        for (const auto& a : hostApis_) {
            PaHostApiInfo info{};
            info.structVersion = 1;
            info.type = a.type;
            info.name = a.name.c_str();
            hostApiInfos_.push_back(info);
        }
    }
    return paNoError;
}

PaError FakePortAudioBackend::terminate()
{
    std::lock_guard lock(mutex_);
    note();
    ++terminateCalls_;
    if (depth_ == 0)
        return paNotInitialized;
    // Only the call that brings the depth back to zero drops the snapshot. After two
    // initialisations, one terminate leaves depth 1 and the old list; a second terminate and a
    // fresh initialise are needed to see changed hardware.
    if (--depth_ == 0) {
        visible_.clear();
        deviceInfos_.clear();
    }
    return paNoError;
}

const char* FakePortAudioBackend::errorText(PaError error)
{
    switch (error) {
    case paNoError:
        return "Success";
    case paNotInitialized:
        return "PortAudio not initialized";
    case paInvalidDevice:
        return "Invalid device";
    case paUnanticipatedHostError:
        return "Unanticipated host error";
    default:
        return "Fake error";
    }
}

// Uninitialised gives a negative error code, as in PortAudio, so callers can tell it from an empty
// list, which gives 0.
PaDeviceIndex FakePortAudioBackend::deviceCount()
{
    std::lock_guard lock(mutex_);
    note();
    if (depth_ == 0)
        return paNotInitialized;
    return static_cast<PaDeviceIndex>(deviceInfos_.size());
}

// The pointer leads into deviceInfos_ and is good only until the last terminate clears that list.
const PaDeviceInfo* FakePortAudioBackend::deviceInfo(PaDeviceIndex device)
{
    std::lock_guard lock(mutex_);
    note();
    if (depth_ == 0 || device < 0 || device >= static_cast<int>(deviceInfos_.size()))
        return nullptr;
    return &deviceInfos_[static_cast<size_t>(device)];
}

const PaHostApiInfo* FakePortAudioBackend::hostApiInfo(PaHostApiIndex hostApi)
{
    std::lock_guard lock(mutex_);
    note();
    if (depth_ == 0 || hostApi < 0 || hostApi >= static_cast<int>(hostApiInfos_.size()))
        return nullptr;
    return &hostApiInfos_[static_cast<size_t>(hostApi)];
}

PaDeviceIndex FakePortAudioBackend::defaultInputDevice()
{
    std::lock_guard lock(mutex_);
    note();
    return depth_ == 0 || visible_.empty() ? paNoDevice : 0;
}

PaDeviceIndex FakePortAudioBackend::defaultOutputDevice()
{
    std::lock_guard lock(mutex_);
    note();
    return depth_ == 0 || visible_.empty() ? paNoDevice : defaultOutput_;
}

PaError FakePortAudioBackend::isFormatSupported(const PaStreamParameters* input, const PaStreamParameters* output,
                                                double sampleRate)
{
    std::lock_guard lock(mutex_);
    note();
    if (depth_ == 0)
        return paNotInitialized;
    const PaStreamParameters* p = output != nullptr ? output : input;
    if (p == nullptr || p->device < 0 || p->device >= static_cast<int>(visible_.size()) || sampleRate != 192000.0)
        return paInvalidDevice;
    const FakeDevice& d = visible_[static_cast<size_t>(p->device)];
    if (hostApis_[static_cast<size_t>(d.hostApi)].type == paWASAPI) {
        // Odd probes are the exclusive-mode ones, even probes the shared-mode
        // retry that follows a refused exclusive probe.
        int& count = wasapiProbes_[p->device];
        // A count of 0 means an exclusive probe is expected. For a device with 192 kHz but no
        // exclusive mode, the first call sets the count to 1 and refuses; the second resets it to
        // 0 and accepts. An accepted exclusive probe leaves 0, so the next call is exclusive
        // again. A refused probe must therefore be followed by its retry, or the pairing shifts.
        if (count == 0) {
            if (d.supportsExclusive && d.supports192k)
                return paFormatIsSupported;
            count = 1;
            return paInvalidSampleRate;
        }
        count = 0;
    }
    return d.supports192k ? paFormatIsSupported : paInvalidSampleRate;
}

PaError FakePortAudioBackend::openStream(PaStream** stream, const PaStreamParameters* input,
                                         const PaStreamParameters* output, double sampleRate,
                                         unsigned long framesPerBuffer, PaStreamFlags, PaStreamCallback* callback,
                                         void* userData)
{
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock but run after its release, so the hook can change the hardware in
        // the middle of an open and the checks below see the result.
        hook = openHook_;
    }
    if (hook)
        hook();
    std::lock_guard lock(mutex_);
    note();
    ++openCalls_;
    if (depth_ == 0)
        return paNotInitialized;
    const PaStreamParameters* p = output != nullptr ? output : input;
    // Checked before the device, so the scripted error wins even for an invalid index. An
    // uninitialised call has already returned and uses up no failure.
    if (failOpens_ > 0) {
        --failOpens_;
        return openError_;
    }
    if (p == nullptr || p->device < 0 || p->device >= static_cast<int>(visible_.size())
        || !present(visible_[static_cast<size_t>(p->device)].name))
        return paInvalidDevice;
    Stream s;
    s.callback = callback;
    s.userData = userData;
    s.device = p->device;
    s.framesPerBuffer = framesPerBuffer;
    s.sampleRate = sampleRate;
    s.inputChannels = input != nullptr ? input->channelCount : 0;
    s.outputChannels = output != nullptr ? output->channelCount : 0;
    // The element's address becomes the caller's stream handle and may be kept in newest_, so
    // elements must not move when later streams are added.
    streams_.push_back(s);
    *stream = &streams_.back();
    return paNoError;
}

PaError FakePortAudioBackend::setStreamFinishedCallback(PaStream* stream, PaStreamFinishedCallback* callback)
{
    std::lock_guard lock(mutex_);
    note();
    if (failFinished_)
        return paInternalError;
    static_cast<Stream*>(stream)->finished = callback;
    return paNoError;
}

PaError FakePortAudioBackend::startStream(PaStream* stream)
{
    std::lock_guard lock(mutex_);
    note();
    if (failStarts_ > 0) {
        --failStarts_;
        return paInternalError;
    }
    auto* s = static_cast<Stream*>(stream);
    s->started = true;
    // Newest means last started, not last opened; a failed start leaves the previous one in place.
    newest_ = s;
    return paNoError;
}

PaError FakePortAudioBackend::stopStream(PaStream* stream)
{
    PaStreamFinishedCallback* finished = nullptr;
    void* user = nullptr;
    {
        std::lock_guard lock(mutex_);
        note();
        auto* s = static_cast<Stream*>(stream);
        // Only a running stream is reported as finished, so stopping it a second time calls
        // nothing.
        if (s->started) {
            finished = s->finished;
            user = s->userData;
        }
        s->started = false;
    }
    // PortAudio reports every stream that becomes inactive.
    if (finished != nullptr)
        finished(user);
    return paNoError;
}

PaError FakePortAudioBackend::closeStream(PaStream* stream)
{
    std::lock_guard lock(mutex_);
    note();
    ++closeCalls_;
    auto* s = static_cast<Stream*>(stream);
    s->started = false;
    // The entry is kept and only marked, so openStreams can leave it out while the handle still
    // points at a live element. Closing does not call the finished callback.
    s->closed = true;
    if (newest_ == s)
        newest_ = nullptr;
    return paNoError;
}

// Drives the last started stream by hand on the calling thread, and returns false without touching
// `output` when none is running. The callback's return value is ignored.
bool FakePortAudioBackend::runCallback(std::vector<float>& output, unsigned long frames, PaStreamCallbackFlags flags)
{
    PaStreamCallback* callback = nullptr;
    void* user = nullptr;
    int channels = 1;
    {
        std::lock_guard lock(mutex_);
        if (newest_ == nullptr || !newest_->started)
            return false;
        callback = newest_->callback;
        user = newest_->userData;
        channels = newest_->outputChannels > 0 ? newest_->outputChannels : 1;
    }
    // Samples are interleaved: 256 frames of 2 channels make 512 values. They start at zero, so
    // whatever the callback leaves unwritten reads as silence.
    output.assign(static_cast<size_t>(frames) * static_cast<size_t>(channels), 0.0f);
    std::vector<float> input(output.size(), 0.0f);
    PaStreamCallbackTimeInfo time{};
    time.currentTime = 1.5;
    callback(input.data(), output.data(), frames, &time, flags, user);
    return true;
}

// Acts as if the stream ended by itself, without a stop call. It remains the newest, so
// newestStream still finds it, while runCallback refuses it.
void FakePortAudioBackend::finishNewestStream()
{
    PaStreamFinishedCallback* finished = nullptr;
    void* user = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (newest_ == nullptr)
            return;
        finished = newest_->finished;
        user = newest_->userData;
        newest_->started = false;
    }
    if (finished != nullptr)
        finished(user);
}

int FakePortAudioBackend::initializeCalls() const
{
    std::lock_guard lock(mutex_);
    return initializeCalls_;
}
int FakePortAudioBackend::terminateCalls() const
{
    std::lock_guard lock(mutex_);
    return terminateCalls_;
}
int FakePortAudioBackend::enumerations() const
{
    std::lock_guard lock(mutex_);
    return enumerations_;
}
int FakePortAudioBackend::openCalls() const
{
    std::lock_guard lock(mutex_);
    return openCalls_;
}
int FakePortAudioBackend::closeCalls() const
{
    std::lock_guard lock(mutex_);
    return closeCalls_;
}
int FakePortAudioBackend::openStreams() const
{
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& s : streams_)
        if (!s.closed)
            ++n;
    return n;
}
// Hands out a copy, so the caller can read the fields after the lock is gone.
bool FakePortAudioBackend::newestStream(Stream& out) const
{
    std::lock_guard lock(mutex_);
    if (newest_ == nullptr)
        return false;
    out = *newest_;
    return true;
}
// Holds the threads that made PortAudio-style calls; the setters, runCallback and
// finishNewestStream do not add theirs.
std::set<std::thread::id> FakePortAudioBackend::callingThreads() const
{
    std::lock_guard lock(mutex_);
    return threads_;
}

} // namespace testing_support
