/*
 * Keeps records in fixed places, each stamped from a rising counter, so the smallest stamp names
 * both the place to give up and the match to prefer.
 */
#include "net/held_resets.h"

namespace Networking {

HeldResets::HeldResets() : records_(std::make_unique<PacketRecord[]>(kCapacity)) {}

void HeldResets::hold(const PacketRecord& record)
{
    uint32_t place = 0;
    for (uint32_t i = 0; i < kCapacity; ++i) {
        if (!used_[i]) {
            place = i;
            break;
        }
        // Matters only if no place is free: orders 5, 3, 4, 6 give place 1.
        if (order_[i] < order_[place])
            place = i;
    }
    records_[place] = record;
    used_[place] = true;
    order_[place] = ++holds_;
}

int32_t HeldResets::followedBy(uint64_t timestamp, int32_t duration) const
{
    int32_t found = -1;
    for (uint32_t i = 0; i < kCapacity; ++i) {
        const PacketRecord& held = records_[i];
        // A record at 1000 with duration 960 is followed by 1960.
        if (!used_[i] || held.duration != duration || duration <= 0
            || held.timestamp.plus(static_cast<uint32_t>(duration)).value() != timestamp)
            continue;
        if (found < 0 || order_[i] < order_[found])
            found = static_cast<int32_t>(i);
    }
    return found;
}

void HeldResets::clear()
{
    // Records and orders stay; `used_` alone decides.
    for (bool& used : used_)
        used = false;
}

bool HeldResets::empty() const
{
    for (const bool used : used_)
        if (used)
            return false;
    return true;
}

} // namespace Networking
