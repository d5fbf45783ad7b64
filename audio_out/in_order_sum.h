#pragma once
// A fixed row of floats and their sum taken in index order, from 0.0f:
// ((0 + v[0]) + v[1]) + ... + v[N - 1], the same bits as that plain loop.
// The partial sums are kept, so a sum after a change of entry k adds only
// entries k..N-1 again, and a sum after no change (a value set to what it
// was) adds nothing: the sound-card callback asks for it every period.
//
// Threads: one owner; no allocation.
#include <array>
#include <bit>
#include <cstdint>

namespace audio_out {

template <int32_t N>
class InOrderSum {
public:
    InOrderSum() { fill(0.0f); }

    void fill(float value)
    {
        values_.fill(value);
        validUpTo_ = 0;
    }

    void set(int32_t index, float value)
    {
        float& entry = values_[static_cast<size_t>(index)];
        if (std::bit_cast<uint32_t>(entry) == std::bit_cast<uint32_t>(value))
            return;
        entry = value;
        if (index < validUpTo_)
            validUpTo_ = index;
    }

    float operator[](int32_t index) const { return values_[static_cast<size_t>(index)]; }

    float sum()
    {
        for (int32_t i = validUpTo_; i < N; ++i)
            partial_[static_cast<size_t>(i) + 1] = partial_[static_cast<size_t>(i)] + values_[static_cast<size_t>(i)];
        validUpTo_ = N;
        return partial_[N];
    }

private:
    std::array<float, N> values_{};
    // partial_[i]: the sum of entries 0..i-1 in order; valid up to validUpTo_.
    std::array<float, N + 1> partial_{};
    int32_t validUpTo_ = 0;
};

} // namespace audio_out
