#pragma once
// The last problem an output's real-time path noticed (a bad sample fed to
// the tilt correction, a non-finite sample kept from the card). Written on
// the callback thread without a lock: one atomic text pointer to a static
// text and one atomic state. It is not the process problem record: the
// output hands each new problem to its stream's report queue, and the
// stream thread records it there.
#include <atomic>
#include <cstdint>

namespace audio_out {

struct OutputProblemFlag {
    std::atomic<const char*> text{""};
    std::atomic<int32_t> state{0};

    // True when this problem differs from the one already flagged, so a
    // problem met on every buffer is passed on once, not once per buffer.
    bool set(const char* message, int32_t newState)
    {
        const bool changed = text.load(std::memory_order_relaxed) != message ||
                             state.load(std::memory_order_relaxed) != newState;
        text.store(message, std::memory_order_relaxed);
        state.store(newState, std::memory_order_release);
        return changed;
    }
};

inline constexpr const char* kTiltNanInput = "TILT: GOT NAN INPUT.";
inline constexpr const char* kNonFiniteOutput = "OUTPUT: NON-FINITE SAMPLE REPLACED BY 0.";

} // namespace audio_out
