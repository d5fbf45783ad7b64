#include "audio_out/full_scale_limit.h"

#include <cmath>
#include <cstring>

namespace audio_out {

namespace {

// One body for every width: the lane loop is in full_scale_limit_lanes.inc,
// included once per instruction set with that set as the function's target
// (a vector wider than the target's registers would be split into single
// elements before any inlining could widen it).
namespace four {
#include "audio_out/full_scale_limit_lanes.inc"
} // namespace four

LimitCounts limitFour(float* samples, size_t count, float gain)
{
    return four::limitLanes(samples, count, gain);
}

#if defined(__x86_64__)
namespace eight {
#define LIMIT_LANES 8
#define LIMIT_TARGET __attribute__((target("avx2")))
#include "audio_out/full_scale_limit_lanes.inc"
} // namespace eight

namespace sixteen {
#define LIMIT_LANES 16
#define LIMIT_TARGET __attribute__((target("avx512f")))
#include "audio_out/full_scale_limit_lanes.inc"
} // namespace sixteen

__attribute__((target("avx2"))) LimitCounts limitEight(float* samples, size_t count, float gain)
{
    return eight::limitLanes(samples, count, gain);
}

__attribute__((target("avx512f"))) LimitCounts limitSixteen(float* samples, size_t count, float gain)
{
    return sixteen::limitLanes(samples, count, gain);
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
