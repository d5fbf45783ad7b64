#include "player/morebits_filter.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "player/frame_kernels.h"
#include "player/morebits_kernels.h"
#include "player/real_fft.h"

namespace player {
namespace {

constexpr uint32_t kSlackFloats = 8;
// The longest planes processPair puts through one complex transform.
constexpr uint32_t kLongestPairedLength = 1024;

// Rounds M x fraction to the nearest bin, as the refinement's band fractions.
int32_t bandBin(uint32_t m, float fraction)
{
    return static_cast<int32_t>(static_cast<float>(m) * fraction + 0.5f);
}

float binMagnitude(const float* spectrum, int32_t k)
{
    const float re = spectrum[2 * k];
    const float im = spectrum[2 * k + 1];
    return std::sqrt(re * re + im * im);
}

} // namespace

MorebitsFilter::MorebitsFilter(uint32_t frameLength, uint32_t sampleRate, QuillLogger::Logger& logger,
                               StatusMessageRing& statusMessages, PlaneScale planeScale)
    : logger_(logger),
      statusMessages_(statusMessages),
      planeScale_(planeScale),
      order_(std::countr_zero(frameLength)),
      length_(frameLength),
      quarter_(frameLength / 4),
      mask_(order_, 0, 16500, 500),
      spectrum_(frameLength + 2, 0.0f),
      passSpectrum_(frameLength / 4 + 2 + kSlackFloats, 0.0f),
      lowBandSpectrum_(frameLength / 4 + 2 + kSlackFloats, 0.0f),
      estimate_(frameLength / 4, 0.0f),
      stepSpectrum_(frameLength + 2, 0.0f),
      centre_(frameLength / 4, 0.0f),
      pairSignal_(2 * frameLength, 0.0f),
      pairSpectrum_(2 * frameLength, 0.0f)
{
    mask_.build(sampleRate);
}

void MorebitsFilter::process(float* plane, float* steps, float thresholdFactor, float clampFactor, float floorSlope)
{
    // A silent plane (+0 throughout) is its own band limit; streams without
    // a quadrature signal send one every frame.
    if (!steps && isSilent(plane, length_))
        return;
    processToSpectrum(plane, steps, thresholdFactor, clampFactor, floorSlope, spectrum_.data());
    bandLimitBack(spectrum_.data(), plane);
}

void MorebitsFilter::processPair(float* first, float* second)
{
    const uint32_t n = length_;
    // A silent plane costs nothing alone: the other takes its real transforms.
    // So do longer planes, whose complex transform costs as much as two real
    // pairs (measured at N = 8192: 38 against 37 us).
    if (n > kLongestPairedLength || isSilent(first, n) || isSilent(second, n)) {
        process(first, nullptr, 0.0f, 0.0f, 0.0f);
        process(second, nullptr, 0.0f, 0.0f, 0.0f);
        return;
    }
    float* signal = pairSignal_.data();
    float* spectrum = pairSpectrum_.data();
    for (uint32_t i = 0; i < n; ++i) {
        signal[2 * i] = first[i];
        signal[2 * i + 1] = second[i];
    }
    forwardComplexFft(order_, signal, spectrum);
    mask_.applyToComplex(spectrum);
    inverseComplexFftUsingSpectrumUnscaled(order_, spectrum, signal);
    // 1/N is a power of two: scaling here or after a real inverse rounds alike.
    const float scale = planeScale_ == PlaneScale::timesLength ? 1.0f : 1.0f / static_cast<float>(n);
    for (uint32_t i = 0; i < n; ++i) {
        first[i] = signal[2 * i] * scale;
        second[i] = signal[2 * i + 1] * scale;
    }
}

void MorebitsFilter::processToSpectrum(const float* plane, float* steps, float thresholdFactor, float clampFactor,
                                       float floorSlope, float* spectrum)
{
    // A silent plane has a silent band-limited spectrum.
    if (!steps && isSilent(plane, length_)) {
        std::fill_n(spectrum, length_ + 2, 0.0f);
        return;
    }
    forwardFft(order_, plane, spectrum);
    if (steps)
        refine(steps, thresholdFactor, clampFactor, floorSlope, spectrum);
    mask_.apply(spectrum);
}

void MorebitsFilter::bandLimitAgain(float* spectrum, float* plane) const
{
    mask_.apply(spectrum);
    bandLimitBack(spectrum, plane);
}

void MorebitsFilter::bandLimitBack(float* spectrum, float* plane) const
{
    // +0 throughout transforms back to +0 throughout.
    if (isSilent(spectrum, length_ + 2)) {
        std::fill_n(plane, length_, 0.0f);
        return;
    }
    if (planeScale_ == PlaneScale::timesLength)
        inverseFftUsingSpectrumUnscaled(order_, spectrum, plane);
    else
        inverseFftUsingSpectrum(order_, spectrum, plane);
}

void MorebitsFilter::refine(float* steps, float thresholdFactor, float clampFactor, float floorSlope, float* spectrum)
{
    const uint32_t m = quarter_;
    const int quarterOrder = order_ - 2;
    float* low = lowBandSpectrum_.data();
    float* pass = passSpectrum_.data();
    float* x = centre_.data();
    float* estimate = estimate_.data();

    // Quarter band of the plane and of its steps, decimated by four. The
    // plane is needed only as a spectrum, and the first M + 2 floats of its
    // N-point spectrum are already the quarter-rate spectrum (a forward
    // transform of their inverse gives them back, with the imaginary parts
    // of DC and the quarter-rate Nyquist bin at 0).
    forwardFft(order_, steps, stepSpectrum_.data());
    inverseFftUsingSpectrum(quarterOrder, stepSpectrum_.data(), steps);
    std::copy(spectrum, spectrum + m + 2, low);
    low[1] = 0.0f;
    low[m + 1] = 0.0f;

    // Taper 17 to 18 kHz (at a quarter rate of 48 kHz), nothing above.
    const int32_t s0 = bandBin(m, 0.35416666f);
    const int32_t s1 = bandBin(m, 0.375f);
    if (s0 < s1) {
        const int32_t n = s1 - s0;
        for (int32_t j = 0; j < n; ++j) {
            const float g = 1.0f - static_cast<float>(j + 1) / static_cast<float>(n + 1);
            low[2 * (s0 + j)] *= g;
            low[2 * (s0 + j) + 1] *= g;
        }
    }
    if (2 * static_cast<uint32_t>(s1) <= m)
        std::fill(low + 2 * s1, low + m + 1, 0.0f);
    // Inverted from a copy: the transforms that keep their spectrum, or
    // work in place, allocate a buffer on every call; these allocate nothing.
    std::copy(low, low + m + 2, pass);
    inverseFftUsingSpectrum(quarterOrder, pass, x);

    // How much the upper band carries against the lower: more high-band
    // content raises the threshold a little.
    float a = 1.0f;
    for (int32_t k = bandBin(m, 0.0083333338f), end = bandBin(m, 0.083333336f); k < end; ++k)
        a += binMagnitude(low, k);
    float b = 1.0f;
    const int32_t b0 = bandBin(m, 0.125f);
    const int32_t b1 = bandBin(m, 0.33333334f);
    for (int32_t k = b0; k < b1; ++k)
        b += binMagnitude(low, k) * (static_cast<float>(k - b0 + 1) / static_cast<float>(b1 - b0));

    float energy = 0.0f;
    for (uint32_t j = 0; j < m; ++j) {
        steps[j] = std::max(0.0f, steps[j]);
        energy += steps[j] * steps[j];
    }
    const float rms = std::sqrt(energy / static_cast<float>(m));
    const float r = b / a;
    const float t = std::min(1.0f, std::max(0.0f, 1.1f * r - 1.0f) / 3.0f);
    const float threshold = 12.0f * thresholdFactor * (1.0f + 0.25f * t) * rms;
    const float g = 1.0f + floorSlope;
    const float floorOffset = (2.0f * threshold * g - threshold) / g;
    const float h = 0.4f * clampFactor;

    const MorebitsKernel kernel = chooseMorebitsKernel();
    if (kernel == MorebitsKernel::portable && countPortablePassZero(length_)) {
        statusMessages_.addMessage(kStatusCritical, kMorebitsPortableText);
        logger_.logText(QuillLogger::kCritical, kMorebitsPortableText);
    }

    // The first pass reads the low band itself as its spectrum.
    std::copy(low, low + m + 2, pass);
    float passThreshold = threshold;
    for (int32_t p = 0; p < 5; ++p) {
        morebitsGainWith(kernel, passThreshold, floorOffset, g, pass, static_cast<int32_t>(m), p, low);
        inverseFftUsingSpectrum(quarterOrder, pass, estimate);
        for (uint32_t j = 0; j < m; ++j)
            estimate[j] = std::max(x[j] - h * steps[j], std::min(x[j] + h * steps[j], estimate[j]));
        if (p < 4)
            forwardFft(quarterOrder, estimate, pass);
        passThreshold *= 0.5f;
    }
    // Back into the full-rate spectrum; the bins above stay and fall beyond
    // the band mask's zero bound.
    forwardFft(quarterOrder, estimate, spectrum);
}

} // namespace player
