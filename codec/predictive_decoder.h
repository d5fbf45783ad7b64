#pragma once
// The decoders of stream versions 1-2 (double precision) and 3 (single
// precision). One decoder serves every stream of its block decoder: all
// per-stream state lives in the stream's DecodingContext, the decoder holds
// the predictors' work areas, the quantizers and the output filters.
//
// A block has three coded channels of n samples each. Channels A and B (the
// halves of the main block) are reconstructed together on the calling
// thread, sample by sample, with their two Levinson-Durbin recursions
// interleaved: each recursion is a chain of dependent operations that keeps
// a core waiting on latency, and two interleaved chains cost about what one
// costs alone (on two threads they cost twice, plus a hand-off per block).
// Channel C (the quad block) follows, with a step taken from the intervals
// of A and B at the same index.
//
// Each sample step is split into prepare (analysis, prediction, step) and
// finish (dequantisation and the state update), so that a test encoder can
// run the very same arithmetic and pick its code in between.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "codec/codec_reporter.h"
#include "codec/decoded_audio_store.h"
#include "codec/guarded_block_filter.h"
#include "codec/linear_predictor.h"
#include "codec/quantizer.h"
#include "codec/rate_control.h"
#include "platform/aligned_new.h"
#include "stream/decoding_context.h"

class QuillmuxInstanceConfig;

namespace codec {

// The codes of one block: channel A, channel B and channel C (quad).
struct BlockCodes {
    const int32_t* codesA;
    const int32_t* codesB;
    const int32_t* codesC;
};

inline constexpr uint32_t kMaxChannelSamples = 4096;

template <class T>
struct PrecisionTraits;

template <>
struct PrecisionTraits<double> {
    using MainPredictor = MainPredictorDouble;
    using ShortPredictor = ShortPredictorDouble;
    using Quantizer = DoubleQuantizer;
    static auto& stepStates(DecodingContext& c) { return c.doubleStepStates; }
    static auto& histories(DecodingContext& c) { return c.doubleHistories; }
};
template <>
struct PrecisionTraits<float> {
    using MainPredictor = MainPredictorFloat;
    using ShortPredictor = ShortPredictorFloat;
    using Quantizer = FloatQuantizer;
    static auto& stepStates(DecodingContext& c) { return c.floatStepStates; }
    static auto& histories(DecodingContext& c) { return c.floatHistories; }
};

// The prediction and step of one sample, before its code is known.
template <class T>
struct SamplePlan {
    T prediction; // bounded
    T step;
};

// Bounds a prediction to +-limit; a prediction that is not a number comes
// out as -limit (min first, then max, in that order of operands).
template <class T>
constexpr T boundPrediction(T p, T limit)
{
    if (p > limit)
        p = limit;
    if (!(p >= -limit))
        p = -limit;
    return p;
}

// The version-3 replacement for a prediction beyond +-3: the trend of the two
// previous predictions, never against the sign of the last one and never
// larger than it. A NaN prediction is left alone (the bound handles it).
inline float extrapolationFallback(float p, float last, float previous)
{
    if (!(std::fabs(p) > 3.0f))
        return p;
    const float e = (last - previous) + last;
    if (last * e < 0.0f)
        return 0.0f;
    return std::fabs(e) > std::fabs(last) ? last : e;
}

// One main channel's objects for the sample step.
template <class T>
struct MainChannel {
    typename PrecisionTraits<T>::MainPredictor& predictor;
    const typename PrecisionTraits<T>::Quantizer& quantizer;
    ChannelStepState<T>& state;
    ChannelHistory<T>& history;
};

// Analysis, prediction, step: everything before the code is read.
// Ring slot `back` samples before `writePos` (back <= N).
template <uint32_t N>
constexpr uint32_t slotBefore(uint32_t writePos, uint32_t back)
{
    return writePos >= back ? writePos - back : writePos + N - back;
}

// The prediction from row P of the coefficients that the analysis has just
// left (the second half of predictNextSample).
template <class Predictor, class T>
T predictFromCoefficients(const Predictor& predictor, ChannelHistory<T>& h)
{
    constexpr uint32_t N = Predictor::N;
    constexpr uint32_t P = Predictor::P;
    const uint32_t w = h.writePos;
    const T* c = predictor.coefficients[P];
    // The sum over the P newest samples, sample k back read by `back(k)`.
    auto sum = [&](auto back) {
        T p;
        if constexpr (std::is_same_v<T, double>) {
            p = 0.0;
            for (uint32_t k = 1; k <= P; ++k)
                p += c[k] * back(k);
        } else {
            p = c[1] * back(1);
            for (uint32_t k = 2; k <= P; ++k)
                p = p + c[k] * back(k);
        }
        return p;
    };
    // Away from the ring's start the P samples lie in one piece: no wrap per sample.
    const T* newest = h.ring.data() + w;
    T p = w >= P ? sum([newest](uint32_t k) { return newest[-static_cast<int32_t>(k)]; })
                 : sum([&h, w](uint32_t k) { return h.ring[slotBefore<N>(w, k)]; });
    if constexpr (std::is_same_v<T, float>) {
        const float last = h.lastPrediction;
        p = extrapolationFallback(p, last, h.previousPrediction);
        h.previousPrediction = last;
    }
    p = boundPrediction(p, predictor.predictionLimit);
    if constexpr (std::is_same_v<T, float>)
        h.lastPrediction = p;
    return p;
}

// Analysis, then the prediction of the next sample from row P of the
// coefficients, bounded (version 3: after the extrapolation fallback, with
// the two last predictions kept in the history). The main channels and
// channel C of each version predict alike.
template <class Predictor, class T>
T predictNextSample(Predictor& predictor, ChannelHistory<T>& h)
{
    predictor.analyse(h);
    return predictFromCoefficients(predictor, h);
}

// The step of a main channel's next sample.
template <class T>
T mainStep(const MainChannel<T>& ch)
{
    T s = std::sqrt(ch.state.energy) * ch.state.stepFactor;
    if (!(s > ch.quantizer.stepFloor))
        s = ch.quantizer.stepFloor;
    return s;
}

// Analysis, prediction, step: everything before the code is read.
template <class T>
SamplePlan<T> prepareMainSample(MainChannel<T>& ch)
{
    const T p = predictNextSample(ch.predictor, ch.history);
    return {p, mainStep(ch)};
}

// prepareMainSample for channels A and B at once, with the two recursions
// run together; each channel's plan has the same bits as its own
// prepareMainSample would give.
template <class T>
void prepareMainSamplesTogether(MainChannel<T>& a, MainChannel<T>& b, SamplePlan<T>& planA, SamplePlan<T>& planB)
{
    using Predictor = typename PrecisionTraits<T>::MainPredictor;
    T ra[Predictor::P + 1];
    T rb[Predictor::P + 1];
    a.predictor.correlate(a.history, ra);
    b.predictor.correlate(b.history, rb);
    Predictor::recurseTogether(a.predictor, ra, b.predictor, rb);
    planA.prediction = predictFromCoefficients(a.predictor, a.history);
    planB.prediction = predictFromCoefficients(b.predictor, b.history);
    planA.step = mainStep(a);
    planB.step = mainStep(b);
}

// The value a code stands for (before scaling by the step) and the width of
// its quantisation interval in units of the step. Magnitudes past the
// table's levels read 0.
template <class T>
struct Dequantised {
    T value;
    T intervalScale; // 1 up to the knee
    bool aboveKnee;
};
template <class T>
Dequantised<T> dequantise(const LevelTable<T>& table, int32_t code)
{
    const uint32_t m = codeMagnitude(code);
    if (static_cast<int64_t>(m) > table.knee) {
        const T level = levelForMagnitude(table, m);
        T lower = levelForMagnitude(table, m - 1);
        if constexpr (std::is_same_v<T, double>)
            lower = static_cast<double>(static_cast<float>(lower)); // the lower level at single precision
        return {code < 0 ? -level : level, level - lower, true};
    }
    return {static_cast<T>(code), T(1), false};
}

// Dequantisation and state update; returns the sample. Writes the interval
// and the plane entry and adds to the block's sum of squares.
template <class T>
T finishMainSample(MainChannel<T>& ch, const SamplePlan<T>& plan, int32_t code, T& interval, float& plane,
                   float& sumOfSquares)
{
    auto& h = ch.history;
    constexpr uint32_t N = std::remove_reference_t<decltype(ch.predictor)>::N;
    const auto& table = ch.quantizer.tables[static_cast<size_t>(ch.state.tableIndex) & 7u];
    const Dequantised<T> dq = dequantise(table, code);
    interval = dq.aboveKnee ? dq.intervalScale * plan.step : plan.step;
    const T d = dq.value * plan.step;
    const T x = plan.prediction + d;
    const uint32_t w = h.writePos;
    if constexpr (std::is_same_v<T, double>) {
        h.storedCount += 1;
        ch.state.energy = (0.1 * d) * d + ch.state.energy * 0.9;
        h.ring[w] = x;
        h.writePos = w + 1 < N ? w + 1 : 0;
        sumOfSquares = static_cast<float>(static_cast<double>(sumOfSquares) + x * x);
        plane = static_cast<float>(x);
    } else {
        ch.state.energy = (0.03f * d) * d + ch.state.energy * 0.97f;
        h.ring[w] = x;
        h.writePos = w < N - 1 ? w + 1 : 0;
        h.storedCount += 1;
        plane = x;
        sumOfSquares = sumOfSquares + x * x;
    }
    return x;
}

// Channel C's objects.
template <class T>
struct QuadChannel {
    typename PrecisionTraits<T>::ShortPredictor& predictor;
    const typename PrecisionTraits<T>::Quantizer& quantizer;
    const ChannelStepState<T>& state;
    ChannelHistory<T>& history;
};

// Channel C's step from the intervals of A and B at the same index.
template <class T>
T quadStep(T stepA, T stepB)
{
    // 1.4142 at single precision (widened in the double decoder), not sqrt(2).
    T s = (stepA < stepB ? stepB : stepA) / static_cast<T>(1.4142f);
    // The floor is 0.02 in the decoder's own precision: 0.02f widened would
    // be one unit in the last place low, and the predictor carries that on.
    constexpr T kStepFloor = static_cast<T>(0.02);
    if (!(s > kStepFloor))
        s = kStepFloor;
    return s;
}

template <class T>
SamplePlan<T> prepareQuadSample(QuadChannel<T>& ch, T stepA, T stepB)
{
    const T p = predictNextSample(ch.predictor, ch.history);
    return {p, quadStep(stepA, stepB)};
}

// Version 3: prepareMainSamplesTogether and channel C's prediction at once,
// C's recursion riding in a spare lane of the main channels' (its chain of
// dependent operations costs nothing beside theirs). C's step needs the
// intervals of A and B, which only their finish gives: quadStep then.
// Every prediction has the bits of its own channel's prepare. `continuing`:
// the sample after the one the last call prepared, in the same block.
inline void prepareSamplesWithQuad(MainChannel<float>& a, MainChannel<float>& b, QuadChannel<float>& c,
                                   SamplePlan<float>& planA, SamplePlan<float>& planB, float& predictionC,
                                   bool continuing)
{
    using Predictor = MainPredictorFloat;
    float ra[Predictor::P + 1];
    float rb[Predictor::P + 1];
    float rc[ShortPredictorFloat::P + 1];
    a.predictor.correlate(a.history, ra, continuing);
    b.predictor.correlate(b.history, rb, continuing);
    c.predictor.correlate(c.history, rc);
    Predictor::recurseWithShort(a.predictor, ra, b.predictor, rb, c.predictor, rc);
    planA.prediction = predictFromCoefficients(a.predictor, a.history);
    planB.prediction = predictFromCoefficients(b.predictor, b.history);
    predictionC = predictFromCoefficients(c.predictor, c.history);
    planA.step = mainStep(a);
    planB.step = mainStep(b);
}

template <class T>
T finishQuadSample(QuadChannel<T>& ch, const SamplePlan<T>& plan, int32_t code, float& plane)
{
    auto& h = ch.history;
    constexpr uint32_t N = std::remove_reference_t<decltype(ch.predictor)>::N;
    const auto& table = ch.quantizer.tables[static_cast<size_t>(ch.state.tableIndex) & 7u];
    const T v = dequantise(table, code).value;
    const T x = plan.prediction + v * plan.step;
    h.ring[h.writePos] = x;
    h.writePos = h.writePos + 1 < N ? h.writePos + 1 : 0;
    h.storedCount += 1;
    plane = static_cast<float>(x);
    return x;
}

// The codec state of one precision: predictors, quantizers, output filters.
template <class T>
struct CodecState {
    using Traits = PrecisionTraits<T>;
    typename Traits::MainPredictor mainPredictors[2];
    typename Traits::ShortPredictor shortPredictor;
    GuardedBlockFilter blockFilters[2];
    T stepA[kMaxChannelSamples] = {};
    T stepB[kMaxChannelSamples] = {};
    std::unique_ptr<typename Traits::Quantizer> quantizers[2];
    typename Traits::Quantizer quantizerC{nullptr};

    CodecState()
    {
        quantizers[0] = std::make_unique<typename Traits::Quantizer>(nullptr);
        quantizers[1] = std::make_unique<typename Traits::Quantizer>(nullptr);
    }

    MainChannel<T> mainChannel(int index, DecodingContext& context)
    {
        return {mainPredictors[index], *quantizers[index], Traits::stepStates(context)[static_cast<size_t>(index)],
                Traits::histories(context)[static_cast<size_t>(index)]};
    }
    QuadChannel<T> quadChannel(DecodingContext& context)
    {
        return {shortPredictor, quantizerC, Traits::stepStates(context)[2], Traits::histories(context)[2]};
    }

    // The reset packet's channel records (18 bytes each, A then B) seed the
    // stream's state of channels A and B; channel C starts empty.
    void resetStreamState(const uint8_t* channelRecords, DecodingContext& context);
};

// A predictive decoder. Versions 1-2: T = double; version 3: T = float.
template <class T>
class PredictiveDecoder : public platform::AlignedNew<PredictiveDecoder<T>> {
public:
    // Null when the decoder cannot be built (memory); the failure is
    // reported through `reporter`.
    static std::unique_ptr<PredictiveDecoder> create(QuillmuxInstanceConfig* config, CodecReporter reporter);

    ~PredictiveDecoder();
    PredictiveDecoder(const PredictiveDecoder&) = delete;
    PredictiveDecoder& operator=(const PredictiveDecoder&) = delete;

    void resetStreamState(const uint8_t* channelRecords, DecodingContext& context)
    {
        codec_->resetStreamState(channelRecords, context);
    }
    // Returns the escape width for the entropy decoder.
    uint32_t setBitrate(const BitrateSettings& settings, DecodingContext& context)
    {
        return codec::setBitrate(settings, context, *codec_->quantizers[0], *codec_->quantizers[1]);
    }
    void trackBitBudget(const BlockBudget& block, DecodingContext& context)
    {
        codec::trackBitBudget(block, context, *codec_->quantizers[0], *codec_->quantizers[1]);
    }

    // Reconstructs n samples per channel into planes 0 to 4 of `planes`;
    // `energy` gets the sum of squares of A and B (before filtering),
    // `samples` 2n. False, with nothing written, when n is beyond the
    // planes or kMaxChannelSamples.
    bool reconstruct(const BlockCodes& codes, SamplePlanes& planes, uint32_t n, float& energy, uint32_t& samples,
                     DecodingContext& context);

    CodecState<T>& state() { return *codec_; }

private:
    explicit PredictiveDecoder(std::unique_ptr<CodecState<T>> codec);

    std::unique_ptr<CodecState<T>> codec_; // quantizers included
};

using DoubleDecoder = PredictiveDecoder<double>;
using FloatDecoder = PredictiveDecoder<float>;

extern template class PredictiveDecoder<double>;
extern template class PredictiveDecoder<float>;

} // namespace codec
