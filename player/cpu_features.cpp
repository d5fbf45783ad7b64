/*
 * Asks cpuid which vector sets the processor has and keeps the process-wide flags in two atomics.
 * Detection only returns its result; the flags change when a caller passes a value to
 * setCpuFeatures, and until then both read false, which selects the portable kernels.
 */
#include "player/cpu_features.h"

#include <atomic>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace player {
namespace {

std::atomic<bool> hasAvx2{false};
std::atomic<bool> hasSse2{false};

#if defined(__x86_64__) || defined(__i386__)
// xgetbv is an illegal instruction unless the OSXSAVE bit is set, so the caller tests that bit
// first.
uint64_t readXcr0()
{
    uint32_t eax = 0;
    uint32_t edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<uint64_t>(edx) << 32) | eax;
}
#endif

} // namespace

CpuFeatures detectCpuFeatures()
{
    CpuFeatures features;
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return features;
    features.cpuHasSse2 = (edx & bit_SSE2) != 0;
    const bool avx = (ecx & bit_AVX) != 0;
    const bool osxsave = (ecx & bit_OSXSAVE) != 0;
    // XMM (bit 1) and YMM (bit 2) state must both be saved by the OS.
    const bool osSavesAvx = osxsave && (readXcr0() & 0x6) == 0x6;
    // Leaf 7 overwrites all four registers, so the leaf 1 bits are taken out before this call.
    if (avx && osSavesAvx && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        features.cpuHasAvx2 = (ebx & bit_AVX2) != 0;
#endif
    return features;
}

CpuFeatures cpuFeatures()
{
    return CpuFeatures{hasAvx2.load(std::memory_order_relaxed), hasSse2.load(std::memory_order_relaxed)};
}

void setCpuFeatures(const CpuFeatures& features)
{
    hasAvx2.store(features.cpuHasAvx2, std::memory_order_relaxed);
    hasSse2.store(features.cpuHasSse2, std::memory_order_relaxed);
}

} // namespace player
