#include "audio_out/full_scale_limit.h"

#include <cmath>
#include <cstring>

namespace audio_out {

namespace {

// The compiler's vector types of Lanes floats and ints (its vector size
// attribute takes no template parameter).
template <int Lanes>
struct Vectors;
template <>
struct Vectors<4> {
    typedef float Floats __attribute__((vector_size(16)));
    typedef int32_t Ints __attribute__((vector_size(16)));
};
template <>
struct Vectors<8> {
    typedef float Floats __attribute__((vector_size(32)));
    typedef int32_t Ints __attribute__((vector_size(32)));
};
template <>
struct Vectors<16> {
    typedef float Floats __attribute__((vector_size(64)));
    typedef int32_t Ints __attribute__((vector_size(64)));
};

// Lanes samples at a time; inlined into each width's function, so the
// vectors are that function's instruction set.
template <int Lanes>
[[gnu::always_inline]] inline LimitCounts limitLanes(float* samples, size_t count, float gain)
{
    using Floats = typename Vectors<Lanes>::Floats;
    using Ints = typename Vectors<Lanes>::Ints;
    LimitCounts counts;
    Floats g;
    Floats one;
    Ints magnitude;
    Ints infinity;
    for (int lane = 0; lane < Lanes; ++lane) {
        g[lane] = gain;
        one[lane] = 1.0f;
        magnitude[lane] = 0x7FFFFFFF;
        infinity[lane] = 0x7F800000;
    }
    const Floats zero = {};
    Ints heldLanes = {};
    Ints badLanes = {};
    size_t i = 0;
    for (; i + Lanes <= count; i += Lanes) {
        Floats x;
        std::memcpy(&x, samples + i, sizeof x);
        const Floats y = x * g;
        Ints bits;
        std::memcpy(&bits, &y, sizeof bits);
        const Ints finite = (bits & magnitude) < infinity; // false for infinities and NaN
        const Ints above = y > one;
        const Ints below = y < -one;
        Floats out = above ? one : y;
        out = below ? -one : out;
        out = finite ? out : zero;
        heldLanes -= (above | below) & finite; // a true lane is -1
        badLanes |= ~finite;
        std::memcpy(samples + i, &out, sizeof out);
    }
    for (int lane = 0; lane < Lanes; ++lane) {
        counts.held += static_cast<uint64_t>(heldLanes[lane]);
        counts.replaced = counts.replaced || badLanes[lane] != 0;
    }
    for (; i < count; ++i) {
        const float y = samples[i] * gain;
        if (!std::isfinite(y)) {
            samples[i] = 0.0f;
            counts.replaced = true;
        } else if (y > 1.0f) {
            samples[i] = 1.0f;
            ++counts.held;
        } else if (y < -1.0f) {
            samples[i] = -1.0f;
            ++counts.held;
        } else {
            samples[i] = y;
        }
    }
    return counts;
}

LimitCounts limitFour(float* samples, size_t count, float gain)
{
    return limitLanes<4>(samples, count, gain);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) LimitCounts limitEight(float* samples, size_t count, float gain)
{
    return limitLanes<8>(samples, count, gain);
}

__attribute__((target("avx512f"))) LimitCounts limitSixteen(float* samples, size_t count, float gain)
{
    return limitLanes<16>(samples, count, gain);
}
#endif

using LimitKernel = LimitCounts (*)(float*, size_t, float);

LimitKernel kernelFor(LimitWidth width)
{
#if defined(__x86_64__)
    if (width == LimitWidth::avx512 && __builtin_cpu_supports("avx512f"))
        return limitSixteen;
    if (width != LimitWidth::portable && __builtin_cpu_supports("avx2"))
        return limitEight;
#endif
    (void)width;
    return limitFour;
}

const LimitKernel widest = kernelFor(LimitWidth::avx512);

} // namespace

LimitCounts limitToFullScale(float* samples, size_t count, float gain)
{
    return widest(samples, count, gain);
}

LimitCounts limitToFullScaleWith(LimitWidth width, float* samples, size_t count, float gain)
{
    return kernelFor(width)(samples, count, gain);
}

} // namespace audio_out
