/*
 * Rebuilds the samples of a block's three coded channels from their integer codes, and sets the
 * state from which a stream's prediction starts. Each sample is predicted from its channel's
 * history ring, corrected by the dequantised code times a step, and stored back in the ring, so
 * samples must be decoded in order. Rings and step states belong to the DecodingContext, while
 * work areas, intervals and output filters belong to the CodecState. A stream's bitrate must be
 * set before its blocks, since that selects the level tables.
 */
#include "codec/predictive_decoder.h"

#include <new>

namespace codec {

template <class T>
void CodecState<T>::resetStreamState(const uint8_t* channelRecords, DecodingContext& context)
{
    auto& states = Traits::stepStates(context);
    auto& histories = Traits::histories(context);
    constexpr uint32_t kMainRing = Traits::MainPredictor::N;
    constexpr uint32_t kQuadRing = Traits::ShortPredictor::N;
    // Versions 1-2 seed 16 history samples, version 3 12.
    constexpr uint32_t kSeeds = std::is_same_v<T, double> ? 16 : 12;
    for (int j = 0; j < 2; ++j) {
        const uint8_t* record = channelRecords + 18 * j;
        auto& predictor = mainPredictors[j];
        auto& h = histories[static_cast<size_t>(j)];
        auto& s = states[static_cast<size_t>(j)];
        predictor.clear();
        std::fill_n(h.ring.begin(), kMainRing, T(0));
        const T scale = static_cast<T>(predictor.seedScale);
        // Slot 0 gets the oldest sample. A byte of 0 becomes -1 and one equal to seedScale becomes
        // 0; version 3 leaves bytes 12 to 15 unread.
        for (uint32_t i = 0; i < kSeeds; ++i)
            h.ring[i] = (static_cast<T>(record[i]) - scale) / scale;
        h.writePos = kSeeds;
        h.storedCount = kSeeds;
        h.runningSums.fill(0.0);
        h.rebuildSums = false;
        const T energyCode = static_cast<T>(record[16]) / T(255);
        const T stepCode = static_cast<T>(record[17]) / T(255);
        if constexpr (std::is_same_v<T, float>) {
            // The two newest seeds stand in for earlier predictions, giving extrapolationFallback
            // a trend at the first sample.
            h.lastPrediction = h.ring[11];
            h.previousPrediction = h.ring[10];
        }
        // Both codes are squared: bytes of 51 give 0.2, so energy 0.04 and factor 0.08, and
        // mainStep starts from 0.2 * 0.08 = 0.016.
        s.energy = energyCode * energyCode;
        s.stepFactor = T(2) * (stepCode * stepCode);
    }
    auto& c = histories[2];
    std::fill_n(c.ring.begin(), kQuadRing, T(0));
    // Counts P + 1 zeros as already stored, so the first prediction finds its P samples in one
    // piece.
    c.writePos = Traits::ShortPredictor::P + 1;
    c.storedCount = Traits::ShortPredictor::P + 1;
    shortPredictor.clear();
    context.bitReservoir = 0;
}

template <class T>
std::unique_ptr<PredictiveDecoder<T>> PredictiveDecoder<T>::create(QuillmuxInstanceConfig* /*config*/,
                                                                   CodecReporter reporter)
{
    try {
        auto codec = std::make_unique<CodecState<T>>();
        // The constructor is private, so make_unique cannot be used here.
        return std::unique_ptr<PredictiveDecoder>(new PredictiveDecoder(std::move(codec)));
    } catch (const std::bad_alloc&) {
        reporter.note(QuillLogger::kCritical, "Cannot build the stream decoder: out of memory");
    }
    return nullptr;
}

template <class T>
PredictiveDecoder<T>::PredictiveDecoder(std::unique_ptr<CodecState<T>> codec) : codec_(std::move(codec))
{
}

template <class T>
PredictiveDecoder<T>::~PredictiveDecoder() = default;

template <class T>
bool PredictiveDecoder<T>::reconstruct(const BlockCodes& codes, SamplePlanes& planes, uint32_t n, float& energy,
                                       uint32_t& samples, DecodingContext& context)
{
    CodecState<T>& c = *codec_;
    // stepA and stepB have a fixed size, so n is checked before anything is written. n = 0 passes
    // and yields zero energy and samples.
    if (n > kMaxChannelSamples || n > planes.length)
        return false;
    MainChannel<T> channelA = c.mainChannel(0, context);
    MainChannel<T> channelB = c.mainChannel(1, context);
    QuadChannel<T> quad = c.quadChannel(context);
    float* planeA = planes.plane(0);
    float* planeB = planes.plane(1);
    float* planeC = planes.plane(2);
    float* intervalsA = planes.plane(3);
    float* intervalsB = planes.plane(4);
    float sumA = 0.0f;
    float sumB = 0.0f;
    if constexpr (std::is_same_v<T, float>) {
        // Channel C sample by sample beside A and B (its sample i needs only
        // their intervals at i), its recursion inside theirs.
        for (uint32_t i = 0; i < n; ++i) {
            SamplePlan<T> planA;
            SamplePlan<T> planB;
            SamplePlan<T> planC;
            // False at sample 0, because another stream may have used these predictors since the
            // last block.
            prepareSamplesWithQuad(channelA, channelB, quad, planA, planB, planC.prediction, i > 0);
            finishMainSample(channelA, planA, codes.codesA[i], c.stepA[i], planeA[i], sumA);
            finishMainSample(channelB, planB, codes.codesB[i], c.stepB[i], planeB[i], sumB);
            // Must follow both finishes, which write the intervals. Intervals 0.05 and 0.08 give
            // about 0.0566; 0.01 and 0.02 give 0.0141, raised to 0.02.
            planC.step = quadStep(c.stepA[i], c.stepB[i]);
            intervalsA[i] = c.stepA[i];
            intervalsB[i] = c.stepB[i];
            finishQuadSample(quad, planC, codes.codesC[i], planeC[i]);
        }
        // Predictions read the rings, not the planes, so filtering does not feed back into them.
        c.blockFilters[0].filterBlockIir(planeA, n);
        c.blockFilters[1].filterBlockIir(planeB, n);
    } else {
        for (uint32_t i = 0; i < n; ++i) {
            SamplePlan<T> planA;
            SamplePlan<T> planB;
            prepareMainSamplesTogether(channelA, channelB, planA, planB);
            finishMainSample(channelA, planA, codes.codesA[i], c.stepA[i], planeA[i], sumA);
            finishMainSample(channelB, planB, codes.codesB[i], c.stepB[i], planeB[i], sumB);
        }
        c.blockFilters[0].filterBlockIir(planeA, n);
        c.blockFilters[1].filterBlockIir(planeB, n);
        for (uint32_t i = 0; i < n; ++i) {
            // Takes the intervals in double from stepA and stepB; planes 3 and 4 hold them
            // narrowed to float.
            const SamplePlan<T> plan = prepareQuadSample(quad, c.stepA[i], c.stepB[i]);
            intervalsA[i] = static_cast<float>(c.stepA[i]);
            intervalsB[i] = static_cast<float>(c.stepB[i]);
            finishQuadSample(quad, plan, codes.codesC[i], planeC[i]);
        }
    }
    energy = sumA + sumB;
    samples = 2 * n;
    return true;
}

// resetStreamState is defined in this file but called inline from the header, so both precisions
// are instantiated here.
template struct CodecState<double>;
template struct CodecState<float>;
template class PredictiveDecoder<double>;
template class PredictiveDecoder<float>;

} // namespace codec
