#pragma once
// The MPX output used without GPS synchronisation: plays the composite from
// the player's MPX output buffer on one channel and keeps the sound card
// locked to the incoming stream's speed. Per callback: restart the speed
// count after a first callback or a hiccup, record the callback, then per
// chunk of at most 4,096 frames ask the speed monitor how much to read, read
// it, resample it and apply the output corrections. With the test tone on,
// the chunk is read as it is, without resampling.
//
// Real-time contract as in MPXSoundcardOutput: process() runs on the
// callback thread, never locks or allocates; read counts are bounded to the
// scratch buffer before any read.
#include <array>
#include <cstdint>
#include <memory>

#include "audio_out/mpx_soundcard_output.h"
#include "audio_out/soundcard_speed_counter.h"
#include "audio_out/speed_monitor.h"
#include "player/quillmux_player.h"

namespace audio_out {

class StreamSyncedSoundcardOutput final : public MPXSoundcardOutput {
public:
    static constexpr int32_t kChunkFrames = 4096;
    static constexpr int32_t kScratchSamples = 8192;

    // `speedWindow` sizes the sound-card speed counter (tests use short ones).
    StreamSyncedSoundcardOutput(AudioCallbackProvider* stream, std::shared_ptr<player::QuillmuxPlayer> player,
                                QuillmuxInstanceConfig* config,
                                int32_t speedWindow = SoundcardSpeedCounter::kDefaultWindow);
    ~StreamSyncedSoundcardOutput() override;

    void start() override;
    void stop() override;
    int64_t process(const float* input, float* output, unsigned long frames) override;

    bool started() const { return started_; }
    SpeedMonitor& speedMonitor() { return speedMonitor_; }
    SoundcardSpeedCounter& speedCounter() { return speedCounter_; }
    // Reads the speed monitor asked for beyond the scratch buffer (or below
    // zero) and that were bounded instead; should stay 0.
    uint64_t boundedReads() const { return boundedReads_; }

private:
    std::shared_ptr<player::QuillmuxPlayer> player_;
    bool started_ = false;
    SpeedMonitor speedMonitor_;
    bool lastReadHadStream_ = false;
    uint32_t seenRecentres_ = 0; // the output buffer's re-centres already acted on
    SoundcardSpeedCounter speedCounter_;
    uint64_t boundedReads_ = 0;
    alignas(64) std::array<float, kScratchSamples> readScratch_{};
};

} // namespace audio_out
