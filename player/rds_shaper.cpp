#include "player/rds_shaper.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "player/frame_kernels.h"
#include "player/real_fft.h"

namespace player {
namespace {

// Four lanes of the baseline vector unit; the unaligned form reads h at any
// shift.
typedef float Lanes __attribute__((vector_size(16)));
typedef float UnalignedLanes __attribute__((vector_size(16), aligned(4)));
constexpr uint32_t kLanes = 4;
// Outputs summed per pass over the pulses: eight registers of four.
constexpr uint32_t kBlock = 32;

// Pulses per frame up to which the sum costs less than the two transforms,
// with a margin (counted in instructions: a pulse costs about a 70th of the
// transforms at F = 1024, where RDS frames hold about 26 non-zero samples,
// and about a 100th at F = 8192, where they hold about 200: those go
// through the transforms, frames primed with zeros after a gap do not).
uint32_t pulsesThatPay(uint32_t frameLength)
{
    return frameLength <= 1024 ? 48 : 80;
}

} // namespace

RdsShaper::RdsShaper(uint32_t frameLength, uint32_t rate)
    : frameLength_(frameLength),
      order_(std::countr_zero(2 * frameLength)),
      mask_(order_, rate),
      maxPulses_(pulsesThatPay(frameLength)),
      centredResponse_(2 * frameLength, 0.0f),
      spectrum_(2 * frameLength + 2, 0.0f),
      pulseValues_(pulsesThatPay(frameLength), 0.0f),
      pulsePositions_(pulsesThatPay(frameLength), 0u)
{
    // h(m) = 1/2F (G0 + 2 sum_k Gk cos(2 pi k m / 2F)) over the mask's bins
    // (all below the grid's Nyquist bin), in double and from a table of the
    // 2F cosines so that it carries no more rounding than one float.
    const uint32_t n = 2 * frameLength;
    std::vector<double> cosines(n);
    const double turn = 2.0 * 3.14159265358979323846 / static_cast<double>(n);
    for (uint32_t j = 0; j < n; ++j)
        cosines[j] = std::cos(turn * static_cast<double>(j));
    uint32_t bins = 0;
    while (2 * bins < static_cast<uint32_t>(mask_.bound) && bins < n / 2 && mask_.gains[2 * bins] != 0.0f)
        ++bins;
    for (uint32_t m = 0; m <= frameLength; ++m) {
        double sum = bins > 0 ? mask_.gains[0] : 0.0;
        uint32_t index = 0;
        for (uint32_t k = 1; k < bins; ++k) {
            index = (index + m) & (n - 1);
            sum += 2.0 * static_cast<double>(mask_.gains[2 * k]) * cosines[index];
        }
        const float h = static_cast<float>(sum / static_cast<double>(n));
        // h is even: h(m) = h(2F - m) = h(-m).
        centredResponse_[frameLength + m - (m == frameLength ? n : 0)] = h;
        if (m > 0 && m < frameLength)
            centredResponse_[frameLength - m] = h;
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
    for (uint32_t i = 0; i < f; ++i) {
        if (frame[i] == 0.0f)
            continue;
        if (count == maxPulses_)
            return false;
        values[count] = frame[i];
        positions[count] = i;
        ++count;
    }

    // Output i takes value p x h(i - position p) from every pulse p: h at
    // offset d lies at d + F of the centred response.
    const float* centred = centredResponse_.data();
    for (uint32_t start = 0; start < f; start += kBlock) {
        Lanes sums[kBlock / kLanes] = {};
        for (uint32_t p = 0; p < count; ++p) {
            const float* h = centred + (f - positions[p]) + start;
            const Lanes value = {values[p], values[p], values[p], values[p]};
            for (uint32_t j = 0; j < kBlock / kLanes; ++j)
                sums[j] += value * *reinterpret_cast<const UnalignedLanes*>(h + kLanes * j);
        }
        for (uint32_t j = 0; j < kBlock / kLanes; ++j)
            *reinterpret_cast<UnalignedLanes*>(frame + start + kLanes * j) = sums[j];
    }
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
