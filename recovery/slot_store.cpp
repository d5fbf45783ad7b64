/*
 * Hands out packet slots from a fixed pool and keeps those in use in timestamp order. A slot's
 * index lies either on the free stack or in one entry of the used list: take moves it to the list,
 * release wipes the slot and moves it back, and clear does so for the whole list at once.
 */
#include "recovery/slot_store.h"

#include <algorithm>
#include <cstring>

namespace recovery {

namespace {

void freeSlot(PacketSlot& slot)
{
    slot.state = PacketSlot::Free;
    slot.size = 0;
    std::memset(slot.data, 0, sizeof slot.data);
    slot.timestamp = 0;
    slot.duration = 0;
    slot.port = 0;
    slot.owner = -1;
    slot.row = -1;
    slot.fingerprint = 0;
    slot.standing = 0;
    slot.offPace = 0;
    slot.beforeItsBlock = false;
    slot.arrival = 0;
}

} // namespace

SlotStore::SlotStore(std::uint32_t capacity) : capacity_(capacity), slots_(std::make_unique<PacketSlot[]>(capacity))
{
    free_.reserve(capacity);
    used_.reserve(capacity);
    clear();
}

PacketSlot& SlotStore::take(std::uint64_t timestamp)
{
    // The caller must see hasFree() first: back() on an empty stack is undefined.
    const std::uint32_t index = free_.back();
    free_.pop_back();
    // The search lands past equal timestamps: filing 20 into 10, 20, 30 puts it just before 30.
    const auto after = std::upper_bound(used_.begin(), used_.end(), timestamp,
                                        [](std::uint64_t t, const Entry& e) { return t < e.timestamp; });
    used_.insert(after, Entry{timestamp, index});
    return slots_[index];
}

void SlotStore::release(std::size_t position)
{
    // The index is read before the erase, which shifts the later entries down over this position.
    const std::uint32_t index = used_[position].slot;
    used_.erase(used_.begin() + position);
    freeSlot(slots_[index]);
    free_.push_back(index);
}

void SlotStore::clear()
{
    // Free slots are already in the free state; only the used ones change.
    for (const Entry& entry : used_)
        freeSlot(slots_[entry.slot]);
    used_.clear();
    free_.clear();
    for (std::uint32_t i = capacity_; i > 0; --i)
        free_.push_back(i - 1);
}

std::size_t SlotStore::lowerBound(std::uint64_t timestamp) const
{
    const auto at = std::lower_bound(used_.begin(), used_.end(), timestamp,
                                     [](const Entry& e, std::uint64_t t) { return e.timestamp < t; });
    return static_cast<std::size_t>(at - used_.begin());
}

} // namespace recovery
