// Dispatcher, portable form and SSE2 form of the morebits gain kernel; the
// AVX2 form is in morebits_kernels_avx2.cpp.
#include "player/morebits_kernels.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>

#include "player/cpu_features.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace player {

namespace morebits_detail {
void gainAvx2(float threshold, float floorOffset, float floorSlope, float* pass, int32_t floats, int32_t passIndex,
              float* lowBand);
}

namespace {

// One pass-0 counter per kernel set, that is per frame length (index: its
// order); a set announces the portable form when its counter is 0.
std::array<std::atomic<uint32_t>, 32> portablePassZeroCalls{};

// The exact form, one bin at a time: the magnitude m = sqrt(P) + 1e-10 keeps
// the divisions finite for a silent bin (which stays 0), and dividing by m
// exactly makes a reduction of 0 keep every bin bit for bit. Passes 1 to 4
// leave bin 0 alone; pass 0 shrinks it like every other bin.
void gainPortable(float a, float b, float s, float* pass, int32_t floats, int32_t p, float* low)
{
    for (int32_t i = p == 0 ? 0 : 2; i < floats; i += 2) {
        const float* source = p == 0 ? low : pass;
        const float re = source[i];
        const float im = source[i + 1];
        const float m = std::sqrt(re * re + im * im) + 1e-10f;
        float floor;
        if (p == 0) {
            floor = m * std::min(1.0f, s * std::max(0.0f, (m - b) / m));
            low[i] = floor;
            low[i + 1] = floor;
        } else {
            floor = low[i];
        }
        const float gain = std::min(1.0f, std::max(floor, m - a) / m);
        pass[i] = re * gain;
        pass[i + 1] = im * gain;
    }
}

#if defined(__x86_64__)
// Magnitude and its reciprocal from one reciprocal square root with a Newton
// step. Lanes hold (re, im) pairs; the squared magnitude is summed across
// each pair so both lanes of a bin carry the same values.
void gainSse2(float a, float u, float g, float* pass, int32_t floats, int32_t p, float* low)
{
    const __m128 va = _mm_set1_ps(a);
    const __m128 vu = _mm_set1_ps(u);
    const __m128 vg = _mm_set1_ps(g);
    const __m128 tiny = _mm_set1_ps(1e-10f);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 three = _mm_set1_ps(3.0f);
    const __m128 zero = _mm_setzero_ps();
    for (int32_t i = 0; i < floats; i += 4) {
        const __m128 z = _mm_load_ps((p == 0 ? low : pass) + i);
        const __m128 sq = _mm_mul_ps(z, z);
        // (re^2 + im^2) in both lanes of each bin.
        const __m128 swapped = _mm_shuffle_ps(sq, sq, _MM_SHUFFLE(2, 3, 0, 1));
        const __m128 power = _mm_max_ps(_mm_add_ps(sq, swapped), tiny);
        __m128 inv = _mm_rsqrt_ps(power);
        inv = _mm_mul_ps(_mm_mul_ps(half, inv), _mm_sub_ps(three, _mm_mul_ps(power, _mm_mul_ps(inv, inv))));
        const __m128 m = _mm_mul_ps(power, inv);
        __m128 floor;
        if (p == 0) {
            floor = _mm_min_ps(m, _mm_max_ps(zero, _mm_mul_ps(vg, _mm_sub_ps(m, vu))));
            _mm_store_ps(low + i, floor);
        } else {
            floor = _mm_load_ps(low + i);
        }
        const __m128 gain = _mm_min_ps(one, _mm_mul_ps(_mm_max_ps(floor, _mm_sub_ps(m, va)), inv));
        _mm_store_ps(pass + i, _mm_mul_ps(z, gain));
    }
}
#endif

} // namespace

bool countPortablePassZero(uint32_t frameLength)
{
    const auto set = static_cast<size_t>(std::bit_width(frameLength)) % portablePassZeroCalls.size();
    return portablePassZeroCalls[set].fetch_add(1, std::memory_order_relaxed) == 0;
}

MorebitsKernel chooseMorebitsKernel()
{
    const CpuFeatures features = cpuFeatures();
#if defined(__x86_64__)
    if (features.cpuHasAvx2)
        return MorebitsKernel::avx2;
    if (features.cpuHasSse2)
        return MorebitsKernel::sse2;
#endif
    return MorebitsKernel::portable;
}

void morebitsGainWith(MorebitsKernel kernel, float threshold, float floorOffset, float floorSlope, float* passSpectrum,
                      int32_t points, int32_t pass, float* lowBandSpectrum)
{
    const int32_t floats = points + 2;
    switch (kernel) {
#if defined(__x86_64__)
    case MorebitsKernel::avx2:
        morebits_detail::gainAvx2(threshold, floorOffset, floorSlope, passSpectrum, floats, pass, lowBandSpectrum);
        return;
    case MorebitsKernel::sse2:
        gainSse2(threshold, floorOffset, floorSlope, passSpectrum, floats, pass, lowBandSpectrum);
        return;
#endif
    default:
        gainPortable(threshold, floorOffset, floorSlope, passSpectrum, floats, pass, lowBandSpectrum);
        return;
    }
}

} // namespace player
