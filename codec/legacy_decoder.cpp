/*
 * Rebuilds three channels of samples from integer codes, mostly in double precision. For each
 * sample a linear prediction is made from the channel's own recent output, the code is scaled by a
 * step size, and the sum goes to the output plane and back into the history ring. Samples must
 * therefore be handled strictly in order, with the prepare step before the finish step, and a
 * rounding change carries into later samples. The first two channels adapt their step to their own
 * signal energy; the third borrows its step from theirs and so runs after them. Histories, step
 * states and the bit reservoir live in the DecodingContext and carry over between blocks.
 */
#include "codec/legacy_decoder.h"

#include <cfloat>
#include <cmath>
#include <new>
#include <numbers>

namespace codec {

template <int N>
HammingWindowFilter<N>::HammingWindowFilter()
{
    for (int n = 0; n < N; ++n) {
        // The angle is formed in double and narrowed to float before the cosine. Doing it all in
        // double would shift the last digits of the weights and, through them, the predictions.
        const auto theta = static_cast<float>(2.0 * std::numbers::pi * n / (N - 1));
        const auto c = static_cast<double>(std::cos(theta)); // single-precision cosine
        weights[n] = 25.0 / 46.0 - (21.0 / 46.0) * c;
    }
}

template <int N>
void LegacyPredictor<N>::correlate(const ChannelHistory<double>& history)
{
    // writePos is the next slot to be overwritten and so holds the oldest sample. The copy runs
    // from oldest to newest: with N = 16 and w = 3, buffer[0] is ring[3] and buffer[15] is
    // ring[2].
    const uint32_t w = history.writePos;
    for (int j = 0; j < N; ++j)
        buffer[j] = history.ring[(w + static_cast<uint32_t>(j)) % N];
    window.apply(buffer);
    bool correlated = false;
    // The vector routine exists for 16 taps only and may decline; the scalar loop then computes
    // the same sums, one per lag k.
    if constexpr (N == 16)
        correlated = vectorLegacyCorrelations(buffer, correlation);
    if (!correlated) {
        for (int k = 0; k < N; ++k) {
            double sum = 0.0;
            for (int j = 0; j + k < N; ++j)
                sum += buffer[j] * buffer[j + k];
            correlation[k] = sum;
        }
    }
    // Applied after either path, so both must deliver unscaled sums.
    for (int k = 0; k < N; ++k)
        correlation[k] *= window.scale;
}

template <int N>
double LegacyPredictor<N>::predictFromRows(const ChannelHistory<double>& history, int* orderOut) const
{
    int order = 0;
    // Picks the order with the smallest remaining error. The strict comparison keeps the lower
    // order on a tie, so a silent history (all errors 0) gives order 0 and an empty sum.
    for (int m = 1; m < N; ++m)
        if (errors[m] < errors[order])
            order = m;
    const uint32_t w = history.writePos;
    double p = 0.0;
    // j = 1 is the newest sample. Adding N first keeps the unsigned index from wrapping, which
    // matters for N = 6: with w = 0 and j = 1, (0 + 6 - 1) % 6 is 5, whereas a wrapped value would
    // give 3.
    for (int j = 1; j <= order; ++j)
        p += coefficients[order][j] * history.ring[(w + N - static_cast<uint32_t>(j)) % N];
    if (orderOut)
        *orderOut = order;
    return boundPrediction(p, 1.5);
}

// Levinson-Durbin recursion: row m of the coefficients is derived from row m - 1 and one new
// reflection coefficient k. All rows and errors are kept, because predictFromRows chooses among
// the orders only afterwards.
template <int N>
double LegacyPredictor<N>::predict(const ChannelHistory<double>& history, int* orderOut)
{
    correlate(history);
    const double* r = correlation;
    errors[0] = r[0];
    for (int m = 1; m < N; ++m) {
        double acc = 0.0;
        for (int j = 1; j < m; ++j)
            acc += coefficients[m - 1][j] * r[m - j];
        // DBL_MIN turns the 0 / 0 of a silent history into 0 and is too small to affect ordinary
        // errors.
        const double k = (r[m] - acc) / (errors[m - 1] + DBL_MIN);
        for (int j = 1; j < m; ++j)
            coefficients[m][j] = coefficients[m - 1][j] - k * coefficients[m - 1][m - j];
        coefficients[m][m] = k;
        // Each order scales the remaining error by 1 - k * k; k = 0.5 leaves three quarters of it.
        errors[m] = (1.0 - k * k) * errors[m - 1];
    }
    return predictFromRows(history, orderOut);
}

// Runs the recursion of predict() for two channels at once, one per vector lane. The two versions
// must stay in step: a change in the order of operations here belongs in predict() too.
template <int N>
void LegacyPredictor<N>::predictTogether(LegacyPredictor& a, const ChannelHistory<double>& historyA,
                                         LegacyPredictor& b, const ChannelHistory<double>& historyB,
                                         double& predictionA, double& predictionB)
{
    using V = LaneVector<double>::Type; // lane 0 channel A, lane 1 channel B
    a.correlate(historyA);
    b.correlate(historyB);
    V r[N];
    for (int k = 0; k < N; ++k)
        r[k] = V{a.correlation[k], b.correlation[k]};
    const V floor = {DBL_MIN, DBL_MIN};
    const V one = {1.0, 1.0};
    // Left uninitialised: row m is written from index 1 to m before row m + 1 reads it, and row 0
    // is never read.
    V rows[N][N];
    V errors[N];
    errors[0] = r[0];
    // Unrolled whole: the rows' indices become constants and the rows stay
    // in registers as far as they go.
#pragma GCC unroll 16
    for (int m = 1; m < N; ++m) {
        V acc = {0.0, 0.0};
#pragma GCC unroll 16
        for (int j = 1; j < m; ++j)
            acc += rows[m - 1][j] * r[m - j];
        const V k = (r[m] - acc) / (errors[m - 1] + floor);
#pragma GCC unroll 16
        for (int j = 1; j < m; ++j)
            rows[m][j] = rows[m - 1][j] - k * rows[m - 1][m - j];
        rows[m][m] = k;
        errors[m] = (one - k * k) * errors[m - 1];
    }
    // The rows leave the lanes for the scalar order choice and sum.
    for (int m = 0; m < N; ++m) {
        // predictFromRows works on the members, so both lanes must be copied back before it is
        // called.
        a.errors[m] = errors[m][0];
        b.errors[m] = errors[m][1];
    }
    for (int m = 1; m < N; ++m)
        for (int j = 1; j <= m; ++j) {
            a.coefficients[m][j] = rows[m][j][0];
            b.coefficients[m][j] = rows[m][j][1];
        }
    predictionA = a.predictFromRows(historyA, nullptr);
    predictionB = b.predictFromRows(historyB, nullptr);
}

// The templates are defined in this source file, so other sources can link only against the sizes
// instantiated here.
template struct HammingWindowFilter<16>;
template struct HammingWindowFilter<6>;
template struct LegacyPredictor<16>;
template struct LegacyPredictor<6>;

namespace {
// Scales the root of the running energy by the adaptive factor and divides by the range of the
// bitrate. Energy 0.04, factor 2 and divisor 16 give 0.2 * 2 / 16 = 0.025.
double legacyStep(const LegacyChannel& ch, uint32_t bitrate)
{
    const auto divisor = static_cast<double>(legacyDirectRange(bitrate)); // 2^s
    double step = (std::sqrt(ch.state.energy) * ch.state.stepFactor) / divisor;
    // Written as a negated test so that a NaN step also falls back to the floor.
    if (!(step > ch.quantizer.stepFloor))
        step = ch.quantizer.stepFloor;
    return step;
}
} // namespace

// Leaves history and energy alone; finishLegacySample must then be called with this plan before
// the next sample is prepared.
SamplePlan<double> prepareLegacySample(LegacyChannel& ch, uint32_t bitrate)
{
    const double p = ch.predictor.predict(ch.history);
    return {p, legacyStep(ch, bitrate)};
}

void prepareLegacySamplesTogether(LegacyChannel& a, LegacyChannel& b, uint32_t bitrate, SamplePlan<double>& planA,
                                  SamplePlan<double>& planB)
{
    LegacyPredictor<16>::predictTogether(a.predictor, a.history, b.predictor, b.history, planA.prediction,
                                         planB.prediction);
    planA.step = legacyStep(a, bitrate);
    planB.step = legacyStep(b, bitrate);
}

namespace {
double legacyValue(const LegacyLevelTable& table, int32_t code, double step)
{
    // The table covers magnitudes only, so the sign of the code is put back afterwards.
    const double v = levelForMagnitude(table, codeMagnitude(code)) * step;
    return code < 0 ? -v : v;
}
} // namespace

double finishLegacySample(LegacyChannel& ch, const SamplePlan<double>& plan, int32_t code, double& step, float& plane,
                          float& sumOfSquares)
{
    const double v = legacyValue(ch.quantizer.table, code, plan.step);
    // The energy averages the decoded difference v, not the full sample x. It takes effect from
    // the next sample on, as this one's step is already fixed in the plan.
    ch.state.energy = (ch.quantizer.newWeight * v) * v + ch.quantizer.oldWeight * ch.state.energy;
    const double x = plan.prediction + v;
    auto& h = ch.history;
    h.ring[h.writePos] = x;
    h.writePos = (h.writePos + 1) % 16;
    plane = static_cast<float>(x);
    // Kept per sample because the third channel derives its own step from it later.
    step = plan.step;
    // The addition is done in double, but the running sum is rounded to float after every sample.
    sumOfSquares = static_cast<float>(static_cast<double>(sumOfSquares) + x * x);
    return x;
}

SamplePlan<double> prepareLegacyQuadSample(LegacyPredictor<6>& predictor, ChannelHistory<double>& history,
                                           double stepA, double stepB)
{
    const double p = predictor.predict(history);
    // The larger of the two steps divided by about the square root of 2, at least 0.02: steps 0.1
    // and 0.06 give roughly 0.0707. A NaN also ends at 0.02.
    double t = (stepA < stepB ? stepB : stepA) / static_cast<double>(1.4142f);
    if (!(t > 0.02))
        t = 0.02;
    return {p, t};
}

double finishLegacyQuadSample(const LegacyQuantizer& quantizer, ChannelHistory<double>& history,
                              const SamplePlan<double>& plan, int32_t code, float& plane)
{
    const double x = plan.prediction + legacyValue(quantizer.table, code, plan.step);
    history.ring[history.writePos] = x;
    // The modulus must equal the predictor's 6 taps, just as the first two channels wrap at 16.
    history.writePos = (history.writePos + 1) % 6;
    plane = static_cast<float>(x);
    return x;
}

LegacyCodecState::LegacyCodecState()
{
    quantizers[0] = std::make_unique<LegacyQuantizer>();
    quantizers[1] = std::make_unique<LegacyQuantizer>();
}

// Reads 36 bytes, 18 per channel: 16 history samples from oldest to newest, then the energy, then
// the step.
void LegacyCodecState::resetStreamState(const uint8_t* channelRecords, DecodingContext& context)
{
    for (int j = 0; j < 2; ++j) {
        const uint8_t* record = channelRecords + 18 * j;
        auto& h = context.doubleHistories[static_cast<size_t>(j)];
        auto& s = context.doubleStepStates[static_cast<size_t>(j)];
        // Maps a byte to the range from -1 to just below 1: 0 gives -1, 128 gives 0, 255 gives
        // about 0.992.
        for (int i = 0; i < 16; ++i)
            h.ring[static_cast<size_t>(i)] = (static_cast<double>(record[i]) - 128.0) / 128.0;
        h.writePos = 0;
        s.energy = (static_cast<double>(record[16]) * (1.0 / 255.0)) * 0.05;
        // The byte spans 0 to 8 and is then squared, so the factor spans 0 to about 64; 51 gives
        // 1.6 and then 2.56.
        const double step = (static_cast<double>(record[17]) * 8.0) * (1.0 / 255.0);
        s.stepFactor = step * step;
    }
    // The third channel has no record and starts from silence.
    auto& c = context.doubleHistories[2];
    for (int i = 0; i < 6; ++i)
        c.ring[static_cast<size_t>(i)] = 0.0;
    c.writePos = 0;
    context.bitReservoir = 0;
}

LegacyEscapeRange LegacyCodecState::setBitrate(uint32_t bitrate, DecodingContext& context)
{
    // Same order as the step states, so index j below pairs each table with its own channel.
    LegacyLevelTable* tables[3] = {&quantizers[0]->table, &quantizers[1]->table, &quantizerC.table};
    const LegacyEscapeRange range = rebuildLegacyLevelTables(bitrate, tables);
    for (int j = 0; j < 3; ++j)
        context.doubleStepStates[static_cast<size_t>(j)].levelCount = tables[j]->levelCount;
    // The step size and the bit budget both work from this capped copy.
    context.bitrate = std::min(bitrate, kLegacyMaxBitrate);
    return range;
}

void trackLegacyBitBudget(const BlockBudget& block, DecodingContext& context)
{
    const uint32_t bitrate = context.bitrate;
    // Microseconds times kbit/s over 1000 gives bits: 20000 at 64 makes 1280. The product is
    // formed in 64 bits because it can exceed 32.
    const auto expected = static_cast<uint32_t>(static_cast<int64_t>(block.blockMicroseconds)
                                                * static_cast<int64_t>(bitrate) / 1000);
    const uint32_t received = 8 * block.packetBytes;
    // Computed unsigned, where wrapping is defined. The debt is then limited to ten times the
    // bitrate, -640 at 64, while a surplus has no limit here.
    int32_t reservoir = static_cast<int32_t>(static_cast<uint32_t>(context.bitReservoir) + received - expected);
    const int32_t lowest = -10 * static_cast<int32_t>(bitrate);
    if (reservoir < lowest)
        reservoir = lowest;
    context.bitReservoir = reservoir;
    // The reservoir is added to the received bits, but a debt can take away at most a quarter.
    // With 1000 bits received and a reservoir of -280, 720 is raised to 750.
    int64_t effective = int64_t{received} + std::max<int64_t>(reservoir, -int64_t{received});
    effective = std::max<int64_t>(effective, 3 * (received / 4));
    const float level = std::sqrt(block.sumOfSquares / static_cast<float>(std::max(block.summedSamples, 1u)));
    // Must precede the division by expected; the reservoir has already been updated by then.
    if (expected == 0)
        return; // an empty block (or no bitrate) says nothing about the rate
    const double r = static_cast<double>(effective) / static_cast<double>(expected);
    for (int j = 0; j < 2; ++j) {
        double& x = context.doubleStepStates[static_cast<size_t>(j)].stepFactor;
        // Works out to x + (r - 1) above the expected rate and x - (1 - r) / 2 below it: r = 1.25
        // adds 0.25, r = 0.75 takes off 0.125. Near silence the lowering is skipped, and the
        // factor never drops below 0.
        if (static_cast<uint64_t>(effective) >= expected)
            x = 0.5 * x + 0.5 * (x + 2.0 * (r - 1.0));
        else if (static_cast<double>(level) >= 0.0001)
            x = std::max(0.5 * x + 0.5 * (x - (1.0 - r)), 0.0);
    }
}

std::unique_ptr<LegacyDecoder> LegacyDecoder::create(QuillmuxInstanceConfig* /*config*/, CodecReporter reporter)
{
    // Allocation failure is turned into a logged null result, so callers must test the pointer.
    try {
        auto codec = std::make_unique<LegacyCodecState>();
        return std::unique_ptr<LegacyDecoder>(new LegacyDecoder(std::move(codec)));
    } catch (const std::bad_alloc&) {
        reporter.note(QuillLogger::kCritical, "Cannot build the stream decoder: out of memory");
    }
    return nullptr;
}

LegacyDecoder::LegacyDecoder(std::unique_ptr<LegacyCodecState> codec) : codec_(std::move(codec)) {}

LegacyDecoder::~LegacyDecoder() = default;

bool LegacyDecoder::reconstruct(const BlockCodes& codes, SamplePlanes& planes, uint32_t n, float& energy,
                                uint32_t& samples, DecodingContext& context)
{
    // Checked before anything is touched, so a refused block leaves histories and planes as they
    // were.
    if (n > kMaxChannelSamples || n > planes.length)
        return false;
    LegacyCodecState& c = *codec_;
    LegacyChannel channelA = c.channel(0, context);
    LegacyChannel channelB = c.channel(1, context);
    const uint32_t bitrate = context.bitrate;
    float sumA = 0.0f;
    float sumB = 0.0f;
    float* planeA = planes.plane(0);
    float* planeB = planes.plane(1);
    for (uint32_t i = 0; i < n; ++i) {
        SamplePlan<double> planA;
        SamplePlan<double> planB;
        prepareLegacySamplesTogether(channelA, channelB, bitrate, planA, planB);
        finishLegacySample(channelA, planA, codes.codesA[i], c.stepA[i], planeA[i], sumA);
        finishLegacySample(channelB, planB, codes.codesB[i], c.stepB[i], planeB[i], sumB);
    }

    auto& historyC = context.doubleHistories[2];
    float* planeC = planes.plane(2);
    // Needs stepA and stepB of the same index, so it cannot start before the loop above has filled
    // them.
    for (uint32_t i = 0; i < n; ++i) {
        const SamplePlan<double> plan = prepareLegacyQuadSample(c.predictorC, historyC, c.stepA[i], c.stepB[i]);
        finishLegacyQuadSample(c.quantizerC, historyC, plan, codes.codesC[i], planeC[i]);
    }
    // This version carries no intervals: its blocks store zeros there, never
    // what an earlier block of another version left.
    std::fill_n(planes.plane(3), n, 0.0f);
    std::fill_n(planes.plane(4), n, 0.0f);
    // Only the first two channels count, hence 2 * n samples; energy over samples is their mean
    // square.
    energy = sumA + sumB;
    samples = 2 * n;
    return true;
}

} // namespace codec
