// The AVX2 form of the morebits gain kernel: 8 lanes (4 bins) per step. Only
// the function marked with the target attribute uses AVX2; the dispatcher
// calls it only when the processor has AVX2.
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>

namespace player::morebits_detail {

__attribute__((target("avx2"))) void gainAvx2(float a, float u, float g, float* pass, int32_t floats, int32_t p,
                                               float* low)
{
    const __m256 va = _mm256_set1_ps(a);
    const __m256 vu = _mm256_set1_ps(u);
    const __m256 vg = _mm256_set1_ps(g);
    const __m256 tiny = _mm256_set1_ps(1e-10f);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 three = _mm256_set1_ps(3.0f);
    const __m256 zero = _mm256_setzero_ps();
    for (int32_t i = 0; i < floats; i += 8) {
        const __m256 z = _mm256_load_ps((p == 0 ? low : pass) + i);
        const __m256 sq = _mm256_mul_ps(z, z);
        const __m256 swapped = _mm256_permute_ps(sq, _MM_SHUFFLE(2, 3, 0, 1));
        const __m256 power = _mm256_max_ps(_mm256_add_ps(sq, swapped), tiny);
        __m256 inv = _mm256_rsqrt_ps(power);
        inv = _mm256_mul_ps(_mm256_mul_ps(half, inv),
                            _mm256_sub_ps(three, _mm256_mul_ps(power, _mm256_mul_ps(inv, inv))));
        const __m256 m = _mm256_mul_ps(power, inv);
        __m256 floor;
        if (p == 0) {
            floor = _mm256_min_ps(m, _mm256_max_ps(zero, _mm256_mul_ps(vg, _mm256_sub_ps(m, vu))));
            _mm256_store_ps(low + i, floor);
        } else {
            floor = _mm256_load_ps(low + i);
        }
        const __m256 gain = _mm256_min_ps(one, _mm256_mul_ps(_mm256_max_ps(floor, _mm256_sub_ps(m, va)), inv));
        _mm256_store_ps(pass + i, _mm256_mul_ps(z, gain));
    }
}

} // namespace player::morebits_detail
#endif
