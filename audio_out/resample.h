#pragma once
// A windowed-sinc interpolator over a ring of 32,768 two-channel frames (one
// array per channel, so a mono read finds its samples side by side). The
// user writes the frames it took from its source and reads output frames at
// a fractional read position that advances by `step` input frames per output
// frame; `cutoff` lowers the sinc's corner when decimating.
//
// The sinc table (528,384 values, 256 per zero crossing) depends on no
// design parameter and is built once, when the tables are constructed, so
// no design ever computes it on an audio callback; a design only fills the
// 2N + 1 window values.
//
// Threads: one thread (the owner's callback thread) writes and reads.
#include <array>
#include <cstdint>
#include <memory>

#include "platform/aligned_new.h"

namespace audio_out {

struct ResampleTables : platform::AlignedNew<ResampleTables> {
    static constexpr int32_t kWindowSize = 1024;
    static constexpr int32_t kSincSize = 528384;
    static constexpr int32_t kSincCentre = 264192;
    static constexpr int32_t kStepsPerUnit = 256;

    ResampleTables(); // builds the sinc table
    alignas(64) std::array<float, kWindowSize> window{};
    alignas(64) std::array<float, kSincSize> sinc{};
};

namespace resample_detail {
// The two sinc table entries each tap read last, by table index: while the
// read position drifts slowly, a tap's index changes only every 1/256 of a
// zero crossing, so most frames read no table at all. Invalid after clear().
struct TapCache {
    static constexpr int32_t kEntries = 1024 + 8;
    alignas(64) std::array<int32_t, kEntries> index;
    alignas(64) std::array<float, kEntries> below; // sinc[index]
    alignas(64) std::array<float, kEntries> above; // sinc[index + 1]
    TapCache() { clear(); }
    void clear() { index.fill(-1); } // no tap reads below the table's centre minus 512 crossings
};

// The tap weights of one output frame into weights[0..padded): tap j of the
// 2n + 1 taps is the sinc table read linearly at (j - n - frac) * cutoff
// zero crossings, times window[j]; entries from 2n + 1 on are 0. Both
// kernels give the same bits; the AVX2 one does eight taps at a time.
void portableTapWeights(float* weights, TapCache& cache, const float* sinc, const float* window, int32_t n,
                        int32_t padded, float frac, float cutoff);
void avx2TapWeights(float* weights, TapCache& cache, const float* sinc, const float* window, int32_t n,
                    int32_t padded, float frac, float cutoff);
// `padded` (a multiple of 8) consecutive mono samples weighted: eight
// partial sums of the weights and of the products, lane l
// taking taps l, l + 8, ... in ascending order, each combined as
// ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7)). Same bits in both kernels.
struct WeightedSums {
    float weights;
    float values;
};
WeightedSums portableMonoSums(const float* weights, const float* samples, int32_t padded);
WeightedSums avx2MonoSums(const float* weights, const float* samples, int32_t padded);
// `count` output frames that share one set of weights (a step of exactly
// 1): out[i] is the values sum the two kernels above give for the mono
// samples x[i..i + padded), times `scale`. Every output takes its products
// and sums in their order, so the bits are the same as one frame at a
// time; the AVX2 kernel does eight outputs at once.
void portableFixedWeightsMono(float* out, const float* x, const float* weights, int32_t padded, int32_t count,
                              float scale);
void avx2FixedWeightsMono(float* out, const float* x, const float* weights, int32_t padded, int32_t count,
                          float scale);
void avx512FixedWeightsMono(float* out, const float* x, const float* weights, int32_t padded, int32_t count,
                            float scale); // sixteen outputs at once
// Eight (AVX2) or sixteen (AVX-512) mono output frames at once, one per
// lane, for read positions whose whole parts are consecutive (samples[k] is
// the first tap of output k's window) and whose fractions are fracs[0..lanes):
// each lane takes its tap weights and its sums as portableTapWeights and
// portableMonoSums would, in their order, and out[k] is its values sum over
// its weights sum, so the bits are those of one frame at a time. Reads
// samples[0 .. padded + lanes - 1).
void avx2InterpolateEightMono(float* out, TapCache& cache, const float* sinc, const float* window, int32_t n,
                              int32_t padded, const float* fracs, float cutoff, const float* samples);
void avx512InterpolateSixteenMono(float* out, TapCache& cache, const float* sinc, const float* window, int32_t n,
                                  int32_t padded, const float* fracs, float cutoff, const float* samples);
} // namespace resample_detail

// The vector form the resamplers use: the widest the processor runs by
// default. Tests choose each in turn to compare it with the portable loops;
// a form the processor lacks falls back to the next narrower one. Set while
// no resampler reads.
enum class ResampleKernel { portable, avx2, avx512 };
void chooseResampleKernel(ResampleKernel kernel);
ResampleKernel resampleKernelInUse();

class Resample : public platform::AlignedNew<Resample> {
public:
    static constexpr int32_t kRingFrames = 32768;
    static constexpr int32_t kRingMask = kRingFrames - 1;
    static constexpr int32_t kChannels = 2;
    static constexpr int32_t kMaxHalfLength = 511;
    static constexpr int32_t kSumLanes = 8; // partial sums per channel; taps padded to a multiple

    // `tables` is not owned and must outlive the resampler.
    explicit Resample(ResampleTables& tables) : tables_(tables) {}
    virtual ~Resample() = default;
    Resample(const Resample&) = delete;
    Resample& operator=(const Resample&) = delete;

    // cutoff = step = 1, positions 0, N = min(511, taps); fills the window.
    // The ring keeps its contents.
    void design(int32_t taps);
    // cutoff = min(1, out/in), step = max(0.001, in/out); 1 and 1 for rates
    // that are not both positive numbers.
    void setRates(float inRate, float outRate);
    // Stores n (0..32,768) frames of `channels` (1 or 2) interleaved values
    // at writePos; a mono writer leaves channel 1 as it was.
    void write(const float* frames, int32_t n, int32_t channels);
    // One output frame at readPos for `channels` channels; advances readPos.
    void interpolate(float* out, int32_t channels);
    // Up to n output frames into out (interleaved, `channels` wide) while the
    // ring holds enough input ahead; returns how many were produced.
    int32_t read(float* out, int32_t n, int32_t channels);

    int32_t halfLength() const { return halfLength_; }
    float cutoff() const { return cutoff_; }
    float step() const { return step_; }
    int32_t writePos() const { return writePos_; }
    double readPos() const { return readPos_; }
    void setReadPos(double position) { readPos_ = position; }
    const ResampleTables& tables() const { return tables_; }

private:
    static constexpr int32_t kBatchFrames = 1024;

    int32_t aheadOf(double position) const;
    void advance(double position); // readPos_ = position + step, wrapped
    // The tap weights for `frac` at the current cutoff and design, unless
    // they are the last frame's.
    void updateWeights(float frac, int32_t n, int32_t padded);
    // At a step of exactly 1 on a mono read, up to n frames (all within the
    // ring's safe reach) whose read positions keep the first one's fraction
    // and follow it frame by frame: one set of weights serves them all, so
    // they are done in one pass. Returns how many were produced (then
    // readPos_ is where interpolate() would have left it).
    int32_t readFixedWeights(float* out, int32_t n);
    // A mono read at any step, eight (AVX2) or sixteen (AVX-512) frames at a
    // time where their whole positions follow one another (one frame at a
    // time elsewhere), up to n frames within the ring's safe reach; with a
    // vector kernel only. Returns how many were produced.
    template <int32_t Lanes>
    int32_t readLanesMono(float* out, int32_t n);

    alignas(64) std::array<float, kRingFrames> channel0_{};
    alignas(64) std::array<float, kRingFrames> channel1_{};
    // The last frame's tap weights and what they were computed for.
    alignas(64) std::array<float, ResampleTables::kWindowSize + kSumLanes> weights_{};
    // Channel 0 of the frames one batch of readFixedWeights reads, where they
    // wrap round the ring.
    alignas(64) std::array<float, kBatchFrames + ResampleTables::kWindowSize + kSumLanes> batchInput_{};
    resample_detail::TapCache tapCache_;
    float weightsFrac_ = -1.0f;
    float weightsCutoff_ = 0.0f;
    int32_t weightsHalfLength_ = -1;
    int32_t halfLength_ = 0;
    float cutoff_ = 0.0f;
    float step_ = 0.0f;
    int32_t writePos_ = 0;
    double readPos_ = 0.0;
    ResampleTables& tables_;
};

} // namespace audio_out
