/*
 * Tabulates the carriers over one pilot period and reads them back by interpolation. The
 * constructor fills both arrays; the const readers then only look them up. fillCarriers() hands
 * whole groups of eight phases to the AVX2 routine where available and finishes the rest through
 * at().
 */
#include "player/carrier_table.h"

#include <cmath>

#include "player/cpu_features.h"

namespace player {

namespace carrier_detail {
uint32_t fillCarriersAvx2(const CarrierRow* rows, const float* cos3, const float* phases, uint32_t count,
                          bool quadrature, float* s1, float* s2, float* c57, float* c2);
}

CarrierTable::CarrierTable() : rows_(kRows), cos3_(kRows)
{
    const double pi = 3.14159265358979323846;
    for (uint32_t i = 0; i < kRows; ++i) {
        const double x = static_cast<double>(i) * (1.0 / 4096.0);
        rows_[i].s1 = static_cast<float>(std::sin(2.0 * pi * x));
        rows_[i].s2 = static_cast<float>(std::sin(4.0 * pi * x));
        rows_[i].s3 = static_cast<float>(std::sin(6.0 * pi * x));
        // The cosines as sines a quarter period of their harmonic later.
        rows_[i].c2 = static_cast<float>(std::sin(4.0 * pi * (x + 0.125)));
        // Kept outside CarrierRow, whose four floats fill exactly one 16-byte load.
        cos3_[i] = static_cast<float>(std::sin(6.0 * pi * x + pi / 2.0));
    }
}

CarrierValues CarrierTable::at(float phase) const
{
    float position = static_cast<float>(kPoints) * phase;
    if (!(position >= 0.0f)) // also catches NaN
        position = 0.0f;
    // This bounds i at 4096, so row i + 1 is at most 4097, the last guard row.
    if (position > static_cast<float>(kPoints))
        position = static_cast<float>(kPoints);
    const uint32_t i = static_cast<uint32_t>(position);
    // Position 1024.25 gives a = 0.25 and b = 0.75: three quarters of row 1024 plus a quarter of
    // row 1025.
    const float a = position - static_cast<float>(i);
    const float b = 1.0f - a;
    const CarrierRow& r0 = rows_[i];
    const CarrierRow& r1 = rows_[i + 1];
    return CarrierValues{b * r0.s1 + a * r1.s1, b * r0.s2 + a * r1.s2, b * r0.s3 + a * r1.s3,
                         b * r0.c2 + a * r1.c2, b * cos3_[i] + a * cos3_[i + 1]};
}

void CarrierTable::fillCarriers(const float* phases, uint32_t count, bool quadrature, float* s1, float* s2,
                                float* c57, float* c2) const
{
    // Stays 0 without AVX2, leaving the loop everything; with it, a count of 20 leaves phases 16
    // to 19.
    uint32_t done = 0;
#if defined(__x86_64__)
    if (cpuFeatures().cpuHasAvx2)
        done = carrier_detail::fillCarriersAvx2(rows_.data(), cos3_.data(), phases, count, quadrature, s1, s2, c57, c2);
#endif
    for (uint32_t i = done; i < count; ++i) {
        const CarrierValues v = at(phases[i]);
        s1[i] = v.s1;
        s2[i] = v.s2;
        c57[i] = quadrature ? v.c3 : v.s3;
        c2[i] = v.c2;
    }
}

} // namespace player
