#include "audio_out/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace audio_out {

ResampleTables::ResampleTables()
{
    for (int32_t i = 0; i < kSincSize; ++i) {
        const int32_t offset = i - kSincCentre;
        if (offset == 0) {
            sinc[static_cast<size_t>(i)] = 1.0f;
            continue;
        }
        const double x = static_cast<double>(offset) / kStepsPerUnit;
        sinc[static_cast<size_t>(i)] = static_cast<float>(std::sin(std::numbers::pi * x) / (std::numbers::pi * x));
    }
}

void Resample::design(int32_t taps)
{
    cutoff_ = 1.0f;
    step_ = 1.0f;
    readPos_ = 0.0;
    writePos_ = 0;
    halfLength_ = std::clamp(taps, 0, kMaxHalfLength);
    weightsHalfLength_ = -1; // the window changes under the cached weights
    const int32_t n = halfLength_;
    for (int32_t j = 0; j <= 2 * n; ++j) {
        const double distance = static_cast<double>(std::abs(j - n)) / static_cast<double>(n + 1);
        tables_.window[static_cast<size_t>(j)] =
            static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * (1.0 - distance)));
    }
}

void Resample::setRates(float inRate, float outRate)
{
    if (inRate > 0.0f && outRate > 0.0f) {
        const float y = outRate / inRate;
        cutoff_ = std::min(1.0f, y);
        step_ = std::max(0.001f, 1.0f / y);
        return;
    }
    cutoff_ = 1.0f;
    step_ = 1.0f;
}

void Resample::write(const float* frames, int32_t n, int32_t channels)
{
    n = std::clamp(n, 0, kRingFrames);
    // In at most two runs, up to the ring's end and on from its start.
    for (int32_t done = 0; done < n;) {
        const int32_t at = (writePos_ + done) & kRingMask;
        const int32_t run = std::min(n - done, kRingFrames - at);
        const float* from = frames + static_cast<ptrdiff_t>(done) * channels;
        float* to0 = channel0_.data() + at;
        if (channels == 1) {
            std::copy_n(from, run, to0);
        } else {
            float* to1 = channel1_.data() + at;
            for (int32_t i = 0; i < run; ++i) {
                to0[i] = from[i * channels];
                to1[i] = from[i * channels + 1];
            }
        }
        done += run;
    }
    writePos_ = (writePos_ + n) & kRingMask;
}

namespace resample_detail {

// Lane l of the AVX2 kernel runs exactly these operations for tap j, so both
// kernels give the same weights, bit for bit; the cached table entries are
// the ones a fresh read would fetch.
void portableTapWeights(float* weights, TapCache& cache, const float* sinc, const float* window, int32_t n,
                        int32_t padded, float frac, float cutoff)
{
    const int32_t taps = 2 * n + 1;
    for (int32_t j = 0; j < taps; ++j) {
        const float t = (static_cast<float>(j - n) - frac) * cutoff;
        const float u = t * static_cast<float>(ResampleTables::kStepsPerUnit) + ResampleTables::kSincCentre;
        const int32_t k = static_cast<int32_t>(u);
        const float r = u - static_cast<float>(k);
        const auto at = static_cast<size_t>(j);
        if (cache.index[at] != k) {
            cache.index[at] = k;
            cache.below[at] = sinc[k];
            cache.above[at] = sinc[k + 1];
        }
        weights[j] = (cache.below[at] * (1.0f - r) + cache.above[at] * r) * window[j];
    }
    for (int32_t j = taps; j < padded; ++j)
        weights[j] = 0.0f;
}

WeightedSums portableMonoSums(const float* weights, const float* samples, int32_t padded)
{
    float w8[8] = {};
    float a8[8] = {};
    for (int32_t j = 0; j < padded; j += 8) {
        for (int32_t l = 0; l < 8; ++l) {
            const float w = weights[j + l];
            w8[l] += w;
            a8[l] += samples[j + l] * w;
        }
    }
    auto combine = [](const float (&v)[8]) { return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7])); };
    return {combine(w8), combine(a8)};
}

void portableFixedWeightsMono(float* out, const float* x, const float* weights, int32_t padded, int32_t count,
                              float scale)
{
    for (int32_t i = 0; i < count; ++i) {
        float a8[8] = {};
        for (int32_t j = 0; j < padded; j += 8)
            for (int32_t l = 0; l < 8; ++l)
                a8[l] += x[i + j + l] * weights[j + l];
        out[i] = (((a8[0] + a8[1]) + (a8[2] + a8[3])) + ((a8[4] + a8[5]) + (a8[6] + a8[7]))) * scale;
    }
}

} // namespace resample_detail

namespace {

using TapWeightsKernel = void (*)(float*, resample_detail::TapCache&, const float*, const float*, int32_t, int32_t,
                                  float, float);

using MonoSumsKernel = resample_detail::WeightedSums (*)(const float*, const float*, int32_t);

using FixedWeightsKernel = void (*)(float*, const float*, const float*, int32_t, int32_t, float);

bool haveAvx2()
{
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool haveAvx512()
{
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx512f");
#else
    return false;
#endif
}

// The kernels of one vector form. The AVX-512 form keeps the AVX2 tap
// weights and sums of one frame (a few taps: eight lanes are enough) and
// reads sixteen frames at a time where the AVX2 form reads eight.
struct ResampleKernels {
    ResampleKernel form;
    TapWeightsKernel tapWeights;
    MonoSumsKernel monoSums;
    FixedWeightsKernel fixedWeightsMono;
};

ResampleKernels kernelsFor(ResampleKernel form)
{
    if (form == ResampleKernel::avx512 && !haveAvx512())
        form = ResampleKernel::avx2;
    if (form != ResampleKernel::portable && !haveAvx2())
        form = ResampleKernel::portable;
    if (form == ResampleKernel::portable)
        return {form, resample_detail::portableTapWeights, resample_detail::portableMonoSums,
                resample_detail::portableFixedWeightsMono};
    return {form, resample_detail::avx2TapWeights, resample_detail::avx2MonoSums,
            form == ResampleKernel::avx512 ? resample_detail::avx512FixedWeightsMono
                                           : resample_detail::avx2FixedWeightsMono};
}

ResampleKernels kernels = kernelsFor(ResampleKernel::avx512);

constexpr int32_t kLanes = Resample::kSumLanes;

float laneSum(const float (&v)[kLanes])
{
    return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
}

} // namespace

void chooseResampleKernel(ResampleKernel kernel)
{
    kernels = kernelsFor(kernel);
}

ResampleKernel resampleKernelInUse()
{
    return kernels.form;
}

void Resample::interpolate(float* out, int32_t channels)
{
    const double p = readPos_;
    const double whole = std::trunc(p);
    const int32_t ip = static_cast<int32_t>(whole);
    const float frac = static_cast<float>(p - whole);
    const int32_t n = halfLength_;
    const int32_t taps = 2 * n + 1;
    const int32_t padded = (taps + kLanes - 1) & ~(kLanes - 1);

    updateWeights(frac, n, padded);
    const float* weights = weights_.data();

    // Eight partial sums per channel break the chain of dependent additions
    // (the order of summation is free); a mono reader skips channel 1.
    float w8[kLanes] = {};
    float a8[kLanes] = {};
    float b8[kLanes] = {};
    const int32_t first = ip - n;
    const bool contiguous = first >= 0 && first + padded <= kRingFrames;
    if (channels > 1) {
        for (int32_t j = 0; j < padded; j += kLanes) {
            for (int32_t l = 0; l < kLanes; ++l) {
                const float w = weights[j + l];
                const auto at = static_cast<size_t>((first + j + l) & kRingMask);
                w8[l] += w;
                a8[l] += channel0_[at] * w;
                b8[l] += channel1_[at] * w;
            }
        }
    } else if (contiguous) {
        const resample_detail::WeightedSums sums = kernels.monoSums(weights, channel0_.data() + first, padded);
        const float scale = sums.weights != 0.0f ? 1.0f / sums.weights : 0.0f;
        out[0] = sums.values * scale;
        advance(p);
        return;
    } else {
        for (int32_t j = 0; j < padded; j += kLanes) {
            for (int32_t l = 0; l < kLanes; ++l) {
                const float w = weights[j + l];
                w8[l] += w;
                a8[l] += channel0_[static_cast<size_t>((first + j + l) & kRingMask)] * w;
            }
        }
    }
    const float weightSum = laneSum(w8);
    // The weights never sum to 0 for a designed filter (the centre tap
    // dominates); guard anyway so a bad ring never yields a division by 0.
    const float scale = weightSum != 0.0f ? 1.0f / weightSum : 0.0f;
    out[0] = laneSum(a8) * scale;
    if (channels > 1)
        out[1] = laneSum(b8) * scale;
    advance(p);
}

void Resample::updateWeights(float frac, int32_t n, int32_t padded)
{
    // The tap weights depend only on the fraction, the cutoff and the
    // design: at a step of exactly 1 (generated pilot, a card at the
    // stream's speed) they stay the same from frame to frame.
    if (frac == weightsFrac_ && cutoff_ == weightsCutoff_ && n == weightsHalfLength_)
        return;
    kernels.tapWeights(weights_.data(), tapCache_, tables_.sinc.data(), tables_.window.data(), n, padded, frac, cutoff_);
    weightsFrac_ = frac;
    weightsCutoff_ = cutoff_;
    weightsHalfLength_ = n;
}

int32_t Resample::readFixedWeights(float* out, int32_t n)
{
    const int32_t half = halfLength_;
    const int32_t padded = (2 * half + 1 + kLanes - 1) & ~(kLanes - 1);
    int32_t done = 0;
    while (done < n) {
        // The frames that keep the first one's fraction and move on by one
        // whole frame each. From a position p0 >= 1, adding 1 is exact up to
        // the next power of two (Sterbenz: that distance is exact too), so
        // those frames' positions are p0 + k; the addition that crosses it
        // rounds once, to p0 + count. Below 1 the positions are stepped one
        // at a time as interpolate() steps them.
        const double p0 = readPos_;
        const double whole0 = std::trunc(p0);
        const int32_t ip0 = static_cast<int32_t>(whole0);
        const float frac = static_cast<float>(p0 - whole0);
        const int32_t limit = std::min(n - done, kBatchFrames);
        double p = p0;
        int32_t count = 0;
        if (p0 >= 1.0 && p0 < kRingFrames) {
            int exponent = 0;
            std::frexp(p0, &exponent);
            const double exactUpTo = std::ldexp(1.0, exponent); // p0 + k is exact below it
            count = static_cast<int32_t>(std::min<double>(limit, std::ceil(exactUpTo - p0)));
            p = p0 + static_cast<double>(count);
            if (p >= kRingFrames)
                p -= kRingFrames;
        }
        while (count < limit && p0 < 1.0) {
            const double whole = std::trunc(p);
            if (static_cast<float>(p - whole) != frac ||
                ((static_cast<int32_t>(whole) - ip0 - count) & kRingMask) != 0)
                break;
            ++count;
            p += static_cast<double>(step_);
            if (p >= kRingFrames)
                p -= kRingFrames;
        }
        if (count == 0)
            break;

        updateWeights(frac, half, padded);
        const float* weights = weights_.data();
        // The weights' sum in the order interpolate() takes it.
        float w8[kLanes] = {};
        for (int32_t j = 0; j < padded; j += kLanes)
            for (int32_t l = 0; l < kLanes; ++l)
                w8[l] += weights[j + l];
        const float weightSum = laneSum(w8);
        const float scale = weightSum != 0.0f ? 1.0f / weightSum : 0.0f;

        const int32_t first = ip0 - half;
        const int32_t span = count - 1 + padded;
        const float* input = batchInput_.data();
        if (first >= 0 && first + span <= kRingFrames)
            input = channel0_.data() + first; // side by side in the ring
        else
            for (int32_t i = 0; i < span; ++i)
                batchInput_[static_cast<size_t>(i)] = channel0_[static_cast<size_t>((first + i) & kRingMask)];
        kernels.fixedWeightsMono(out + done, input, weights, padded, count, scale);
        readPos_ = p;
        done += count;
    }
    return done;
}

template <int32_t Lanes>
int32_t Resample::readLanesMono(float* out, int32_t n)
{
    const int32_t half = halfLength_;
    const int32_t padded = (2 * half + 1 + kLanes - 1) & ~(kLanes - 1);
    int32_t done = 0;
    while (done + Lanes <= n) {
        // The frames' positions, stepped as interpolate() steps them (a
        // serial chain), then their whole parts and fractions side by side
        // (the vectoriser takes that loop): a position is never negative
        // nor near 2^31, so truncating to an integer is std::trunc.
        double positions[Lanes];
        double p = readPos_;
        for (int32_t k = 0; k < Lanes; ++k) {
            positions[k] = p;
            p += static_cast<double>(step_);
            if (p >= kRingFrames)
                p -= kRingFrames;
        }
        float fracs[Lanes];
        int32_t wholes[Lanes];
        for (int32_t k = 0; k < Lanes; ++k) {
            wholes[k] = static_cast<int32_t>(positions[k]);
            fracs[k] = static_cast<float>(positions[k] - static_cast<double>(wholes[k]));
        }
        const int32_t firstWhole = wholes[0];
        int32_t misplaced = 0;
        for (int32_t k = 0; k < Lanes; ++k)
            misplaced |= wholes[k] - (firstWhole + k);
        const bool consecutive = misplaced == 0;
        const int32_t first = firstWhole - half;
        if (!consecutive || first < 0 || first + padded + Lanes > kRingFrames) {
            // A frame skipped or repeated by the step, or a window across
            // the ring's end: this frame alone, then on from the next.
            interpolate(out + done, 1);
            ++done;
            continue;
        }
        const float* samples = channel0_.data() + first;
        if constexpr (Lanes == 16)
            resample_detail::avx512InterpolateSixteenMono(out + done, tapCache_, tables_.sinc.data(),
                                                          tables_.window.data(), half, padded, fracs, cutoff_, samples);
        else
            resample_detail::avx2InterpolateEightMono(out + done, tapCache_, tables_.sinc.data(), tables_.window.data(),
                                                      half, padded, fracs, cutoff_, samples);
        weightsHalfLength_ = -1; // weights_ no longer hold the last frame's
        readPos_ = p;
        done += Lanes;
    }
    return done;
}

void Resample::advance(double position)
{
    double next = position + static_cast<double>(step_);
    if (next >= kRingFrames)
        next -= kRingFrames;
    readPos_ = next;
}

int32_t Resample::aheadOf(double position) const
{
    return (writePos_ - static_cast<int32_t>(position)) & kRingMask;
}

int32_t Resample::read(float* out, int32_t n, int32_t channels)
{
    const int32_t room = (writePos_ - static_cast<int32_t>(readPos_) - halfLength_) & kRingMask;
    int32_t safe = static_cast<int32_t>(static_cast<float>(room) / step_) - 1;
    safe = std::clamp(safe, 0, std::max(n, 0));
    int32_t i = 0;
    // Generated pilot, or a card at exactly the stream's speed: the frames
    // the ring surely holds share their weights.
    if (channels == 1 && step_ == 1.0f)
        i = readFixedWeights(out, safe);
    else if (channels == 1 && kernels.form != ResampleKernel::portable) {
        // Sixteen lanes where the processor has them, the rest eight at a time.
        if (kernels.form == ResampleKernel::avx512)
            i = readLanesMono<16>(out, safe);
        i += readLanesMono<8>(out + i, safe - i);
    }
    while (i < n && (i < safe || aheadOf(readPos_) > halfLength_)) {
        interpolate(out + static_cast<ptrdiff_t>(i) * channels, channels);
        ++i;
    }
    return i;
}

} // namespace audio_out
