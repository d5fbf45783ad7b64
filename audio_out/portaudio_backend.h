#pragma once
// The PortAudio functions the program calls, behind one small interface so
// that tests can script the library's answers (device lists, failed opens,
// streams that never call back) and check on which thread each call came.
//
// Only the PortAudio task thread (PortaudioWrapper) calls a backend.
#include <portaudio.h>

namespace audio_out {

class PortAudioBackend {
public:
    virtual ~PortAudioBackend() = default;

    virtual PaError initialize() = 0;
    virtual PaError terminate() = 0;
    virtual const char* errorText(PaError error) = 0;
    virtual PaDeviceIndex deviceCount() = 0;
    virtual const PaDeviceInfo* deviceInfo(PaDeviceIndex device) = 0;
    virtual const PaHostApiInfo* hostApiInfo(PaHostApiIndex hostApi) = 0;
    virtual PaDeviceIndex defaultInputDevice() = 0;
    virtual PaDeviceIndex defaultOutputDevice() = 0;
    virtual PaError isFormatSupported(const PaStreamParameters* input, const PaStreamParameters* output,
                                      double sampleRate) = 0;
    virtual PaError openStream(PaStream** stream, const PaStreamParameters* input, const PaStreamParameters* output,
                               double sampleRate, unsigned long framesPerBuffer, PaStreamFlags flags,
                               PaStreamCallback* callback, void* userData) = 0;
    virtual PaError setStreamFinishedCallback(PaStream* stream, PaStreamFinishedCallback* callback) = 0;
    virtual PaError startStream(PaStream* stream) = 0;
    virtual PaError stopStream(PaStream* stream) = 0;
    virtual PaError closeStream(PaStream* stream) = 0;
};

// The real library.
PortAudioBackend& systemPortAudioBackend();

} // namespace audio_out
