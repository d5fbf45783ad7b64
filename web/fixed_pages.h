#pragma once
// The fixed pages and replies of the web server: the refusal page of a
// client outside the white list, the classic frameset, the black page.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/reply_writer.h"
#include "web/web_sessions.h"

namespace web {

// The 403 page for a client whose address is not white-listed.
void sendRefusalPage(ReplyWriter& reply, std::string_view clientAddress);
// The same reply as one text (the listener sends it without a worker).
std::string refusalPageText(std::string_view clientAddress);

// The 403 for a request whose Host header names something other than this
// machine: it says which names are accepted (IP addresses, "localhost" and
// `ownNames`). The refused name is not echoed.
std::string foreignHostPage(const std::vector<std::string>& ownNames);

// The frameset page of the classic interface for a session id (the 16
// pieces, one send each); the caller has sent the 200 header.
void writeFramesetPieces(ReplyWriter& reply, int32_t sessionId);
// The whole "/st" reply: a new session for the client at `client` (IPv4,
// host order) and its frameset, or the "too many open pages" answer when
// the sessions give it none.
void writeFramesetPage(ReplyWriter& reply, WebSessions& sessions, uint32_t client);
// The answer of a page load that finds no session it may take.
void sendNoFreeSessionPage(ReplyWriter& reply);

// The black page behind "/empty/", header included.
void writeEmptyPage(ReplyWriter& reply);

} // namespace web
