#pragma once
// The sound-card side of the backup file player: mixes the file audio that
// the reader thread buffers in a ring into the output. Four states by
// (active, playing): idle (nothing), fading in (a linear one-second
// crossfade from the stream to the file, started only once a whole call's
// worth of file audio is buffered), on air (the file replaces the output),
// fading out (the crossfade back). A start during a fade-out goes on air at
// once; a stop during a fade-in goes idle at once.
//
// A call of any length is mixed in pieces of at most kScratchSamples, so the
// scratch is never overrun whatever the output asks for. After a finished
// fade-out the buffered file audio is discarded by this side, the ring's
// only consumer, so it never races the reader's writes.
//
// Threads: start, stop and mix on the FM output's callback only; the reader
// thread fills the ring. The link wakes the reader and announces state
// changes (the owner's condition variables); the flags are atomics.
#include <atomic>
#include <cstdint>

#include "player/aligned_buffer.h"
#include "player/sample_ring.h"

namespace player {

class BackupReaderLink {
public:
    virtual ~BackupReaderLink() = default;
    // More room in the ring, or a state the reader must look at.
    virtual void wakeReader() = 0;
    // active or playing changed.
    virtual void stateChanged() = 0;
};

class BackupMixer {
public:
    static constexpr uint32_t kScratchSamples = 4128;
    static constexpr uint32_t kFadeSamples = 192000;

    BackupMixer(SampleRing& fileAudio, BackupReaderLink& link);

    bool active() const { return active_.load(); }
    bool playing() const { return playing_.load(); }

    // Fade the file in (or keep it on air during a fade-out).
    void start();
    // Fade the file out (or go idle at once during a fade-in).
    void stop();
    // In place over count samples of the stream path's output.
    void mix(float* out, uint32_t count);

    uint32_t fadePosition() const { return fadePosition_; }

private:
    void mixPiece(float* out, uint32_t count);
    void discardBuffered();

    SampleRing& fileAudio_;
    BackupReaderLink& link_;
    std::atomic<bool> active_{false};
    std::atomic<bool> playing_{false};
    uint32_t fadePosition_ = 0;
    AlignedBuffer<float> scratch_;
};

} // namespace player
