#pragma once
// How many packets held streams may have tried a second. Each try is a
// decode: forged new streams force one for their reset packet and for the
// packets that would prove them, whatever their rate, and the budget bounds
// that work. A restarted encoder's stream needs a few tries, once.
//
// Thread: the packet process thread only.
#include <algorithm>
#include <cstdint>

namespace TRP {

class TrialBudget {
public:
    static constexpr uint32_t kPacketsPerSecond = 40;

    // Takes `packets` tries at steady time nowNs where the budget holds
    // them; false (nothing taken) where it does not.
    bool take(uint32_t packets, int64_t nowNs)
    {
        if (lastNs_ != 0 && nowNs > lastNs_)
            available_ = std::min<double>(kPacketsPerSecond,
                                          available_ + static_cast<double>(nowNs - lastNs_) * 1e-9 * kPacketsPerSecond);
        lastNs_ = nowNs;
        if (available_ < packets)
            return false;
        available_ -= packets;
        return true;
    }

private:
    double available_ = kPacketsPerSecond;
    int64_t lastNs_ = 0;
};

} // namespace TRP
