#pragma once
// The decoder of stream version 0. Every sample is the prediction plus the
// dequantised code; the prediction is re-derived before each sample from the
// channel's last N samples (16 for channels A and B, 6 for C) by a windowed
// autocorrelation and a Levinson-Durbin recursion whose least-error order is
// used. The step follows the channel's running energy, its step factor (the
// bit budget adjusts it) and the stream's bitrate; channel C takes its step
// from A and B. No output filter in this version.
//
// Channels A and B are reconstructed together on the calling thread, sample
// by sample, with their two recursions run side by side in the lanes of one
// vector (as the decoders of versions 1-3 do, see predictive_decoder.h): the
// recursion is a chain of dependent operations that keeps a core waiting on
// latency, and two chains in one cost about what one costs alone, with no
// hand-off to another thread per block.
#include <array>
#include <cstdint>
#include <memory>

#include "codec/codec_reporter.h"
#include "codec/decoded_audio_store.h"
#include "codec/legacy_levels.h"
#include "codec/predictive_decoder.h"
#include "platform/aligned_new.h"
#include "stream/decoding_context.h"

class QuillmuxInstanceConfig;

namespace codec {

// Hamming window with the coefficients 25/46 and 21/46; the angle and the
// cosine are taken in single precision (which makes the window very slightly
// asymmetric), the rest in double.
template <int N>
struct HammingWindowFilter {
    alignas(64) double weights[N];
    double scale = 1.0 / N;

    HammingWindowFilter();
    void apply(double* block) const
    {
        for (int i = 0; i < N; ++i)
            block[i] *= weights[i];
    }
    // The second scaling of the window: nothing in the decoder calls it; it
    // is kept with the window because its form belongs to the window's
    // definition. Length 16: the even elements of a block of eight are
    // scaled by every fourth weight (0, 4, 8, 12), the odd ones are kept.
    void applyStrided(double* block) const
        requires(N == 16)
    {
        for (int i = 0; i < 4; ++i)
            block[2 * i] *= weights[4 * i];
    }
    // Length 6: a block of six single-precision values, each widened,
    // scaled in double and narrowed back.
    void applyStrided(float* block) const
        requires(N == 6)
    {
        for (int i = 0; i < N; ++i)
            block[i] = static_cast<float>(static_cast<double>(block[i]) * weights[i]);
    }
};

// Workspace of one channel's prediction; the channel's history is its state.
template <int N>
struct LegacyPredictor {
    alignas(64) double buffer[N] = {};
    double correlation[N] = {};
    double errors[N] = {};
    double coefficients[N][N] = {};
    HammingWindowFilter<N> window;

    // The bounded prediction of the sample that goes to the history's
    // writePos (ring of N). `orderOut` gets the order used.
    double predict(const ChannelHistory<double>& history, int* orderOut = nullptr);

    // predict() for two channels at once, the recursions side by side in
    // the lanes of one vector, each lane doing exactly the operations of
    // predict() in its order: each prediction has the bits predict() gives.
    static void predictTogether(LegacyPredictor& a, const ChannelHistory<double>& historyA, LegacyPredictor& b,
                                const ChannelHistory<double>& historyB, double& predictionA, double& predictionB);

private:
    // The windowed, scaled autocorrelation of the newest N samples.
    void correlate(const ChannelHistory<double>& history);
    // The least-error order of `errors`, and the bounded prediction from
    // that row of the coefficients.
    double predictFromRows(const ChannelHistory<double>& history, int* orderOut) const;
};

// The level table and energy weights of one version-0 channel.
struct LegacyQuantizer {
    double newWeight = 0.1;
    double oldWeight = 0.9;
    double stepFloor = 1.0 / 32768.0;
    LegacyLevelTable table; // filled by every version-0 reset from the bitrate
};

// One channel's objects for the version-0 main-channel step.
struct LegacyChannel {
    LegacyPredictor<16>& predictor;
    const LegacyQuantizer& quantizer;
    ChannelStepState<double>& state;
    ChannelHistory<double>& history;
};

// The step of a main channel before the code is read: prediction and step.
SamplePlan<double> prepareLegacySample(LegacyChannel& ch, uint32_t bitrate);
// prepareLegacySample for channels A and B at once (the same bits for each).
void prepareLegacySamplesTogether(LegacyChannel& a, LegacyChannel& b, uint32_t bitrate, SamplePlan<double>& planA,
                                  SamplePlan<double>& planB);
// Dequantisation and state update; returns the sample.
double finishLegacySample(LegacyChannel& ch, const SamplePlan<double>& plan, int32_t code, double& step, float& plane,
                          float& sumOfSquares);
// Channel C's step from the steps of A and B.
SamplePlan<double> prepareLegacyQuadSample(LegacyPredictor<6>& predictor, ChannelHistory<double>& history,
                                           double stepA, double stepB);
double finishLegacyQuadSample(const LegacyQuantizer& quantizer, ChannelHistory<double>& history,
                              const SamplePlan<double>& plan, int32_t code, float& plane);

struct LegacyCodecState {
    LegacyPredictor<16> predictors[2];
    LegacyPredictor<6> predictorC;
    std::unique_ptr<LegacyQuantizer> quantizers[2];
    LegacyQuantizer quantizerC;
    double stepA[kMaxChannelSamples] = {};
    double stepB[kMaxChannelSamples] = {};

    LegacyCodecState();
    LegacyChannel channel(int index, DecodingContext& context)
    {
        return {predictors[index], *quantizers[index], context.doubleStepStates[static_cast<size_t>(index)],
                context.doubleHistories[static_cast<size_t>(index)]};
    }
    // Seeds channels A and B from the reset packet's channel records and
    // empties channel C.
    static void resetStreamState(const uint8_t* channelRecords, DecodingContext& context);
    // Rebuilds the three level tables for the bitrate in force, records it
    // and the level counts in the context; returns the escape fields.
    LegacyEscapeRange setBitrate(uint32_t bitrate, DecodingContext& context);
};

// The version-0 bit budget: rescales the step factors of A and B from the
// real packet size (with the reservoir, floored at -10 x bitrate).
void trackLegacyBitBudget(const BlockBudget& block, DecodingContext& context);

class LegacyDecoder : public platform::AlignedNew<LegacyDecoder> {
public:
    static std::unique_ptr<LegacyDecoder> create(QuillmuxInstanceConfig* config, CodecReporter reporter);
    ~LegacyDecoder();
    LegacyDecoder(const LegacyDecoder&) = delete;
    LegacyDecoder& operator=(const LegacyDecoder&) = delete;

    LegacyCodecState& state() { return *codec_; }

    // As PredictiveDecoder::reconstruct; planes 3 and 4 are written with zeros.
    bool reconstruct(const BlockCodes& codes, SamplePlanes& planes, uint32_t n, float& energy, uint32_t& samples,
                     DecodingContext& context);

private:
    explicit LegacyDecoder(std::unique_ptr<LegacyCodecState> codec);

    std::unique_ptr<LegacyCodecState> codec_;
};

} // namespace codec
