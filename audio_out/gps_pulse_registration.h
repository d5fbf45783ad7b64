#pragma once
// Records GPS second pulses for the sync step: gives each pulse the second
// of day it marks by pairing it with the NMEA time, queues it in a 16-entry
// ring that the sync step consumes in order, judges the last 8 intervals
// (reliable while each lies within the rate x (1 +- 1/950)) and averages
// reliable intervals into the card's real number of frames per GPS second.
//
// Threads: the audio callback of the GPS output alone (pulse detection and
// the sync step both call registerPulse there); the NMEA reader's second
// and stamps are read through atomics.
#include <array>
#include <cstdint>

#include "audio_out/gps_sync_records.h"
#include "status/gps_sync_state.h"

namespace QuillLogger {
class Logger;
}

namespace audio_out {

class GpsNmeaTimeReader;

class PulseRegistration {
public:
    static constexpr int kRingSize = 16;
    static constexpr int kIntervalCount = 8;
    static constexpr double kStampAgeLimit = 0.2;

    PulseRegistration(uint32_t sampleRate, QuillLogger::Logger& logger, GpsNmeaTimeReader& reader,
                      GpsSyncState& state);

    // Start values; the ring entries, the intervals and the last pulse stay.
    void start();
    void registerPulse(int64_t position, double fraction, bool madeUp);
    // Pulse signal lost or an edge that could not be located: every interval
    // counts as made up, so reliability must be rebuilt.
    void forgetIntervals();

    uint32_t sampleRate() const { return rate_; }
    // How far (frames) an interval may lie off the rate and still count as
    // reliable.
    double intervalTolerance() const { return static_cast<double>(rate_) / 950.0; }
    // Frames per GPS second as measured; 0 until reliable pulses have warmed up.
    double samplesPerGpsSecond() const { return intervalAverage.mean(); }

    std::array<PulseRecord, kRingSize> ring{};
    uint32_t readIndex = 0;
    uint32_t writeIndex = 0;
    uint32_t samplesSinceLastPulse = 0;
    bool lastPulseMadeUp = false;
    uint32_t expectedSecond = 0;
    uint32_t lastNmeaSecond = 0;
    int64_t lastPulsePosition = 0;
    double lastPulseFraction = 0.0;
    std::array<PulseInterval, kIntervalCount> intervals{};
    uint32_t intervalIndex = 0;
    SmoothedValue intervalAverage{0.99, 0.01};

private:
    uint32_t secondForPulse(uint32_t nmea);

    const uint32_t rate_;
    QuillLogger::Logger& logger_;
    GpsNmeaTimeReader& reader_;
    GpsSyncState& state_;
};

} // namespace audio_out
