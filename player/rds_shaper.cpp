#include "player/rds_shaper.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "player/frame_kernels.h"
#include "player/real_fft.h"

namespace player {
namespace {

// The sum runs kBlock outputs at a time with their sums held in registers:
// 8 vectors of 4 lanes (the baseline's SSE2) or of 8 (AVX2). Each output
// adds its pulses' terms in pulse order in either form, so the two give the
// same bits.
constexpr uint32_t kBlock = 32;

template <uint32_t kLanes>
struct PulseLanes {
    typedef float Vector __attribute__((vector_size(4 * kLanes)));
    typedef float Unaligned __attribute__((vector_size(4 * kLanes), aligned(4)));
};

// out[i] = sum over p of values[p] x centred[F - positions[p] + i], i < F:
// h at offset i - position p lies at that offset + F of the centred response.
template <uint32_t kLanes>
__attribute__((always_inline)) inline void sumPulsesIn(const float* centred, uint32_t f, const float* values,
                                                       const uint32_t* positions, uint32_t count, float* out)
{
    using Vector = typename PulseLanes<kLanes>::Vector;
    using Unaligned = typename PulseLanes<kLanes>::Unaligned;
    constexpr uint32_t vectors = kBlock / kLanes;
    for (uint32_t start = 0; start < f; start += kBlock) {
        Vector sums[vectors] = {};
        for (uint32_t p = 0; p < count; ++p) {
            const float* h = centred + (f - positions[p]) + start;
            Vector value = {};
            value += values[p];
            for (uint32_t j = 0; j < vectors; ++j)
                sums[j] += value * *reinterpret_cast<const Unaligned*>(h + kLanes * j);
        }
        for (uint32_t j = 0; j < vectors; ++j)
            *reinterpret_cast<Unaligned*>(out + start + kLanes * j) = sums[j];
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void sumPulsesAvx2(const float* centred, uint32_t f, const float* values,
                                                   const uint32_t* positions, uint32_t count, float* out)
{
    sumPulsesIn<8>(centred, f, values, positions, count, out);
}
#endif

void sumPulses(const float* centred, uint32_t f, const float* values, const uint32_t* positions, uint32_t count,
               float* out)
{
#if defined(__x86_64__)
    if (chooseFrameKernel() == FrameKernel::avx2) {
        sumPulsesAvx2(centred, f, values, positions, count, out);
        return;
    }
#endif
    sumPulsesIn<4>(centred, f, values, positions, count, out);
}

// Pulses per frame up to which the sum costs less than the two transforms
// in either form, with a margin. Measured at F = 1024: an RDS frame of about
// 26 non-zero samples 1.5 us summed, 5.9 us transformed (AVX2 form; the
// baseline's sum takes about twice as long). At F = 8192 RDS frames hold
// about 200, more than pays (frames primed with zeros after a gap aside),
// and the response would take milliseconds of start-up to build: there
// every frame goes through the transforms.
uint32_t pulsesThatPay(uint32_t frameLength)
{
    return frameLength <= 1024 ? 48 : 0;
}

} // namespace

RdsShaper::RdsShaper(uint32_t frameLength, uint32_t rate)
    : frameLength_(frameLength),
      order_(std::countr_zero(2 * frameLength)),
      mask_(order_, rate),
      maxPulses_(pulsesThatPay(frameLength)),
      centredResponse_(maxPulses_ > 0 ? 2 * frameLength : 0, 0.0f),
      spectrum_(2 * frameLength + 2, 0.0f),
      pulseValues_(maxPulses_, 0.0f),
      pulsePositions_(maxPulses_, 0u)
{
    if (maxPulses_ == 0)
        return; // only silent frames are summed: they need no response
    // h(m) = 1/2F (G0 + 2 sum_k Gk cos(2 pi k m / 2F)) over the mask's bins
    // (all below the grid's Nyquist bin), in double and from a table of the
    // 2F cosines so that it carries no more rounding than one float.
    const uint32_t n = 2 * frameLength;
    std::vector<double> cosines(n);
    const double turn = 2.0 * 3.14159265358979323846 / static_cast<double>(n);
    for (uint32_t j = 0; j < n; ++j)
        cosines[j] = std::cos(turn * static_cast<double>(j));
    // Gains beyond the bound are 0; none reaches the Nyquist bin.
    const uint32_t bins = std::min<uint32_t>(static_cast<uint32_t>(mask_.bound) / 2, n / 2);
    for (uint32_t m = 0; m <= frameLength; ++m) {
        double sum = bins > 0 ? mask_.gains[0] : 0.0;
        uint32_t index = 0;
        for (uint32_t k = 1; k < bins; ++k) {
            index = (index + m) & (n - 1);
            sum += 2.0 * static_cast<double>(mask_.gains[2 * k]) * cosines[index];
        }
        const float h = static_cast<float>(sum / static_cast<double>(n));
        // h is even and 2F-periodic: offsets m and -m; m = F is offset -F.
        if (m < frameLength) {
            centredResponse_[frameLength + m] = h;
            centredResponse_[frameLength - m] = h;
        } else {
            centredResponse_[0] = h;
        }
    }
}

void RdsShaper::shape(float* frame)
{
    lastSummedPulses_ = shapeAsPulses(frame);
    if (!lastSummedPulses_)
        shapeThroughTransforms(frame);
}

bool RdsShaper::shapeAsPulses(float* frame)
{
    const uint32_t f = frameLength_;
    float* values = pulseValues_.data();
    uint32_t* positions = pulsePositions_.data();
    uint32_t count = 0;
    // Mostly zeros: groups of eight +0 are passed over whole.
    for (uint32_t group = 0; group < f; group += 8) {
        uint32_t bits = 0;
        for (uint32_t i = group; i < group + 8; ++i)
            bits |= std::bit_cast<uint32_t>(frame[i]);
        if (bits == 0)
            continue;
        for (uint32_t i = group; i < group + 8; ++i) {
            if (frame[i] == 0.0f)
                continue;
            if (count == maxPulses_)
                return false;
            values[count] = frame[i];
            positions[count] = i;
            ++count;
        }
    }
    sumPulses(centredResponse_.data(), f, values, positions, count, frame);
    return true;
}

void RdsShaper::shapeThroughTransforms(float* frame)
{
    const uint32_t f = frameLength_;
    std::fill(frame + f, frame + 2 * f, 0.0f);
    float* spectrum = spectrum_.data();
    forwardFft(order_, frame, spectrum);
    // The inverse's 1/2F goes with the shaping gains: fewer floats to scale.
    mask_.apply(spectrum, 1.0f / static_cast<float>(2 * f));
    inverseFftUsingSpectrumUnscaled(order_, spectrum, frame);
}

} // namespace player
