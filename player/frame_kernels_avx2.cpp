// The AVX2 forms of the frame kernels: 8 floats a step, every lane the
// portable loop's operations in its order (frame_kernels.cpp), so the bits
// agree. Each form but the spreading does the whole groups of 8 floats and
// returns how many elements it did; the dispatcher hands the rest to the
// portable loop. Only the functions marked with the target attribute use AVX2; the
// dispatcher calls them only when the processor has AVX2.
#include <algorithm>
#include <cstdint>

#include "player/frame_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace player::frame_detail {

float spreadInto(const float* x, float y, int64_t t, int64_t m);

namespace {

// std::max(a, b) is (a < b ? b : a): _mm256_max_ps(b, a) returns its second
// operand unless the first is greater, the same value for NaN and signed
// zeros. Likewise std::min(a, b) is _mm256_min_ps(b, a).
__attribute__((target("avx2"))) inline __m256 stdMax(__m256 a, __m256 b) { return _mm256_max_ps(b, a); }
__attribute__((target("avx2"))) inline __m256 stdMin(__m256 a, __m256 b) { return _mm256_min_ps(b, a); }

__attribute__((target("avx2"))) inline __m256 absolute(__m256 x)
{
    return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
}

} // namespace

__attribute__((target("avx2"))) uint32_t scaleSamplesAvx2(float* x, uint32_t n, float factor)
{
    const __m256 f = _mm256_set1_ps(factor);
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), f));
    return i;
}

__attribute__((target("avx2"))) uint32_t multiplySamplesAvx2(const float* x, const float* w, float* out, uint32_t n)
{
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(w + i)));
    return i;
}

__attribute__((target("avx2"))) uint32_t excessBeyondAvx2(const float* u, const float* shape, float level, float* out,
                                                       float* copy, uint32_t n)
{
    const __m256 vLevel = _mm256_set1_ps(level);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 value = _mm256_loadu_ps(u + i);
        const __m256 limit = _mm256_mul_ps(vLevel, _mm256_loadu_ps(shape + i));
        const __m256 held = stdMax(stdMin(value, limit), _mm256_xor_ps(limit, sign));
        const __m256 e = _mm256_sub_ps(value, held);
        _mm256_storeu_ps(out + i, e);
        if (copy)
            _mm256_storeu_ps(copy + i, e);
    }
    return i;
}

__attribute__((target("avx2"))) void spreadExcessAvx2(const float* x, float* y, uint32_t m)
{
    const int64_t length = m;
    // Positions 8 .. m - 9 have all six neighbours inside the sources' range
    // [3, m - 4]; the first and last eight take the bounded scalar path.
    const int64_t head = std::min<int64_t>(8, length);
    for (int64_t t = 0; t < head; ++t)
        y[t] = spreadInto(x, x[t], t, length);
    int64_t t = head;
    const __m256 zero = _mm256_setzero_ps();
    for (; t + 16 <= length; t += 8) {
        // A block with no excess within three positions keeps its copy.
        const __m256 around = _mm256_or_ps(absolute(_mm256_loadu_ps(x + t - 3)), absolute(_mm256_loadu_ps(x + t + 3)));
        if (_mm256_movemask_ps(_mm256_cmp_ps(around, zero, _CMP_NEQ_UQ)) == 0)
            continue;
        __m256 acc = _mm256_loadu_ps(x + t);
        for (int d = -3; d <= 3; ++d) {
            const __m256 v = _mm256_loadu_ps(x + t + d);
            const __m256 kv = _mm256_mul_ps(_mm256_set1_ps(kExcessSpread[3 - d]), v);
            const __m256 rise = _mm256_cmp_ps(v, zero, _CMP_GT_OQ);
            const __m256 fall = _mm256_cmp_ps(v, zero, _CMP_LT_OQ);
            acc = _mm256_blendv_ps(acc, stdMax(acc, kv), rise);
            acc = _mm256_blendv_ps(acc, stdMin(acc, kv), fall);
        }
        _mm256_storeu_ps(y + t, acc);
    }
    for (; t < length; ++t)
        y[t] = spreadInto(x, x[t], t, length);
}

__attribute__((target("avx2"))) uint32_t limitBinPowerAvx2(float* spectrum, const float* power, float allowed,
                                                        uint32_t bins)
{
    const __m256 vAllowed = _mm256_set1_ps(allowed);
    const __m256 floor = _mm256_set1_ps(kBinPowerFloor);
    const __m256i pairs = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    uint32_t b = 0;
    for (; b + 4 <= bins; b += 4) {
        float* z = spectrum + 2 * b;
        const __m256 values = _mm256_loadu_ps(z);
        const __m256 squares = _mm256_mul_ps(values, values);
        // re^2 + im^2 in both lanes of a bin (the sum is the same either way round).
        const __m256 p = _mm256_add_ps(_mm256_add_ps(squares, _mm256_permute_ps(squares, _MM_SHUFFLE(2, 3, 0, 1))), floor);
        const __m256 binPower =
            _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(power + b)), pairs);
        const __m256 g = _mm256_sqrt_ps(_mm256_div_ps(stdMin(p, _mm256_mul_ps(vAllowed, binPower)), p));
        _mm256_storeu_ps(z, _mm256_mul_ps(values, g));
    }
    return b;
}

__attribute__((target("avx2"))) uint32_t subtractCorrectionAvx2(float* up, float* pilotRds, float* total,
                                                             const float* correction, float gain, bool firstPass,
                                                             uint32_t m)
{
    const __m256 vGain = _mm256_set1_ps(gain);
    uint32_t s = 0;
    for (; s + 8 <= m; s += 8) {
        const __m256 c = _mm256_mul_ps(vGain, _mm256_loadu_ps(correction + s));
        _mm256_storeu_ps(up + s, _mm256_sub_ps(_mm256_loadu_ps(up + s), c));
        _mm256_storeu_ps(pilotRds + s, _mm256_sub_ps(_mm256_loadu_ps(pilotRds + s), c));
        _mm256_storeu_ps(total + s, firstPass ? c : _mm256_add_ps(_mm256_loadu_ps(total + s), c));
    }
    return s;
}

__attribute__((target("avx2"))) uint32_t correctAndMeasureAvx2(float* up, const float* correction,
                                                            float correctionScale, const float* pilotRds,
                                                            const float* shape, float level, float audioFloor,
                                                            float* share, uint32_t m)
{
    const __m256 vScale = _mm256_set1_ps(correctionScale);
    const __m256 vLevel = _mm256_set1_ps(level);
    const __m256 vFloor = _mm256_set1_ps(audioFloor);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 one = _mm256_set1_ps(1.0f);
    uint32_t s = 0;
    for (; s + 8 <= m; s += 8) {
        const __m256 corrected =
            _mm256_sub_ps(_mm256_loadu_ps(up + s), _mm256_mul_ps(vScale, _mm256_loadu_ps(correction + s)));
        _mm256_storeu_ps(up + s, corrected);
        const __m256 a = absolute(corrected);
        const __m256 e = stdMax(absolute(_mm256_sub_ps(corrected, _mm256_loadu_ps(pilotRds + s))), vFloor);
        const __m256 over = stdMax(_mm256_sub_ps(a, _mm256_mul_ps(vLevel, _mm256_loadu_ps(shape + s))), zero);
        const __m256 kept = stdMax(_mm256_div_ps(_mm256_sub_ps(e, over), e), zero);
        _mm256_storeu_ps(share + s, _mm256_sub_ps(one, kept));
    }
    return s;
}

__attribute__((target("avx2"))) uint32_t largestOfFoursAvx2(const float* x, float* out, uint32_t n)
{
    // Eight groups of four a step: pairs side by side first (lane 2k the
    // larger of floats 2k and 2k + 1 of the 16), then pairs of pairs.
    const __m256i evens = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    const __m256i odds = _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7);
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const float* block = x + 4 * i;
        __m256 pairs[2];
        for (int half = 0; half < 2; ++half) {
            const __m256 a = _mm256_loadu_ps(block + 16 * half);
            const __m256 b = _mm256_loadu_ps(block + 16 * half + 8);
            // Floats 0, 2, 4, 6 of a then of b, and 1, 3, 5, 7 likewise.
            const __m256 first = _mm256_blend_ps(_mm256_permutevar8x32_ps(a, evens),
                                                 _mm256_permutevar8x32_ps(b, evens), 0xF0);
            const __m256 second = _mm256_blend_ps(_mm256_permutevar8x32_ps(a, odds),
                                                  _mm256_permutevar8x32_ps(b, odds), 0xF0);
            pairs[half] = stdMax(first, second); // lane j: max of floats 2j, 2j + 1
        }
        // Lane j of pairs[h]: the pair 4h + j; groups take pairs 2g and 2g + 1.
        const __m256 firstPairs = _mm256_blend_ps(_mm256_permutevar8x32_ps(pairs[0], evens),
                                                  _mm256_permutevar8x32_ps(pairs[1], evens), 0xF0);
        const __m256 secondPairs = _mm256_blend_ps(_mm256_permutevar8x32_ps(pairs[0], odds),
                                                   _mm256_permutevar8x32_ps(pairs[1], odds), 0xF0);
        _mm256_storeu_ps(out + i, stdMax(firstPairs, secondPairs));
    }
    return i;
}

} // namespace player::frame_detail
#endif
