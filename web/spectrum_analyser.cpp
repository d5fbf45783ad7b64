#include "web/spectrum_analyser.h"

#include <algorithm>
#include <cmath>

namespace web {

void BlackmanHarris::setSize(int order)
{
    order = std::clamp(order, kMinOrder, kMaxOrder);
    if (order == order_)
        return;
    order_ = order;
    const int m = taperLength();
    // Cosines in single precision on single-precision arguments, the sum in
    // double: the window values the display was tuned with.
    const float twoPi = 6.2831855f;
    const float fourPi = 12.566371f;
    const float sixPi = 18.849556f;
    for (int i = 0; i < m; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(2 * m);
        const double w = 0.3635819 - 0.4891775 * double(std::cos(twoPi * t)) + 0.1365995 * double(std::cos(fourPi * t)) -
                         0.0106411 * double(std::cos(sixPi * t));
        taper_[static_cast<std::size_t>(i)] = static_cast<float>(w);
    }
}

void BlackmanHarris::apply(float* frame) const
{
    const int n = size();
    for (int k = 0; k < n / 2; ++k) {
        frame[k] *= taper_[static_cast<std::size_t>(k)];
        frame[n - 1 - k] *= taper_[static_cast<std::size_t>(k)];
    }
}

} // namespace web
