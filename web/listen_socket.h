#pragma once
// The web server's listening socket: TCP on every IPv4 address of the
// machine, the address reusable at once after a restart. The server opens
// it this way, and a web port set through the web is tried the same way
// first, so that a port the server could not listen on is refused while the
// web still answers, instead of being saved and leaving the web unreachable
// from the next start.
#include <cstdint>
#include <string>

namespace web {

// A non-blocking socket listening on `port`; -1 (errno set) when it cannot
// be opened.
int openListenSocket(uint16_t port, int backlog);

// Why the server could not listen on `port` now, in the system's words
// ("Address already in use"), or the empty text when it could. The trial
// socket is closed at once.
std::string listenProblem(uint16_t port);

} // namespace web
