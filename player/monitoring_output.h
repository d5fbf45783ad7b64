#pragma once
// The demodulated (monitoring) output as the output stage drives it: a sound
// card that can be started, stopped and moved to another device, and the
// monitoring player that demodulates the composite it is fed. The playout
// sources provide the implementation (a PortAudio stream and the stereo
// demodulator); the output stage only decides, per chunk, what to ask.
//
// Threads: every call comes from the receiver worker; start, stop and
// reopen do their own locking with the stream's thread.
#include <cstdint>

namespace player {

class MonitoringOutput {
public:
    virtual ~MonitoringOutput() = default;

    virtual bool started() const = 0;
    // Device the stream opens (negative: none).
    virtual int32_t deviceIndex() const = 0;
    virtual void setDeviceIndex(int32_t device) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    // Closes the device and opens deviceIndex() again.
    virtual void reopen() = 0;
    // One chunk of composite; streamReset marks the first chunk after a
    // modulator reset. Does not change the samples.
    virtual void feed(const float* composite, uint32_t count, bool streamReset) = 0;
};

} // namespace player
