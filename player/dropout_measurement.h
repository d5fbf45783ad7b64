#pragma once
// Judges the stream by its recent dropouts, for the rule that starts and
// stops the backup file player: every sound-card read reports whether it got
// all its samples from the stream, and the measurement keeps a leaking sum
// of lost time and a halving score of dropouts, then gives a verdict.
//
// Single precision throughout. Runs on the FM output's callback thread; no
// allocation, no lock.
#include <cstdint>

namespace player {

struct DropoutSettings {
    bool enabled = false;        // judge by the dropout measurement at all
    float measureTimeS = 180.0f; // T
    float onAbove = 0.25f;       // fraction of T: switch-on threshold
    float offBelow = 0.20f;      // fraction of T: switch-off threshold
    float addSilenceS = 5.0f;    // K: minimum weight of one dropout
    float minimumDropouts = 2.5f; // L
};

enum class StreamVerdict : int { kGood = -1, kUndecided = 0, kBad = 1 };

class DropoutMeasurement {
public:
    // One read of `seconds` length; full: every sample came from the stream.
    StreamVerdict update(bool full, float seconds, const DropoutSettings& settings);

    // measuredLoss / T, for the display of the measured loss.
    float lossFraction() const { return lossFraction_; }

    // The six values, 0 after construction.
    float freshness = 0.0f;       // 0..1: grows while the stream plays clean
    float measuredLoss = 0.0f;    // seconds, leaking away over the measure time
    float dropoutScore = 0.0f;    // seconds, halving every measure time
    float previousMeasureTime = 0.0f;
    float previousAddSilence = 0.0f;
    float lossAtLastDropout = 0.0f;

private:
    float lossFraction_ = 0.0f;
};

} // namespace player
