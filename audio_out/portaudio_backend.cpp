/*
 * Forwards calls one to one to the PortAudio library, passing arguments and result codes through
 * unchanged, so retries, logging and error handling are left to the callers. The forwarding object
 * sits in an unnamed namespace and is reached through the single accessor at the end. It holds no
 * state of its own; what has been initialised or opened is kept inside the library.
 */
#include "audio_out/portaudio_backend.h"

namespace audio_out {
namespace {

class SystemPortAudioBackend final : public PortAudioBackend {
public:
    PaError initialize() override { return Pa_Initialize(); }
    PaError terminate() override { return Pa_Terminate(); }
    const char* errorText(PaError error) override { return Pa_GetErrorText(error); }
    PaDeviceIndex deviceCount() override { return Pa_GetDeviceCount(); }
    const PaDeviceInfo* deviceInfo(PaDeviceIndex device) override { return Pa_GetDeviceInfo(device); }
    const PaHostApiInfo* hostApiInfo(PaHostApiIndex hostApi) override { return Pa_GetHostApiInfo(hostApi); }
    PaDeviceIndex defaultInputDevice() override { return Pa_GetDefaultInputDevice(); }
    PaDeviceIndex defaultOutputDevice() override { return Pa_GetDefaultOutputDevice(); }
    PaError isFormatSupported(const PaStreamParameters* input, const PaStreamParameters* output,
                              double sampleRate) override
    {
        return Pa_IsFormatSupported(input, output, sampleRate);
    }
    PaError openStream(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
                       double sampleRate, unsigned long framesPerBuffer, PaStreamFlags flags,
                       PaStreamCallback* callback, void* userData) override
    {
        return Pa_OpenStream(stream, input, output, sampleRate, framesPerBuffer, flags, callback, userData);
    }
    // PortAudio accepts this while the stream is not running, so the call belongs between
    // openStream and startStream.
    PaError setStreamFinishedCallback(PaStream* stream, PaStreamFinishedCallback* callback) override
    {
        return Pa_SetStreamFinishedCallback(stream, callback);
    }
    PaError startStream(PaStream* stream) override { return Pa_StartStream(stream); }
    PaError stopStream(PaStream* stream) override { return Pa_StopStream(stream); }
    PaError closeStream(PaStream* stream) override { return Pa_CloseStream(stream); }
};

} // namespace

PortAudioBackend& systemPortAudioBackend()
{
    // Built on the first call, with thread-safe initialisation guaranteed by the language, and the
    // same object is returned for the rest of the program.
    static SystemPortAudioBackend backend;
    return backend;
}

} // namespace audio_out
