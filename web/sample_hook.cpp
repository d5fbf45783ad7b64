#include "web/sample_hook.h"

#include <climits>

namespace web {

void InterfaceSampleHook::onSamples(const float* samples, uint32_t count)
{
    // A block is never near 2^31 samples; the limit only keeps the count an int.
    history_->store(samples, count > INT_MAX ? INT_MAX : static_cast<int>(count));
}

} // namespace web
