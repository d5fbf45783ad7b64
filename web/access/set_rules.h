#pragma once
// What a client may change through the web. A refused set leaves the
// parameter as it is; the caller reports the reason (the log, the page's
// error list and, in the JSON protocol, the reply).
//
// Ids are the catalogue's names of the parameter tables' rows.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/parameter_ids.h"

namespace web::access {

// The white list, checked against the client that sends it.
inline constexpr int32_t kWhitelistId = catalogue::PARAM_WebServer_Whitelist;
// The web interface's enable switch, which the web never switches off.
inline constexpr int32_t kWebSwitchId = catalogue::PARAM_WebserverEnable;
// The web port, which the web sets only to a port the server can listen on.
inline constexpr int32_t kWebPortId = catalogue::PARAM_WebserverPort;

// Sets come only by POST or over a WebSocket: a page of another site can
// make a browser send a GET (a link, an image), so a GET carrying a set is
// refused with 403 and this text.
inline constexpr std::string_view kSetByGetText =
    "Changes are accepted by POST or over the WebSocket only, never by GET.";
// Whether the request came by GET (an empty head is a WebSocket frame's,
// whose connection was judged at its upgrade).
bool cameByGet(std::string_view requestHead);

// Why a text sent for parameter `id` by the client at `peer` (IPv4, host
// order) is refused, or nothing when it may be stored: a text with control
// characters; for the white list, a text longer than the list holds, or one
// that would shut out `peer` itself.
std::optional<std::string> textRefusal(int32_t id, std::string_view text, uint32_t peer);

// Why a switch's new state is refused, or nothing: the web interface is
// never switched off from the web, which would shut out every web client
// for good (only the terminal menu and the settings file can).
std::optional<std::string> switchRefusal(int32_t id, bool on, uint32_t peer);

// Why the server could not listen on `port` now (empty: it could).
using ListenProblem = std::function<std::string(uint16_t port)>;
// Why a whole number within its parameter's range is refused, or nothing:
// a web port the server cannot listen on would leave the web unreachable
// from the next start. The port the server serves on now (`servingPort`,
// 0 for none) needs no trial; an empty `listenProblem` tries none.
std::optional<std::string> numberRefusal(int32_t id, long long number, uint32_t peer, uint16_t servingPort,
                                         const ListenProblem& listenProblem);

} // namespace web::access
