/*
 * Judges what a web client wants to set, one function per kind of value, and returns either the
 * reason for refusing or nothing. Nothing is stored here: each check works on its arguments alone,
 * and the trial of a port is left to the function passed in.
 */
#include "web/access/set_rules.h"

#include "web/access/client_whitelist.h"
#include "web/request_intake.h"
#include "web/web_text.h"

namespace web::access {

bool cameByGet(std::string_view requestHead)
{
    return !requestHead.empty() && parseRequestLine(requestHead).method == Method::Get;
}

std::optional<std::string> textRefusal(int32_t id, std::string_view text, uint32_t peer)
{
    // Tested before the id, so it holds for the text of every parameter, not just the white list.
    if (hasControlCharacter(text))
        return "Web: a text with control characters for parameter " + std::to_string(id) + " was refused";
    if (id != kWhitelistId)
        return std::nullopt;
    if (text.size() > ClientWhitelist::kMaxTextLength)
        return "Web: the white list has " + std::to_string(text.size()) + " characters, more than the " +
               std::to_string(ClientWhitelist::kMaxTextLength) + " it can hold; the white list was not changed";
    // The text is parsed into a throwaway list, so the sender's own address can be tried against
    // it before anything is stored.
    ClientWhitelist candidate;
    candidate.parse(text);
    if (!candidate.admits(peer))
        return "Web: the white list \"" + std::string(text.substr(0, 200)) + "\" would shut out " + formatIpv4(peer) +
               ", the client that sent it; the white list was not changed";
    return std::nullopt;
}

std::optional<std::string> switchRefusal(int32_t id, bool on, uint32_t peer)
{
    if (on || id != kWebSwitchId)
        return std::nullopt;
    return "Web: " + formatIpv4(peer) +
           " asked to switch the web interface off, which would shut out every web client; only the terminal menu "
           "or the settings file can switch it off; it stays on";
}

std::optional<std::string> numberRefusal(int32_t id, long long number, uint32_t peer, uint16_t servingPort,
                                         const ListenProblem& listenProblem)
{
    // The trial comes last, only for a port from 1 to 65535, so the cast below loses nothing.
    if (id != kWebPortId || !listenProblem || number < 1 || number > 65535 || number == servingPort)
        return std::nullopt;
    const std::string problem = listenProblem(static_cast<uint16_t>(number));
    if (problem.empty())
        return std::nullopt;
    return "Web: " + formatIpv4(peer) + " asked for web port " + std::to_string(number) +
           ", which the web interface cannot listen on (" + problem +
           "): it would be unreachable from the next start; the web port was not changed";
}

} // namespace web::access
