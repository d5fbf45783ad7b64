#pragma once
// Double-precision measurements on a composite, independent of the player's
// FFT layer: windowed single-frequency DFTs (4-term Blackman-Harris window),
// each sample's reference phase taken from its stream timestamp.
#include <algorithm>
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

// The frequency of the tone near `hz` in each stretch of `windowSamples`
// (half a second, say): its phase in consecutive blocks of `blockSamples`,
// unwrapped and fitted by a straight line against time. Unambiguous for
// offsets below rate / (2 blockSamples) Hz (20 Hz with 25 ms blocks), good
// to a few mHz for a clean tone.
inline std::vector<double> toneFrequencies(const std::vector<double>& x, double hz, double rate,
                                           size_t windowSamples, size_t blockSamples = 4800)
{
    std::vector<double> frequencies;
    const size_t blocks = windowSamples / blockSamples;
    std::vector<double> block(blockSamples);
    for (size_t from = 0; blocks >= 2 && from + blocks * blockSamples <= x.size(); from += windowSamples) {
        double previous = 0.0;
        double unwrapped = 0.0;
        double sumT = 0.0, sumP = 0.0, sumTT = 0.0, sumTP = 0.0;
        for (size_t b = 0; b < blocks; ++b) {
            const size_t start = from + b * blockSamples;
            std::copy(x.begin() + static_cast<std::ptrdiff_t>(start),
                      x.begin() + static_cast<std::ptrdiff_t>(start + blockSamples), block.begin());
            // The block's phase less the nominal tone's advance to its start.
            const double phase = std::arg(tonePhasor(block, hz, rate)) -
                                 2.0 * kPi * hz * static_cast<double>(start) / rate;
            const double wrapped = std::remainder(phase, 2.0 * kPi);
            if (b == 0)
                unwrapped = wrapped;
            else
                unwrapped += std::remainder(wrapped - previous, 2.0 * kPi);
            previous = wrapped;
            const double t = static_cast<double>(b * blockSamples) / rate;
            sumT += t;
            sumP += unwrapped;
            sumTT += t * t;
            sumTP += t * unwrapped;
        }
        const double n = static_cast<double>(blocks);
        const double slope = (n * sumTP - sumT * sumP) / (n * sumTT - sumT * sumT);
        frequencies.push_back(hz + slope / (2.0 * kPi));
    }
    return frequencies;
}

} // namespace playertest
