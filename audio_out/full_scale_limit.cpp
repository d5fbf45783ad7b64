#include "audio_out/full_scale_limit.h"

#include <cmath>
#include <cstring>

namespace audio_out {

namespace {

// One body for every width: the lane loop is in full_scale_limit_lanes.inc,
// compiled once per instruction set (a vector wider than the instruction
// set's is split into single elements before any inlining could widen it).
namespace four {
#include "audio_out/full_scale_limit_lanes.inc"
} // namespace four

LimitCounts limitFour(float* samples, size_t count, float gain)
{
    return four::limitLanes(samples, count, gain);
}

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx2")
namespace eight {
#define LIMIT_LANES 8
#include "audio_out/full_scale_limit_lanes.inc"
} // namespace eight
LimitCounts limitEight(float* samples, size_t count, float gain)
{
    return eight::limitLanes(samples, count, gain);
}
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
namespace sixteen {
#define LIMIT_LANES 16
#include "audio_out/full_scale_limit_lanes.inc"
} // namespace sixteen
LimitCounts limitSixteen(float* samples, size_t count, float gain)
{
    return sixteen::limitLanes(samples, count, gain);
}
#pragma GCC pop_options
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
