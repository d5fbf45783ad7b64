#include "codec/rate_control.h"

#include <algorithm>
#include <cmath>

namespace codec {

namespace {

constexpr float kStepFloorFloat = 0x1p-15f;
constexpr double kStepFloorDouble = 0x1p-15;
// The silence threshold of the budget: the single-precision value of 1e-4.
constexpr float kRmsThreshold = 1e-4f;

template <class T>
std::array<T, 66> makeExp2Table()
{
    std::array<T, 66> table{};
    // Long double first, so that the double entries are the nearest doubles.
    for (int k = 0; k < 66; ++k)
        table[static_cast<size_t>(k)] = static_cast<T>(static_cast<double>(std::exp2l(static_cast<long double>(k) / 64.0L)));
    return table;
}

// 2^i for the already clamped integer exponent, as the format forms it.
template <class T>
T powerOfTwo(int32_t i)
{
    if (i > 0)
        return static_cast<T>(1u << i);
    if (i < 0)
        return T(1) / static_cast<T>(1u << -i);
    return T(1);
}

template <class T>
T clampExponent(T x)
{
    // The largest magnitudes whose integer part (at most 31) still shifts exactly.
    const T lowest = std::nextafter(T(-32), T(0));
    const T highest = std::nextafter(T(32), T(0));
    // Written so that NaN lands on the lower bound.
    if (!(x >= lowest))
        return lowest;
    if (x > highest)
        return highest;
    return x;
}

// The budget of one block in bits, the reservoir update and the effective bit
// count (steps shared by both precisions, all integer).
struct ReservoirOutcome {
    int64_t expected;
    int64_t effective;
};

ReservoirOutcome updateReservoir(const BlockBudget& block, DecodingContext& stream)
{
    const int64_t rate = stream.rateExtension ? stream.budgetBitrate : stream.bitrate;
    // Only the low 32 bits of the quotient count, as a signed value; the
    // product is formed on unsigned 64 bits so that no input can overflow it.
    const uint64_t product = block.blockMicroseconds * static_cast<uint64_t>(rate);
    const auto expected = int64_t{static_cast<int32_t>(static_cast<uint32_t>(product / 1000u))};
    const int64_t used = std::min<int64_t>(8 * int64_t{block.packetBytes}, INT32_MAX);
    const int64_t cap = 10 * rate;
    int64_t reservoir = std::min<int64_t>(int64_t{stream.bitReservoir} + (expected - used), cap);
    reservoir = std::max<int64_t>(reservoir, kBitReservoirFloor);

    int64_t effective = used;
    if (stream.streamVersion < 2) {
        stream.bitReservoir = static_cast<int32_t>(reservoir);
        effective = std::max(used - reservoir, (3 * used) / 4);
    } else {
        if (stream.rateExtension && reservoir > 0)
            reservoir = 0;
        stream.bitReservoir = static_cast<int32_t>(reservoir);
        // Up to five block budgets of the deficit count, the nearest most.
        static constexpr int64_t kDivisors[5] = {32, 16, 8, 4, 2};
        int64_t remaining = reservoir;
        int64_t correction = 0;
        for (const int64_t divisor : kDivisors) {
            const int64_t portion = std::max(remaining, -expected);
            remaining -= portion;
            correction += portion / divisor;
        }
        if (reservoir > 0 && used > expected)
            effective = std::max(used - correction, expected);
        else if (reservoir < 0)
            effective = used - correction;
    }
    return {expected, effective};
}

float rmsOf(const BlockBudget& block)
{
    return std::sqrt(block.sumOfSquares / static_cast<float>(std::max(block.summedSamples, 1u)));
}

} // namespace

const std::array<float, 66>& exp2FractionTableFloat()
{
    static const std::array<float, 66> table = makeExp2Table<float>();
    return table;
}

const std::array<double, 66>& exp2FractionTableDouble()
{
    static const std::array<double, 66> table = makeExp2Table<double>();
    return table;
}

namespace {

// What differs between the two precisions of the rate control. The
// interpolation of exp2 rounds differently in each: the float form adds the
// upper term in double and rounds once, the double form rounds the fraction
// through float first.
template <class T>
struct RatePrecision;

template <>
struct RatePrecision<float> {
    static const std::array<float, 66>& exp2Table() { return exp2FractionTableFloat(); }
    static float interpolate(float d, float lower, float upper)
    {
        const float p = d * upper;
        return static_cast<float>((1.0 - static_cast<double>(d)) * static_cast<double>(lower) + static_cast<double>(p));
    }
    // The smallest step factor the budget leaves: the quantizer's nominal step.
    static float lowestFactor(const FloatQuantizer& q) { return q.step; }
    static auto& stepStates(DecodingContext& c) { return c.floatStepStates; }
};

template <>
struct RatePrecision<double> {
    static const std::array<double, 66>& exp2Table() { return exp2FractionTableDouble(); }
    static double interpolate(double d, double lower, double upper)
    {
        d = static_cast<double>(static_cast<float>(d));
        return (1.0 - d) * lower + d * upper;
    }
    // The smallest step factor the budget leaves: the quantizer's step floor.
    static double lowestFactor(const DoubleQuantizer& q) { return q.stepFloor; }
    static auto& stepStates(DecodingContext& c) { return c.doubleStepStates; }
};

template <class T>
T exp2InterpolatedIn(T x)
{
    const auto& table = RatePrecision<T>::exp2Table();
    x = clampExponent(x);
    const auto i = static_cast<int32_t>(x);
    T base = powerOfTwo<T>(i);
    T f = x - static_cast<T>(i);
    if (f < T(0)) {
        base = base * T(0.5);
        f = f + T(1);
    }
    const T s = f * T(64);
    const auto j = static_cast<int32_t>(s);
    return base * RatePrecision<T>::interpolate(s - static_cast<T>(j), table[static_cast<size_t>(j)],
                                                table[static_cast<size_t>(j + 1)]);
}

} // namespace

float exp2Interpolated(float x)
{
    return exp2InterpolatedIn(x);
}

double exp2Interpolated(double x)
{
    return exp2InterpolatedIn(x);
}

int32_t levelTableClass(uint32_t h)
{
    if (h < 200)
        return 0;
    if (h < 264)
        return 1;
    if (h < 328)
        return 2;
    if (h < 424)
        return 3;
    if (h < 528)
        return 4;
    if (h < 616)
        return 5;
    if (h < 712)
        return 6;
    return 7;
}

uint32_t setBitrate(const BitrateSettings& settings, DecodingContext& stream, FloatQuantizer& quantizerA,
                    FloatQuantizer& quantizerB)
{
    const uint32_t minimum = settings.extendedStream ? 160u : 320u;
    const uint32_t lowest = settings.halfRate ? minimum / 2 : minimum;
    const uint32_t rate = std::max(std::min(settings.bitrate, 1000u), lowest);
    const float floorValue = static_cast<float>(settings.floorFactor) * kStepFloorFloat;
    const uint32_t budget = std::max(std::min(settings.budgetBitrate, 1000u), lowest);

    stream.bitrate = rate;
    stream.halfRate = settings.halfRate;
    stream.rateExtension = settings.rateExtension;
    stream.budgetBitrate = budget;

    FloatQuantizer* quantizers[2] = {&quantizerA, &quantizerB};
    for (int channel = 0; channel < 2; ++channel) {
        FloatQuantizer& q = *quantizers[channel];
        ChannelStepState<float>& s = stream.floatStepStates[static_cast<size_t>(channel)];
        const uint32_t h = settings.halfRate ? 2 * rate : rate;
        s.tableIndex = levelTableClass(h);

        // Bits per code of the effective rate, each operation in single precision.
        const float hf = static_cast<float>(h);
        float x = 1000.0f * hf;
        x = x / 38400.0f;
        x = x * 0.5f;
        x = x - 0.35f;
        const float power = exp2Interpolated(x);

        const auto hs = static_cast<int32_t>(h);
        const float w1 = static_cast<float>(hs - 320) * 0.2f / 480.0f;
        const float w2 = static_cast<float>(hs - 576) * 0.25f / 224.0f;
        const float w3 = static_cast<float>(hs - 688) * 0.3f / 112.0f;
        const float boost = ((std::max(0.0f, w1) + 1.0f) + std::max(0.0f, w2)) + std::max(0.0f, w3);
        float step = (4.0f / power) * boost;

        if (h < 320) {
            const float t3 = static_cast<float>(hs * hs * hs) * -3.25849e-6f;
            const double t2 = static_cast<double>(static_cast<float>(hs * hs)) * 0.00291719;
            const float t1 = hf * 0.872836f;
            const double sum =
                (static_cast<double>(t3) + t2 - static_cast<double>(t1) + 90.35299682617188 - 1.016270637512207) / 100.0 +
                1.0;
            float correction = static_cast<float>(sum);
            if (settings.rateExtension)
                correction = correction + static_cast<float>(std::max(hs - 77, 0)) * 0.065f / 211.0f;
            step = step * correction;
        }

        q.step = step;
        // Written so that a stored factor that is not a number gives way to the step.
        s.stepFactor = s.stepFactor > step ? s.stepFactor : step;
        q.stepFloor = settings.rateExtension ? floorValue : kStepFloorFloat;
    }
    const auto& tableA = quantizerA.tables[static_cast<size_t>(stream.floatStepStates[0].tableIndex)];
    return static_cast<uint32_t>(tableA.levelCountLog2);
}

uint32_t setBitrate(const BitrateSettings& settings, DecodingContext& stream, DoubleQuantizer& quantizerA,
                    DoubleQuantizer& quantizerB)
{
    const uint32_t minimum = settings.halfRate ? 160u : 320u;
    const uint32_t rate = std::max(std::min(settings.bitrate, 576u), minimum);

    stream.budgetBitrate = minimum;
    stream.bitrate = rate;
    stream.rateExtension = false;
    stream.halfRate = settings.halfRate;

    DoubleQuantizer* quantizers[2] = {&quantizerA, &quantizerB};
    for (int channel = 0; channel < 2; ++channel) {
        const uint32_t h = settings.halfRate ? 2 * rate : rate;
        stream.doubleStepStates[static_cast<size_t>(channel)].tableIndex = levelTableClass(h);
        quantizers[channel]->stepFloor = kStepFloorDouble;
    }
    const auto& tableA = quantizerA.tables[static_cast<size_t>(stream.doubleStepStates[0].tableIndex)];
    return static_cast<uint32_t>(tableA.levelCountLog2);
}

namespace {

// The budget factor of one block, in the precision of its decoder: every
// step is done in T, as the bit-exact decoders of each precision expect.
template <class T>
T budgetGain(const BlockBudget& block, DecodingContext& stream, int32_t* effectiveOut, T* xOut)
{
    const ReservoirOutcome outcome = updateReservoir(block, stream);
    if (effectiveOut)
        *effectiveOut = static_cast<int32_t>(outcome.effective);
    T g = T(0.75);
    // A block without codes has no overshoot per code: it keeps the smallest factor.
    if (block.codeCount != 0) {
        const T x = static_cast<T>(outcome.effective - outcome.expected) / static_cast<T>(block.codeCount);
        if (xOut)
            *xOut = x;
        g = exp2Interpolated(x);
    }
    g = std::max(g, T(0.75));
    g = g + std::max(T(0), g - T(6));
    return g;
}

} // namespace

float budgetGainFloat(const BlockBudget& block, DecodingContext& stream, int32_t* effectiveOut, float* xOut)
{
    return budgetGain<float>(block, stream, effectiveOut, xOut);
}

double budgetGainDouble(const BlockBudget& block, DecodingContext& stream, int32_t* effectiveOut, double* xOut)
{
    return budgetGain<double>(block, stream, effectiveOut, xOut);
}

namespace {

template <class T, class Quantizer>
void trackBitBudgetIn(const BlockBudget& block, DecodingContext& stream, const Quantizer& quantizerA,
                      const Quantizer& quantizerB)
{
    const T g = budgetGain<T>(block, stream, nullptr, nullptr);
    const auto rms = static_cast<T>(rmsOf(block));
    const Quantizer* quantizers[2] = {&quantizerA, &quantizerB};
    for (int channel = 0; channel < 2; ++channel) {
        const Quantizer& q = *quantizers[channel];
        ChannelStepState<T>& s = RatePrecision<T>::stepStates(stream)[static_cast<size_t>(channel)];
        const bool aboveFloor = std::sqrt(s.energy) * s.stepFactor > q.stepFloor;
        if (g > T(1) || rms >= static_cast<T>(kRmsThreshold) || aboveFloor) {
            const T scaled = s.stepFactor * g;
            const T lowest = RatePrecision<T>::lowestFactor(q);
            s.stepFactor = scaled > lowest ? scaled : lowest; // not-a-number falls back to the lowest factor
        }
    }
}

} // namespace

void trackBitBudget(const BlockBudget& block, DecodingContext& stream, const FloatQuantizer& quantizerA,
                    const FloatQuantizer& quantizerB)
{
    trackBitBudgetIn<float>(block, stream, quantizerA, quantizerB);
}

void trackBitBudget(const BlockBudget& block, DecodingContext& stream, const DoubleQuantizer& quantizerA,
                    const DoubleQuantizer& quantizerB)
{
    trackBitBudgetIn<double>(block, stream, quantizerA, quantizerB);
}

} // namespace codec
