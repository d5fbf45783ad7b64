#pragma once
// The monitoring ("demodulated output") sound card: a two-channel stream at
// the player's rate that plays the demodulated stereo one decoder delay after
// the composite went out. The output stage drives it through the player's
// MonitoringOutput interface (start, stop, device changes, feed); the
// stream's callback takes the delayed frames under a SpeedMonitor that holds
// the delay ring at half its length, resamples them to the card's buffer,
// and applies the monitoring volume.
//
// Threads: start/stop/reopen/feed from the receiver worker; process() on the
// stream's callback, which takes no lock and allocates nothing. The stream is
// stopped before the output is destroyed.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "audio_out/audio_callback_provider.h"
#include "audio_out/soundcard_speed_counter.h"
#include "audio_out/speed_monitor.h"
#include "platform/aligned_new.h"
#include "player/monitoring_output.h"
#include "player/monitoring_player.h"

class QuillmuxInstanceConfig;

namespace player {
class QuillmuxPlayer;
}

namespace audio_out {

class PortAudioSoundcardStream;

class MonitoringSoundcardOutput final : public player::MonitoringOutput,
                                        public platform::AlignedNew<MonitoringSoundcardOutput> {
public:
    static constexpr uint32_t kChunkFrames = 4096;
    // More than the speed control ever asks for one chunk.
    static constexpr int32_t kScratchFrames = 2 * static_cast<int32_t>(kChunkFrames);

    // stream: the monitoring card's callback source (2 channels); portAudio:
    // the same stream when it is a PortAudio one (device changes), else null.
    // incomingSpeed: the measured stream speed the player publishes (may be null).
    MonitoringSoundcardOutput(AudioCallbackProvider& stream, PortAudioSoundcardStream* portAudio,
                              QuillmuxInstanceConfig& config, const std::atomic<double>* incomingSpeed,
                              uint32_t delayFrames = player::MonitoringDelayRing::kMaxFrames);
    ~MonitoringSoundcardOutput() override;

    // player::MonitoringOutput
    bool started() const override { return started_.load(); }
    int32_t deviceIndex() const override;
    void setDeviceIndex(int32_t device) override;
    void start() override;
    void stop() override;
    void reopen() override;
    void feed(const float* composite, uint32_t count, bool streamReset) override;

    // One callback of the stream: frames two-channel frames into output.
    int64_t process(const float* input, float* output, unsigned long frames);

    player::MonitoringPlayer& player() { return *player_; }

private:
    void processChunk(float* output, uint32_t frames);

    AudioCallbackProvider& stream_;
    PortAudioSoundcardStream* portAudio_;
    QuillmuxInstanceConfig& config_;
    const std::atomic<double>* incomingSpeed_;
    std::unique_ptr<player::MonitoringPlayer> player_;
    SpeedMonitor speedMonitor_;
    SoundcardSpeedCounter speedCounter_;
    std::atomic<bool> started_{false};
    std::atomic<int32_t> device_{-1};
    std::array<player::StereoFrame, kScratchFrames> scratch_{};
};

// The monitoring volume as applied: at most 1, and 0 for anything not a
// positive number.
float monitoringVolume(float setting);

} // namespace audio_out
