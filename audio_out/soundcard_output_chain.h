#pragma once
// The FM output chain: one sound-card stream and the MPX output that fills
// it. changeSoundcard builds the chain, re-targets its stream to another
// device (same kind of output) or rebuilds both (other kind); enable and
// disable start and stop the pair (stream first, then output).
//
// All three take one chain mutex, so the settings thread can never destroy
// a stream or output that the controller thread is starting or stopping.
// The stream is always stopped before the output it calls is destroyed.
#include <cstdint>
#include <memory>
#include <mutex>

#include "audio_out/audio_callback_provider.h"
#include "audio_out/mpx_soundcard_output.h"
#include "player/quillmux_player.h"

class QuillmuxInstanceConfig;

namespace audio_out {

class PortaudioWrapper;

enum class OutputKind { StreamSynced, GpsSynced };

// Builds the chain's objects; the chain owns what it returns.
class SoundcardChainFactory {
public:
    virtual ~SoundcardChainFactory() = default;
    virtual std::unique_ptr<AudioCallbackProvider> makeStream(OutputKind kind, int32_t deviceIndex) = 0;
    // Null when this kind of output cannot be built.
    virtual std::unique_ptr<MPXSoundcardOutput> makeOutput(OutputKind kind, AudioCallbackProvider& stream) = 0;
};

// PortAudio streams: the stream-synchronised kind is 1 channel at the
// player's sample rate, output only; the GPS kind 2 channels at 192 kHz, duplex.
// Only the stream-synchronised output is built here.
class PortAudioChainFactory final : public SoundcardChainFactory {
public:
    PortAudioChainFactory(PortaudioWrapper& wrapper, QuillmuxInstanceConfig* config,
                          std::shared_ptr<player::QuillmuxPlayer> player);
    std::unique_ptr<AudioCallbackProvider> makeStream(OutputKind kind, int32_t deviceIndex) override;
    std::unique_ptr<MPXSoundcardOutput> makeOutput(OutputKind kind, AudioCallbackProvider& stream) override;

private:
    PortaudioWrapper& wrapper_;
    QuillmuxInstanceConfig* config_;
    std::shared_ptr<player::QuillmuxPlayer> player_;
};

class SoundcardOutputChain {
public:
    SoundcardOutputChain(QuillmuxInstanceConfig* config, SoundcardChainFactory& factory);
    ~SoundcardOutputChain();
    SoundcardOutputChain(const SoundcardOutputChain&) = delete;
    SoundcardOutputChain& operator=(const SoundcardOutputChain&) = delete;

    void changeSoundcard(int32_t deviceIndex, bool gpsSynced);
    void enable();
    void disable();

    bool enabled() const;
    bool outputIsGpsSynced() const;
    AudioCallbackProvider* stream() const;
    MPXSoundcardOutput* output() const;
    // The tap every output of this chain feeds (also outputs built later).
    void setSampleTap(player::SampleTap* tap);

private:
    void stopAndDestroyLocked();

    QuillmuxInstanceConfig* config_;
    SoundcardChainFactory& factory_;
    mutable std::mutex chainMutex_;
    std::unique_ptr<AudioCallbackProvider> stream_;
    std::unique_ptr<MPXSoundcardOutput> output_;
    bool outputIsGpsSynced_ = false;
    bool enabled_ = false;
    player::SampleTap* sampleTap_ = nullptr;
};

} // namespace audio_out
