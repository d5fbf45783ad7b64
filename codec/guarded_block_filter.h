#pragma once
// The output filter of the predictive decoders' main channels: a first-order
// high-frequency emphasis whose strength follows, sample by sample, the ratio
// of a high-pass envelope to a band-pass envelope of its own output. Below
// a ratio of 0.55 a block passes with unity gain. Before every block the
// filter repairs its own state (NaN, infinities and magnitudes of 4e27 or
// more become 0), so one bad block cannot poison the stream for good.
//
// Samples are single precision, the side chains double; the constants are
// part of the format.
#include <cstdint>

namespace codec {

// 1 / 0.55 and 1 - 0.99 evaluated in single precision (not the floats
// nearest to 20/11 and 0.01): the envelope weights add up to exactly 1.
inline const float kEnvelopeRatioScale = 1.0f / 0.55f;
inline const float kEnvelopeWeight = 1.0f - 0.99f;

struct GuardedBlockFilter {
    float previousInput = 0.0f;
    float highEnvelope = 0.0f;
    float bandEnvelope = 0.0f;
    double bandInput[5] = {};
    double bandOutput[5] = {};
    double highInput[5] = {};
    double highOutput[5] = {};

    // Filters `count` samples in place; the state carries over to the next call.
    void filterBlockIir(float* samples, uint32_t count);

    // The emphasis gain for a control ratio r (exposed for tests).
    static float gainForRatio(float r);
};

} // namespace codec
