/*
 * Charges each sound-card read to a leaking loss and a decaying dropout score, then compares both
 * with the thresholds to reach a verdict. The state carries over from read to read, so every read
 * must be reported once and in order. The state is updated even when the judgement is disabled;
 * only the verdict is then fixed at good.
 */
#include "player/dropout_measurement.h"

#include <algorithm>
#include <cmath>

namespace player {

StreamVerdict DropoutMeasurement::update(bool full, float seconds, const DropoutSettings& s)
{
    const float T = s.measureTimeS;
    const float K = s.addSilenceS;
    const float L = s.minimumDropouts;
    const float A = s.onAbove * T;
    const float B = s.offBelow * T;
    const float dt = seconds;
    const float r = dt / T;

    // x: the dropout time charged for this read: its own length plus K times
    // the freshness it used up.
    float x = 0.0f;
    if (full) {
        freshness = std::min(1.0f, freshness + dt / K);
    } else {
        // From freshness 1 with K = 5, a 0.01 s dropout uses up 0.04 and is charged 0.04 x 5 +
        // 0.01 = 0.21 s.
        const float d = 4.0f * dt * std::sqrt(freshness);
        freshness = std::max(0.0f, freshness - d);
        x = d * K + dt;
    }

    // Settings that shrank rescale what was measured under the old ones.
    float oldLoss = measuredLoss;
    if (previousMeasureTime > T) {
        dropoutScore *= T / previousMeasureTime;
        oldLoss = measuredLoss * T / previousMeasureTime;
    }
    previousMeasureTime = T;
    if (previousAddSilence > K)
        dropoutScore *= K / previousAddSilence;
    previousAddSilence = K;

    // The leak scales with the loss at the last dropout: 36 s with T = 180 leaks 0.2 s per second,
    // so it is gone after one clean measure time.
    measuredLoss = std::min(T, std::max(0.0f, oldLoss + x - std::max(1.0f, lossAtLastDropout) * r));
    if (measuredLoss <= 0.0f)
        lossAtLastDropout = 0.0f;
    if (!full)
        lossAtLastDropout = measuredLoss;
    // A dropout at freshness 0 has x equal to dt and leaves the score alone, without even the
    // decay.
    if (full || x > dt)
        dropoutScore = std::min(T, std::max(0.0f, (std::max(0.0f, x - dt) + dropoutScore) * std::exp2(-r)));
    const float recentDropouts = dropoutScore / std::max(1.0f, K);

    lossFraction_ = measuredLoss / T;

    if (!s.enabled || A <= 0.0f || B <= 0.0f)
        return StreamVerdict::kGood;
    if (measuredLoss > A && recentDropouts > L)
        return StreamVerdict::kBad;
    // With the default settings B / A is 0.8, so the score must fall to 2.0 dropouts, not 2.5,
    // before a loss above B counts as good.
    if (measuredLoss > B)
        return recentDropouts <= L * std::min(1.0f, B / A) ? StreamVerdict::kGood : StreamVerdict::kUndecided;
    return StreamVerdict::kGood;
}

} // namespace player
