#pragma once
// How the network delivers a case's stream (support/net/stream_case.h): its
// losses, jitter, holds, copies and paths, and the datagrams forged beside
// it, in arrival order.
#include <cstdint>
#include <vector>

#include "support/net/packet_builder.h"
#include "support/net/stream_case.h"

namespace nettest {

struct Datagram {
    Bytes bytes;
    int64_t arrivalNs;
    int block;
    int normalRow; // -1 for a recovery packet
};

// What the network delivers of the stream, in arrival order; `lost` (one
// flag a packet of the stream) gets the normal packets it never delivers.
std::vector<Datagram> deliver(const Case& c, std::vector<bool>& lost);

// What a forger adds to it (none without a forger).
struct Forgery {
    std::vector<Datagram> datagrams;
    // Forged recovery blocks: the sets of rows 0-2 sent for one start off the
    // grid, or the row sizes forged for one of the stream's block starts; or
    // the stream's blocks a forged normal packet lies in (each may cost its
    // block a try).
    size_t blocks = 0;
};

// The forger's datagrams, at their times. A random engine of its own leaves
// the stream's losses as they are without it; an exact copy of a lost packet
// delivers it after all (`lost` says so).
Forgery forge(const Case& c, std::vector<bool>& lost);

} // namespace nettest
