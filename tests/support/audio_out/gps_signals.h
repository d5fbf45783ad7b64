#pragma once
// What a GPS receiver's second pulse looks like at a sound card's input: a
// fast step band-limited to 0.45 of the sample rate (with its pre- and
// post-ringing), held for 0.1 s; NMEA bursts naming a second of day; and
// the duplex stream of the GPS output, driven by hand.
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "audio_out/audio_callback_provider.h"

namespace testing_support {

// The sine integral Si(x) by Simpson's rule (test precision only).
inline double sineIntegral(double x)
{
    const int steps = 400;
    const double h = x / steps;
    double sum = 0.0;
    for (int i = 0; i <= steps; ++i) {
        const double u = i * h;
        const double f = u == 0.0 ? 1.0 : std::sin(u) / u;
        sum += f * (i == 0 || i == steps ? 1.0 : (i % 2 != 0 ? 4.0 : 2.0));
    }
    return sum * h / 3.0;
}

// A unit step whose half height lies at x = 0.
inline double edgeShape(double x)
{
    if (x <= -48.0)
        return 0.0;
    if (x >= 48.0)
        return 1.0;
    return 0.5 + sineIntegral(M_PI * 0.9 * x) / M_PI;
}

// The pulse whose rising edge is at `edge`, at time t (both in frames).
inline float pulseSample(double t, double edge, float height)
{
    return static_cast<float>(height * edgeShape(t - edge) * (1.0 - edgeShape(t - edge - 19200.0)));
}

// One burst as a receiver sends it each second: RMC, then GGA.
inline std::string nmeaBurst(uint32_t second)
{
    const std::string hhmmss = fmt::format("{:02d}{:02d}{:02d}", second / 3600, second / 60 % 60, second % 60);
    return fmt::format("$GPRMC,{}.00,A,4807.038,N,01131.000,E,,,230394,,*6A\r\n$GPGGA,{}.00,4807.038,N*47\r\n",
                       hhmmss, hhmmss);
}

// Two channels in and out at 192 kHz, one callback per run() call.
class DuplexStream final : public audio_out::AudioCallbackProvider {
public:
    DuplexStream() : AudioCallbackProvider(2, 192000) {}
    void run(const float* input, float* output, unsigned long frames, int64_t timeNs)
    {
        callbackTime.store(timeNs);
        invokeCallback(input, output, frames);
        isFirstCallback.store(false);
    }
};

} // namespace testing_support
