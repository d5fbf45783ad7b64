/*
 * Decides from plain counts whether an address may start one more request or WebSocket. The
 * free-worker and slot limits come first, then the sure minimum, and only then the sum of all
 * claims.
 */
#include "web/access/worker_shares.h"

#include <algorithm>

namespace web::access {
namespace {

// Every address is sure of this many of each use.
constexpr int kSureOfEachUse = 1;

int held(const WorkerHolding& holding) { return holding.requests + holding.webSockets; }

bool holdsAny(const WorkerHolding& holding) { return held(holding) > 0; }

// The room an address holding workers is counted with.
int claim(const WorkerHolding& holding)
{
    // Three requests and no WebSocket claim 3 + 1 = 4 workers.
    return std::max(holding.requests, kSureOfEachUse) + std::max(holding.webSockets, kSureOfEachUse);
}

} // namespace

WorkerShares::WorkerShares(int workers, int webSocketSlots)
    : workers_(std::max(workers, 1)), webSocketSlots_(std::clamp(webSocketSlots, 0, workers_))
{
}

bool WorkerShares::mayStart(WorkerUse use, WorkerHolding asker, std::span<const WorkerHolding> others) const
{
    int heldInAll = held(asker);
    int webSocketsInAll = asker.webSockets;
    int claims = 0;
    int addressesHolding = 0;
    for (const WorkerHolding& other : others) {
        if (!holdsAny(other))
            continue;
        heldInAll += held(other);
        webSocketsInAll += other.webSockets;
        claims += claim(other);
        ++addressesHolding;
    }
    if (heldInAll >= workers_)
        return false; // no worker free
    if (use == WorkerUse::WebSocket && webSocketsInAll >= webSocketSlots_)
        return false;

    // The start is tried on a copy, so the claim below is the one the asker would have afterwards.
    WorkerHolding after = asker;
    int& grown = use == WorkerUse::Request ? after.requests : after.webSockets;
    ++grown;
    if (grown <= kSureOfEachUse)
        return true;
    ++addressesHolding; // the asker, from now on
    // With 10 workers, a lone address going to three requests and one WebSocket needs 4 + 3 * 2 =
    // 10 and may; a fourth request would need 11.
    const int roomForNewcomers =
        std::max(kAddressesMadeRoomFor - addressesHolding, 0) * claim(WorkerHolding{});
    return claims + claim(after) + roomForNewcomers <= workers_;
}

} // namespace web::access
