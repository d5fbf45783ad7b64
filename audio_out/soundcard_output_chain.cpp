/*
 * Builds, switches, starts and stops a sound-card stream together with the output that fills it.
 * The enabled flag, the kind and the sample tap belong to the chain and not to the pair, so a pair
 * built later takes them over. Whenever the mutex is free, stream and output are either both
 * present or both null. The factory decides which kinds exist, and a kind without an output leaves
 * the chain empty.
 */
#include "audio_out/soundcard_output_chain.h"

#include "audio_out/portaudio_soundcard_stream.h"
#include "audio_out/stream_synced_soundcard_output.h"
#include "status/instance_config.h"

namespace audio_out {

PortAudioChainFactory::PortAudioChainFactory(PortaudioWrapper& wrapper, QuillmuxInstanceConfig* config,
                                             std::shared_ptr<player::QuillmuxPlayer> player)
    : wrapper_(wrapper), config_(config), player_(std::move(player))
{
}

std::unique_ptr<AudioCallbackProvider> PortAudioChainFactory::makeStream(OutputKind kind, int32_t deviceIndex)
{
    if (kind == OutputKind::GpsSynced)
        return std::make_unique<PortAudioSoundcardStream>(wrapper_, config_, deviceIndex, 2, 192000,
                                                          StreamMode::Duplex);
    // Without a player the stream still needs a rate, and gets 192000.
    const uint32_t rate = player_ ? player_->sampleRate() : 192000;
    return std::make_unique<PortAudioSoundcardStream>(wrapper_, config_, deviceIndex, 1, rate, StreamMode::Output);
}

std::unique_ptr<MPXSoundcardOutput> PortAudioChainFactory::makeOutput(OutputKind kind, AudioCallbackProvider& stream)
{
    if (kind != OutputKind::StreamSynced)
        return nullptr;
    // The output shares ownership of the player, so the player lives at least as long as the
    // output that reads from it.
    return std::make_unique<StreamSyncedSoundcardOutput>(&stream, player_, config_);
}

SoundcardOutputChain::SoundcardOutputChain(QuillmuxInstanceConfig* config, SoundcardChainFactory& factory)
    : config_(config), factory_(factory)
{
}

SoundcardOutputChain::~SoundcardOutputChain()
{
    std::lock_guard lock(chainMutex_);
    stopAndDestroyLocked();
}

// The caller must hold chainMutex_. It is not recursive, so locking it again here would deadlock.
void SoundcardOutputChain::stopAndDestroyLocked()
{
    if (stream_) {
        stream_->stop();
        stream_.reset();
    }
    if (output_) {
        output_->stop();
        output_.reset();
    }
}

// With no pair, or one of the other kind, a new pair is built. With one of the same kind, both
// objects stay and only the device changes, so pointers obtained from stream() and output() remain
// valid.
void SoundcardOutputChain::changeSoundcard(int32_t deviceIndex, bool gpsSynced)
{
    std::lock_guard lock(chainMutex_);
    if (stream_) {
        if (gpsSynced == outputIsGpsSynced_) {
            // A factory may supply a stream that is not PortAudio's. Such a stream has no device
            // to change, so it is left as it is and the call is only logged.
            if (auto* portAudio = dynamic_cast<PortAudioSoundcardStream*>(stream_.get())) {
                config_->logger().log(QuillLogger::kInfo, "Changing soundcard to index {}", deviceIndex);
                // Stored before reopen(), which is given no index of its own.
                portAudio->deviceIndex.store(deviceIndex);
                portAudio->reopen();
            } else {
                config_->logger().log(QuillLogger::kCritical,
                                      "Attempt to change soundcard index when not using a soundcard!");
            }
            return;
        }
        stopAndDestroyLocked();
    }
    const OutputKind kind = gpsSynced ? OutputKind::GpsSynced : OutputKind::StreamSynced;
    stream_ = factory_.makeStream(kind, deviceIndex);
    output_ = stream_ ? factory_.makeOutput(kind, *stream_) : nullptr;
    // Handed over before the start below, so the new output has its tap from the beginning.
    if (output_)
        output_->setSampleTap(sampleTap_);
    // PortAudioChainFactory always ends up here for the GPS kind. The stream is dropped as well,
    // since nothing would fill it.
    if (!output_) {
        config_->statusMessages.addMessage(kStatusCritical, "The sound-card output of this kind cannot be built");
        config_->logger().log(QuillLogger::kCritical, "The sound-card output of this kind cannot be built ({})",
                              gpsSynced ? "GPS-synchronised" : "stream-synchronised");
        stream_.reset();
    }
    // Testing the stream is enough: the failure branch has reset it if there is no output.
    if (enabled_ && stream_) {
        stream_->start();
        output_->start();
    }
    // Recorded after a failed build too. The next call then finds no stream and builds again,
    // whichever kind it asks for.
    outputIsGpsSynced_ = gpsSynced;
}

// Without a pair this only remembers the wish, and changeSoundcard starts the pair once it is
// built.
void SoundcardOutputChain::enable()
{
    std::lock_guard lock(chainMutex_);
    enabled_ = true;
    if (stream_)
        stream_->start();
    if (output_)
        output_->start();
}

void SoundcardOutputChain::disable()
{
    std::lock_guard lock(chainMutex_);
    enabled_ = false;
    if (stream_)
        stream_->stop();
    if (output_)
        output_->stop();
}

bool SoundcardOutputChain::enabled() const
{
    std::lock_guard lock(chainMutex_);
    return enabled_;
}

bool SoundcardOutputChain::outputIsGpsSynced() const
{
    std::lock_guard lock(chainMutex_);
    return outputIsGpsSynced_;
}

// The lock covers only the read of the pointer. The chain keeps ownership, and a rebuild with
// another kind destroys the object.
AudioCallbackProvider* SoundcardOutputChain::stream() const
{
    std::lock_guard lock(chainMutex_);
    return stream_.get();
}

void SoundcardOutputChain::setSampleTap(player::SampleTap* tap)
{
    std::lock_guard lock(chainMutex_);
    sampleTap_ = tap;
    if (output_)
        output_->setSampleTap(tap);
}

MPXSoundcardOutput* SoundcardOutputChain::output() const
{
    std::lock_guard lock(chainMutex_);
    return output_.get();
}

} // namespace audio_out
