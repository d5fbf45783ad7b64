#pragma once
// The spectral gain kernel of the morebits refinement, in three forms: 8
// lanes (AVX2), 4 lanes (SSE2) and a portable loop. The lane forms take the
// magnitude and its reciprocal from the approximate reciprocal square root
// refined by one Newton step (about 23 bits; the forms agree to about 1e-6
// relative), the portable form divides and takes square roots exactly.
//
// For bin z of a spectrum of M points (M/2 + 1 bins, M + 2 floats) with
// magnitude m:
//   pass 0: floor F0 = min(m, max(0, g (m - U))) from lowBand; pass bin
//           z *= min(1, max(F0, m - a) / m); lowBand bin := (F0, F0);
//   pass >= 1: pass bin z *= min(1, max(F0, m - a) / m), F0 from lowBand.
// The lane forms take m = sqrt(max(|z|^2, 1e-10)) and treat every bin
// alike. The portable form takes m = sqrt(|z|^2) + 1e-10 and leaves bin 0
// unchanged in passes >= 1, so it matches the lane forms everywhere but
// there (and within the guard's size for very small bins).
// The lane forms work on whole groups of 8 or 4 floats, so both buffers need
// room up to float M + 7, and 32-byte alignment.
#include <cstdint>

namespace player {

enum class MorebitsKernel {
    avx2,
    sse2,
    portable,
};

// The form the process-wide CPU flags (cpu_features.h) choose.
MorebitsKernel chooseMorebitsKernel();

// Counts one pass-0 call of the portable form for the kernel set of
// `frameLength` (each frame length, and so each modulator size, has its own
// counter); true when that set's counter was 0, that is, when the caller is
// to announce the portable form ("... CPU load will be high.") for the set:
// once per set, again only if its 32-bit counter wraps.
bool countPortablePassZero(uint32_t frameLength);
inline constexpr char kMorebitsPortableText[] =
    "morebits1ch_filter::XCODEPATH choosing non-optimized code path. CPU load will be high.";

void morebitsGainWith(MorebitsKernel kernel, float threshold, float floorOffset, float floorSlope, float* passSpectrum,
                      int32_t points, int32_t pass, float* lowBandSpectrum);

} // namespace player
