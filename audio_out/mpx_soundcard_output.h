#pragma once
// Base of the MPX outputs that fill a sound-card stream's buffers: binds the
// output's process() as the stream's audio callback and applies the output
// corrections (tilt, output level, non-finite guard, scope tap) to every run
// of samples before it leaves for the card.
//
// Real-time contract: process() and applyOutputCorrections() run on the
// stream's callback thread; they take no lock, allocate nothing, make no
// system call and never log synchronously (the logger is a lock-free queue).
// The stream must be stopped before the output is destroyed.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "audio_out/audio_callback_provider.h"
#include "audio_out/output_problem_flag.h"
#include "platform/aligned_new.h"
#include "player/audio.h"
#include "player/backup_source.h"

class QuillmuxInstanceConfig;

namespace audio_out {

class MPXSoundcardOutput : public platform::AlignedNew<MPXSoundcardOutput> {
public:
    static constexpr int32_t kHookChunk = 2048;

    virtual ~MPXSoundcardOutput();
    MPXSoundcardOutput(const MPXSoundcardOutput&) = delete;
    MPXSoundcardOutput& operator=(const MPXSoundcardOutput&) = delete;

    virtual void start() { running.exchange(true); }
    virtual void stop() { running.exchange(false); }
    // One sound-card callback.
    virtual int64_t process(const float* input, float* output, unsigned long frames) = 0;

    // Tilt (when on), output level, non-finite guard and scope tap, in place
    // on `frames` interleaved frames of the stream's channel count (at most
    // two channels are filtered).
    void applyOutputCorrections(float* samples, unsigned frames);

    // The web scope's tap on the finished first channel (at most 2,048
    // samples per call); set before the stream starts, may be null, must
    // outlive the output.
    void setSampleTap(player::SampleTap* tap) { sampleTap_ = tap; }

    OutputProblemFlag& problemFlag() { return problem_; }
    // Samples held at +/-1.0 by the last stage since the output was built
    // (any thread may read it).
    uint64_t heldSamples() const { return heldSamples_.load(std::memory_order_relaxed); }
    const player::Tilt& tilt() const { return *tilt_; }
    AudioCallbackProvider& stream() { return *stream_; }

    std::atomic<bool> running{false};

protected:
    MPXSoundcardOutput(AudioCallbackProvider* stream, QuillmuxInstanceConfig* config);

    AudioCallbackProvider* stream_;
    QuillmuxInstanceConfig* config_;

private:
    void applyTilt(float* samples, unsigned frames, int32_t channels);
    // Flags the problem and, when it is new, hands it to the stream thread
    // for the process problem record.
    void flagProblem(const char* text);
    // Counts the samples the last stage held at full scale and logs them:
    // at once when holding starts, then once a minute while it goes on.
    void reportHeldSamples(uint64_t held, unsigned frames);

    std::unique_ptr<player::Tilt> tilt_;
    std::array<float, kHookChunk> hookBuffer_{};
    player::SampleTap* sampleTap_ = nullptr;
    OutputProblemFlag problem_;
    std::atomic<uint64_t> heldSamples_{0};
    // Callback thread only.
    uint64_t heldInWindow_ = 0;
    uint64_t windowFrames_ = 0;
    bool holdingLogged_ = false;
};

} // namespace audio_out
