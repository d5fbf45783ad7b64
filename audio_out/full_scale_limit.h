#pragma once
// The last step before the card: each sample times the output gain, a
// result that is not a finite number set to 0, one beyond +/-1.0 held there
// (a sample past full scale would over-modulate the transmitter). Runs over
// every sample on the sound-card callback: without branches, as many
// samples at a time as the processor's vectors hold, every width with the
// same bits as the sample-by-sample rule the tail uses.
#include <cstddef>
#include <cstdint>

namespace audio_out {

struct LimitCounts {
    uint64_t held = 0;     // samples set to +/-1.0
    bool replaced = false; // a sample that was not a finite number, set to 0
};

// With the widest vectors the processor has.
LimitCounts limitToFullScale(float* samples, size_t count, float gain);

// Four (portable), eight (AVX2) or sixteen (AVX-512) samples at a time;
// a width the processor lacks falls back to the next narrower one. For tests.
enum class LimitWidth { portable, avx2, avx512 };
LimitCounts limitToFullScaleWith(LimitWidth width, float* samples, size_t count, float gain);

} // namespace audio_out
