#pragma once
// The last problem an output's real-time path noticed (a bad sample fed to
// the tilt correction, a non-finite sample kept from the card), for the
// program's problem display. Written on the callback thread without a lock:
// one atomic text pointer to a static text and one atomic state.
#include <atomic>
#include <cstdint>

namespace audio_out {

struct ProblemReport {
    std::atomic<const char*> text{""};
    std::atomic<int32_t> state{0};

    void set(const char* message, int32_t newState)
    {
        text.store(message, std::memory_order_relaxed);
        state.store(newState, std::memory_order_release);
    }
};

inline constexpr const char* kTiltNanInput = "TILT: GOT NAN INPUT.";
inline constexpr const char* kNonFiniteOutput = "OUTPUT: NON-FINITE SAMPLE REPLACED BY 0.";

} // namespace audio_out
