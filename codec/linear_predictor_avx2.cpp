// The AVX2 forms of the analyses' correlations. Lags 4G..4G+3 share their
// range of q, so one pass serves four lags: each x[q..q+3] is loaded once,
// and every lag keeps its partial sums in lanes of its own, lane j adding
// y[q + j] * x[q + j] for ascending q exactly as the portable loop does (no
// fused multiply-add: the file is built like the rest without contraction,
// and the intrinsics name each multiply and add). Version 3: the main
// channels' edges (entries g..g+11 and 308..319) with the sliding middle
// sums, and channel C; versions 1-2: the main channels' whole sums, and
// channel C's.
//
// The edge sums also have an AVX-512 form, all four lags of a pass in one
// register, and so have the versions 1-2 main channels' sums, two lags in one. Only the functions marked with the target attribute use AVX2 or
// AVX-512; they run only when the processor has it.
#include "codec/linear_predictor.h"

#include <atomic>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace codec {

#if defined(__x86_64__)
namespace {

// Lags lag..lag + 3 over the steps of four q starting at each of `starts`:
// `first` holds the partial sums of lags lag and lag + 1, `second` those of
// lag + 2 and lag + 3; then each lag's four are combined into out[0..3].
template <size_t Steps>
__attribute__((target("avx2"))) inline void avx2FourLags(const float* buffer, int32_t lag,
                                                         const int32_t (&starts)[Steps], float* out)
{
    __m256 first = _mm256_setzero_ps();
    __m256 second = _mm256_setzero_ps();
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
        out[k] = ((s[0] + s[1]) + s[2]) + s[3];
    }
}

__attribute__((target("avx2"))) void avx2EdgeCorrelations(const float* buffer, float (&edges)[12])
{
    for (int32_t group = 0; group < 3; ++group) {
        const int32_t g = 4 * group;
        const int32_t starts[6] = {g, g + 4, g + 8, 308, 312, 316};
        avx2FourLags(buffer, g, starts, edges + g);
    }
}

// The same four lags in one AVX-512 register: lanes 4k..4k+3 are lag + k,
// laid out as avx2FourLags' two registers side by side, so every lane does
// the same operations on the same values in the same order. The y values of
// all four lags come from one load of buffer[q - lag - 3 ..], spread by a
// permutation; the three groups run side by side, each its own chain.
// The twelve edge sums in lanes 0..11 of the result (lanes 12..15 unused).
// WithNewest: entry 319 is `newest`, whatever the buffer holds there.
template <bool WithNewest>
__attribute__((target("avx512f"))) inline __m512 avx512EdgeSums(const float* buffer, float newest = 0.0f)
{
    // Lane 4k + j takes buffer[q - lag - k + j], element 3 - k + j of the load.
    const __m512i spread = _mm512_set_epi32(3, 2, 1, 0, 4, 3, 2, 1, 5, 4, 3, 2, 6, 5, 4, 3);
    __m512 sums[3] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
    for (int32_t step = 0; step < 6; ++step) {
        for (int32_t group = 0; group < 3; ++group) {
            const int32_t lag = 4 * group;
            const int32_t q = step < 3 ? lag + 4 * step : 308 + 4 * (step - 3);
            __m128 x4 = _mm_loadu_ps(buffer + q);
            __m512 y16 = _mm512_loadu_ps(buffer + q - lag - 3);
            if constexpr (WithNewest) {
                if (q == 316)
                    x4 = _mm_blend_ps(x4, _mm_set1_ps(newest), 0x8);
                const int32_t lane = 319 - (q - lag - 3);
                if (lane >= 0 && lane < 16)
                    y16 = _mm512_mask_mov_ps(y16, static_cast<__mmask16>(1u << lane), _mm512_set1_ps(newest));
            }
            const __m512 x = _mm512_maskz_broadcast_f32x4(0xFFFF, x4);
            const __m512 y = _mm512_maskz_permutexvar_ps(0xFFFF, spread, y16);
            sums[group] = _mm512_add_ps(sums[group], _mm512_mul_ps(y, x));
        }
    }
    // Each lag's four partial sums combined as ((s0 + s1) + s2) + s3 for all
    // twelve lags at once: partial sum j of lag l is moved to lane l of
    // vector j (lags 0-7 from the first two groups, 8-11 from the third).
    __m512 partial[4];
    for (int32_t j = 0; j < 4; ++j) {
        const __m512i firstEight = _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 28 + j, 24 + j, 20 + j, 16 + j, 12 + j,
                                                    8 + j, 4 + j, j);
        const __m512i lastFour = _mm512_set_epi32(0, 0, 0, 0, 28 + j, 24 + j, 20 + j, 16 + j, 7, 6, 5, 4, 3, 2, 1, 0);
        const __m512 lagsToEight = _mm512_permutex2var_ps(sums[0], firstEight, sums[1]);
        partial[j] = _mm512_permutex2var_ps(lagsToEight, lastFour, sums[2]);
    }
    return _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(partial[0], partial[1]), partial[2]), partial[3]);
}

__attribute__((target("avx512f"))) void avx512EdgeCorrelations(const float* buffer, float (&edges)[12])
{
    _mm512_mask_storeu_ps(edges, 0x0FFF, avx512EdgeSums<false>(buffer));
}

// The edge kernel in use: the widest the processor runs, unless a test chose
// another (chooseCorrelationKernel). Set before any decoder runs.
CorrelationKernel bestCorrelationKernel()
{
    if (__builtin_cpu_supports("avx512f"))
        return CorrelationKernel::avx512;
    return __builtin_cpu_supports("avx2") ? CorrelationKernel::avx2 : CorrelationKernel::portable;
}
std::atomic<CorrelationKernel> chosenCorrelationKernel{bestCorrelationKernel()};

// Version-3 channel C: lags 0..3 over q = 0..31, all four from q = 0.
__attribute__((target("avx2"))) void avx2ShortCorrelations(const float* buffer, float (&r)[4])
{
    const int32_t starts[8] = {0, 4, 8, 12, 16, 20, 24, 28};
    avx2FourLags(buffer, 0, starts, r);
}

// Versions 1-2 channel C: lags 0..5 over q = 0..63, two partial sums per
// lag (q even, q odd). A register holds lags a and a + 1, two lanes each,
// against x[q], x[q + 1] repeated; their y values come from one load of
// buffer[q - a - 1 .. q - a + 2], rearranged.
__attribute__((target("avx2"))) void avx2ShortCorrelations(const double* buffer, double (&r)[6])
{
    __m256d sums[3] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
    for (int32_t q = 0; q < 64; q += 2) {
        const __m256d x = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(buffer + q));
        for (int32_t pair = 0; pair < 3; ++pair) {
            const __m256d w = _mm256_loadu_pd(buffer + q - 2 * pair - 1);
            const __m256d y = _mm256_permute4x64_pd(w, _MM_SHUFFLE(1, 0, 2, 1));
            sums[pair] = _mm256_add_pd(sums[pair], _mm256_mul_pd(y, x));
        }
    }
    for (int32_t pair = 0; pair < 3; ++pair) {
        alignas(32) double s[4];
        _mm256_store_pd(s, sums[pair]);
        r[2 * pair] = s[0] + s[1];
        r[2 * pair + 1] = s[2] + s[3];
    }
}

// With valid running middle sums: r = float(middle) + edge for each lag, and
// the middle slid on by entering - leaving (the newest product of the lag at
// q = 308 in, the one at q = g + 12 out, subtracted in float, added in
// double). Lanes j of group G are lags 4G + j: the entering factors
// buffer[308 - lag] and the leaving ones buffer[12 - j] are loaded four at a
// time and reversed.
// `edgesOf(group)` gives the edge sums of lags 4 * group .. 4 * group + 3.
template <class EdgeGroups>
__attribute__((target("avx2"), always_inline)) inline void slidingStep(const float* buffer, double* runningSums, float (&r)[12],
                                                       EdgeGroups edgesOf)
{
    const __m128 newest = _mm_set1_ps(buffer[308]);
    const __m128 leavingFirst = _mm_shuffle_ps(_mm_loadu_ps(buffer + 9), _mm_loadu_ps(buffer + 9), _MM_SHUFFLE(0, 1, 2, 3));
    for (int32_t group = 0; group < 3; ++group) {
        const int32_t lag = 4 * group;
        const __m256d middle = _mm256_loadu_pd(runningSums + lag);
        _mm_storeu_ps(r + lag, _mm_add_ps(_mm256_cvtpd_ps(middle), edgesOf(group)));
        const __m128 in = _mm_loadu_ps(buffer + 305 - lag);
        const __m128 entering = _mm_mul_ps(_mm_shuffle_ps(in, in, _MM_SHUFFLE(0, 1, 2, 3)), newest);
        const __m128 leaving = _mm_mul_ps(leavingFirst, _mm_set1_ps(buffer[lag + 12]));
        const __m128 change = _mm_sub_ps(entering, leaving);
        _mm256_storeu_pd(runningSums + lag, _mm256_add_pd(middle, _mm256_cvtps_pd(change)));
    }
}

__attribute__((target("avx2"))) void avx2SlidingCorrelations(const float* buffer, double* runningSums, float (&r)[12])
{
    float edges[12];
    avx2EdgeCorrelations(buffer, edges);
    slidingStep(buffer, runningSums, r, [&](int32_t group) { return _mm_loadu_ps(edges + 4 * group); });
}

// GCC 12 takes the deliberately undefined pass-through operand of
// _mm512_extractf32x4_ps (all lanes written, so it is never read) for a use
// of an uninitialized value once the intrinsic is inlined here: GCC bug
// 105593. The warning is off for this kernel alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
// The edge sums stay in their register: a store of them and loads of its
// parts would wait for the store to reach the cache (a masked store does
// not forward its data to a load), on the path every sample waits on.
template <bool WithNewest>
__attribute__((target("avx512f"))) void avx512SlidingCorrelations(const float* buffer, double* runningSums,
                                                                  float (&r)[12], float newest = 0.0f)
{
    const __m512 edges = avx512EdgeSums<WithNewest>(buffer, newest);
    const __m128 groups[3] = {_mm512_extractf32x4_ps(edges, 0), _mm512_extractf32x4_ps(edges, 1),
                              _mm512_extractf32x4_ps(edges, 2)};
    slidingStep(buffer, runningSums, r, [&](int32_t group) { return groups[group]; });
}
#pragma GCC diagnostic pop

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

// _mm512_broadcast_f64x4 and _mm512_permutexvar_pd carry the same undefined
// pass-through operand as above (GCC bug 105593): off for this kernel alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
// The same sixteen sums with two lags in one AVX-512 register: lanes 0-3
// are lag + 2p, lanes 4-7 lag + 2p + 1 (pair p), each lane adding the same
// products in the same order as avx2MainCorrelations' lanes. The y values of
// all four lags come from one load of buffer[q - lag - 3 ..], spread by a
// permutation, and x[q..q+3] stands in both halves.
__attribute__((target("avx512f"))) void avx512MainCorrelations(const double* buffer, double (&r)[16])
{
    // Lane 4k + j of pair p takes buffer[q - lag - (2p + k) + j]: element 3 - 2p - k + j of the load.
    const __m512i spread[2] = {_mm512_set_epi64(5, 4, 3, 2, 6, 5, 4, 3), _mm512_set_epi64(3, 2, 1, 0, 4, 3, 2, 1)};
    for (int32_t group = 0; group < 4; ++group) {
        const int32_t lag = 4 * group;
        __m512d sums[2] = {_mm512_setzero_pd(), _mm512_setzero_pd()};
        for (int32_t q = lag; q < 128; q += 4) {
            const __m512d x = _mm512_broadcast_f64x4(_mm256_loadu_pd(buffer + q));
            const __m512d y = _mm512_loadu_pd(buffer + q - lag - 3);
            for (int32_t pair = 0; pair < 2; ++pair)
                sums[pair] = _mm512_add_pd(sums[pair], _mm512_mul_pd(_mm512_permutexvar_pd(spread[pair], y), x));
        }
        for (int32_t pair = 0; pair < 2; ++pair) {
            alignas(64) double s[8];
            _mm512_store_pd(s, sums[pair]);
            r[lag + 2 * pair] = ((s[0] + s[1]) + s[2]) + s[3];
            r[lag + 2 * pair + 1] = ((s[4] + s[5]) + s[6]) + s[7];
        }
    }
}
#pragma GCC diagnostic pop

__attribute__((target("avx2"))) void avx2LegacyCorrelations(const double (&buffer)[16], double (&r)[16])
{
    alignas(32) double padded[16 + 4] = {}; // lag 15's lanes reach three entries past the end
    for (int32_t j = 0; j < 16; ++j)
        padded[j] = buffer[j];
    const __m256d laneIndex = _mm256_set_pd(3.0, 2.0, 1.0, 0.0);
    for (int32_t lag = 0; lag < 16; lag += 4) {
        __m256d sum = _mm256_setzero_pd();
        for (int32_t j = 0; j + lag < 16; ++j) {
            __m256d product = _mm256_mul_pd(_mm256_set1_pd(buffer[j]), _mm256_loadu_pd(padded + j + lag));
            if (j + lag + 3 > 15) {
                // Lane l is lag + l, whose last j is 15 - lag - l: past it the
                // lane adds +0.0 (a product with an infinity would be NaN).
                const __m256d lastLane = _mm256_set1_pd(static_cast<double>(15 - lag - j));
                product = _mm256_and_pd(product, _mm256_cmp_pd(laneIndex, lastLane, _CMP_LE_OQ));
            }
            sum = _mm256_add_pd(sum, product);
        }
        _mm256_storeu_pd(r + lag, sum);
    }
}

bool haveAvx2() { return __builtin_cpu_supports("avx2"); }

const bool useAvx2 = haveAvx2();

} // namespace

void chooseCorrelationKernel(CorrelationKernel kernel)
{
    const bool avx512 = __builtin_cpu_supports("avx512f");
    if (kernel == CorrelationKernel::avx512 && !avx512)
        kernel = CorrelationKernel::avx2;
    if (kernel == CorrelationKernel::avx2 && !useAvx2)
        kernel = CorrelationKernel::portable;
    chosenCorrelationKernel.store(kernel, std::memory_order_relaxed);
}

CorrelationKernel correlationKernelInUse()
{
    return chosenCorrelationKernel.load(std::memory_order_relaxed);
}

bool vectorEdgeCorrelations(const float* buffer, float (&edges)[12])
{
    switch (chosenCorrelationKernel.load(std::memory_order_relaxed)) {
    case CorrelationKernel::avx512:
        avx512EdgeCorrelations(buffer, edges);
        return true;
    case CorrelationKernel::avx2:
        avx2EdgeCorrelations(buffer, edges);
        return true;
    case CorrelationKernel::portable:
        break;
    }
    return false;
}

bool vectorSlidingCorrelations(const float* buffer, double* runningSums, float (&r)[12])
{
    switch (chosenCorrelationKernel.load(std::memory_order_relaxed)) {
    case CorrelationKernel::avx512:
        avx512SlidingCorrelations<false>(buffer, runningSums, r);
        return true;
    case CorrelationKernel::avx2:
        avx2SlidingCorrelations(buffer, runningSums, r);
        return true;
    case CorrelationKernel::portable:
        break;
    }
    return false;
}

bool vectorSlidingCorrelationsWithNewest(const float* buffer, float newest, double* runningSums, float (&r)[12])
{
    if (chosenCorrelationKernel.load(std::memory_order_relaxed) != CorrelationKernel::avx512)
        return false;
    avx512SlidingCorrelations<true>(buffer, runningSums, r, newest);
    return true;
}

bool vectorShortCorrelations(const float* buffer, float (&r)[4])
{
    if (!useAvx2)
        return false;
    avx2ShortCorrelations(buffer, r);
    return true;
}

bool vectorShortCorrelations(const double* buffer, double (&r)[6])
{
    if (!useAvx2)
        return false;
    avx2ShortCorrelations(buffer, r);
    return true;
}

bool vectorMainCorrelations(const double* buffer, double (&r)[16])
{
    switch (chosenCorrelationKernel.load(std::memory_order_relaxed)) {
    case CorrelationKernel::avx512:
        avx512MainCorrelations(buffer, r);
        return true;
    case CorrelationKernel::avx2:
        avx2MainCorrelations(buffer, r);
        return true;
    case CorrelationKernel::portable:
        break;
    }
    return false;
}

bool vectorLegacyCorrelations(const double (&buffer)[16], double (&r)[16])
{
    if (!useAvx2)
        return false;
    avx2LegacyCorrelations(buffer, r);
    return true;
}

#else

void chooseCorrelationKernel(CorrelationKernel) {}

CorrelationKernel correlationKernelInUse()
{
    return CorrelationKernel::portable;
}

bool vectorLegacyCorrelations(const double (&)[16], double (&)[16])
{
    return false;
}

bool vectorEdgeCorrelations(const float*, float (&)[12])
{
    return false;
}

bool vectorSlidingCorrelations(const float*, double*, float (&)[12])
{
    return false;
}

bool vectorSlidingCorrelationsWithNewest(const float*, float, double*, float (&)[12])
{
    return false;
}

bool vectorShortCorrelations(const float*, float (&)[4])
{
    return false;
}

bool vectorShortCorrelations(const double*, double (&)[6])
{
    return false;
}

bool vectorMainCorrelations(const double*, double (&)[16])
{
    return false;
}

#endif

} // namespace codec
