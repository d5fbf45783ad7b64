#pragma once
// The page sessions shared among addresses. With every session live (each
// made a request within the live time), the sessions are shared among the
// client addresses that opened them, so that one host polling all of them
// can never keep the others out: a page from an address that holds none
// takes the quietest session of the address that holds the most, and so
// does a page from an address that holds at least two fewer than that one
// (with one fewer the two would just take turns); any other page gets none,
// so the host that lost a session cannot take it back from the one that
// holds fewer.
//
// Not thread-safe by itself: WebSessions calls it under the server's
// request mutex.
#include <cstdint>

#include "web/web_sessions.h"

namespace web::access {

// The index of the session a page from `client` (IPv4, host order) may take
// from `sessions` (all live) by the rule above, or -1.
int sessionToShare(const WebSessions::Slots& sessions, uint32_t client);

} // namespace web::access
