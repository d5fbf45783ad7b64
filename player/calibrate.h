#pragma once
// The test-tone generator: every synthesize() call advances one sample and
// returns the next value of the selected calibration signal on a 16-bit
// scale (peak 32767): sines (free, 400 Hz, the five Bessel-null tones), a
// band-limited square, two exponential sweeps and two sawtooth tones with a
// pause. The tone buffers call it on the sound-card callback thread; a
// Calibrate is used by that one thread only.
#include <cstdint>

#include "player/audio.h"

namespace player {

// The values of the tone setting (an option list; 2 is not offered and
// plays a square without the low-frequency edge shaping).
enum ToneMode : int32_t {
    kToneSine = 0,
    kToneSquare = 1,
    kToneSquarePlain = 2,
    kTone400HzSine = 3,
    kToneBesselNull5023 = 4,
    kToneBesselNull6361 = 5,
    kToneBesselNull8666 = 6,
    kToneBesselNull13587 = 7,
    kToneBesselNull31189 = 8,
    kToneSawtoothWithPause = 9,
    kToneSawtoothFlatBottom = 10,
    kToneSweep30To60000 = 11,
    kToneSweep10To80000 = 12,
};

// Filled by the owning tone buffer before each frame it synthesises.
struct CalibrateSettings {
    int32_t toneMode = kToneSine;
    bool toneOn = false;
    float toneFrequency = 30.0f; // Hz, for the modes that take a frequency
};

class Calibrate : public Audio {
public:
    explicit Calibrate(const CalibrateSettings* toneSettings) : settings(toneSettings) {}

    // The base reset, then the sweep back to 400 Hz with its direction
    // undecided; the phase and the amplitudes stay.
    void reset() override;

    // One sample at `sampleRate` Hz. Sine and sawtooth values lie within
    // +-32767, the square within -32768..32767.
    float synthesize(float sampleRate);

    float phase = 0.0f;             // position in the current period, cycles
    float positiveAmplitude = 1.0f; // peak and clip level of the sawtooth tones
    float negativeAmplitude = 1.0f;
    float sweepFrequency = 400.0f;  // Hz
    float sweepFactor = 1.0f;       // per-sample multiplier; exactly 1 = direction not chosen
    const CalibrateSettings* settings;

private:
    float square(int32_t mode, float increment, float theta, float sampleRate) const;
    float sawtooth(int32_t mode) const;
};

} // namespace player
