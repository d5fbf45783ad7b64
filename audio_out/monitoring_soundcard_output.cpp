/*
 * Plays the player's delayed stereo on a second card. feed() passes composite to the player, and
 * the stream's callback enters process(), which updates the card's speed once and then has
 * processChunk() take as many frames as the speed monitor asks for, resample them and scale them.
 * The stream holds a callback to this object, so the destructor stops it and then clears the
 * callback.
 */
#include "audio_out/monitoring_soundcard_output.h"

#include <algorithm>

#include "audio_out/portaudio_soundcard_stream.h"
#include "status/instance_config.h"

namespace audio_out {

float monitoringVolume(float setting)
{
    // The negated test also catches NaN, which std::min would hand on and which would then spoil
    // every sample it multiplies.
    if (!(setting > 0.0f))
        return 0.0f;
    return std::min(setting, 1.0f);
}

MonitoringSoundcardOutput::MonitoringSoundcardOutput(AudioCallbackProvider& stream, PortAudioSoundcardStream* portAudio,
                                                     QuillmuxInstanceConfig& config,
                                                     const std::atomic<double>* incomingSpeed, uint32_t delayFrames)
    : stream_(stream),
      portAudio_(portAudio),
      config_(config),
      incomingSpeed_(incomingSpeed),
      player_(std::make_unique<player::MonitoringPlayer>(config, stream.sampleRate, delayFrames)),
      speedMonitor_(stream.sampleRate, &config, &stream.reports())
{
    // The monitoring path corrects faster: its ring is short against the
    // speed differences a second card brings.
    speedMonitor_.tenfoldFastGain = true;
    device_.store(portAudio ? portAudio->deviceIndex.load() : -1);
    stream_.setCallback([this](const float* in, float* out, unsigned long frames) { return process(in, out, frames); });
}

MonitoringSoundcardOutput::~MonitoringSoundcardOutput()
{
    MonitoringSoundcardOutput::stop();
    stream_.setCallback(AudioCallback{});
}

int32_t MonitoringSoundcardOutput::deviceIndex() const
{
    // With a PortAudio stream its own index is the one that counts; device_ answers only when
    // there is none.
    return portAudio_ ? portAudio_->deviceIndex.load() : device_.load();
}

void MonitoringSoundcardOutput::setDeviceIndex(int32_t device)
{
    device_.store(device);
    if (portAudio_)
        portAudio_->deviceIndex.store(device);
}

void MonitoringSoundcardOutput::start()
{
    // The exchange lets a repeated or simultaneous start reach the stream once; stop() uses the
    // same flag, so it does nothing unless a start came before.
    if (started_.exchange(true))
        return;
    stream_.start();
}

void MonitoringSoundcardOutput::stop()
{
    if (!started_.exchange(false))
        return;
    stream_.stop();
}

void MonitoringSoundcardOutput::reopen()
{
    if (portAudio_)
        portAudio_->reopen();
}

void MonitoringSoundcardOutput::feed(const float* composite, uint32_t count, bool streamReset)
{
    player_->feed(composite, count, streamReset);
}

int64_t MonitoringSoundcardOutput::process(const float*, float* output, unsigned long frames)
{
    // After a gap, the lost time would otherwise be counted as a slow card.
    if (stream_.isFirstCallback.load() || stream_.hasHadHickup.load())
        speedCounter_.reset();
    speedCounter_.update(static_cast<double>(frames) / static_cast<double>(stream_.sampleRate),
                         stream_.callbackTime.load());
    unsigned long done = 0;
    // A callback larger than a chunk is split so that the scratch buffer bounds each read: 10000
    // frames become 4096, 4096 and 1808. Output is interleaved, hence the factor 2.
    while (done < frames) {
        const uint32_t m = static_cast<uint32_t>(std::min<unsigned long>(frames - done, kChunkFrames));
        processChunk(output + 2 * done, m);
        done += m;
    }
    return 0;
}

void MonitoringSoundcardOutput::processChunk(float* output, uint32_t frames)
{
    const uint32_t length = player_->delayLength();
    // This one fill value serves both the speed decision and the check below, so both judge the
    // same state of the ring.
    const uint32_t fill = player_->fill();
    const double incoming = incomingSpeed_ ? incomingSpeed_->load(std::memory_order_relaxed) : -1.0;
    const int32_t wanted = speedMonitor_.process(fill, length, static_cast<int32_t>(frames), incoming,
                                                 speedCounter_.currentSpeed(), true);
    Resample& resample = speedMonitor_.driftResampler().resample();
    int32_t produced = 0;
    // More than is waiting (or than the scratch holds): silence, and the
    // read position stays where it is.
    if (wanted >= 0 && static_cast<uint32_t>(wanted) <= fill && wanted <= kScratchFrames) {
        player_->takeFrames(scratch_.data(), static_cast<uint32_t>(wanted));
        // The cast reads each StereoFrame as two adjacent floats, so that type must stay exactly
        // two packed floats.
        resample.write(reinterpret_cast<const float*>(scratch_.data()), wanted, 2);
        produced = resample.read(output, static_cast<int32_t>(frames), 2);
    }
    // Clears whatever the resampler did not produce; with produced still 0 this is the whole
    // chunk.
    std::fill(output + 2 * produced, output + 2 * frames, 0.0f);
    const float volume = monitoringVolume(config_.demVolume.load(std::memory_order_relaxed));
    for (uint32_t i = 0; i < 2 * frames; ++i)
        output[i] *= volume;
}

} // namespace audio_out
