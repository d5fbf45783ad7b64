#pragma once
// The MPX output for single-frequency networks: plays the composite so that
// each GPS-stamped stream sample leaves the sound card at its GPS second
// (plus the configured delays). The card runs duplex, 2 channels at
// 192 kHz: input 1 carries the GPS receiver's second pulse, the NMEA reader
// names each pulse's second of day, and, while "Measure I/O loopback delay"
// is on, output 2 plays a reference loop that comes back on input 2 so the
// card's own output-to-input delay is taken off the target.
//
// Per callback: speed count, zero fill, loopback meter, pulse detection and
// registration, the sync step (the GPS-aligned read at the speed that lands
// the stamped sample on its pulse, or, while there is nothing to align to,
// the speed-corrected read that follows the incoming stream), the output
// corrections, the lock messages and the state copy to the status object.
//
// Real-time contract as in MPXSoundcardOutput: process() takes no lock,
// allocates nothing, and every read count is bounded to the scratch buffer
// and the resampler ring before the player is asked.
#include <array>
#include <cstdint>
#include <memory>

#include "audio_out/gps_nmea_time_reader.h"
#include "audio_out/gps_pulse_detector.h"
#include "audio_out/gps_pulse_registration.h"
#include "audio_out/loopback_delay_meter.h"
#include "audio_out/mpx_soundcard_output.h"
#include "audio_out/resample.h"
#include "audio_out/soundcard_speed_counter.h"
#include "audio_out/speed_monitor.h"
#include "net/stream_stamps.h"
#include "player/quillmux_player.h"
#include "status/gps_sync_state.h"

namespace audio_out {

class GpsSyncedSoundcardOutput final : public MPXSoundcardOutput {
public:
    static constexpr int32_t kChunkFrames = 4096;
    static constexpr int32_t kScratchSamples = 16384;
    static constexpr int32_t kPulseChannel = 0;
    static constexpr int32_t kLoopbackChannel = 1;
    // Half the lock band around the card's own speed.
    static constexpr double kLockBand = 1.0 / 9500.0;
    static constexpr int32_t kLockMessageKey = 10;

    // `stamps` is the receiver's ring of the stream's GPS stamps; it and
    // `config` must outlive the output. `speedWindow` sizes the sound-card
    // speed counter (tests use short ones).
    GpsSyncedSoundcardOutput(AudioCallbackProvider* stream, std::shared_ptr<player::QuillmuxPlayer> player,
                             TRP::StreamStampRing* stamps, QuillmuxInstanceConfig* config,
                             int32_t speedWindow = SoundcardSpeedCounter::kDefaultWindow);
    ~GpsSyncedSoundcardOutput() override;

    void start() override;
    // The start values of every part (pulse state, meter, sync step and the
    // reported state) without the reader thread; start() runs it first.
    void resetForStart();
    // Stops the NMEA reader (closing its device), then the output.
    void stop() override;
    int64_t process(const float* input, float* output, unsigned long frames) override;

    // The parts of one callback, public for the tests that drive them.
    void syncStep(float* output, unsigned long frames);
    bool readAligned(float* out, uint32_t frames, uint32_t pulseSecond, double targetOffset);
    void readResampled(float* out, uint32_t frames);
    // Output frames per stream sample that put the stamped instant, z stream
    // samples ahead, on its target targetOffset frames ahead, when the speed
    // is held for at least untilNext frames.
    static double requiredSpeed(double targetOffset, double z, double centre, double untilNext);

    const GpsSyncState& syncState() const { return state_; }
    GpsSyncState& syncState() { return state_; }
    PulseRegistration& registration() { return registration_; }
    PulseDetector& pulseDetector() { return detector_; }
    LoopbackDelayMeter& loopbackMeter() { return loopback_; }
    GpsNmeaTimeReader& nmeaReader() { return nmeaReader_; }
    SoundcardSpeedCounter& speedCounter() { return speedCounter_; }
    SpeedMonitor& speedMonitor() { return speedMonitor_; }
    Resample& alignedResampler() { return *alignedResampler_; }
    const PulseRecord& lastPlayedPulse() const { return lastPlayedPulse_; }
    uint64_t framesPlayed() const { return framesPlayed_; }
    double alignedSpeed() const { return alignedSpeed_; }
    double coarseMinSpeed() const { return coarseMinSpeed_; }
    double coarseMaxSpeed() const { return coarseMaxSpeed_; }
    uint32_t framesSinceStamp() const { return framesSinceStamp_; }
    uint32_t framesWithStamps() const { return framesWithStamps_; }
    // Player reads whose count had to be bounded to the scratch buffer or
    // the ring room; stays 0 in operation.
    uint64_t boundedReads() const { return boundedReads_; }
    // The loopback channel while the measurement is on, else -1.
    int32_t loopbackChannel() const;

private:
    void reportLock();
    // The pulse one measured second after the last one played.
    PulseRecord pulseAfterLastPlayed(double perSecond) const;
    // Whether an empty ring only means that the expected next pulse (whose
    // target is `target`) has not been found yet.
    bool awaitingNextPulse(const PulseRecord& expected, int64_t target, unsigned long frames) const;
    int32_t boundedCount(int64_t count, const Resample& resample);

    std::shared_ptr<player::QuillmuxPlayer> player_;
    TRP::StreamStampRing* stamps_;
    GpsSyncState state_;
    GpsNmeaTimeReader nmeaReader_;
    PulseRegistration registration_;
    PulseDetector detector_;
    LoopbackDelayMeter loopback_;
    SoundcardSpeedCounter speedCounter_;
    SpeedMonitor speedMonitor_;
    std::unique_ptr<ResampleTables> alignedTables_;
    std::unique_ptr<Resample> alignedResampler_;
    std::unique_ptr<float[]> reference_;
    int32_t referencePos_ = 0;

    uint64_t framesPlayed_ = 0;
    bool noLockReported_ = false;
    uint64_t lastNoLockRefresh_ = 0;
    PulseRecord lastPlayedPulse_{};
    bool lastReadHadStream_ = false;
    double alignedSpeed_ = 1.0;
    double coarseMinSpeed_ = 1.0;
    double coarseMaxSpeed_ = 1.0;
    uint32_t framesSinceStamp_ = 0;
    uint32_t framesWithStamps_ = 0;
    float appliedGpsPreciseDelay_ = 0.0f;
    uint64_t boundedReads_ = 0;
    alignas(64) std::array<float, kScratchSamples> readScratch_{};
};

} // namespace audio_out
