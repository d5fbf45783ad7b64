#pragma once
// A scripted PortAudio for tests: a "hardware" list of devices that the
// visible device list copies only when the library is really initialised
// (as PortAudio enumerates only then), scripted failures of initialise,
// open and start, and streams whose callbacks the test drives by hand. It
// records the thread of every call.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio_out/portaudio_backend.h"

namespace testing_support {

struct FakeDevice {
    std::string name;
    int hostApi = 0;
    int maxInputChannels = 2;
    int maxOutputChannels = 2;
    double defaultSampleRate = 192000.0;
    bool supports192k = true;          // format probe result (shared mode for WASAPI)
    bool supportsExclusive = true;     // WASAPI only: exclusive probe result
};

struct FakeHostApi {
    std::string name;
    PaHostApiTypeId type = paALSA;
};

class FakePortAudioBackend final : public audio_out::PortAudioBackend {
public:
    struct Stream {
        PaStreamCallback* callback = nullptr;
        PaStreamFinishedCallback* finished = nullptr;
        void* userData = nullptr;
        int device = -1;
        unsigned long framesPerBuffer = 0;
        double sampleRate = 0.0;
        int inputChannels = 0;
        int outputChannels = 0;
        bool started = false;
        bool closed = false;
    };

    FakePortAudioBackend();

    // Script.
    void setHostApis(std::vector<FakeHostApi> apis);
    void setHardware(std::vector<FakeDevice> devices); // what is plugged in now
    void setDefaultOutput(int device);
    void failInitializations(int count);
    void failOpens(int count, PaError error = paInvalidDevice);
    void failStarts(int count);
    void failFinishedCallbackRegistration(bool fail);
    // Runs inside every openStream call (on the task thread, outside the
    // fake's lock), to act while an open is under way.
    void setOpenHook(std::function<void()> hook);

    // Drives one callback of the newest started stream on the calling
    // thread; false when no stream runs. Output is interleaved.
    bool runCallback(std::vector<float>& output, unsigned long frames, PaStreamCallbackFlags flags = 0);
    // PortAudio telling the newest stream that it became inactive.
    void finishNewestStream();

    // Observations.
    int initializeCalls() const;
    int terminateCalls() const;
    int enumerations() const;   // real initialisations (device lists read)
    int openCalls() const;
    int closeCalls() const;
    int openStreams() const;    // opened and not closed
    bool newestStream(Stream& out) const;
    std::set<std::thread::id> callingThreads() const;

    // audio_out::PortAudioBackend
    PaError initialize() override;
    PaError terminate() override;
    const char* errorText(PaError error) override;
    PaDeviceIndex deviceCount() override;
    const PaDeviceInfo* deviceInfo(PaDeviceIndex device) override;
    const PaHostApiInfo* hostApiInfo(PaHostApiIndex hostApi) override;
    PaDeviceIndex defaultInputDevice() override;
    PaDeviceIndex defaultOutputDevice() override;
    PaError isFormatSupported(const PaStreamParameters* input, const PaStreamParameters* output,
                              double sampleRate) override;
    PaError openStream(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
                       double sampleRate, unsigned long framesPerBuffer, PaStreamFlags flags,
                       PaStreamCallback* callback, void* userData) override;
    PaError setStreamFinishedCallback(PaStream* stream, PaStreamFinishedCallback* callback) override;
    PaError startStream(PaStream* stream) override;
    PaError stopStream(PaStream* stream) override;
    PaError closeStream(PaStream* stream) override;

private:
    void note();
    bool present(const std::string& name) const;

    mutable std::mutex mutex_;
    std::vector<FakeHostApi> hostApis_;
    std::vector<FakeDevice> hardware_;
    std::vector<FakeDevice> visible_;
    std::deque<PaDeviceInfo> deviceInfos_;   // stable addresses
    std::deque<PaHostApiInfo> hostApiInfos_;
    int defaultOutput_ = 0;
    int depth_ = 0;
    int failInits_ = 0;
    int failOpens_ = 0;
    PaError openError_ = paInvalidDevice;
    int failStarts_ = 0;
    bool failFinished_ = false;
    int initializeCalls_ = 0;
    int terminateCalls_ = 0;
    int enumerations_ = 0;
    int openCalls_ = 0;
    int closeCalls_ = 0;
    std::deque<Stream> streams_;
    Stream* newest_ = nullptr;
    std::set<std::thread::id> threads_;
    std::map<int, int> wasapiProbes_;
    std::function<void()> openHook_;
};

} // namespace testing_support
