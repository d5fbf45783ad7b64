#pragma once
// The per-stream values that reset packets set and every modulator frame
// reads: written by the thread that handles reset packets, read by the
// receiver worker, so each is an atomic (relaxed; a frame uses whichever
// value it reads, a change takes effect with the next frame). The player owns
// one and hands it to both modulators.
#include <atomic>
#include <cstdint>

namespace player {

struct ModulatorStreamFlags {
    // Coded rate of the planes in a stream; the decoder places every coded
    // sample at every R-th output position, R = sample rate / coded rate.
    static constexpr uint32_t kDefaultCodedSampleRate = 38400;

    std::atomic<bool> extendedStreamType{false}; // reset-packet flag byte, bit 6
    std::atomic<bool> halfRate{false};           // reset-packet flag byte, bit 3
    std::atomic<uint32_t> codedSampleRate{kDefaultCodedSampleRate};
};

} // namespace player
