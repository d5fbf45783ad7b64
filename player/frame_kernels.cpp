// Dispatcher and portable forms of the frame kernels; the AVX2 forms are in
// frame_kernels_avx2.cpp and follow these loops lane by lane.
#include "player/frame_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "player/cpu_features.h"

namespace player {

namespace frame_detail {
// The counts these forms return are in elements of the call's own length argument: floats here,
// bins for limitBinPowerAvx2 and output values for largestOfFoursAvx2. The dispatchers below scale
// their pointers accordingly.
uint32_t scaleSamplesAvx2(float* x, uint32_t n, float factor);
uint32_t multiplySamplesAvx2(const float* x, const float* w, float* out, uint32_t n);
uint32_t excessBeyondAvx2(const float* u, const float* shape, float level, float* out, float* copy, uint32_t n);
void spreadExcessAvx2(const float* excess, float* spread, uint32_t m);
uint32_t limitBinPowerAvx2(float* spectrum, const float* power, float allowed, uint32_t bins);
uint32_t subtractCorrectionAvx2(float* up, float* pilotRds, float* total, const float* correction, float gain,
                                bool firstPass, uint32_t m);
uint32_t correctAndMeasureAvx2(float* up, const float* correction, float correctionScale, const float* pilotRds,
                               const float* shape, float level, float audioFloor, float* share, uint32_t m);

uint32_t largestOfFoursAvx2(const float* x, float* out, uint32_t n);

float spreadInto(const float* x, float y, int64_t t, int64_t m);
} // namespace frame_detail

namespace frame_detail {
// Position t after every source j in [3, m - 4] within three of it has
// spread into it, sources in ascending order. Serves the portable form
// and the vector form's first and last positions.
float spreadInto(const float* x, float y, int64_t t, int64_t m)
{
    // Signed 64-bit positions keep t - 3 and m - 4 from wrapping near the start or in short
    // arrays. At t = 0 the only possible source is j = 3; with m below 7 the range is empty and y
    // comes back unchanged.
    const int64_t first = std::max<int64_t>(3, t - 3);
    const int64_t last = std::min<int64_t>(m - 4, t + 3);
    for (int64_t j = first; j <= last; ++j) {
        const float v = x[j];
        // The index runs from 0 to 6, and j = t gives weight 1, the position's own value.
        const float k = kExcessSpread[t - j + 3];
        // The order of sources matters where signs mix. With x[t] = 0, +1 at t - 2 and -1 at t +
        // 2, y goes to 0.5 and then to -0.5; with the signs exchanged it ends at 0.5.
        if (v > 0.0f)
            y = std::max(y, k * v);
        else if (v < 0.0f)
            y = std::min(y, k * v);
    }
    return y;
}
} // namespace frame_detail

namespace {

void scaleSamplesPortable(float* x, uint32_t n, float factor)
{
    for (uint32_t i = 0; i < n; ++i)
        x[i] *= factor;
}

void multiplySamplesPortable(const float* x, const float* w, float* out, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        out[i] = x[i] * w[i];
}

void excessBeyondPortable(const float* u, const float* shape, float level, float* out, float* copy, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        const float limit = level * shape[i];
        // With a limit of 0.5, an input of 0.75 gives 0.25, -0.75 gives -0.25, and 0.3 gives 0.
        const float e = u[i] - std::max(std::min(u[i], limit), -limit);
        out[i] = e;
        // The second output can fill the buffer that spreadExcessWith expects to hold a copy of
        // the excess.
        if (copy)
            copy[i] = e;
    }
}

void spreadExcessPortable(const float* x, float* y, uint32_t m)
{
    // Each position starts from the untouched input, so results already written never spread
    // again. x and y must therefore be separate arrays.
    for (uint32_t t = 0; t < m; ++t)
        y[t] = frame_detail::spreadInto(x, x[t], t, m);
}

void limitBinPowerPortable(float* spectrum, const float* power, float allowed, uint32_t bins)
{
    for (uint32_t b = 0; b < bins; ++b) {
        const float re = spectrum[2 * b];
        const float im = spectrum[2 * b + 1];
        // The floor keeps the divisor above zero for an empty bin.
        const float p = re * re + im * im + kBinPowerFloor;
        // The gain is the square root of a power ratio: p = 4 with 1 allowed gives 0.5, which
        // brings the power down to 1. A bin within its allowance has p / p = 1 and passes
        // unchanged.
        const float g = std::sqrt(std::min(p, allowed * power[b]) / p);
        spectrum[2 * b] = re * g;
        spectrum[2 * b + 1] = im * g;
    }
}

void subtractCorrectionPortable(float* up, float* pilotRds, float* total, const float* correction, float gain,
                                bool firstPass, uint32_t m)
{
    for (uint32_t s = 0; s < m; ++s) {
        const float c = gain * correction[s];
        // Taking the same c from both signals keeps their difference, the audio part that
        // correctAndMeasureWith later measures, the same apart from rounding.
        up[s] -= c;
        pilotRds[s] -= c;
        // The first pass overwrites total, so the caller need not clear it.
        total[s] = firstPass ? c : total[s] + c;
    }
}

void largestOfFoursPortable(const float* x, float* out, uint32_t n)
{
    // Pairing the values as (0, 1) and (2, 3) matches the vector form; another grouping could give
    // a different result for NaN or signed zeros.
    for (uint32_t i = 0; i < n; ++i)
        out[i] = std::max(std::max(x[4 * i], x[4 * i + 1]), std::max(x[4 * i + 2], x[4 * i + 3]));
}

void correctAndMeasurePortable(float* up, const float* correction, float correctionScale, const float* pilotRds,
                               const float* shape, float level, float audioFloor, float* share, uint32_t m)
{
    for (uint32_t s = 0; s < m; ++s) {
        const float corrected = up[s] - correctionScale * correction[s];
        up[s] = corrected;
        const float a = std::fabs(corrected);
        // A positive audioFloor keeps the division below defined when the audio part is zero.
        const float e = std::max(std::fabs(corrected - pilotRds[s]), audioFloor);
        const float over = std::max(a - level * shape[s], 0.0f);
        // With corrected = 1.2, pilotRds = 0.2 and a limit of 1, e is 1 and over is 0.2, so the
        // share is 0.2. No excess gives 0; an excess larger than the audio part is held at 1.
        share[s] = 1.0f - std::max((e - over) / e, 0.0f);
    }
}

} // namespace

FrameKernel chooseFrameKernel()
{
#if defined(__x86_64__)
    // Only x86-64 has the AVX2 forms, so a 32-bit x86 build stays portable even when the flag is
    // set.
    if (cpuFeatures().cpuHasAvx2)
        return FrameKernel::avx2;
#endif
    return FrameKernel::portable;
}

// The vector forms do the whole groups of 8 and say how many elements they
// did; the portable loop does the rest.
bool vectorForm(FrameKernel kernel)
{
#if defined(__x86_64__)
    // The kernel argument is not checked against the CPU flags here, so a caller that names avx2
    // itself must know the processor has it.
    return kernel == FrameKernel::avx2;
#else
    (void)kernel;
    return false;
#endif
}

#if defined(__x86_64__)
#define QUILL_AVX2(call) frame_detail::call
#else
// The argument vanishes on other platforms, so nothing there refers to the AVX2 functions, which
// are defined for x86-64 alone.
#define QUILL_AVX2(call) 0u
#endif

void scaleSamplesWith(FrameKernel kernel, float* x, uint32_t n, float factor)
{
    // For n = 20 the vector form does 16 and the portable loop the last 4; when the portable form
    // is chosen, done is 0 and the loop does them all.
    const uint32_t done = vectorForm(kernel) ? QUILL_AVX2(scaleSamplesAvx2(x, n, factor)) : 0u;
    scaleSamplesPortable(x + done, n - done, factor);
}

void multiplySamplesIntoWith(FrameKernel kernel, const float* x, const float* w, float* out, uint32_t n)
{
    const uint32_t done = vectorForm(kernel) ? QUILL_AVX2(multiplySamplesAvx2(x, w, out, n)) : 0u;
    multiplySamplesPortable(x + done, w + done, out + done, n - done);
}

void excessBeyondWith(FrameKernel kernel, const float* u, const float* shape, float level, float* out, float* copy,
                      uint32_t n)
{
    const uint32_t done = vectorForm(kernel) ? QUILL_AVX2(excessBeyondAvx2(u, shape, level, out, copy, n)) : 0u;
    // A null copy must stay null: offset by done, it would pass the loop's null test and be
    // written through.
    excessBeyondPortable(u + done, shape + done, level, out + done, copy ? copy + done : nullptr, n - done);
}

void spreadExcessWith(FrameKernel kernel, const float* excess, float* spread, uint32_t m)
{
#if defined(__x86_64__)
    if (vectorForm(kernel)) {
        // This form returns no count because it handles its own edges: the neighbours of a
        // position reach across any split, so the tail cannot be handed over as a separate array.
        frame_detail::spreadExcessAvx2(excess, spread, m);
        return;
    }
#endif
    spreadExcessPortable(excess, spread, m);
}

void limitBinPowerWith(FrameKernel kernel, float* spectrum, const float* power, float allowed, uint32_t bins)
{
    const uint32_t done = vectorForm(kernel) ? QUILL_AVX2(limitBinPowerAvx2(spectrum, power, allowed, bins)) : 0u;
    // done counts bins, and a bin is two floats in the spectrum but one in power. For 1025 bins
    // the vector form does 1024 and the last one starts at float 2048.
    limitBinPowerPortable(spectrum + 2 * done, power + done, allowed, bins - done);
}

void subtractCorrectionWith(FrameKernel kernel, float* up, float* pilotRds, float* total, const float* correction,
                            float gain, bool firstPass, uint32_t m)
{
    const uint32_t done = vectorForm(kernel)
        ? QUILL_AVX2(subtractCorrectionAvx2(up, pilotRds, total, correction, gain, firstPass, m))
        : 0u;
    subtractCorrectionPortable(up + done, pilotRds + done, total + done, correction + done, gain, firstPass, m - done);
}

void correctAndMeasureWith(FrameKernel kernel, float* up, const float* correction, float correctionScale,
                           const float* pilotRds, const float* shape, float level, float audioFloor, float* share,
                           uint32_t m)
{
    const uint32_t done = vectorForm(kernel)
        ? QUILL_AVX2(correctAndMeasureAvx2(up, correction, correctionScale, pilotRds, shape, level, audioFloor, share, m))
        : 0u;
    // up is corrected in place, so the remainder must start exactly at done; an overlap would
    // subtract the correction twice.
    correctAndMeasurePortable(up + done, correction + done, correctionScale, pilotRds + done, shape + done, level,
                              audioFloor, share + done, m - done);
}

void largestOfFoursWith(FrameKernel kernel, const float* x, float* out, uint32_t n)
{
    const uint32_t done = vectorForm(kernel) ? QUILL_AVX2(largestOfFoursAvx2(x, out, n)) : 0u;
    // done counts outputs, each made from four inputs: after 8 outputs the remainder reads from x
    // + 32.
    largestOfFoursPortable(x + 4 * done, out + done, n - done);
}

bool isSilent(const float* x, uint32_t n)
{
    // Groups of 64 floats ORed together (vectorised) before each test, so a
    // block with signal near its start is told after one group.
    constexpr uint32_t kGroup = 64;
    uint32_t i = 0;
    for (; i + kGroup <= n; i += kGroup) {
        uint32_t bits[kGroup];
        // Copying the bits lets them be tested as integers without aliasing trouble. A float
        // comparison with zero would accept -0, whose sign bit is set here.
        std::memcpy(bits, x + i, sizeof bits);
        uint32_t any = 0;
        for (uint32_t b : bits)
            any |= b;
        if (any != 0)
            return false;
    }
    // The last n % 64 floats are gathered one by one, so 100 floats take one group and 36 single
    // steps. An empty block counts as silent.
    uint32_t any = 0;
    for (; i < n; ++i) {
        uint32_t b;
        std::memcpy(&b, x + i, sizeof b);
        any |= b;
    }
    return any == 0;
}

#undef QUILL_AVX2

} // namespace player
