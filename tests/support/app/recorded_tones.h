#pragma once
// Tone levels of a recording of the program's output (192 kHz, one channel).
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "support/player/composite_analysis.h"

namespace apptest {

// Amplitude of `hz` over each hop of a recording (windows of `length`
// samples from index `from` on, `hop` apart).
inline std::vector<double> toneLevels(const std::vector<float>& rec, size_t from, size_t to, double hz, size_t length,
                                      size_t hop)
{
    std::vector<double> levels;
    for (size_t at = from; at + length <= to; at += hop) {
        const std::vector<double> window(rec.begin() + static_cast<std::ptrdiff_t>(at),
                                         rec.begin() + static_cast<std::ptrdiff_t>(at + length));
        levels.push_back(std::abs(playertest::tonePhasor(window, hz, 192000)));
    }
    return levels;
}

} // namespace apptest
