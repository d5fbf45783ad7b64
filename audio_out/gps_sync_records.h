#pragma once
// The small records GPS synchronisation passes between its parts: one
// registered second pulse, one interval between pulses, and the normalised
// exponential average with which the pulse intervals and the NMEA burst
// times are smoothed. The state record reported to the status side is
// GpsSyncState (status/gps_sync_state.h).
#include <cstdint>

namespace audio_out {

inline constexpr uint32_t kSecondsPerDay = 86'400;

// Distance from `from` to `to` on the circle of seconds of day, in
// -43,199..43,200: consecutive seconds stay in order across midnight.
inline int32_t secondOfDayDistance(uint32_t from, uint32_t to)
{
    int32_t d = static_cast<int32_t>((to % kSecondsPerDay + kSecondsPerDay - from % kSecondsPerDay) % kSecondsPerDay);
    if (d > static_cast<int32_t>(kSecondsPerDay / 2))
        d -= static_cast<int32_t>(kSecondsPerDay);
    return d;
}

struct PulseRecord {
    int64_t position = 0;    // sound-card frame of the pulse since start
    double fraction = 0.0;   // 0 <= fraction < 1
    uint32_t nmeaSecond = 0; // second of day the pulse marks
    bool valid = false;      // written and not yet consumed by the sync step
    bool madeUp = false;     // made up by the sync step for a missing pulse
};

struct PulseInterval {
    double samples = 0.0;
    bool madeUp = false;
};

// Weighted average whose weight and value sums both decay, so that the mean
// is exact from the first addition on (no bias towards the starting zero).
struct SmoothedValue {
    SmoothedValue(double decayFactor, double gainFactor) : decay(decayFactor), gain(gainFactor) {}

    void add(double x)
    {
        if (warmup > 0) {
            --warmup;
            return;
        }
        if (inverted) {
            if (x == 0.0)
                return;
            x = 1.0 / x;
        }
        weightSum = weightSum * decay + gain;
        valueSum = valueSum * decay + x * gain;
    }
    double mean() const
    {
        if (inverted)
            return valueSum > 0.0 ? weightSum / valueSum : 0.0;
        return weightSum > 0.0 ? valueSum / weightSum : 0.0;
    }
    void set(double v)
    {
        weightSum = 1.0;
        valueSum = v;
    }
    void clear()
    {
        weightSum = 0.0;
        valueSum = 0.0;
    }

    bool inverted = false;
    double decay;
    double gain;
    double weightSum = 0.0;
    double valueSum = 0.0;
    int32_t warmup = 0;
};

} // namespace audio_out
