#pragma once
// Tone levels of a recording of the program's output (192 kHz, one channel).
#include <algorithm>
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

// The stretches of `levels` (from index `first` on, one per `hop` samples)
// in which the tone stays under `threshold`, in seconds: the longest, and
// each one longer than `shortestGapSeconds`.
struct ToneGaps {
    std::vector<double> gaps;
    double longest = 0.0;
};

inline ToneGaps toneGaps(const std::vector<double>& levels, size_t first, size_t hop, double threshold,
                         double shortestGapSeconds)
{
    ToneGaps found;
    size_t run = 0;
    for (size_t k = first; k <= levels.size(); ++k) {
        if (k < levels.size() && levels[k] < threshold) {
            ++run;
            continue;
        }
        const double seconds = static_cast<double>(run * hop) / 192000.0;
        found.longest = std::max(found.longest, seconds);
        if (seconds > shortestGapSeconds)
            found.gaps.push_back(seconds);
        run = 0;
    }
    return found;
}

} // namespace apptest
