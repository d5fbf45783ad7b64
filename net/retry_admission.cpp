#include "net/retry_admission.h"

#include <algorithm>

namespace Networking {

size_t firstRetryAt(std::span<const RetryEntry> held, uint64_t key)
{
    return static_cast<size_t>(
        std::lower_bound(held.begin(), held.end(), key, [](const RetryEntry& e, uint64_t k) { return e.key < k; }) -
        held.begin());
}

namespace {

size_t upperBound(std::span<const RetryEntry> held, uint64_t key)
{
    return static_cast<size_t>(
        std::upper_bound(held.begin(), held.end(), key, [](uint64_t k, const RetryEntry& e) { return k < e.key; }) -
        held.begin());
}

constexpr RetryVerdict kRefused{RetryVerdict::Action::Refuse, 0, 0};

RetryVerdict replace(size_t leaving, size_t end)
{
    // The new packet goes after the copies of its timestamp; when one of
    // those is the one that leaves, that place moves back by one.
    return {RetryVerdict::Action::Replace, leaving, leaving < end ? end - 1 : end};
}

} // namespace

RetryVerdict RetryAdmission::judge(std::span<const RetryEntry> held, uint64_t key, int32_t duration,
                                   uint32_t current, const Reach& reach) const
{
    const size_t first = firstRetryAt(held, key);
    const size_t end = upperBound(held, key);
    // Several datagrams may wait for one timestamp (only one of them may be
    // real); a few are kept. A copy whose duration field is not that of the
    // packets its context decodes would not be decoded there: it goes first,
    // and while all held copies have that duration such a copy is refused,
    // so copies with other durations, before or after it, never push the
    // stream's own packet out. Among copies alike the newest replaces the
    // oldest (a copy that came first must not lock the real one out).
    if (end - first >= limits_.copiesPerTimestamp) {
        for (size_t i = first; i < end; ++i)
            if (!reach.fits(key, held[i].duration))
                return replace(i, end);
        return reach.fits(key, duration) ? replace(first, end) : kRefused;
    }
    if (held.size() < limits_.capacity)
        return {RetryVerdict::Action::Insert, 0, end};
    if (held.empty())
        return kRefused;

    // Full (a flood of packets for timestamps no stream reached yet). A
    // packet a context will reach (its stream's next ones) is never refused:
    // a held packet that no context will reach goes first (one of the
    // farthest of those, or of the nearest), else the farthest held. A packet
    // no context will reach takes only the place of another such packet
    // farther ahead.
    const size_t n = held.size();
    const size_t nearest = firstRetryAt(held, current) % n;
    const size_t farthest = (nearest + n - 1) % n;
    const size_t victim = unreached(held, nearest, farthest, reach);
    const bool wanted = reach.willReach(key);
    if (victim == n)
        return wanted ? replace(farthest, end) : kRefused;
    const uint32_t victimAhead = static_cast<uint32_t>(held[victim].key) - current;
    if (!wanted && static_cast<uint32_t>(key) - current >= victimAhead)
        return kRefused;
    return replace(victim, end);
}

size_t RetryAdmission::unreached(std::span<const RetryEntry> held, size_t nearest, size_t farthest,
                                 const Reach& reach) const
{
    // A few of the nearest and of the farthest: a flood fills both ends,
    // and the search stays short per packet.
    const size_t n = held.size();
    const size_t looks = std::min(limits_.victimSearch, n);
    for (size_t i = 0; i < looks; ++i) {
        const size_t far = (farthest + n - i) % n;
        if (!reach.willReach(held[far].key))
            return far;
        const size_t near = (nearest + i) % n;
        if (!reach.willReach(held[near].key))
            return near;
    }
    return n;
}

} // namespace Networking
