// The linear-prediction analyses against a literal transcription of their
// definition (fill, two taper passes, autocorrelation with its fixed split
// into partial sums, guarded Levinson-Durbin), bit for bit, over long random
// runs that wrap the rings, restart after resets and, for the version-3 main
// channels, slide the cached middle sums for hundreds of thousands of steps.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codec/linear_predictor.h"

namespace {

// ---- the literal reference ------------------------------------------------
// Written from the format's description, without the shortcuts of the real
// code (no lane arrays, no shared helpers): one plain loop per sentence.
template <class T>
struct ReferenceAnalysis {
    uint32_t N, P, span, lanes;
    int rowRule; // 16, 6 (by count) or the fixed row
    bool cachedMiddle;

    std::vector<T> buf;   // 16 zeros of lead pad, then N entries
    std::vector<double> middle;
    bool stale = true;
    std::vector<std::vector<T>> a;

    ReferenceAnalysis(uint32_t n, uint32_t p, uint32_t s, uint32_t l, int rule, bool cached)
        : N(n), P(p), span(s), lanes(l), rowRule(rule), cachedMiddle(cached), buf(16 + n), middle(12),
          a(p + 1, std::vector<T>(p + 1))
    {
    }

    T& b(int64_t i) { return buf[static_cast<size_t>(16 + i)]; }

    static double hamming(int k, int j) { return 0.54 - 0.46 * std::cos(2.0 * M_PI * j / (2.0 * k - 1.0)); }
    static T weight(int k, int entry)
    {
        if (k == 0)
            return T(1);
        if (entry < k)
            return static_cast<T>(hamming(k, entry));
        if (entry >= 32 - k)
            return static_cast<T>(hamming(k, entry - 32 + 2 * k));
        return T(1);
    }

    int row(uint32_t n) const
    {
        if (rowRule == 16 || rowRule == 6) {
            uint32_t m = n - static_cast<uint32_t>(rowRule);
            if (m >= 16)
                m = 16;
            return static_cast<int>(((m / 2) * 2 + static_cast<uint32_t>(rowRule)) / 2);
        }
        return rowRule;
    }

    // Sum of the products b(q - lag) * b(q) for q in [from, to), split by q mod lanes, combined in order.
    T lagSum(uint32_t lag, uint32_t from, uint32_t to)
    {
        T s[4] = {0, 0, 0, 0};
        for (uint32_t q = from; q < to; ++q)
            s[q % lanes] = s[q % lanes] + b(int64_t(q) - lag) * b(q);
        return lanes == 2 ? s[0] + s[1] : ((s[0] + s[1]) + s[2]) + s[3];
    }

    void run(const ChannelHistory<T>& h, ChannelHistory<T>* state)
    {
        const uint32_t n = std::min(h.storedCount, N);
        for (uint32_t i = 0; i < N; ++i)
            b(i) = T(0);
        for (uint32_t i = 0; i < n; ++i)
            b(N - n + i) = h.ring[(h.writePos + N * 4 - n + i) % N];
        const int k = row(n);
        for (uint32_t j = 0; j < span; ++j)
            if (N - n + j < N)
                b(N - n + j) = b(N - n + j) * weight(k, static_cast<int>(j));
        for (uint32_t j = 0; j < span; ++j)
            b(N - span + j) = b(N - span + j) * weight(k, static_cast<int>(32 - span + j));

        std::vector<T> r(P + 1);
        if (cachedMiddle) {
            stale = state->rebuildSums || n < N;
            for (uint32_t lag = 0; lag <= P; ++lag) {
                const uint32_t g = 4 * (lag / 4);
                if (n < N) {
                    r[lag] = lagSum(lag, g, N);
                    continue;
                }
                const double m = stale ? double(lagSum(lag, g + 12, 308)) : state->runningSums[lag];
                T s[4] = {0, 0, 0, 0};
                for (uint32_t q = g; q < g + 12; ++q)
                    s[q % 4] = s[q % 4] + b(int64_t(q) - lag) * b(q);
                for (uint32_t q = 308; q < 320; ++q)
                    s[q % 4] = s[q % 4] + b(int64_t(q) - lag) * b(q);
                r[lag] = T(m) + (((s[0] + s[1]) + s[2]) + s[3]);
                const T in = b(308 - lag) * b(308);
                const T out = b(g + 12 - lag) * b(g + 12);
                state->runningSums[lag] = m + double(T(in - out));
            }
            state->rebuildSums = n < N;
        } else {
            for (uint32_t lag = 0; lag <= P; ++lag)
                r[lag] = lagSum(lag, lanes == 4 ? 4 * (lag / 4) : 0, N);
        }

        const T F = sizeof(T) == 8 ? T(DBL_MIN) : T(0x1p-114f);
        auto g = [&](T e) { return e > F ? e : F; };
        T k1 = (T(1) / g(r[0])) * r[1];
        a[1][1] = k1;
        T e = (T(1) - k1 * k1) * r[0];
        for (uint32_t m = 1; m < P; ++m) {
            const T v = T(1) / g(e);
            T acc = 0;
            for (uint32_t i = 1; i <= m; ++i)
                acc = acc + a[m][i] * r[m + 1 - i];
            const T kk = (r[m + 1] - acc) * v;
            for (uint32_t i = 1; i <= m; ++i)
                a[m + 1][i] = a[m][i] - kk * a[m][m + 1 - i];
            a[m + 1][m + 1] = kk;
            e = e * (T(1) - kk * kk);
        }
    }
};

template <class T>
uint64_t bits(T v)
{
    uint64_t out = 0;
    std::memcpy(&out, &v, sizeof v);
    return out;
}

// Runs `steps` analyses on a history that grows by one random sample per
// step, resetting now and then to `seedCount` samples, and compares rows 1..P.
template <class Predictor>
void compareWithReference(ReferenceAnalysis<typename Predictor::T> reference, uint32_t seedCount, int steps,
                          uint32_t seed)
{
    using T = typename Predictor::T;
    constexpr uint32_t N = Predictor::N;
    constexpr uint32_t P = Predictor::P;
    auto predictor = std::make_unique<Predictor>();
    auto history = std::make_unique<ChannelHistory<T>>();
    auto referenceHistory = std::make_unique<ChannelHistory<T>>();
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> sample(-1.0, 1.0);
    std::uniform_int_distribution<int> resetChance(0, 5'000);
    auto reset = [&] {
        *history = ChannelHistory<T>();
        for (uint32_t i = 0; i < seedCount; ++i)
            history->ring[i] = static_cast<T>(sample(rng));
        history->writePos = history->storedCount = seedCount;
        *referenceHistory = *history;
    };
    reset();
    bool justReset = true;
    for (int step = 0; step < steps; ++step) {
        // Mostly as a decoder runs through a block (the history one sample
        // on since the last analysis), now and then as at a block's start.
        T r[P + 1];
        predictor->correlate(*history, r, !justReset && step % 7 != 0);
        predictor->recurse(r);
        justReset = false;
        reference.run(*referenceHistory, referenceHistory.get());
        for (uint32_t m = 1; m <= P; ++m)
            for (uint32_t i = 1; i <= m; ++i)
                ASSERT_EQ(bits(predictor->coefficients[m][i]), bits(reference.a[m][i]))
                    << "step " << step << " row " << m << " entry " << i << ": " << predictor->coefficients[m][i]
                    << " vs " << reference.a[m][i];
        if (resetChance(rng) == 0) {
            reset();
            justReset = true;
            continue;
        }
        // A real decoder appends a sample near the prediction; random ones serve as well.
        const T x = static_cast<T>(sample(rng) * (step % 3 == 0 ? 1e-3 : 0.5));
        history->ring[history->writePos] = x;
        history->writePos = (history->writePos + 1) % N;
        history->storedCount += 1;
        referenceHistory->ring[referenceHistory->writePos] = x;
        referenceHistory->writePos = (referenceHistory->writePos + 1) % N;
        referenceHistory->storedCount += 1;
    }
}

// A million steps in optimised builds; unoptimised (sanitizer) builds run a
// tenth, which still slides the cached sums across many resets.
#ifdef NDEBUG
constexpr int kSteps = 1'000'000;
#else
constexpr int kSteps = 100'000;
#endif

} // namespace

TEST(LinearPredictionAnalysis, Version3MainChannelsEqualTheLiteralReferenceOverAMillionSlidingSteps)
{
    compareWithReference<codec::MainPredictorFloat>(ReferenceAnalysis<float>(320, 11, 8, 4, 8, true), 12, kSteps, 1);
}

TEST(LinearPredictionAnalysis, Version3ChannelCEqualsTheLiteralReference)
{
    compareWithReference<codec::ShortPredictorFloat>(ReferenceAnalysis<float>(32, 3, 4, 4, 4, false), 4, kSteps, 2);
}

TEST(LinearPredictionAnalysis, Version12MainChannelsEqualTheLiteralReference)
{
    compareWithReference<codec::MainPredictorDouble>(ReferenceAnalysis<double>(128, 15, 16, 4, 16, false), 16, kSteps / 5, 3);
}

TEST(LinearPredictionAnalysis, Version12ChannelCEqualsTheLiteralReference)
{
    compareWithReference<codec::ShortPredictorDouble>(ReferenceAnalysis<double>(64, 5, 16, 2, 6, false), 6, kSteps, 4);
}

TEST(LinearPredictionAnalysis, WindowRowsFollowTheFormat)
{
    const auto& w = codec::taperWindowTable();
    EXPECT_EQ(w[8][0], 0.54 - 0.46);
    EXPECT_NEAR(w[8][1], 0.119769, 1e-6);
    EXPECT_NEAR(w[8][7], 0.989948, 1e-6);
    EXPECT_EQ(w[8][8], 1.0);
    EXPECT_EQ(w[8][24], w[8][7]); // the falling half mirrors the rising one
    // Float row 4 of the version-3 channel C.
    const float row4[] = {0.08f, 0.2531947f, 0.6423596f, 0.9544457f};
    for (int j = 0; j < 4; ++j) {
        EXPECT_NEAR(static_cast<float>(w[4][static_cast<size_t>(j)]), row4[j], 1e-7f);
        EXPECT_NEAR(static_cast<float>(w[4][static_cast<size_t>(31 - j)]), row4[j], 1e-7f);
    }
    for (double v : w[0])
        EXPECT_EQ(v, 1.0);
}

TEST(LinearPredictionAnalysis, SixteenSeedsOfHalfPredictTowardsThem)
{
    // Just after a version 1-2 reset: 16 samples of 0.5 weighted by the
    // 16-point window; the order-15 prediction of the next sample is positive
    // and below the level (a predictor that predicts, with the right sign).
    auto predictor = std::make_unique<codec::MainPredictorDouble>();
    auto history = std::make_unique<ChannelHistory<double>>();
    for (int i = 0; i < 16; ++i)
        history->ring[static_cast<size_t>(i)] = 0.5;
    history->writePos = history->storedCount = 16;
    predictor->analyse(*history);
    double p = 0;
    for (int k = 1; k <= 15; ++k)
        p += predictor->coefficients[15][k] * 0.5;
    EXPECT_GT(p, 0.3);
    EXPECT_LT(p, 0.6);
    // An empty history gives all-zero coefficients.
    auto empty = std::make_unique<ChannelHistory<double>>();
    predictor->analyse(*empty);
    for (int k = 1; k <= 15; ++k)
        EXPECT_EQ(predictor->coefficients[15][k], 0.0);
}

namespace {

// Chooses an edge-sum form for one test and puts the default back after it.
// use() is false for a form this processor lacks (the choice then falls back).
class CorrelationKernelChoice {
public:
    CorrelationKernelChoice() : saved_(codec::correlationKernelInUse()) {}
    ~CorrelationKernelChoice() { codec::chooseCorrelationKernel(saved_); }
    bool use(codec::CorrelationKernel kernel)
    {
        codec::chooseCorrelationKernel(kernel);
        return codec::correlationKernelInUse() == kernel;
    }

private:
    codec::CorrelationKernel saved_;
};

// Fills `buffer` with values of mixed magnitudes: every third round at unit
// magnitude, the others spread over 2^-range..2^range, and in the last of
// each three rounds some zeros and subnormal values (2^subnormalExponent).
template <class T>
void fillMixedMagnitudes(T* buffer, uint32_t count, std::mt19937& rng, int round, int range, int subnormalExponent)
{
    std::uniform_real_distribution<T> unit(-1, 1);
    std::uniform_int_distribution<int> exponent(-range, range);
    std::uniform_int_distribution<int> kind(0, 15);
    for (uint32_t i = 0; i < count; ++i) {
        const int k = kind(rng);
        if (round % 3 == 2 && k == 0)
            buffer[i] = 0;
        else if (round % 3 == 2 && k == 1)
            buffer[i] = std::ldexp(unit(rng), subnormalExponent);
        else
            buffer[i] = std::ldexp(unit(rng), round % 3 == 0 ? 0 : exponent(rng));
    }
}

} // namespace

// The vector edge sums of the version-3 main channels are the portable
// loop's bits, on buffers with tiny, huge and cancelling values (where any
// other order of additions would round differently).
TEST(LinearPredictionAnalysis, VectorEdgeCorrelationsAreThePortableBits)
{
    auto predictor = std::make_unique<codec::MainPredictorFloat>();
    float probe[12];
    if (!codec::vectorEdgeCorrelations(predictor->buffer, probe))
        GTEST_SKIP() << "no vector kernel on this processor";
    CorrelationKernelChoice choice;
    for (const codec::CorrelationKernel kernel : {codec::CorrelationKernel::avx2, codec::CorrelationKernel::avx512}) {
        if (!choice.use(kernel))
            continue;
        SCOPED_TRACE(kernel == codec::CorrelationKernel::avx512 ? "AVX-512" : "AVX2");
        std::mt19937 rng(29);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        std::uniform_int_distribution<int> exponent(-30, 30);
        for (int round = 0; round < 2000; ++round) {
            for (uint32_t i = 0; i < 320; ++i)
                predictor->buffer[i] = std::ldexp(unit(rng), round % 2 == 0 ? 0 : exponent(rng));
            float edges[12];
            ASSERT_TRUE(codec::vectorEdgeCorrelations(predictor->buffer, edges));
            for (uint32_t lag = 0; lag <= 11; ++lag) {
                const uint32_t g = codec::MainPredictorFloat::lagStart(lag);
                float sums[4] = {};
                predictor->accumulate(sums, lag, g, g + 12);
                predictor->accumulate(sums, lag, 308, 320);
                ASSERT_EQ(bits(codec::MainPredictorFloat::combine(sums)), bits(edges[lag]))
                    << "round " << round << " lag " << lag;
            }
        }
    }
}

// One sliding step of the version-3 main channels in vectors (edges, r from
// the running middle sums, the sums slid on) gives the portable step's bits,
// with the running sums far from and near to cancelling.
TEST(LinearPredictionAnalysis, VectorSlidingStepIsThePortableBits)
{
    auto predictor = std::make_unique<codec::MainPredictorFloat>();
    double probeSums[16] = {};
    float probe[12];
    if (!codec::vectorSlidingCorrelations(predictor->buffer, probeSums, probe))
        GTEST_SKIP() << "no vector kernel on this processor";
    CorrelationKernelChoice choice;
    for (const codec::CorrelationKernel kernel : {codec::CorrelationKernel::avx2, codec::CorrelationKernel::avx512}) {
        if (!choice.use(kernel))
            continue;
        SCOPED_TRACE(kernel == codec::CorrelationKernel::avx512 ? "AVX-512" : "AVX2");
        std::mt19937 rng(3029);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        std::uniform_int_distribution<int> exponent(-30, 30);
        for (int round = 0; round < 2000; ++round) {
            for (uint32_t i = 0; i < 320; ++i)
                predictor->buffer[i] = std::ldexp(unit(rng), round % 2 == 0 ? 0 : exponent(rng));
            double running[16] = {};
            for (uint32_t lag = 0; lag <= 11; ++lag)
                running[lag] = std::ldexp(static_cast<double>(unit(rng)), exponent(rng));
            double expectedSums[16];
            std::memcpy(expectedSums, running, sizeof running);
            // The step with the newest sample given apart: the buffer's own
            // entry 319 (here a value far off) is not read.
            double runningApart[16];
            std::memcpy(runningApart, running, sizeof running);
            float rApart[12];
            const float newest = predictor->buffer[319];
            predictor->buffer[319] = 1e30f;
            const bool apart = codec::vectorSlidingCorrelationsWithNewest(predictor->buffer, newest, runningApart, rApart);
            predictor->buffer[319] = newest;
            float r[12];
            ASSERT_TRUE(codec::vectorSlidingCorrelations(predictor->buffer, running, r));
            ASSERT_EQ(apart, kernel == codec::CorrelationKernel::avx512);
            if (apart) {
                ASSERT_EQ(std::memcmp(rApart, r, sizeof r), 0) << "round " << round;
                ASSERT_EQ(std::memcmp(runningApart, running, sizeof running), 0) << "round " << round;
            }
            const float* x = predictor->buffer;
            for (uint32_t lag = 0; lag <= 11; ++lag) {
                const uint32_t g = codec::MainPredictorFloat::lagStart(lag);
                float sums[4] = {};
                predictor->accumulate(sums, lag, g, g + 12);
                predictor->accumulate(sums, lag, 308, 320);
                const double middle = expectedSums[lag];
                const float expectedR = static_cast<float>(middle) + codec::MainPredictorFloat::combine(sums);
                const float change = x[308 - lag] * x[308] - x[g + 12 - lag] * x[g + 12];
                expectedSums[lag] = middle + static_cast<double>(change);
                ASSERT_EQ(bits(expectedR), bits(r[lag])) << "round " << round << " lag " << lag;
                ASSERT_EQ(bits(expectedSums[lag]), bits(running[lag])) << "round " << round << " lag " << lag;
            }
            for (uint32_t lag = 12; lag < 16; ++lag)
                ASSERT_EQ(running[lag], 0.0) << "lag " << lag << " is not the kernel's to write";
        }
    }
}

// The vector correlation sums of the version-3 channel C are the portable
// loop's bits, on buffers of mixed magnitudes with zeros and subnormals.
TEST(LinearPredictionAnalysis, VectorShortCorrelationsAreThePortableBits)
{
    auto predictor = std::make_unique<codec::ShortPredictorFloat>();
    float probe[4];
    if (!codec::vectorShortCorrelations(predictor->buffer, probe))
        GTEST_SKIP() << "no vector kernel on this processor";
    std::mt19937 rng(3229);
    for (int round = 0; round < 4000; ++round) {
        fillMixedMagnitudes(predictor->buffer, 32, rng, round, 30, -130);
        float r[4];
        ASSERT_TRUE(codec::vectorShortCorrelations(predictor->buffer, r));
        for (uint32_t lag = 0; lag <= 3; ++lag) {
            float sums[4] = {};
            predictor->accumulate(sums, lag, 0, 32);
            ASSERT_EQ(bits(codec::ShortPredictorFloat::combine(sums)), bits(r[lag])) << "round " << round << " lag " << lag;
        }
    }
}

// The same for the versions 1-2 channel C (two partial sums per lag).
TEST(LinearPredictionAnalysis, VectorShortDoubleCorrelationsAreThePortableBits)
{
    auto predictor = std::make_unique<codec::ShortPredictorDouble>();
    double probe[6];
    if (!codec::vectorShortCorrelations(predictor->buffer, probe))
        GTEST_SKIP() << "no vector kernel on this processor";
    std::mt19937 rng(3329);
    for (int round = 0; round < 4000; ++round) {
        fillMixedMagnitudes(predictor->buffer, 64, rng, round, 60, -1030);
        double r[6];
        ASSERT_TRUE(codec::vectorShortCorrelations(predictor->buffer, r));
        for (uint32_t lag = 0; lag <= 5; ++lag) {
            double sums[4] = {};
            predictor->accumulate(sums, lag, 0, 64);
            ASSERT_EQ(bits(codec::ShortPredictorDouble::combine(sums)), bits(r[lag])) << "round " << round << " lag " << lag;
        }
    }
}

// The vector correlation sums of the versions 1-2 main channels are the
// portable loop's bits, on buffers of mixed magnitudes with zeros and
// subnormal values among them.
TEST(LinearPredictionAnalysis, VectorMainCorrelationsAreThePortableBits)
{
    auto predictor = std::make_unique<codec::MainPredictorDouble>();
    double probe[16];
    if (!codec::vectorMainCorrelations(predictor->buffer, probe))
        GTEST_SKIP() << "no vector kernel on this processor";
    CorrelationKernelChoice choice;
    for (const codec::CorrelationKernel kernel : {codec::CorrelationKernel::avx2, codec::CorrelationKernel::avx512}) {
        if (!choice.use(kernel))
            continue;
        SCOPED_TRACE(kernel == codec::CorrelationKernel::avx512 ? "AVX-512" : "AVX2");
        std::mt19937 rng(1229);
        for (int round = 0; round < 2000; ++round) {
            // Subnormal values among them, whose products vanish.
            fillMixedMagnitudes(predictor->buffer, 128, rng, round, 60, -1030);
            double r[16];
            ASSERT_TRUE(codec::vectorMainCorrelations(predictor->buffer, r));
            for (uint32_t lag = 0; lag <= 15; ++lag) {
                double sums[4] = {};
                predictor->accumulate(sums, lag, codec::MainPredictorDouble::lagStart(lag), 128);
                ASSERT_EQ(bits(codec::MainPredictorDouble::combine(sums)), bits(r[lag]))
                    << "round " << round << " lag " << lag;
            }
        }
    }
}

// Version 0's sixteen sums (lag k over ascending j = 0..15-k, from 0.0) in
// vector lanes: the bits of the portable loop on mixed magnitudes, zeros,
// subnormals, negative zeros and, now and then, an infinity or a NaN (where
// a lane that has run out must add nothing, not a NaN product).
TEST(LinearPredictionAnalysis, VectorLegacyCorrelationsAreThePortableBits)
{
    double buffer[16] = {};
    double r[16];
    if (!codec::vectorLegacyCorrelations(buffer, r))
        GTEST_SKIP() << "no vector kernel on this processor";
    std::mt19937 rng(1230);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-60, 60);
    std::uniform_int_distribution<int> kind(0, 31);
    for (int round = 0; round < 4000; ++round) {
        for (double& value : buffer) {
            const int k = kind(rng);
            if (round % 4 == 3 && k == 0)
                value = round % 8 == 3 ? 0.0 : -0.0;
            else if (round % 4 == 3 && k == 1)
                value = std::ldexp(unit(rng), -1030); // subnormal, and its products vanish
            else if (round % 4 == 2 && k == 2)
                value = rng() % 2 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
            else if (round % 4 == 2 && k == 3)
                value = std::numeric_limits<double>::quiet_NaN();
            else
                value = std::ldexp(unit(rng), round % 4 == 0 ? 0 : exponent(rng));
        }
        ASSERT_TRUE(codec::vectorLegacyCorrelations(buffer, r));
        for (int lag = 0; lag < 16; ++lag) {
            double sum = 0.0;
            for (int j = 0; j + lag < 16; ++j)
                sum += buffer[j] * buffer[j + lag];
            if (std::isnan(sum))
                ASSERT_TRUE(std::isnan(r[lag])) << "round " << round << " lag " << lag;
            else
                ASSERT_EQ(bits(sum), bits(r[lag])) << "round " << round << " lag " << lag;
        }
    }
}

// The two main channels' recursions run together, one channel per vector
// lane (version 3: with channel C's in a third lane); each channel's
// predictor row must be the bits of its own recursion,
// on correlations from real buffers and on hostile ones: mixed magnitudes,
// zeros, a zero or negative energy, values in the subnormal range (where
// the floor guards the divisor) and, now and then, an infinity or a NaN
// (NaN results only have to be NaN: their payload is not part of the format).
template <class Predictor>
class RecursionTogether : public ::testing::Test {};
using MainPredictors = ::testing::Types<codec::MainPredictorFloat, codec::MainPredictorDouble>;
TYPED_TEST_SUITE(RecursionTogether, MainPredictors);

TYPED_TEST(RecursionTogether, EachChannelGetsTheBitsOfItsOwnRecursion)
{
    using Predictor = TypeParam;
    using T = typename Predictor::T;
    constexpr uint32_t P = Predictor::P;
    auto alone = std::make_unique<Predictor>();
    auto a = std::make_unique<Predictor>();
    auto b = std::make_unique<Predictor>();
    auto history = std::make_unique<ChannelHistory<T>>();
    auto shortAlone = std::make_unique<codec::ShortPredictorFloat>();
    auto shortTogether = std::make_unique<codec::ShortPredictorFloat>();
    auto shortHistory = std::make_unique<ChannelHistory<float>>();
    std::mt19937 rng(2929);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(std::numeric_limits<T>::min_exponent - 30, 40);
    std::uniform_int_distribution<int> kind(0, 9);
    auto hostile = [&](auto& r) {
        const uint32_t count = static_cast<uint32_t>(std::size(r));
        for (uint32_t lag = 0; lag < count; ++lag) {
            switch (kind(rng)) {
            case 0:
                r[lag] = T(0);
                break;
            case 1:
                r[lag] = std::numeric_limits<T>::denorm_min() * static_cast<T>(1 + kind(rng));
                break;
            default:
                r[lag] = static_cast<T>(std::ldexp(unit(rng), exponent(rng)));
            }
        }
        if (kind(rng) == 0)
            r[static_cast<uint32_t>(kind(rng)) % count] = kind(rng) < 5 ? std::numeric_limits<T>::infinity() : std::nan("");
    };
    auto fromBuffer = [&](T (&r)[P + 1]) {
        *history = ChannelHistory<T>();
        const uint32_t count = 1 + static_cast<uint32_t>(rng() % (2 * Predictor::N));
        for (uint32_t i = 0; i < count; ++i) {
            history->ring[history->writePos] = static_cast<T>(unit(rng));
            history->writePos = (history->writePos + 1) % Predictor::N;
            history->storedCount += 1;
        }
        history->rebuildSums = true;
        alone->correlate(*history, r);
    };
    auto same = [](T x, T y) { return (std::isnan(x) && std::isnan(y)) || bits(x) == bits(y); };
    for (int round = 0; round < 20'000; ++round) {
        T ra[P + 1];
        T rb[P + 1];
        if (round % 2 == 0) {
            fromBuffer(ra);
            fromBuffer(rb);
        } else {
            hostile(ra);
            hostile(rb);
        }
        if (round % 7 == 3)
            ra[0] = -ra[0];
        // Version 3 also runs channel C's recursion in the spare lane.
        for (const bool withShort : {false, true}) {
            if (withShort && !std::is_same_v<T, float>)
                continue;
            SCOPED_TRACE(withShort ? "with channel C" : "two channels");
            if (withShort) {
                if constexpr (std::is_same_v<T, float>) {
                    float rc[codec::ShortPredictorFloat::P + 1];
                    if (round % 2 == 0) {
                        *shortHistory = ChannelHistory<float>();
                        const uint32_t count = 1 + static_cast<uint32_t>(rng() % 64);
                        for (uint32_t i = 0; i < count; ++i) {
                            shortHistory->ring[shortHistory->writePos] = static_cast<float>(unit(rng));
                            shortHistory->writePos = (shortHistory->writePos + 1) % codec::ShortPredictorFloat::N;
                            shortHistory->storedCount += 1;
                        }
                        shortAlone->correlate(*shortHistory, rc);
                    } else {
                        hostile(rc);
                    }
                    Predictor::recurseWithShort(*a, ra, *b, rb, *shortTogether, rc);
                    shortAlone->recurse(rc);
                    for (uint32_t i = 1; i <= codec::ShortPredictorFloat::P; ++i)
                        ASSERT_TRUE(same(shortTogether->coefficients[codec::ShortPredictorFloat::P][i],
                                         shortAlone->coefficients[codec::ShortPredictorFloat::P][i]))
                            << "round " << round << " channel C entry " << i;
                }
            } else {
                Predictor::recurseTogether(*a, ra, *b, rb);
            }
            for (const auto& [together, r] : {std::pair{a.get(), &ra}, std::pair{b.get(), &rb}}) {
                alone->recurse(*r);
                for (uint32_t i = 1; i <= P; ++i)
                    ASSERT_TRUE(same(together->coefficients[P][i], alone->coefficients[P][i]))
                        << "round " << round << " entry " << i << ": " << together->coefficients[P][i] << " vs "
                        << alone->coefficients[P][i];
            }
        }
    }
}
