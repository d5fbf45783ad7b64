#include "player/emphasis.h"

#include <algorithm>
#include <cmath>

#include "player/real_fft.h"

namespace player {
namespace {

constexpr float kMicrosecondsPerRadian = 159154.94f; // 10^6 / 2π: fc in Hz for τ in µs
constexpr int32_t kMaxDesignOrder = 12;
constexpr double kPi = 3.14159265358979323846;

} // namespace

Emphasis::Emphasis() : response(kResponseFloats, 0.0f) {}

void Emphasis::reset()
{
    Audio::reset();
    timeConstantUs = 25.0f;
    useTimeConstant = false;
    designFir = false;
}

bool Emphasis::timeConstantUsable(float timeConstantUs, float rate)
{
    if (!(timeConstantUs >= kMinimumTimeConstantUs) || !std::isfinite(timeConstantUs) || !(rate > 0.0f))
        return false;
    const float cornerHz = kMicrosecondsPerRadian / timeConstantUs;
    // tan(π fc / 8 fs) must stay well away from its pole at fc = 4 fs.
    return cornerHz < 3.5f * rate;
}

void Emphasis::updateResponse()
{
    const float tau = timeConstantUs;
    const float cornerHz = kMicrosecondsPerRadian / tau;
    const double ratio = static_cast<double>(tau) / static_cast<double>(kMicrosecondsPerRadian);
    const float coefficient = static_cast<float>(ratio * ratio);
    const bool fir = cornerHz > 0.0f && designFir;
    if (coefficient == designedCoefficient && sampleRate == designedSampleRate && fftSize == designedLength
        && fir == designedFir)
        return;
    designedCoefficient = coefficient;
    designedSampleRate = sampleRate;
    designedLength = fftSize;
    designedFir = fir;

    // Without transforms (no FFT setup alive) the design would divide by a
    // zero sum; a unit response is the safe answer.
    if (fir && useTimeConstant && preEmphasis && timeConstantUsable(tau, sampleRate)
        && realFftReady(std::min(kMaxDesignOrder, fftOrder) + 3) && realFftReady(fftOrder))
        designBoost(cornerHz);
    else
        designIdentity();
}

void Emphasis::designIdentity()
{
    for (int32_t k = 0; k <= halfSize; ++k) {
        response[2 * k] = 1.0f;
        response[2 * k + 1] = 0.0f;
    }
}

// The inverse of a bilinear first-order low-pass with its corner at fc,
// designed at eight times the rate on M samples, band-limited, windowed to a
// finite response and brought to the owner's N-point grid.
void Emphasis::designBoost(float cornerHz)
{
    const int32_t s = std::min(kMaxDesignOrder, fftOrder);
    const int32_t l = int32_t{1} << s;
    const int32_t m = 8 * l;
    const int32_t h = m / 2;
    const int designOrder = s + 3;
    float* r = response.data();

    std::fill(r, r + m, 0.0f);
    r[h] = 1.0f;

    const double k = std::tan(kPi * cornerHz / (8.0 * sampleRate));
    const double b0 = k / (k + 1.0);
    const double a1 = (k - 1.0) / (k + 1.0);

    // Band-limit the impulse to the owner's band (below fs/2). The last bin
    // (the design rate's Nyquist) goes too: the inverse low-pass below has
    // its pole exactly there, and what is left of that bin would grow
    // linearly through the whole buffer and tilt the low end of the
    // response by over 0.1 dB.
    forwardFftInPlace(designOrder, r);
    std::fill(r + l, r + m + 1, 0.0f);
    inverseFftInPlace(designOrder, r);

    double previousX = 0.0;
    double previousY = 0.0;
    for (int32_t i = 0; i < m; ++i) {
        const float x = r[i];
        const double y = (x + a1 * previousX - b0 * previousY) / b0;
        r[i] = static_cast<float>(y);
        previousX = x;
        previousY = y;
    }

    forwardFftInPlace(designOrder, r);
    std::fill(r + l, r + m + 1, 0.0f);
    inverseFftInPlace(designOrder, r);

    float sum = 0.0f;
    for (int32_t i = 0; i < h; ++i) {
        const float w = static_cast<float>(i) / static_cast<float>(h);
        r[i] *= w;
        r[h + i] *= 1.0f - w;
        sum += r[i];
        sum += r[h + i];
    }
    for (int32_t i = 0; i < m; ++i)
        r[i] /= sum;
    for (int32_t i = 0; i < h; ++i)
        std::swap(r[i], r[h + i]);

    forwardFftInPlace(designOrder, r);
    if (fftOrder == s)
        return;

    // Longer frames: the L taps at fs, extended circularly to N with zeros.
    inverseFftInPlace(s, r);
    const int32_t n = fftSize;
    for (int32_t i = l - 1; i >= l / 2; --i)
        r[n - l + i] = r[i];
    std::fill(r + l / 2, r + n - l / 2, 0.0f);
    forwardFftInPlace(fftOrder, r);
}

void Emphasis::setFftOrder(int32_t order)
{
    Audio::setFftOrder(order);
    if (frameSpectrum_.size() != static_cast<size_t>(fftSize) + 2)
        frameSpectrum_ = AlignedBuffer<float>(static_cast<size_t>(fftSize) + 2, 0.0f);
}

void Emphasis::filterFrame(float* frame)
{
    // Geometry changed through the base class alone has no buffer for N:
    // the frame passes unfiltered rather than overrunning the buffer.
    if (frameSpectrum_.size() != static_cast<size_t>(fftSize) + 2)
        return;
    float* spectrum = frameSpectrum_.data();
    forwardFft(fftOrder, frame, spectrum);
    const float* r = response.data();
    // The inverse's 1/N goes with the product: a power of two, it changes
    // no rounding, and the spectrum is scaled anyway.
    const float scale = 1.0f / static_cast<float>(fftSize);
    for (int32_t k = 0; k <= halfSize; ++k) {
        const float a = spectrum[2 * k];
        const float b = spectrum[2 * k + 1];
        const float u = r[2 * k];
        const float v = r[2 * k + 1];
        spectrum[2 * k] = (a * u - b * v) * scale;
        spectrum[2 * k + 1] = (a * v + b * u) * scale;
    }
    inverseFftUsingSpectrumUnscaled(fftOrder, spectrum, frame);
}

} // namespace player
