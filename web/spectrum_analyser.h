#pragma once
// The analyser of the MPX spectrum display: the transform order and size of
// the last spectrum and a four-term cosine taper (Blackman-Harris) for it.
// Only the rising half is kept; a frame of N samples is weighted by it from
// both ends. Used by the request workers under the request mutex.
#include <array>

namespace web {

class BlackmanHarris {
public:
    static constexpr int kMinOrder = 1;
    static constexpr int kMaxOrder = 13; // the taper table holds 4,096 values
    static constexpr int kStartOrder = 11;

    BlackmanHarris() { setSize(kStartOrder); }

    // Recomputes the taper when the order changes; an order outside 1 to 13
    // is brought to the nearest of those.
    void setSize(int order);

    int order() const { return order_; }
    int size() const { return 1 << order_; }
    int lastIndex() const { return size() - 1; }
    int taperLength() const { return size() / 2; }
    float taper(int i) const { return taper_[static_cast<std::size_t>(i)]; }

    // Weights the first size() samples of `frame` in place.
    void apply(float* frame) const;

private:
    int order_ = 0;
    std::array<float, 4096> taper_{};
};

} // namespace web
