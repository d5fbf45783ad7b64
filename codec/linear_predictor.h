#pragma once
// Backward-adaptive linear prediction of the predictive decoders (stream
// versions 1 to 3). Before every sample the predictor is derived afresh from
// the channel's own reconstructed history: the newest N samples are copied
// out of the ring, both ends are tapered with halves of a Hamming window, the
// autocorrelation is taken with a fixed split into partial sums, and a
// Levinson-Durbin recursion gives the predictors of every order up to P.
//
// No coefficients travel in the stream: the encoder ran exactly this
// arithmetic, so the order of every sum and the precision of every product
// below are part of the format (the folder is built without contraction into
// fused multiply-adds).
//
// Four instances:
//   versions 1-2 main channels (A, B): double, N 128, order 15, span 16, window row by count
//   versions 1-2 channel C:            double, N 64,  order 5,  span 16, window row by count
//   version 3 main channels:           float,  N 320, order 11, span 8,  row 8, cached middle sums
//   version 3 channel C:               float,  N 32,  order 3,  span 4,  row 4
#include <algorithm>
#include <array>
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "stream/decoding_context.h"

namespace codec {

// 17 taper rows of 32: row 0 is all 1.0; row k holds the rising half of the
// 2k-point Hamming window h_k(j) = 0.54 - 0.46 cos(2 pi j / (2k - 1)) in
// entries 0..k-1, 1.0 in the middle and the falling half in entries 32-k..31.
// The rows are evaluated by that rule in double precision (one reading of the
// format's table; the float rows are these values rounded to float).
using TaperWindowTable = std::array<std::array<double, 32>, 17>;
const TaperWindowTable& taperWindowTable();

enum class WindowChoice {
    ByCountFrom16, // main channels of versions 1-2: k = ((min(n - 16, 16) & ~1) + 16) / 2, unsigned
    ByCountFrom6,  // channel C of versions 1-2:    k = ((min(n - 6, 16) & ~1) + 6) / 2, unsigned
    Fixed8,
    Fixed4,
};

template <class T, uint32_t RingLength, uint32_t Order, uint32_t Span, WindowChoice Window, uint32_t Lanes,
          bool CachedMiddle>
struct PredictorShape {
    using Sample = T;
    static constexpr uint32_t kRing = RingLength;
    static constexpr uint32_t kOrder = Order;
    static constexpr uint32_t kSpan = Span;
    static constexpr WindowChoice kWindow = Window;
    static constexpr uint32_t kLanes = Lanes; // partial sums per lag
    static constexpr bool kCachedMiddle = CachedMiddle;
};

using MainShapeDouble = PredictorShape<double, 128, 15, 16, WindowChoice::ByCountFrom16, 4, false>;
using ShortShapeDouble = PredictorShape<double, 64, 5, 16, WindowChoice::ByCountFrom6, 2, false>;
using MainShapeFloat = PredictorShape<float, 320, 11, 8, WindowChoice::Fixed8, 4, true>;
using ShortShapeFloat = PredictorShape<float, 32, 3, 4, WindowChoice::Fixed4, 4, false>;

// The energy floor of the recursion's divisor: the smallest normal double,
// or 2^-114 as a float (not the smallest normal float).
template <class T>
constexpr T recursionFloor()
{
    if constexpr (sizeof(T) == sizeof(double))
        return DBL_MIN;
    else
        return 0x1p-114f;
}

// A 16-byte vector of T (GCC's vector extension: every operator works lane
// by lane with the scalar's rounding, on any target).
template <class T>
struct LaneVector;
template <>
struct LaneVector<float> {
    typedef float Type __attribute__((vector_size(16)));
};
template <>
struct LaneVector<double> {
    typedef double Type __attribute__((vector_size(16)));
};

// The edges of the version-3 main channels' twelve correlation sums (entries
// g..g+11 and 308..319 of each lag's four partial sums, g = 4 * (lag / 4),
// combined as ((s0 + s1) + s2) + s3) from the analysis buffer, four lags per
// pass in vector registers, every lane the portable loop's operations in its
// order. False, with nothing written, where the portable form is in use.
// Reads entries -3 to 328 of the buffer (its zeros in front, room behind).
bool vectorEdgeCorrelations(const float* buffer, float (&edges)[12]);

// Which form the correlation kernels that have an AVX-512 form take (the
// version-3 edge sums, alone and within the sliding step, and the versions
// 1-2 main channels' sums): the widest the processor runs by default
// (AVX-512 holds all four lags of an edge pass, or two lags of a main pass,
// in one register). Tests choose each in turn to compare it with the
// portable loop; a form the processor lacks falls back to the next narrower
// one.
enum class CorrelationKernel { portable, avx2, avx512 };
void chooseCorrelationKernel(CorrelationKernel kernel);
CorrelationKernel correlationKernelInUse();

// The whole step of the version-3 main channels' correlation with valid
// running middle sums (runningSums[0..11]): the edges as above, then for each
// lag r = float(middle) + edge and the middle slid by one sample (the product
// entering at 308 less the one leaving at g + 12, added in double), four lags
// per pass, each lane the portable loop's operations. False, with nothing
// written, where the processor has no AVX2.
bool vectorSlidingCorrelations(const float* buffer, double* runningSums, float (&r)[12]);
// The same step with entry 319 of the buffer given as `newest` (the buffer's
// own entry 319 is not read): the newest sample, just decoded, goes straight
// into the sums instead of through memory, where the wide loads of the
// kernel would wait until its store reached the cache. False, with nothing
// written, unless the AVX-512 form is in use.
bool vectorSlidingCorrelationsWithNewest(const float* buffer, float newest, double* runningSums, float (&r)[12]);

// The four correlation sums of the version-3 channel C (N 32, four partial
// sums per lag over q = 0..31) from the analysis buffer, in AVX2 as above.
// False, with nothing written, where the processor has no AVX2.
bool vectorShortCorrelations(const float* buffer, float (&r)[4]);
// The six sums of the versions 1-2 channel C (N 64, two partial sums per
// lag, q even and q odd, over q = 0..63, combined as s0 + s1), likewise.
bool vectorShortCorrelations(const double* buffer, double (&r)[6]);

// The sixteen correlation sums of the versions 1-2 main channels (each lag's
// four partial sums over q from 4 * (lag / 4) to 127, combined as above)
// from the analysis buffer, four lags per pass in vector registers (AVX2, or
// AVX-512 as chosen above), every lane the portable loop's operations in its
// order. False, with nothing written, where the portable form is in use.
// Reads entries -3 to 128 of the buffer.
bool vectorMainCorrelations(const double* buffer, double (&r)[16]);

// The sixteen correlation sums of the version-0 main channels (lag k: one
// sum of buffer[j] * buffer[j + k] over ascending j = 0..15-k, from 0.0),
// four lags per AVX2 register, each lane its lag's sum in that order. Lanes
// whose lag has run out add +0.0, which leaves any sum as it is (a sum that
// starts at +0.0 never becomes -0.0). False, with nothing written, where the
// processor has no AVX2.
bool vectorLegacyCorrelations(const double (&buffer)[16], double (&r)[16]);

template <class Shape>
struct alignas(64) LinearPredictor {
    using T = typename Shape::Sample;
    static constexpr uint32_t N = Shape::kRing;
    static constexpr uint32_t P = Shape::kOrder;

    // The analysis buffer of N entries with 16 zeros in front (the
    // correlation reads up to P entries before entry 0) and room behind.
    alignas(64) T padded[16 + N + 24] = {};
    T* const buffer = padded + 16;
    alignas(64) T coefficients[P + 1][P + 1] = {};
    T predictionLimit = T(1.5);
    int32_t seedScale = 128;
    alignas(64) T window[17][32];

private:
    bool nextWindowReady_ = false; // prepareNextWindow() ran in the last call
    // Whether the version-3 main channels prepare each next window: only the
    // AVX-512 sums take the newest sample apart. Taken at construction and
    // at each clear() (a reset packet), not per sample; a kernel chosen in
    // between costs speed only, never bits (the sums check the kernel too).
    bool prepareWindows_ = false;

    static bool windowsWanted()
    {
        return Shape::kCachedMiddle && correlationKernelInUse() == CorrelationKernel::avx512;
    }

public:
    LinearPredictor() : prepareWindows_(windowsWanted())
    {
        static_assert(Shape::kLanes == 2 || Shape::kLanes == 4);
        const TaperWindowTable& table = taperWindowTable();
        for (int k = 0; k < 17; ++k)
            for (int j = 0; j < 32; ++j)
                window[k][j] = static_cast<T>(table[static_cast<size_t>(k)][static_cast<size_t>(j)]);
    }

    LinearPredictor(const LinearPredictor&) = delete; // `buffer` points into this object
    LinearPredictor& operator=(const LinearPredictor&) = delete;

    // Back to the state after construction, as a reset packet leaves it.
    void clear()
    {
        std::memset(padded, 0, sizeof padded);
        std::memset(coefficients, 0, sizeof coefficients);
        nextWindowReady_ = false;
        prepareWindows_ = windowsWanted();
    }

    static uint32_t windowRow(uint32_t n)
    {
        switch (Shape::kWindow) {
        case WindowChoice::ByCountFrom16: {
            uint32_t m = n - 16u;
            if (m >= 16)
                m = 16;
            return ((m & ~1u) + 16) / 2;
        }
        case WindowChoice::ByCountFrom6: {
            uint32_t m = n - 6u;
            if (m >= 16)
                m = 16;
            return ((m & ~1u) + 6) / 2;
        }
        case WindowChoice::Fixed8:
            return 8;
        case WindowChoice::Fixed4:
            return 4;
        }
        return 0;
    }

    // Sum over q in [from, to) of buffer[q - lag] * buffer[q] into the partial
    // sums by q mod lanes, each in ascending q. `from` and `to` are multiples
    // of the lane count, so lane j of the inner loop is exactly the partial
    // sum of the q with q mod lanes = j (and the compiler may keep the lanes
    // in one vector: each lane keeps its own order of additions).
    void accumulate(T (&sums)[4], uint32_t lag, uint32_t from, uint32_t to) const
    {
        constexpr uint32_t L = Shape::kLanes;
        const T* x = buffer;
        const T* y = buffer - lag; // reads the zeros in front for q < lag
        T s[L];
        for (uint32_t j = 0; j < L; ++j)
            s[j] = sums[j];
        for (uint32_t q = from; q < to; q += L)
            for (uint32_t j = 0; j < L; ++j)
                s[j] += y[q + j] * x[q + j];
        for (uint32_t j = 0; j < L; ++j)
            sums[j] = s[j];
    }
    static T combine(const T (&sums)[4])
    {
        if constexpr (Shape::kLanes == 2)
            return sums[0] + sums[1];
        else
            return ((sums[0] + sums[1]) + sums[2]) + sums[3];
    }
    // First q of a lag's sums: 4 * floor(lag / 4) for the four-lane instances, 0 for the two-lane one.
    static uint32_t lagStart(uint32_t lag) { return Shape::kLanes == 4 ? 4 * (lag / 4) : 0; }

    // Copies `count` ring entries from slot `from` (below N) on, wrapping at
    // N, into the buffer from entry `to` on: at most two contiguous pieces.
    static void copyFromRing(T* to, const ChannelHistory<T>& history, uint32_t from, uint32_t count)
    {
        const uint32_t first = count < N - from ? count : N - from;
        std::memcpy(to, history.ring.data() + from, first * sizeof(T));
        std::memcpy(to + first, history.ring.data(), (count - first) * sizeof(T));
    }

    // copyFromRing for a count known at compile time: the usual case, with
    // no wrap, is one copy of constant size that the compiler does inline.
    template <uint32_t Count>
    static void copyFromRing(T* to, const ChannelHistory<T>& history, uint32_t from)
    {
        if (from <= N - Count)
            std::memcpy(to, history.ring.data() + from, Count * sizeof(T));
        else
            copyFromRing(to, history, from, Count);
    }

    // Rewrites the buffer and rows 1..P from the history (and, in the
    // version-3 main instance, the history's cached middle sums).
    void analyse(ChannelHistory<T>& history)
    {
        T r[P + 1];
        correlate(history, r);
        recurse(r);
    }

    // The first half of the analysis: the buffer from the history, tapered,
    // and its autocorrelation r[0..P]. `continuing`: the caller's word that
    // the last call of this predictor was for the same history, which has
    // had one sample appended since and nothing else changed (the next
    // sample of a block). The version-3 main channels then find the rest of
    // the window already in the buffer, put there after the last call's
    // sums, off the path each sample waits on.
    void correlate(ChannelHistory<T>& history, T (&r)[P + 1], bool continuing = false)
    {
        const uint32_t n = history.storedCount < N ? history.storedCount : N;
        if constexpr (Shape::kCachedMiddle) {
            const bool windowReady = nextWindowReady_;
            nextWindowReady_ = false;
            if (continuing && windowReady && n == N && !history.rebuildSums) {
                const uint32_t newestSlot = history.writePos == 0 ? N - 1 : history.writePos - 1;
                const T newest = history.ring[newestSlot] * window[windowRow(n)][31];
                if (vectorSlidingCorrelationsWithNewest(buffer, newest, history.runningSums.data(), r)) {
                    buffer[N - 1] = newest;
                    prepareNextWindow(history);
                    return;
                }
            }
        }
        if (Shape::kCachedMiddle && n == N && !history.rebuildSums) {
            // With valid middle sums only entries 0..20 and 296..319 are read.
            auto slot = [&](uint32_t i) {
                const uint32_t at = history.writePos + i; // below 2N: one subtraction wraps it
                return at < N ? at : at - N;
            };
            copyFromRing<21>(buffer, history, slot(0));
            copyFromRing<N - 296>(buffer + 296, history, slot(296));
        } else {
            for (uint32_t i = 0; i < N - n; ++i)
                buffer[i] = T(0);
            copyFromRing(buffer + (N - n), history, (history.writePos + N - n) % N, n);
        }

        const uint32_t k = windowRow(n);
        constexpr uint32_t S = Shape::kSpan;
        // With fewer than S samples the first pass would run on into the
        // zeros of tailRoom, which stay zero: it stops at the buffer's end.
        // Through restricted pointers, each pass in its own scope (the two
        // passes overlap when n < 2S): the buffer and the window rows are
        // distinct members, which lets a pass run as vector products.
        {
            const T* __restrict rising = window[k];
            T* __restrict head = buffer + (N - n);
            if (n >= S) {
                for (uint32_t j = 0; j < S; ++j)
                    head[j] *= rising[j];
            } else {
                for (uint32_t j = 0; j < n; ++j)
                    head[j] *= rising[j];
            }
        }
        {
            const T* __restrict falling = window[k] + (32 - S);
            T* __restrict tail = buffer + (N - S);
            for (uint32_t j = 0; j < S; ++j)
                tail[j] *= falling[j];
        }

        if constexpr (Shape::kCachedMiddle) {
            correlateWithMiddleSums(history, n, r);
            if (n == N && prepareWindows_)
                prepareNextWindow(history);
            return;
        }
        if constexpr (std::is_same_v<Shape, MainShapeDouble>) {
            if (vectorMainCorrelations(buffer, r))
                return;
        }
        if constexpr (std::is_same_v<Shape, ShortShapeFloat> || std::is_same_v<Shape, ShortShapeDouble>) {
            if (vectorShortCorrelations(buffer, r))
                return;
        }
        const uint32_t first = firstFilledGroup(n);
        for (uint32_t lag = 0; lag <= P; ++lag) {
            T sums[4] = {};
            accumulate(sums, lag, std::max(lagStart(lag), first), N);
            r[lag] = combine(sums);
        }
    }

    // First q, a multiple of the lane count, whose lane group holds a sample
    // of a history of n < N samples (0 for a full one). A product for an
    // earlier q multiplies two of the zeros put in front of the history
    // (q - lag lies before q): a zero, which adds exactly nothing to partial
    // sums that start at +0 (+0 plus a zero of either sign is +0). Starting
    // a lag's sums there keeps every bit of r and spares most of the work
    // while a history fills after a reset.
    static uint32_t firstFilledGroup(uint32_t n) { return (N - n) / Shape::kLanes * Shape::kLanes; }

    // Version-3 main channels with a full history: entries 0..20 and
    // 296..N-2 of the window the next sample will have (the window after the
    // sample about to be appended), tapered as correlate() tapers them;
    // entry N-1 will be that sample.
    void prepareNextWindow(const ChannelHistory<T>& history)
    {
        auto slot = [&](uint32_t i) {
            const uint32_t at = history.writePos + 1 + i; // below 2N: one subtraction wraps it
            return at < N ? at : at - N;
        };
        copyFromRing<21>(buffer, history, slot(0));
        copyFromRing<N - 1 - 296>(buffer + 296, history, slot(296));
        constexpr uint32_t S = Shape::kSpan;
        const T* __restrict rising = window[windowRow(N)];
        const T* __restrict falling = window[windowRow(N)] + (32 - S);
        T* __restrict head = buffer;
        T* __restrict tail = buffer + (N - S);
        for (uint32_t j = 0; j < S; ++j)
            head[j] *= rising[j];
        for (uint32_t j = 0; j + 1 < S; ++j)
            tail[j] *= falling[j];
        nextWindowReady_ = true;
    }

    // Version-3 main channels: with a full history only the head and tail of
    // each lag's sum are taken from the buffer; the middle comes from the
    // history's running sums, slid by one sample per call.
    void correlateWithMiddleSums(ChannelHistory<T>& history, uint32_t n, T (&r)[P + 1])
    {
        static_assert(N == 320 && P == 11, "the cached middle sums serve the version-3 main channels");
        if (n < N)
            history.rebuildSums = true;
        if (n < N) {
            const uint32_t first = firstFilledGroup(n);
            for (uint32_t lag = 0; lag <= P; ++lag) {
                T sums[4] = {};
                accumulate(sums, lag, std::max(lagStart(lag), first), N);
                r[lag] = combine(sums);
            }
            return;
        }
        if (!history.rebuildSums && vectorSlidingCorrelations(buffer, history.runningSums.data(), r))
            return;
        T edges[P + 1];
        if (!vectorEdgeCorrelations(buffer, edges)) {
            for (uint32_t lag = 0; lag <= P; ++lag) {
                const uint32_t g = lagStart(lag);
                T sums[4] = {};
                accumulate(sums, lag, g, g + 12);
                accumulate(sums, lag, 308, 320);
                edges[lag] = combine(sums);
            }
        }
        for (uint32_t lag = 0; lag <= P; ++lag) {
            const uint32_t g = lagStart(lag);
            double middle;
            if (history.rebuildSums) {
                T sums[4] = {};
                accumulate(sums, lag, g + 12, 308);
                middle = static_cast<double>(combine(sums));
            } else {
                middle = history.runningSums[lag];
            }
            r[lag] = static_cast<T>(middle) + edges[lag];
            const T entering = buffer[308 - lag] * buffer[308];
            const T leaving = buffer[g + 12 - lag] * buffer[g + 12];
            const T change = entering - leaving;
            history.runningSums[lag] = middle + static_cast<double>(change);
        }
        history.rebuildSums = false;
    }

    // Levinson-Durbin to order P; every division is a product with the
    // reciprocal of the guarded energy. No stability test, no early stop.
    void recurse(const T (&r)[P + 1])
    {
        constexpr T F = recursionFloor<T>();
        auto guarded = [](T e) { return e > F ? e : F; };
        const T k1 = (T(1) / guarded(r[0])) * r[1];
        coefficients[1][1] = k1;
        T energy = (T(1) - k1 * k1) * r[0];
        for (uint32_t m = 1; m < P; ++m) {
            const T v = T(1) / guarded(energy);
            T acc = T(0);
            for (uint32_t i = 1; i <= m; ++i)
                acc += coefficients[m][i] * r[m + 1 - i];
            const T k = (r[m + 1] - acc) * v;
            for (uint32_t i = 1; i <= m; ++i)
                coefficients[m + 1][i] = coefficients[m][i] - k * coefficients[m][m + 1 - i];
            coefficients[m + 1][m + 1] = k;
            energy = energy * (T(1) - k * k);
        }
    }

    // The recursions of two independent channels at once, one channel per
    // lane of a 16-byte vector (float: lanes A, B, A, B; double: A, B), each
    // lane doing exactly the operations of `recurse` in its order. Each
    // recursion is a chain of dependent operations that keeps a core waiting
    // on latency; the two chains share one chain of instructions, and half
    // the instructions. Leaves row P (the predictor) in both channels'
    // coefficients; the lower rows stay in the lanes.
    static void recurseTogether(LinearPredictor& a, const T (&ra)[P + 1], LinearPredictor& b,
                                const T (&rb)[P + 1])
    {
        recurseInLanes<LinearPredictor, 0>(a, ra, b, rb, nullptr, nullptr);
    }

    // recurseTogether with a third, shorter recursion riding along: `c` (of
    // order Q below P, channel C) in lane 2, which otherwise repeats lane 0.
    // Its first Q - 1 steps are the same operations as the others' first
    // steps; once its row Q is taken out, lane 2 takes lane 0's values and
    // repeats it again. Float only (four lanes); each predictor row has the
    // bits its own `recurse` gives it.
    template <class Short>
    static void recurseWithShort(LinearPredictor& a, const T (&ra)[P + 1], LinearPredictor& b,
                                 const T (&rb)[P + 1], Short& c, const T (&rc)[Short::P + 1])
    {
        static_assert(std::is_same_v<T, float> && std::is_same_v<typename Short::T, float>);
        static_assert(Short::P >= 2 && Short::P < P);
        recurseInLanes<Short, Short::P>(a, ra, b, rb, &c, rc);
    }

private:
    // The body of both: lane 2 carries the recursion of order Q of `c` when
    // Q is not 0.
    template <class Short, uint32_t Q>
    static void recurseInLanes(LinearPredictor& a, const T (&ra)[P + 1], LinearPredictor& b, const T (&rb)[P + 1],
                               Short* c, const T* rc)
    {
        using V = typename LaneVector<T>::Type;
        auto lanes = [](T x, T y, T z) {
            if constexpr (sizeof(T) == sizeof(double))
                return V{x, y};
            else
                return V{x, y, z, y};
        };
        const V floor = lanes(recursionFloor<T>(), recursionFloor<T>(), recursionFloor<T>());
        const V one = lanes(T(1), T(1), T(1));
        auto guarded = [&](V e) { return e > floor ? e : floor; };
        V r[P + 1];
        for (uint32_t lag = 0; lag <= P; ++lag)
            r[lag] = lanes(ra[lag], rb[lag], Q != 0 && lag <= Q ? rc[lag] : ra[lag]);
        V rows[P + 1][P + 1];
        const V k1 = (one / guarded(r[0])) * r[1];
        rows[1][1] = k1;
        V energy = (one - k1 * k1) * r[0];
        // Unrolled whole (P is at most 15): the rows' indices become constants.
#pragma GCC unroll 16
        for (uint32_t m = 1; m < P; ++m) {
            const V v = one / guarded(energy);
            V acc = lanes(T(0), T(0), T(0));
#pragma GCC unroll 16
            for (uint32_t i = 1; i <= m; ++i)
                acc += rows[m][i] * r[m + 1 - i];
            const V k = (r[m + 1] - acc) * v;
#pragma GCC unroll 16
            for (uint32_t i = 1; i <= m; ++i)
                rows[m + 1][i] = rows[m][i] - k * rows[m][m + 1 - i];
            rows[m + 1][m + 1] = k;
            energy = energy * (one - k * k);
            if constexpr (Q != 0) {
                if (m + 1 == Q) {
                    // Lane 2's row Q is channel C's predictor; from here on
                    // lane 2 repeats lane 0 (no stray values, no slow subnormals).
                    for (uint32_t i = 1; i <= Q; ++i) {
                        c->coefficients[Q][i] = rows[Q][i][2];
                        rows[Q][i][2] = rows[Q][i][0];
                    }
                    energy[2] = energy[0];
                    for (uint32_t lag = 0; lag <= Q; ++lag)
                        r[lag][2] = r[lag][0];
                }
            }
        }
        for (uint32_t i = 1; i <= P; ++i) {
            a.coefficients[P][i] = rows[P][i][0];
            b.coefficients[P][i] = rows[P][i][1];
        }
    }
};

using MainPredictorDouble = LinearPredictor<MainShapeDouble>;
using ShortPredictorDouble = LinearPredictor<ShortShapeDouble>;
using MainPredictorFloat = LinearPredictor<MainShapeFloat>;
using ShortPredictorFloat = LinearPredictor<ShortShapeFloat>;

} // namespace codec
