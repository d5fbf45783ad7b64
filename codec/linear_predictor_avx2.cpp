// The AVX2 forms of the main channels' correlations. Version 3, the edges: Lags
// 4G..4G+3 share their range of q (g = 4G), so one pass over the twelve
// entries g..g+11 and 308..319 serves four lags: two registers hold the four
// partial sums of two lags each, lane j of a lag adding y[q + j] * x[q + j]
// for ascending q exactly as the portable loop does (no fused multiply-add:
// the file is built like the rest without contraction, and the intrinsics
// name each multiply and add).
//
// Only the function marked with the target attribute uses AVX2; it runs only
// when the processor has AVX2.
#include "codec/linear_predictor.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace codec {

#if defined(__x86_64__)
namespace {

__attribute__((target("avx2"))) void avx2EdgeCorrelations(const float* buffer, float (&edges)[12])
{
    for (int32_t group = 0; group < 3; ++group) {
        const int32_t g = 4 * group;
        const int32_t lag = 4 * group;
        __m256 first = _mm256_setzero_ps();  // lags lag, lag + 1
        __m256 second = _mm256_setzero_ps(); // lags lag + 2, lag + 3
        const int32_t starts[6] = {g, g + 4, g + 8, 308, 312, 316};
        for (const int32_t q : starts) {
            const __m128 x4 = _mm_loadu_ps(buffer + q);
            const __m256 x = _mm256_set_m128(x4, x4);
            const __m256 y01 = _mm256_set_m128(_mm_loadu_ps(buffer + q - lag - 1), _mm_loadu_ps(buffer + q - lag));
            const __m256 y23 = _mm256_set_m128(_mm_loadu_ps(buffer + q - lag - 3), _mm_loadu_ps(buffer + q - lag - 2));
            first = _mm256_add_ps(first, _mm256_mul_ps(y01, x));
            second = _mm256_add_ps(second, _mm256_mul_ps(y23, x));
        }
        alignas(32) float sums[16];
        _mm256_store_ps(sums, first);
        _mm256_store_ps(sums + 8, second);
        for (int32_t k = 0; k < 4; ++k) {
            const float* s = sums + 4 * k;
            edges[lag + k] = ((s[0] + s[1]) + s[2]) + s[3];
        }
    }
}

// With valid running middle sums: r = float(middle) + edge for each lag, and
// the middle slid on by entering - leaving (the newest product of the lag at
// q = 308 in, the one at q = g + 12 out, subtracted in float, added in
// double). Lanes j of group G are lags 4G + j: the entering factors
// buffer[308 - lag] and the leaving ones buffer[12 - j] are loaded four at a
// time and reversed.
__attribute__((target("avx2"))) void avx2SlidingCorrelations(const float* buffer, double* runningSums,
                                                             float (&r)[12])
{
    float edges[12];
    avx2EdgeCorrelations(buffer, edges);
    const __m128 newest = _mm_set1_ps(buffer[308]);
    const __m128 leavingFirst = _mm_shuffle_ps(_mm_loadu_ps(buffer + 9), _mm_loadu_ps(buffer + 9), _MM_SHUFFLE(0, 1, 2, 3));
    for (int32_t group = 0; group < 3; ++group) {
        const int32_t lag = 4 * group;
        const __m256d middle = _mm256_loadu_pd(runningSums + lag);
        _mm_storeu_ps(r + lag, _mm_add_ps(_mm256_cvtpd_ps(middle), _mm_loadu_ps(edges + lag)));
        const __m128 in = _mm_loadu_ps(buffer + 305 - lag);
        const __m128 entering = _mm_mul_ps(_mm_shuffle_ps(in, in, _MM_SHUFFLE(0, 1, 2, 3)), newest);
        const __m128 leaving = _mm_mul_ps(leavingFirst, _mm_set1_ps(buffer[lag + 12]));
        const __m128 change = _mm_sub_ps(entering, leaving);
        _mm256_storeu_pd(runningSums + lag, _mm256_add_pd(middle, _mm256_cvtps_pd(change)));
    }
}

// The sixteen correlation sums of the versions 1-2 main channels (N 128,
// four partial sums per lag from q = 4 * floor(lag / 4)): lags 4G..4G+3 share
// their range of q, so one pass loads each x[q..q+3] once for four lags, each
// lag's four partial sums in the four lanes of its own register.
__attribute__((target("avx2"))) void avx2MainCorrelations(const double* buffer, double (&r)[16])
{
    for (int32_t group = 0; group < 4; ++group) {
        const int32_t lag = 4 * group;
        __m256d sums[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
        for (int32_t q = lag; q < 128; q += 4) {
            const __m256d x = _mm256_loadu_pd(buffer + q);
            for (int32_t k = 0; k < 4; ++k)
                sums[k] = _mm256_add_pd(sums[k], _mm256_mul_pd(_mm256_loadu_pd(buffer + q - lag - k), x));
        }
        for (int32_t k = 0; k < 4; ++k) {
            alignas(32) double s[4];
            _mm256_store_pd(s, sums[k]);
            r[lag + k] = ((s[0] + s[1]) + s[2]) + s[3];
        }
    }
}

bool haveAvx2() { return __builtin_cpu_supports("avx2"); }

const bool useAvx2 = haveAvx2();

} // namespace

bool vectorEdgeCorrelations(const float* buffer, float (&edges)[12])
{
    if (!useAvx2)
        return false;
    avx2EdgeCorrelations(buffer, edges);
    return true;
}

bool vectorSlidingCorrelations(const float* buffer, double* runningSums, float (&r)[12])
{
    if (!useAvx2)
        return false;
    avx2SlidingCorrelations(buffer, runningSums, r);
    return true;
}

bool vectorMainCorrelations(const double* buffer, double (&r)[16])
{
    if (!useAvx2)
        return false;
    avx2MainCorrelations(buffer, r);
    return true;
}

#else

bool vectorEdgeCorrelations(const float*, float (&)[12])
{
    return false;
}

bool vectorSlidingCorrelations(const float*, double*, float (&)[12])
{
    return false;
}

bool vectorMainCorrelations(const double*, double (&)[16])
{
    return false;
}

#endif

} // namespace codec
