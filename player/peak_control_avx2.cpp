// The AVX2 form of the peak control's excess spreading, done position by
// position: eight neighbouring positions per step, each taking the updates
// of its seven sources in the portable loop's order (source j = p - 3 up to
// p + 3), so every value comes out the same. max_ps(t, y) and min_ps(t, y)
// pick exactly what std::max(y, t) and std::min(y, t) pick, for equal values
// (±0) and NaN too. Steps whose fourteen sources are all zero change nothing
// and are skipped. Positions within six of either end are left to the caller.
//
// Only the function marked with the target attribute uses AVX2; the
// dispatcher calls it only when the processor has AVX2.
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>

namespace player::peak_detail {

// Positions [6, end) in steps of 8 where end = 6 + 8 * floor((m - 12) / 8);
// returns end. x: the excess, y: the excess being spread (starts equal to x).
__attribute__((target("avx2"))) uint32_t spreadInteriorAvx2(const float* x, float* y, uint32_t m, const float (&spread)[7])
{
    if (m < 20)
        return 6;
    const uint32_t end = 6 + 8 * ((m - 12) / 8);
    const __m256 zero = _mm256_setzero_ps();
    for (uint32_t p = 6; p < end; p += 8) {
        const __m256 first = _mm256_loadu_ps(x + p - 3);
        const __m256 last = _mm256_loadu_ps(x + p + 3);
        const __m256 any = _mm256_or_ps(_mm256_cmp_ps(first, zero, _CMP_NEQ_OQ), _mm256_cmp_ps(last, zero, _CMP_NEQ_OQ));
        if (_mm256_movemask_ps(any) == 0)
            continue;
        __m256 value = _mm256_loadu_ps(y + p);
        for (int k = 3; k >= -3; --k) { // source j = p - k, ascending
            const __m256 v = _mm256_loadu_ps(x + p - k);
            const __m256 t = _mm256_mul_ps(_mm256_set1_ps(spread[k + 3]), v);
            const __m256 up = _mm256_cmp_ps(v, zero, _CMP_GT_OQ);
            const __m256 down = _mm256_cmp_ps(v, zero, _CMP_LT_OQ);
            value = _mm256_blendv_ps(value, _mm256_max_ps(t, value), up);
            value = _mm256_blendv_ps(value, _mm256_min_ps(t, value), down);
        }
        _mm256_storeu_ps(y + p, value);
    }
    return end;
}

} // namespace player::peak_detail

#endif
