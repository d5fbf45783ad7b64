#pragma once
// Double-precision measurements on a composite, independent of the player's
// FFT layer: windowed single-frequency DFTs (4-term Blackman-Harris window),
// each sample's reference phase taken from its stream timestamp.
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

namespace playertest {

inline constexpr double kPi = 3.14159265358979323846;

inline double blackmanHarris(size_t n, size_t length)
{
    const double x = 2.0 * kPi * static_cast<double>(n) / static_cast<double>(length - 1);
    return 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
}

// The window of one length, made once.
inline const std::vector<double>& blackmanHarrisWindow(size_t length)
{
    thread_local std::vector<double> window;
    if (window.size() != length) {
        window.resize(length);
        for (size_t i = 0; i < length; ++i)
            window[i] = blackmanHarris(i, length);
    }
    return window;
}

// The phasor of frequency hz in samples (amplitude of a sine, phase against
// sin(2π f t) at the first sample): a sine A sin(2π f t + φ) gives A e^{iφ}.
// weight (optional) multiplies each sample first, e.g. a demodulating carrier.
inline std::complex<double> tonePhasor(const std::vector<double>& samples, double hz, double rate,
                                       const std::vector<double>* weight = nullptr)
{
    const size_t n = samples.size();
    std::complex<double> sum = 0.0;
    double windowSum = 0.0;
    const std::vector<double>& window = blackmanHarrisWindow(n);
    const std::complex<double> rotate = std::polar(1.0, -2.0 * kPi * hz / rate);
    std::complex<double> phasor = 1.0;
    for (size_t i = 0; i < n; ++i) {
        const double w = window[i];
        const double v = weight ? samples[i] * (*weight)[i] : samples[i];
        sum += w * v * phasor;
        windowSum += w;
        phasor *= rotate;
        if ((i & 1023) == 1023)
            phasor /= std::abs(phasor); // keep the rotation on the unit circle
    }
    // For A sin(x + φ): the sum is A/(2i) e^{iφ} x windowSum.
    return sum * std::complex<double>(0.0, 2.0) / windowSum;
}

inline double decibels(double ratio)
{
    return 20.0 * std::log10(ratio);
}

// Largest tone amplitude found in [lowHz, highHz], probed every stepHz.
inline double largestTone(const std::vector<double>& samples, double lowHz, double highHz, double stepHz,
                          double rate)
{
    double largest = 0.0;
    for (double f = lowHz; f <= highHz; f += stepHz)
        largest = std::max(largest, std::abs(tonePhasor(samples, f, rate)));
    return largest;
}

} // namespace playertest
