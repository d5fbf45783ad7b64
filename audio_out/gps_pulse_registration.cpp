/*
 * Labels each pulse with a second of day, queues it and updates the state flags and mean interval.
 * registerPulse either moves the newest made-up entry onto a late real pulse and stops there, or
 * gets a second from secondForPulse, writes the record and judges the interval. Labels count up
 * from expectedSecond until the NMEA second contradicts it. Each call builds on the previous
 * pulse's values.
 */
#include "audio_out/gps_pulse_registration.h"

#include "audio_out/gps_nmea_time_reader.h"
#include "logging/logger.h"
#include "platform/clock.h"

namespace audio_out {

PulseRegistration::PulseRegistration(uint32_t sampleRate, QuillLogger::Logger& logger, GpsNmeaTimeReader& reader,
                                     GpsSyncState& state)
    : rate_(sampleRate), logger_(logger), reader_(reader), state_(state)
{
    intervalAverage.warmup = 5;
}

void PulseRegistration::start()
{
    expectedSecond = 0;
    lastNmeaSecond = 0;
    readIndex = 0;
    writeIndex = 0;
    samplesSinceLastPulse = 0;
    lastPulseMadeUp = false;
    intervalAverage.clear();
    // clear() zeroes only the sums, so the warm-up, which swallows the first five reliable
    // intervals, is set again here.
    intervalAverage.warmup = 5;
}

void PulseRegistration::forgetIntervals()
{
    // The zero length is what fails the band check in registerPulse; madeUp is not consulted
    // there.
    intervals.fill(PulseInterval{0.0, true});
}

uint32_t PulseRegistration::secondForPulse(uint32_t nmea)
{
    // Keep counting when NMEA has not changed since the last pulse or names the second before the
    // expected one. Across midnight, 86399 gives 86400 % 86400 = 0.
    if (nmea == lastNmeaSecond || (nmea + 1) % kSecondsPerDay == expectedSecond)
        return expectedSecond;
    auto& stamps = reader_.stamps();
    double stampTime = 0.0; // no stamp of that second: it counts as old
    for (uint32_t k = 0; k < GpsNmeaTimeReader::kStampCount; ++k) {
        const uint32_t index = (reader_.stampHint + k) & 3;
        NmeaStamp& stamp = stamps[index];
        if (stamp.second.load(std::memory_order_relaxed) == nmea) {
            stampTime = stamp.time.load(std::memory_order_relaxed);
            stamp.valid.store(false, std::memory_order_relaxed);
            reader_.stampHint = index;
            break;
        }
    }
    const double age = static_cast<double>(platform::steadyNowNs()) / 1e9 - stampTime;
    // An old stamp is taken to name the second before this pulse, a fresh one the pulse itself:
    // nmea 100 gives 101 at age 0.5 s but 100 at 0.1 s.
    if (age >= kStampAgeLimit) {
        const uint32_t s = (nmea + 1) % kSecondsPerDay;
        logger_.log(QuillLogger::kWarning, "Synced-to NMEA stamp is outdated - moving from {} to {}",
                    expectedSecond, s);
        return s;
    }
    if (expectedSecond != nmea)
        logger_.log(QuillLogger::kWarning, "NMEA stamp out of sync - moving from {} to {}", expectedSecond, nmea);
    return nmea;
}

void PulseRegistration::registerPulse(int64_t position, double fraction, bool madeUp)
{
    if (lastPulseMadeUp && !madeUp && samplesSinceLastPulse <= rate_ / 2) {
        logger_.log(QuillLogger::kDebug, "Replacing previous pulse position (sample since fake pulse {})",
                    samplesSinceLastPulse);
        lastPulseMadeUp = false;
        samplesSinceLastPulse = 0;
        // The entry keeps its second and flags. With writeIndex 0 the newest slot is (0 + 15) & 15
        // = 15.
        PulseRecord& newest = ring[(writeIndex + kRingSize - 1) & (kRingSize - 1)];
        newest.position = position;
        newest.fraction = fraction;
        return;
    }
    samplesSinceLastPulse = 0;
    const uint32_t nmea = reader_.nmeaSecond();
    state_.hasNmea = nmea != state_.pulseNmeaSecond;
    state_.pulseNmeaSecond = nmea;
    const uint32_t s = secondForPulse(nmea);
    // Updated only now because secondForPulse compares against the previous pulse's value.
    lastNmeaSecond = nmea;
    expectedSecond = (s + 1) % kSecondsPerDay;

    ring[writeIndex] = PulseRecord{position, fraction, s, true, madeUp};
    writeIndex = (writeIndex + 1) & (kRingSize - 1);

    const double interval =
        ((static_cast<double>(position) + fraction) - static_cast<double>(lastPulsePosition)) - lastPulseFraction;
    intervals[intervalIndex] = PulseInterval{interval, madeUp};
    intervalIndex = (intervalIndex + 1) & (kIntervalCount - 1);

    const double rate = static_cast<double>(rate_);
    const double tolerance = intervalTolerance();
    bool reliable = true;
    for (const PulseInterval& entry : intervals)
        reliable = reliable && entry.samples >= rate - tolerance && entry.samples <= rate + tolerance;

    if (!madeUp) {
        state_.hasPulses = true;
        state_.pulsesMatchNmea = state_.pulsesMatchNmea || state_.hasNmea;
        state_.pulsesReliable = reliable;
    } else {
        state_.hasPulses = false;
        state_.pulsesMatchNmea = false;
        // Reliability returns only after eight further intervals in the band.
        forgetIntervals();
        state_.pulsesReliable = false;
    }
    state_.pulseInterval = static_cast<float>(interval);
    // The sync step places made-up pulses by this mean, so adding their intervals would feed it
    // its own output.
    if (state_.pulsesReliable)
        intervalAverage.add(interval);
    lastPulseMadeUp = madeUp;
    lastPulsePosition = position;
    lastPulseFraction = fraction;
}

} // namespace audio_out
