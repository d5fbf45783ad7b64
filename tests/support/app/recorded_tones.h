#pragma once
// Tone levels of a recording of the program's output (192 kHz, one channel):
// where a tone starts to sound, the level it holds, and where the programme
// it carries is missing.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <utility>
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

// Seconds from the first of `levels` (windows of `length`, `hop` apart) to
// the middle of the first window of the first run of ten that all reach
// `threshold`: where the tone starts to sound and holds. -1 when it never does.
inline double toneOnsetSeconds(const std::vector<double>& levels, double threshold, size_t length, size_t hop)
{
    for (size_t i = 0, run = 0; i < levels.size(); ++i) {
        run = levels[i] >= threshold ? run + 1 : 0;
        if (run == 10)
            return static_cast<double>((i - 9) * hop + length / 2) / 192000.0;
    }
    return -1.0;
}

// Where a part of a recording starts to sound: its tone at a third of
// `steadyLevel` (the level the tone has while it plays), in 20 ms windows
// 5 ms apart, for 50 ms on end. Seconds from `from`; -1 when it never does
// before `to`, or when no steady level is known (0).
inline double soundOnsetSeconds(const std::vector<float>& rec, size_t from, size_t to, double hz, double steadyLevel)
{
    constexpr size_t kLength = 3840;
    constexpr size_t kHop = 960;
    if (steadyLevel <= 0.0)
        return -1.0;
    return toneOnsetSeconds(toneLevels(rec, from, to, hz, kLength, kHop), steadyLevel / 3.0, kLength, kHop);
}

// The median of a tone's levels in 20 ms windows 100 ms apart over
// [from, to): its steady level. 0 when the stretch holds no window.
inline double steadyToneLevel(const std::vector<float>& rec, size_t from, size_t to, double hz)
{
    std::vector<double> levels = toneLevels(rec, from, to, hz, 3840, 960 * 20);
    if (levels.empty())
        return 0.0;
    std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
    return levels[levels.size() / 2];
}

// A stretch of a recording, [from, to).
struct Stretch {
    size_t from;
    size_t to;
};

// Where a tone starts to sound within `search` (as soundOnsetSeconds:
// seconds from its start, -1 when it never does), against the steady level
// it has within `steady`, where it plays for certain.
inline double onsetAgainstSteadyLevel(const std::vector<float>& rec, double hz, Stretch search, Stretch steady)
{
    const double level = steadyToneLevel(rec, steady.from, steady.to, hz);
    return soundOnsetSeconds(rec, search.from, search.to, hz, level);
}

// A programme judged by its tone `hz` in 5 ms windows (whole cycles of the
// test signal's tones and of the pilot) between recording indices `from`
// and `to`, under `threshold` counted as missing: where it first sounds
// for 50 ms on end (seconds from `from`, -1 when it never does), and every
// stretch without it from there on that is longer than a 2,040-sample
// packet. With `shortSilences` the windows overlap, one a millisecond, and
// every stretch counts: a few milliseconds with no programme (the pilot
// may go on), or a place where the programme jumps, put the tone under the
// threshold in a window that straddles them.
struct ProgrammeGaps {
    double soundsAfter = -1.0;
    std::vector<double> gaps; // seconds
    double longest = 0.0;
};

inline ProgrammeGaps programmeGaps(const std::vector<float>& rec, size_t from, size_t to, double hz, double threshold,
                                   bool shortSilences = false)
{
    constexpr size_t kWindow = 960;
    ProgrammeGaps judged;
    const std::vector<double> levels = toneLevels(rec, from, to, hz, kWindow, kWindow);
    size_t onset = levels.size();
    for (size_t k = 0, run = 0; k < levels.size() && onset == levels.size(); ++k) {
        run = levels[k] >= threshold ? run + 1 : 0;
        if (run == 10)
            onset = k - 9;
    }
    if (onset == levels.size())
        return judged;
    judged.soundsAfter = static_cast<double>(onset * kWindow) / 192000.0;
    ToneGaps found;
    if (shortSilences) {
        constexpr size_t kHop = kWindow / 5;
        found = toneGaps(toneLevels(rec, from + onset * kWindow, to, hz, kWindow, kHop), 0, kHop, threshold, 0.0);
    } else {
        found = toneGaps(levels, onset, kWindow, threshold, 2040.0 / 192000.0);
    }
    judged.gaps = std::move(found.gaps);
    judged.longest = found.longest;
    return judged;
}

} // namespace apptest
