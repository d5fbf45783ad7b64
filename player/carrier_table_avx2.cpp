// The AVX2 form of CarrierTable::fillCarriers: 8 phases a step with the
// operations of CarrierTable::at in each lane (no fused multiply-add), so
// the values are the same bits. Only the function marked with the target
// attribute uses AVX2; it runs only when the processor has AVX2.
#include <cstdint>

#include "player/carrier_table.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace player::carrier_detail {

namespace {

// b x base[i0] + a x base[i1], lane by lane.
__attribute__((target("avx2"))) inline __m256 interpolate(const float* base, __m256i i0, __m256i i1, __m256 a, __m256 b)
{
    return _mm256_add_ps(_mm256_mul_ps(b, _mm256_i32gather_ps(base, i0, 4)),
                         _mm256_mul_ps(a, _mm256_i32gather_ps(base, i1, 4)));
}

} // namespace

// Does the whole groups of 8 phases and returns how many it did.
__attribute__((target("avx2"))) uint32_t fillCarriersAvx2(const CarrierRow* rows, const float* cos3,
                                                           const float* phases, uint32_t count, bool quadrature,
                                                           float* s1, float* s2, float* c57, float* c2)
{
    const __m256 points = _mm256_set1_ps(static_cast<float>(CarrierTable::kPoints));
    const __m256 zero = _mm256_setzero_ps();
    const __m256 one = _mm256_set1_ps(1.0f);
    const float* table = &rows[0].s1;
    const float* c57Table = quadrature ? cos3 : &rows[0].s3;
    const int c57Stride = quadrature ? 1 : 4;
    uint32_t k = 0;
    for (; k + 8 <= count; k += 8) {
        __m256 position = _mm256_mul_ps(points, _mm256_loadu_ps(phases + k));
        // Below 0 or not a number: 0; above the last point: the last point.
        position = _mm256_and_ps(_mm256_cmp_ps(position, zero, _CMP_GE_OQ), position);
        position = _mm256_min_ps(points, position);
        const __m256i index = _mm256_cvttps_epi32(position);
        const __m256 a = _mm256_sub_ps(position, _mm256_cvtepi32_ps(index));
        const __m256 b = _mm256_sub_ps(one, a);
        const __m256i row0 = _mm256_slli_epi32(index, 2);
        const __m256i row1 = _mm256_add_epi32(row0, _mm256_set1_epi32(4));
        _mm256_storeu_ps(s1 + k, interpolate(table, row0, row1, a, b));
        _mm256_storeu_ps(s2 + k, interpolate(table + 1, row0, row1, a, b));
        _mm256_storeu_ps(c2 + k, interpolate(table + 3, row0, row1, a, b));
        if (c57Stride == 1)
            _mm256_storeu_ps(c57 + k, interpolate(c57Table, index, _mm256_add_epi32(index, _mm256_set1_epi32(1)), a, b));
        else
            _mm256_storeu_ps(c57 + k, interpolate(c57Table, row0, row1, a, b));
    }
    return k;
}

} // namespace player::carrier_detail
#endif
