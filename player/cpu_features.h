#pragma once
// Which vector forms of the spectral kernels this processor can run. Probed
// once at start-up, before the player is built; the kernels read the flags
// on every call. Tests force a form with setCpuFeatures.
namespace player {

struct CpuFeatures {
    bool cpuHasAvx2 = false; // AVX2, and the operating system saves the AVX register state
    bool cpuHasSse2 = false; // SSE2 (always present on x86-64)
};

// Asks the processor (cpuid, xgetbv); no side effects.
CpuFeatures detectCpuFeatures();

// The process-wide flags: set at start-up from detectCpuFeatures().
CpuFeatures cpuFeatures();
void setCpuFeatures(const CpuFeatures& features);

} // namespace player
