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

// b x v0 + a x v1, lane by lane.
__attribute__((target("avx2"))) inline __m256 blend(__m256 v0, __m256 v1, __m256 a, __m256 b)
{
    return _mm256_add_ps(_mm256_mul_ps(b, v0), _mm256_mul_ps(a, v1));
}

// The rows at index[k] + offset of eight phases, one carrier a register:
// out[c] lane k holds carrier c (s1, s2, s3, c2) of phase k. Each row is one
// 16-byte load (gathers cost several times as much), phases k and k + 4
// share a register and four such registers turn round in their halves.
__attribute__((target("avx2"))) inline void loadRows(const CarrierRow* rows, const int32_t* index, int32_t offset,
                                                     __m256* out)
{
    __m256 pair[4];
    for (int k = 0; k < 4; ++k)
        pair[k] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(&rows[index[k] + offset].s1)),
                                       _mm_loadu_ps(&rows[index[k + 4] + offset].s1), 1);
    const __m256 low01 = _mm256_unpacklo_ps(pair[0], pair[1]);  // s1 0, s1 1, s2 0, s2 1
    const __m256 high01 = _mm256_unpackhi_ps(pair[0], pair[1]); // s3 0, s3 1, c2 0, c2 1
    const __m256 low23 = _mm256_unpacklo_ps(pair[2], pair[3]);
    const __m256 high23 = _mm256_unpackhi_ps(pair[2], pair[3]);
    out[0] = _mm256_shuffle_ps(low01, low23, _MM_SHUFFLE(1, 0, 1, 0));
    out[1] = _mm256_shuffle_ps(low01, low23, _MM_SHUFFLE(3, 2, 3, 2));
    out[2] = _mm256_shuffle_ps(high01, high23, _MM_SHUFFLE(1, 0, 1, 0));
    out[3] = _mm256_shuffle_ps(high01, high23, _MM_SHUFFLE(3, 2, 3, 2));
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
    uint32_t k = 0;
    for (; k + 8 <= count; k += 8) {
        __m256 position = _mm256_mul_ps(points, _mm256_loadu_ps(phases + k));
        // Below 0 or not a number: 0; above the last point: the last point.
        position = _mm256_and_ps(_mm256_cmp_ps(position, zero, _CMP_GE_OQ), position);
        position = _mm256_min_ps(points, position);
        const __m256i index = _mm256_cvttps_epi32(position);
        const __m256 a = _mm256_sub_ps(position, _mm256_cvtepi32_ps(index));
        const __m256 b = _mm256_sub_ps(one, a);
        alignas(32) int32_t rowIndex[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(rowIndex), index);
        __m256 row0[4];
        __m256 row1[4];
        loadRows(rows, rowIndex, 0, row0);
        loadRows(rows, rowIndex, 1, row1);
        _mm256_storeu_ps(s1 + k, blend(row0[0], row1[0], a, b));
        _mm256_storeu_ps(s2 + k, blend(row0[1], row1[1], a, b));
        _mm256_storeu_ps(c2 + k, blend(row0[3], row1[3], a, b));
        if (quadrature)
            _mm256_storeu_ps(c57 + k, interpolate(cos3, index, _mm256_add_epi32(index, _mm256_set1_epi32(1)), a, b));
        else
            _mm256_storeu_ps(c57 + k, blend(row0[2], row1[2], a, b));
    }
    return k;
}

} // namespace player::carrier_detail
#endif
