#pragma once
// The PortAudio task thread: every call of the program into PortAudio runs
// on this one thread, one at a time. A caller stores a numbered command and
// its arguments in the request slot, wakes the task thread and blocks until
// the result is stored. The task thread owns the library's initialisation:
// it initialises PortAudio when it starts and terminates it when it ends.
//
// Re-initialisation (command 12) really re-enumerates the devices when no
// stream is open (terminate, then initialise). While streams are open it
// keeps them valid with a counted initialise/terminate pair, which leaves
// the device list as it was, and says so in the log.
//
// Threads: any thread may call the client operations after start(); never
// the task thread itself, and never a PortAudio callback.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include <portaudio.h>

#include "audio_out/audio_library_messages.h"
#include "audio_out/portaudio_backend.h"
#include "platform/semaphore.h"

class QuillmuxInstanceConfig;

namespace audio_out {

enum class PortaudioCommand : int32_t {
    None = 0,
    GetDeviceInfo = 1,
    GetDeviceCount = 2,
    GetHostApiInfo = 3,
    OpenStream = 4,
    SetStreamFinishedCallback = 5,
    StartStream = 6,
    CloseStream = 7,
    StopStream = 8,
    GetDefaultInputDevice = 9,
    GetDefaultOutputDevice = 10,
    IsFormatSupported = 11,
    Reinitialize = 12,
};

// The probe rate of isFormatSupported, whatever the caller's stream rate.
inline constexpr double kProbeSampleRate = 192000.0;

class PortaudioWrapper {
public:
    // A wrapper on any backend: the real library (systemPortAudioBackend(),
    // one wrapper per process, owned by the program) or a scripted one.
    explicit PortaudioWrapper(PortAudioBackend& backend);
    // Stops (see stop()).
    virtual ~PortaudioWrapper();
    PortaudioWrapper(const PortaudioWrapper&) = delete;
    PortaudioWrapper& operator=(const PortaudioWrapper&) = delete;

    // Starts the task thread (which initialises PortAudio) with the thread
    // priority given. A second start logs and does nothing. A null config
    // starts nothing.
    void start(QuillmuxInstanceConfig* config, int threadPriority = 1);
    // Ends the task thread, which terminates PortAudio (and may log), then
    // takes the libraries' message route away. The owner calls it once no
    // stream is left and while the logger still runs; later calls of the
    // client operations return at once (paNotInitialized, null). Safe to
    // call more than once, and without a start.
    void stop();

    const PaDeviceInfo* getDeviceInfo(int device);
    int getDeviceCount();
    const PaHostApiInfo* getHostApiInfo(int hostApi);
    int openStream(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
                   double sampleRate, unsigned long framesPerBuffer, PaStreamFlags flags,
                   PaStreamCallback* callback, void* userData);
    int setStreamFinishedCallback(PaStream* stream, PaStreamFinishedCallback* callback);
    int startStream(PaStream* stream);
    int closeStream(PaStream* stream);
    int stopStream(PaStream* stream);
    int getDefaultInputDevice();
    int getDefaultOutputDevice();
    int isFormatSupported(const PaStreamParameters* input, const PaStreamParameters* output);
    void reinitialize();

    // A raw request with any command number (unknown numbers make no call
    // and read zero); the int result.
    int executeCommand(int32_t command);

    // Error text of a PortAudio error code (no library state is read).
    const char* errorText(int error);

    // Between start() and stop(): the task thread takes requests.
    bool running() const { return running_.load(std::memory_order_acquire); }

    // Streams opened through this wrapper and not yet closed.
    int openStreamCount() const { return openStreams_.load(std::memory_order_acquire); }

private:
    struct Request {
        int32_t command = 0;
        std::atomic<int32_t> intArgument{0};
        PaStream** streamOut = nullptr;
        const PaStreamParameters* inputParameters = nullptr;
        const PaStreamParameters* outputParameters = nullptr;
        double sampleRate = 0.0;
        unsigned long framesPerBuffer = 0;
        PaStreamFlags streamFlags = 0;
        PaStreamCallback* streamCallback = nullptr;
        PaStreamFinishedCallback* finishedCallback = nullptr;
        void* streamOrUserData = nullptr;
        const void* pointerResult = nullptr;
        int32_t intResult = 0;

        void clear();
    };

    class Initializer;

    // Fills the slot under callMutex_ (done by `fill`), runs it, reads back.
    template <class Fill>
    Request& submit(std::unique_lock<std::mutex>& lock, PortaudioCommand command, Fill fill);
    void taskLoop();
    void perform();
    void reinitializeOnTaskThread();

    PortAudioBackend& backend_;
    std::atomic<bool> running_{false};
    platform::Semaphore requestSemaphore_;
    platform::Semaphore doneSemaphore_;
    std::unique_ptr<std::thread> taskThread_;
    std::mutex callMutex_;
    Request request_;
    QuillmuxInstanceConfig* config_ = nullptr;
    int threadPriority_ = 1;
    std::unique_ptr<Initializer> initializer_; // task thread only
    std::unique_ptr<AudioLibraryMessageRoute> libraryMessages_;
    std::atomic<int> openStreams_{0};
    bool reinitialisationQuiet_ = false; // task thread only
};

} // namespace audio_out
