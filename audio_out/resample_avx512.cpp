// The AVX-512 forms of the resampler's mono reads: sixteen output frames at
// once, one per lane, each lane running the portable loops' operations in
// their order (no fused multiply-add), so the outputs are the same bits as
// one frame at a time.
//
// Only the function marked with the target attribute uses AVX-512; this
// file is compiled for plain x86-64 like the rest, and the resampler calls
// into it only when the processor has AVX-512.
#include "audio_out/resample.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace audio_out::resample_detail {

namespace {

// Every lane. The masked forms of the conversions and gathers, with all
// lanes on, are the plain ones without their undefined source operand.
constexpr __mmask16 kAll = 0xFFFF;

// Tap j's weight in each lane (lane k at fraction fracs[k]), as
// portableTapWeights computes it; the cache keeps the last lane's table
// entries for the frames that follow.
__attribute__((target("avx512f"))) inline __m512 avx512LaneWeight(TapCache& cache, const float* sinc,
                                                                  const float* window, int32_t n, int32_t j,
                                                                  __m512 vFrac, __m512 vCutoff)
{
    const __m512 offset = _mm512_set1_ps(static_cast<float>(j - n));
    const __m512 t = _mm512_mul_ps(_mm512_sub_ps(offset, vFrac), vCutoff);
    const __m512 u = _mm512_add_ps(_mm512_mul_ps(t, _mm512_set1_ps(static_cast<float>(ResampleTables::kStepsPerUnit))),
                                   _mm512_set1_ps(static_cast<float>(ResampleTables::kSincCentre)));
    const __m512i k = _mm512_maskz_cvttps_epi32(kAll, u);
    const __m512 r = _mm512_sub_ps(u, _mm512_maskz_cvtepi32_ps(kAll, k));
    __m512 below;
    __m512 above;
    const auto at = static_cast<size_t>(j);
    if (_mm512_cmpeq_epi32_mask(k, _mm512_set1_epi32(cache.index[at])) == 0xFFFF) {
        below = _mm512_set1_ps(cache.below[at]);
        above = _mm512_set1_ps(cache.above[at]);
    } else {
        below = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), kAll, k, sinc, 4);
        above = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), kAll, k, sinc + 1, 4);
        alignas(64) int32_t index[16];
        _mm512_store_si512(index, k);
        const int32_t last = index[15];
        cache.index[at] = last;
        cache.below[at] = sinc[last];
        cache.above[at] = sinc[last + 1];
    }
    const __m512 value =
        _mm512_add_ps(_mm512_mul_ps(below, _mm512_sub_ps(_mm512_set1_ps(1.0f), r)), _mm512_mul_ps(above, r));
    return _mm512_mul_ps(value, _mm512_set1_ps(window[j]));
}

} // namespace

__attribute__((target("avx512f"))) void avx512InterpolateSixteenMono(float* out, TapCache& cache, const float* sinc,
                                                                     const float* window, int32_t n, int32_t padded,
                                                                     const float* fracs, float cutoff,
                                                                     const float* samples)
{
    const int32_t taps = 2 * n + 1;
    const __m512 vFrac = _mm512_loadu_ps(fracs);
    const __m512 vCutoff = _mm512_set1_ps(cutoff);
    __m512 weightLane[8];
    __m512 valueLane[8];
    for (int32_t l = 0; l < 8; ++l) {
        weightLane[l] = _mm512_setzero_ps();
        valueLane[l] = _mm512_setzero_ps();
    }
    // Eight taps a pass, unrolled, so each lane sum stays in a register.
    for (int32_t j0 = 0; j0 < padded; j0 += 8) {
#pragma GCC unroll 8
        for (int32_t l = 0; l < 8; ++l) {
            const int32_t j = j0 + l;
            // Taps from 2n + 1 on weigh nothing.
            const __m512 w =
                j < taps ? avx512LaneWeight(cache, sinc, window, n, j, vFrac, vCutoff) : _mm512_setzero_ps();
            // Samples j..j+15: output k's tap j.
            const __m512 values = _mm512_loadu_ps(samples + j);
            weightLane[l] = _mm512_add_ps(weightLane[l], w);
            valueLane[l] = _mm512_add_ps(valueLane[l], _mm512_mul_ps(values, w));
        }
    }
    const __m512* v = weightLane;
    const __m512 weightSum = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(v[0], v[1]), _mm512_add_ps(v[2], v[3])),
                                           _mm512_add_ps(_mm512_add_ps(v[4], v[5]), _mm512_add_ps(v[6], v[7])));
    v = valueLane;
    const __m512 valueSum = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(v[0], v[1]), _mm512_add_ps(v[2], v[3])),
                                          _mm512_add_ps(_mm512_add_ps(v[4], v[5]), _mm512_add_ps(v[6], v[7])));
    // 1 / sum, or 0 where the sum is 0, as the one-frame path guards it.
    const __mmask16 nonZero = _mm512_cmp_ps_mask(weightSum, _mm512_setzero_ps(), _CMP_NEQ_UQ);
    const __m512 scale = _mm512_maskz_div_ps(nonZero, _mm512_set1_ps(1.0f), weightSum);
    _mm512_storeu_ps(out, _mm512_mul_ps(valueSum, scale));
}

// Sixteen consecutive outputs per pass, one output per lane: lane sum l of
// output i takes the products of taps l, l + 8, ... in ascending order, as
// the portable pass does, and the eight lane sums combine in its order.
__attribute__((target("avx512f"))) void avx512FixedWeightsMono(float* out, const float* x, const float* weights,
                                                              int32_t padded, int32_t count, float scale)
{
    const __m512 vScale = _mm512_set1_ps(scale);
    int32_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m512 lane[8];
        for (int32_t l = 0; l < 8; ++l)
            lane[l] = _mm512_setzero_ps();
        for (int32_t j = 0; j < padded; j += 8) {
#pragma GCC unroll 8
            for (int32_t l = 0; l < 8; ++l)
                lane[l] = _mm512_add_ps(lane[l], _mm512_mul_ps(_mm512_loadu_ps(x + i + j + l),
                                                               _mm512_set1_ps(weights[j + l])));
        }
        const __m512 sum = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(lane[0], lane[1]), _mm512_add_ps(lane[2], lane[3])),
                                         _mm512_add_ps(_mm512_add_ps(lane[4], lane[5]), _mm512_add_ps(lane[6], lane[7])));
        _mm512_storeu_ps(out + i, _mm512_mul_ps(sum, vScale));
    }
    avx2FixedWeightsMono(out + i, x + i, weights, padded, count - i, scale);
}

} // namespace audio_out::resample_detail

#else

namespace audio_out::resample_detail {

void avx512InterpolateSixteenMono(float*, TapCache&, const float*, const float*, int32_t, int32_t, const float*, float,
                                  const float*)
{
    // Never called: the resampler takes this path only on processors with AVX-512.
}

void avx512FixedWeightsMono(float* out, const float* x, const float* weights, int32_t padded, int32_t count,
                            float scale)
{
    portableFixedWeightsMono(out, x, weights, padded, count, scale);
}

} // namespace audio_out::resample_detail

#endif
