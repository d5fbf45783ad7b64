#pragma once
// One period of the 19 kHz pilot and its harmonics at 4,096 points, read by
// linear interpolation at the pilot phase of each sample: sin θ (pilot),
// sin 2θ and cos 2θ (38 kHz subcarrier in phase and in quadrature), sin 3θ
// and cos 3θ (57 kHz RDS carrier), θ = 2π × phase. Built once (sines in
// double precision, stored as float) and never changed; every modulator, the
// MPX output buffer's generated pilot and the demodulator hold one.
#include <cstdint>

#include "player/aligned_buffer.h"

namespace player {

// The four values one sample needs together, fetched with one 16-byte load.
struct CarrierRow {
    float s1; // sin 2πx
    float s2; // sin 4πx
    float s3; // sin 6πx
    float c2; // cos 4πx
};
static_assert(sizeof(CarrierRow) == 16);

struct CarrierValues {
    float s1, s2, s3, c2;
    float c3; // cos 6πx, the 57 kHz quadrature carrier
};

class CarrierTable {
public:
    static constexpr uint32_t kPoints = 4096;
    // Two guard rows repeat the start one period later, so an interpolating
    // reader may always take row i + 1.
    static constexpr uint32_t kRows = kPoints + 2;

    CarrierTable();

    // phase in cycles, 0 <= phase < 1. A phase whose position rounds to
    // 4096.0 reads the guard rows, i.e. the values at phase 0; anything
    // outside the range (or not a number) is held to the nearest end.
    CarrierValues at(float phase) const;

    // at() for count phases, one output array per carrier; c57 receives c3
    // when quadrature is set, else s3. AVX2 (8 phases a step, the same
    // operations per lane, the same bits) where the processor has it.
    void fillCarriers(const float* phases, uint32_t count, bool quadrature, float* s1, float* s2, float* c57,
                      float* c2) const;

    const CarrierRow* rows() const { return rows_.data(); }
    const float* cos3() const { return cos3_.data(); }

private:
    AlignedBuffer<CarrierRow> rows_;
    AlignedBuffer<float> cos3_;
};

} // namespace player
