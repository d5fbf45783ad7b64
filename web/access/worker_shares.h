#pragma once
// How the web server's request workers are shared among client addresses.
//
// A worker serves one plain request at a time, or is kept by one WebSocket
// (or fixed-frame) connection for as long as that stays open. A worker once
// held is not taken back, so the rule judges what an address may start: what
// up to three other addresses ever hold, an address that holds nothing (the
// operator's machine) can still start a plain request and a WebSocket beside
// it at once. The rule is pure: the server hands it what each address holds.
//
// Every address holding workers is counted with its claim: what it holds of
// each use, but never less than one of each, so its WebSockets never leave it
// without a worker for its next page load, nor its loads without one for a
// WebSocket. An address holding nothing claims one of each. A start is
// allowed when a worker is free (for a WebSocket also a WebSocket slot) and
//  - the address then holds at most one of that use (every address is sure
//    of that much), or
//  - the claims of the addresses holding workers, the asker's counted after
//    the start, plus one of each for as many more addresses as make
//    kAddressesMadeRoomFor, still fit the workers.
// With the server's 10 workers, one address alone may hold four (three of one
// use, one of the other), and whatever order the addresses come in, four
// addresses each keep one request and one WebSocket. A fifth address and
// beyond is served while workers are free, without room made for it.
#include <cstddef>
#include <span>

namespace web::access {

// What one address holds of the request workers.
struct WorkerHolding {
    int requests = 0; // workers serving one plain request each
    int webSockets = 0; // workers kept by a WebSocket or fixed-frame connection
};

enum class WorkerUse { Request, WebSocket };

class WorkerShares {
public:
    // The asking address and three others.
    static constexpr int kAddressesMadeRoomFor = 4;

    // `workers` >= 1; `webSocketSlots` in [0, workers]: how many workers
    // WebSockets may keep in all (the others stay for plain requests).
    WorkerShares(int workers, int webSocketSlots);

    // Whether the address holding `asker` may start one more `use`. `others`:
    // what every other address holds (addresses holding nothing may be left
    // out). The connection asking is counted in neither: a request asking to
    // become a WebSocket has left `asker.requests` already.
    [[nodiscard]] bool mayStart(WorkerUse use, WorkerHolding asker, std::span<const WorkerHolding> others) const;

private:
    int workers_;
    int webSocketSlots_;
};

} // namespace web::access
