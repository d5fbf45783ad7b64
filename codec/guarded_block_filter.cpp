/*
 * Boosts fast changes in a sample stream, in place, by a gain taken from two envelopes of its own
 * output. Each new output feeds a high-pass and a band-pass recursion, whose envelopes set the
 * gain of the next sample, so samples must be processed in order.
 */
#include "codec/guarded_block_filter.h"

#include <cmath>
#include <initializer_list>

namespace codec {

namespace {

template <class T>
void guard(T& v)
{
    constexpr T kLimit = T(4e27);
    constexpr T kFloor = T(-3.9e27);
    // NaN fails both comparisons and becomes 0 in the else branch; values between -4e27 and
    // -3.9e27 are raised to -3.9e27.
    if (v > -kLimit && v < kLimit)
        v = v > kFloor ? v : kFloor;
    else
        v = T(0);
}

float followEnvelope(float envelope, double output)
{
    const float h = static_cast<float>(std::fabs(output));
    const float t = h * kEnvelopeWeight + 0.99f * envelope;
    return t < 1.0f ? t : 1.0f;
}

} // namespace

float GuardedBlockFilter::gainForRatio(float r)
{
    if (r < 1.0f)
        return 1.0f;
    // At r = 1, q is 20 / 20 = 1, so the curve joins the unity branch without a step. For large r,
    // q nears 2 / 11 and the gain about 0.33, a boost of about 3.
    const float q = ((r + 18.0f) + r) / (r * 11.0f + 9.0f);
    return q + (1.0f - q) * q;
}

void GuardedBlockFilter::filterBlockIir(float* samples, uint32_t count)
{
    guard(highEnvelope);
    guard(bandEnvelope);
    guard(previousInput);
    for (double* history : {highInput, highOutput, bandInput, bandOutput})
        for (int k = 0; k < 5; ++k)
            guard(history[k]);

    for (uint32_t i = 0; i < count; ++i) {
        const float x = samples[i];
        const float p = previousInput;
        // The floor keeps the division finite when the band envelope has decayed to silence.
        const float m = bandEnvelope > 0.001f ? bandEnvelope : 0.001f;
        const float w = 1.0f / m;
        const float r = (w * kEnvelopeRatioScale) * highEnvelope;
        const float g = gainForRatio(r);
        const float d = g > 0.001f ? g : 0.001f;
        const float y = (x - p) / d + p;
        previousInput = x;
        samples[i] = y;

        highInput[0] = highInput[1];
        highInput[1] = static_cast<double>(y) / 1.644764842;
        highOutput[0] = highOutput[1];
        highOutput[1] = (highInput[1] - highInput[0]) + 0.2159792992 * highOutput[0];
        highEnvelope = followEnvelope(highEnvelope, highOutput[1]);

        for (int k = 0; k < 4; ++k) {
            bandInput[k] = bandInput[k + 1];
            bandOutput[k] = bandOutput[k + 1];
        }
        bandInput[4] = static_cast<double>(y) / 28.70646992;
        bandOutput[4] = bandInput[4] - 2.0 * bandInput[2] + 2.465807258 * bandOutput[1] - 4.2731170649 * bandOutput[2]
            + 3.3547207868 * bandOutput[3] + bandInput[0] - 0.548193795 * bandOutput[0];
        bandEnvelope = followEnvelope(bandEnvelope, bandOutput[4]);
    }
}

} // namespace codec
