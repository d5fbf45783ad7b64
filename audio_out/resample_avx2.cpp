// The AVX2 form of the resampler's tap weights: eight taps per step, the
// two sinc table entries of each tap taken from the cache while no tap's
// index moved, else fetched with gathers. Every lane runs
// the portable loop's operations in its order (no fused multiply-add), so
// the weights are the same bits.
//
// Only the function marked with the target attribute uses AVX2; this file is
// compiled for plain x86-64 like the rest, and the dispatcher calls into it
// only when the processor has AVX2.
#include "audio_out/resample.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace audio_out::resample_detail {

__attribute__((target("avx2"))) void avx2TapWeights(float* weights, TapCache& cache, const float* sinc,
                                                    const float* window, int32_t n, int32_t padded, float frac,
                                                    float cutoff)
{
    const int32_t taps = 2 * n + 1;
    const __m256i laneIndex = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 vFrac = _mm256_set1_ps(frac);
    const __m256 vCutoff = _mm256_set1_ps(cutoff);
    const __m256 vSteps = _mm256_set1_ps(static_cast<float>(ResampleTables::kStepsPerUnit));
    const __m256 vCentre = _mm256_set1_ps(static_cast<float>(ResampleTables::kSincCentre));
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256i vTaps = _mm256_set1_epi32(taps);
    for (int32_t j = 0; j < padded; j += 8) {
        const __m256i tap = _mm256_add_epi32(_mm256_set1_epi32(j), laneIndex);
        const __m256 offset = _mm256_cvtepi32_ps(_mm256_sub_epi32(tap, _mm256_set1_epi32(n)));
        const __m256 t = _mm256_mul_ps(_mm256_sub_ps(offset, vFrac), vCutoff);
        const __m256 u = _mm256_add_ps(_mm256_mul_ps(t, vSteps), vCentre);
        const __m256i k = _mm256_cvttps_epi32(u);
        const __m256 r = _mm256_sub_ps(u, _mm256_cvtepi32_ps(k));
        // The table entries only where a tap's index moved since the last frame.
        auto* cachedIndex = reinterpret_cast<__m256i*>(cache.index.data() + j);
        __m256 below;
        __m256 above;
        if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(k, _mm256_load_si256(cachedIndex)))) == 0xFF) {
            below = _mm256_load_ps(cache.below.data() + j);
            above = _mm256_load_ps(cache.above.data() + j);
        } else {
            below = _mm256_i32gather_ps(sinc, k, 4);
            above = _mm256_i32gather_ps(sinc + 1, k, 4);
            _mm256_store_si256(cachedIndex, k);
            _mm256_store_ps(cache.below.data() + j, below);
            _mm256_store_ps(cache.above.data() + j, above);
        }
        const __m256 value = _mm256_add_ps(_mm256_mul_ps(below, _mm256_sub_ps(one, r)), _mm256_mul_ps(above, r));
        const __m256 w = _mm256_mul_ps(value, _mm256_load_ps(window + j));
        // Taps from 2n + 1 on weigh nothing.
        const __m256 used = _mm256_castsi256_ps(_mm256_cmpgt_epi32(vTaps, tap));
        _mm256_store_ps(weights + j, _mm256_and_ps(w, used));
    }
}

__attribute__((target("avx2"))) WeightedSums avx2MonoSums(const float* weights, const float* samples, int32_t padded)
{
    __m256 w8 = _mm256_setzero_ps();
    __m256 a8 = _mm256_setzero_ps();
    for (int32_t j = 0; j < padded; j += 8) {
        const __m256 w = _mm256_load_ps(weights + j);
        const __m256 values = _mm256_loadu_ps(samples + j);
        w8 = _mm256_add_ps(w8, w);
        a8 = _mm256_add_ps(a8, _mm256_mul_ps(values, w));
    }
    alignas(32) float w[8];
    alignas(32) float a[8];
    _mm256_store_ps(w, w8);
    _mm256_store_ps(a, a8);
    return {((w[0] + w[1]) + (w[2] + w[3])) + ((w[4] + w[5]) + (w[6] + w[7])),
            ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]))};
}

namespace {

// Tap j's weight in each lane (lane k at fraction fracs[k]), as
// portableTapWeights computes it; the cache keeps the last lane's table
// entries for the frames that follow.
__attribute__((target("avx2"))) inline __m256 avx2LaneWeight(TapCache& cache, const float* sinc, const float* window,
                                                             int32_t n, int32_t j, __m256 vFrac, __m256 vCutoff)
{
    const __m256 offset = _mm256_set1_ps(static_cast<float>(j - n));
    const __m256 t = _mm256_mul_ps(_mm256_sub_ps(offset, vFrac), vCutoff);
    const __m256 u = _mm256_add_ps(_mm256_mul_ps(t, _mm256_set1_ps(static_cast<float>(ResampleTables::kStepsPerUnit))),
                                   _mm256_set1_ps(static_cast<float>(ResampleTables::kSincCentre)));
    const __m256i k = _mm256_cvttps_epi32(u);
    const __m256 r = _mm256_sub_ps(u, _mm256_cvtepi32_ps(k));
    __m256 below;
    __m256 above;
    const auto at = static_cast<size_t>(j);
    const __m256i cached = _mm256_set1_epi32(cache.index[at]);
    if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(k, cached))) == 0xFF) {
        below = _mm256_set1_ps(cache.below[at]);
        above = _mm256_set1_ps(cache.above[at]);
    } else {
        below = _mm256_i32gather_ps(sinc, k, 4);
        above = _mm256_i32gather_ps(sinc + 1, k, 4);
        const int32_t last = _mm256_extract_epi32(k, 7);
        cache.index[at] = last;
        cache.below[at] = sinc[last];
        cache.above[at] = sinc[last + 1];
    }
    const __m256 value =
        _mm256_add_ps(_mm256_mul_ps(below, _mm256_sub_ps(_mm256_set1_ps(1.0f), r)), _mm256_mul_ps(above, r));
    return _mm256_mul_ps(value, _mm256_set1_ps(window[j]));
}

} // namespace

__attribute__((target("avx2"))) void avx2InterpolateEightMono(float* out, TapCache& cache, const float* sinc,
                                                              const float* window, int32_t n, int32_t padded,
                                                              const float* fracs, float cutoff, const float* samples)
{
    const int32_t taps = 2 * n + 1;
    const __m256 vFrac = _mm256_loadu_ps(fracs);
    const __m256 vCutoff = _mm256_set1_ps(cutoff);
    __m256 weightLane[8];
    __m256 valueLane[8];
    for (int32_t l = 0; l < 8; ++l) {
        weightLane[l] = _mm256_setzero_ps();
        valueLane[l] = _mm256_setzero_ps();
    }
    // Eight taps a pass, unrolled, so each lane sum stays in a register.
    for (int32_t j0 = 0; j0 < padded; j0 += 8) {
#pragma GCC unroll 8
        for (int32_t l = 0; l < 8; ++l) {
            const int32_t j = j0 + l;
            // Taps from 2n + 1 on weigh nothing.
            const __m256 w = j < taps ? avx2LaneWeight(cache, sinc, window, n, j, vFrac, vCutoff) : _mm256_setzero_ps();
            // Samples j..j+7: output k's tap j.
            const __m256 values = _mm256_loadu_ps(samples + j);
            weightLane[l] = _mm256_add_ps(weightLane[l], w);
            valueLane[l] = _mm256_add_ps(valueLane[l], _mm256_mul_ps(values, w));
        }
    }
    const __m256* v = weightLane;
    const __m256 weightSum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(v[0], v[1]), _mm256_add_ps(v[2], v[3])),
                                           _mm256_add_ps(_mm256_add_ps(v[4], v[5]), _mm256_add_ps(v[6], v[7])));
    v = valueLane;
    const __m256 valueSum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(v[0], v[1]), _mm256_add_ps(v[2], v[3])),
                                          _mm256_add_ps(_mm256_add_ps(v[4], v[5]), _mm256_add_ps(v[6], v[7])));
    // 1 / sum, or 0 where the sum is 0, as the one-frame path guards it.
    const __m256 nonZero = _mm256_cmp_ps(weightSum, _mm256_setzero_ps(), _CMP_NEQ_UQ);
    const __m256 scale = _mm256_and_ps(_mm256_div_ps(_mm256_set1_ps(1.0f), weightSum), nonZero);
    _mm256_storeu_ps(out, _mm256_mul_ps(valueSum, scale));
}

// Eight consecutive outputs per pass, one output per lane: lane sum l of
// output i takes the products of taps l, l + 8, ... in ascending order, as
// avx2MonoSums does within one output, and the eight lane sums combine in
// its order.
__attribute__((target("avx2"))) void avx2FixedWeightsMono(float* out, const float* x, const float* weights,
                                                          int32_t padded, int32_t count, float scale)
{
    const __m256 vScale = _mm256_set1_ps(scale);
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256 lane[8];
        for (int32_t l = 0; l < 8; ++l)
            lane[l] = _mm256_setzero_ps();
        for (int32_t j = 0; j < padded; j += 8)
            for (int32_t l = 0; l < 8; ++l)
                lane[l] = _mm256_add_ps(lane[l], _mm256_mul_ps(_mm256_loadu_ps(x + i + j + l),
                                                               _mm256_set1_ps(weights[j + l])));
        const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(lane[0], lane[1]), _mm256_add_ps(lane[2], lane[3])),
                                         _mm256_add_ps(_mm256_add_ps(lane[4], lane[5]), _mm256_add_ps(lane[6], lane[7])));
        _mm256_storeu_ps(out + i, _mm256_mul_ps(sum, vScale));
    }
    portableFixedWeightsMono(out + i, x + i, weights, padded, count - i, scale);
}

} // namespace audio_out::resample_detail

#else

namespace audio_out::resample_detail {

void avx2TapWeights(float* weights, TapCache& cache, const float* sinc, const float* window, int32_t n,
                    int32_t padded, float frac, float cutoff)
{
    portableTapWeights(weights, cache, sinc, window, n, padded, frac, cutoff);
}

WeightedSums avx2MonoSums(const float* weights, const float* samples, int32_t padded)
{
    return portableMonoSums(weights, samples, padded);
}

void avx2FixedWeightsMono(float* out, const float* x, const float* weights, int32_t padded, int32_t count,
                          float scale)
{
    portableFixedWeightsMono(out, x, weights, padded, count, scale);
}

void avx2InterpolateEightMono(float*, TapCache&, const float*, const float*, int32_t, int32_t, const float*, float,
                              const float*)
{
    // Never called: the resampler takes this path only on processors with AVX2.
}

} // namespace audio_out::resample_detail

#endif
