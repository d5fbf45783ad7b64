#pragma once
// The state of GPS synchronisation as one plain record. The GPS-synchronised
// output keeps one, fills it field by field on its audio callback and hands a
// copy to the status object after every callback; the web status texts read
// the copy kept in the instance configuration.
#include <cstdint>
#include <type_traits>

struct GpsSyncState {
    bool hasNmea = false;          // the NMEA second changed since the previous registered pulse
    bool hasPulses = false;        // real (not made-up) pulses are arriving
    bool pulsesMatchNmea = false;  // a real pulse came with a new NMEA second since the pulses (re)started
    bool pulsesReliable = false;   // the last 8 pulse intervals lie within rate x (1 +- 1/950)
    bool pulseLevelOk = false;     // pulse channel peak is at least 0.001 of full scale
    int32_t lockState = 0;         // 0 nothing to sync to, 1 locked, 2 coarse, 3 coarse nearly done, 4 fine nearly done
    bool loopbackDelayLocked = false;
    bool streamHasGps = false;     // the stream carries GPS second stamps near the playing position
    float pulseInterval = 0.0f;    // samples between the last two registered pulses
    float loopbackDelay = 0.0f;    // locked output-to-input delay, seconds
    // Starts high so that a fresh state reads as "no loopback peak seen for an hour".
    float secondsWithoutLoopbackPeak = 3600.0f;
    float loopbackDelayEstimate = 0.0f; // seconds
    uint32_t pulseNmeaSecond = 0;       // second of day seen at the last registered pulse
    uint32_t latestNmeaSecond = 0;      // second of day of the latest parsed NMEA sentence
    int32_t secondsRemaining = 0;       // estimated seconds until lock; 0 when locked
    uint32_t streamGpsSecond = 0;       // the stream's GPS second matched to the local pulses
    uint32_t latestStreamGpsSecond = 0; // the latest GPS second carried by the stream
    float speedRatio = 0.0f;            // playback speed factor of the sync step (1.0 = nominal)
    float syncDelay = 0.0f;             // fill of the MPX output buffer in seconds
};

static_assert(std::is_trivially_copyable_v<GpsSyncState>);
