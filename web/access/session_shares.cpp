#include "web/access/session_shares.h"

#include <algorithm>
#include <array>

namespace web::access {

int sessionToShare(const WebSessions::Slots& sessions, uint32_t client)
{
    constexpr int count = WebSessions::kSlotCount;
    std::array<int, count> held{}; // live sessions of each session's holder
    int own = 0;
    int most = 0;
    for (int k = 0; k < count; ++k) {
        const uint32_t holder = sessions[static_cast<std::size_t>(k)].holder;
        for (const auto& session : sessions)
            held[static_cast<std::size_t>(k)] += session.holder == holder ? 1 : 0;
        most = std::max(most, held[static_cast<std::size_t>(k)]);
        if (holder == client)
            own = held[static_cast<std::size_t>(k)];
    }
    // Taking one must leave the other address at least as many as the
    // client then holds, or the two would just take turns.
    if (own > 0 && most < own + 2)
        return -1;
    int chosen = -1;
    for (int k = 0; k < count; ++k) {
        if (held[static_cast<std::size_t>(k)] != most)
            continue;
        if (chosen < 0 || sessions[static_cast<std::size_t>(k)].age > sessions[static_cast<std::size_t>(chosen)].age)
            chosen = k;
    }
    return chosen;
}

} // namespace web::access
