#pragma once
// The per-sample loops of the modulator's frame step and peak control that
// run on whole frames: in an AVX2 form (8 floats a step) and a portable
// one, chosen on every call by the process-wide CPU flags (cpu_features.h).
// Every lane does the portable loop's operations in the same order (no
// fused multiply-add, min and max with the same operand order), so both
// forms give the same bits; tests compare them bit for bit.
//
// Arrays are read and written with unaligned accesses; nothing is kept
// between calls and nothing is allocated.
#include <cstdint>

namespace player {

enum class FrameKernel {
    avx2,
    portable,
};

// The form the process-wide CPU flags choose.
FrameKernel chooseFrameKernel();

// x[i] *= factor for i < n.
void scaleSamplesWith(FrameKernel kernel, float* x, uint32_t n, float factor);

// out[i] = x[i] * w[i] for i < n; out may be x.
void multiplySamplesIntoWith(FrameKernel kernel, const float* x, const float* w, float* out, uint32_t n);
// x[i] *= w[i] for i < n.
inline void multiplySamplesWith(FrameKernel kernel, float* x, const float* w, uint32_t n)
{
    multiplySamplesIntoWith(kernel, x, w, x, n);
}

// The part of each u[i] beyond +-level x shape[i]:
//   out[i] = u[i] - max(min(u[i], limit), -limit), limit = level x shape[i];
// copy, when not null, receives the same values.
void excessBeyondWith(FrameKernel kernel, const float* u, const float* shape, float level, float* out, float* copy,
                      uint32_t n);

// The spreading kernel: sin^2(pi k / 8), k = 1..7.
inline constexpr float kExcessSpread[7] = {0.14644662f, 0.5f, 0.8535534f, 1.0f, 0.8535534f, 0.5f, 0.14644662f};

// Spreads each non-zero excess[j] (3 <= j < m - 3) over j - 3 .. j + 3 with
// the raised-cosine kernel sin^2(pi k / 8), k = 1..7: a positive value raises
// its neighbours to at least kernel x value, a negative one lowers them to
// at most that. spread must hold a copy of excess on entry; each position
// takes its neighbours' updates in the order of ascending source position.
void spreadExcessWith(FrameKernel kernel, const float* excess, float* spread, uint32_t m);

inline constexpr float kBinPowerFloor = 1e-9f;

// For bins 0 .. bins - 1 of a packed spectrum:
// p = re^2 + im^2 + 1e-9, both floats of the bin times
// sqrt(min(p, allowed x power[b]) / p).
void limitBinPowerWith(FrameKernel kernel, float* spectrum, const float* power, float allowed, uint32_t bins);

// One correction pass's subtraction: c = gain x correction[s];
// up[s] -= c, pilotRds[s] -= c, and total[s] = c (first pass) or
// total[s] + c (later passes).
void subtractCorrectionWith(FrameKernel kernel, float* up, float* pilotRds, float* total, const float* correction,
                            float gain, bool firstPass, uint32_t m);

// The final correction and how much of each oversampled sample's audio part
// must still go: up[s] -= correctionScale x correction[s];
//   share[s] = 1 - max((e - over) / e, 0), e = max(|up[s] - pilotRds[s]|, floor),
//   over = max(|up[s]| - level x shape[s], 0).
// correctionScale: a power of two (an inverse transform's 1/M) or 1.
void correctAndMeasureWith(FrameKernel kernel, float* up, const float* correction, float correctionScale,
                           const float* pilotRds, const float* shape, float level, float audioFloor, float* share,
                           uint32_t m);

// out[i] = max(max(x[4i], x[4i + 1]), max(x[4i + 2], x[4i + 3])) for i < n,
// std::max's operand order (x holds 4n floats).
void largestOfFoursWith(FrameKernel kernel, const float* x, float* out, uint32_t n);

// Whether every float of x[0..n) is +0 (all bits clear). A block of +0 goes
// through a forward transform, a per-bin gain and the inverse as +0 again,
// so the frame steps skip the transforms of such blocks; -0 or any other
// value counts as signal.
bool isSilent(const float* x, uint32_t n);

// The same, with the form the CPU flags choose.
inline void scaleSamples(float* x, uint32_t n, float factor) { scaleSamplesWith(chooseFrameKernel(), x, n, factor); }
inline void multiplySamples(float* x, const float* w, uint32_t n)
{
    multiplySamplesWith(chooseFrameKernel(), x, w, n);
}
inline void multiplySamplesInto(const float* x, const float* w, float* out, uint32_t n)
{
    multiplySamplesIntoWith(chooseFrameKernel(), x, w, out, n);
}

} // namespace player
