#include "web/access/head_rules.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "web/access/cross_site.h"
#include "web/fixed_pages.h"

namespace web::access {
namespace {

// A version this server does not speak is refused before anything else is
// judged: a request without one (the oldest clients) need name no Host, so
// any version the server does not know could slip past the Host rules. A
// well-formed version of another major number is what 505 (RFC 9110, 15.6.6)
// is for; a request line without a version of the form HTTP/<digit>.<digit>
// ("http/1.1": the name is case-sensitive, none at all) is no valid request
// line, which a server answers with 400 (RFC 9112, 3).
constexpr std::string_view kMalformedVersionReply =
    "HTTP/1.0 400 BAD REQUEST\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
    "The request line must end with the protocol version: HTTP/1.0 or HTTP/1.1.";
constexpr std::string_view kUnsupportedVersionReply =
    "HTTP/1.0 505 HTTP VERSION NOT SUPPORTED\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
    "This server speaks HTTP/1.0 and HTTP/1.1.";
// Two Host lines name two hosts: the check would judge the first while a
// proxy or another reader of the request may take the second (RFC 9112, 3.2).
constexpr std::string_view kRepeatedHostReply =
    "HTTP/1.0 400 BAD REQUEST\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
    "A request must name its Host once.";
constexpr std::string_view kNoHostReply =
    "HTTP/1.0 400 BAD REQUEST\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
    "An HTTP/1.1 request must name its Host.";
constexpr std::string_view kOtherSiteReply =
    "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
    "Requests from pages of other sites are not accepted.";

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

HttpVersion versionOf(std::string_view request)
{
    // The words of the request line may stand apart by more than one blank
    // or tab, and blanks may follow the version (RFC 9112, 3).
    std::size_t begin = parseRequestLine(request).targetEnd;
    while (begin < request.size() && isBlank(request[begin]))
        ++begin;
    std::size_t end = std::min(request.find_first_of("\r\n", begin), request.size());
    while (end > begin && isBlank(request[end - 1]))
        --end;
    const std::string_view version = request.substr(begin, end - begin);
    if (version.size() != 8 || !version.starts_with("HTTP/") || !isDigit(version[5]) || version[6] != '.' ||
        !isDigit(version[7]))
        return HttpVersion::Malformed;
    if (version[5] != '1')
        return HttpVersion::OtherMajor;
    return version[7] == '0' ? HttpVersion::OneZero : HttpVersion::OneOneOrLater;
}

std::string_view cutHeadRefusal(const uint8_t* buffer, std::size_t count, ReceiveEnd end)
{
    if (end == ReceiveEnd::HeadComplete)
        return {};
    if (end == ReceiveEnd::PeerClosed)
        return "HTTP/1.0 400 BAD REQUEST\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
               "The request ended before its head did.";
    const bool lineEnded = std::memchr(buffer, '\r', count) != nullptr || std::memchr(buffer, '\n', count) != nullptr;
    if (!lineEnded)
        return "HTTP/1.0 414 URI TOO LONG\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
               "The request line is longer than this server reads.";
    return "HTTP/1.0 431 REQUEST HEADER FIELDS TOO LARGE\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
           "The request head is longer than this server reads.";
}

std::vector<Ipv6Address> ownIpv6Addresses()
{
    std::vector<Ipv6Address> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return addresses;
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET6)
            continue;
        Ipv6Address address{};
        std::memcpy(address.data(), &reinterpret_cast<const sockaddr_in6*>(item->ifa_addr)->sin6_addr, address.size());
        addresses.push_back(address);
    }
    ::freeifaddrs(list);
    return addresses;
}

HeadVerdict judgeHead(std::string_view request, const std::vector<std::string>& ownNames, Ipv6Lister ownIpv6)
{
    if (parseRequestLine(request).method == Method::Other)
        return HeadVerdict::NotServed;
    switch (versionOf(request)) {
    case HttpVersion::Malformed:
        return HeadVerdict::VersionMalformed;
    case HttpVersion::OtherMajor:
        return HeadVerdict::VersionUnsupported;
    case HttpVersion::OneZero:
    case HttpVersion::OneOneOrLater:
        break;
    }
    if (headerLineCount(request, "Host") > 1)
        return HeadVerdict::HostRepeated;
    if (!hostPresentAsRequired(request))
        return HeadVerdict::HostMissing;
    const std::string_view host = findHeader(request, "Host");
    if (!hostAllowed(host, ownNames, host.starts_with('[') ? ownIpv6() : std::vector<Ipv6Address>{}))
        return HeadVerdict::ForeignHost;
    if (!requestFromOwnSite(request))
        return HeadVerdict::OtherSite;
    return HeadVerdict::Serve;
}

std::string headRefusalReply(HeadVerdict verdict, const std::vector<std::string>& ownNames)
{
    switch (verdict) {
    case HeadVerdict::VersionMalformed:
        return std::string(kMalformedVersionReply);
    case HeadVerdict::VersionUnsupported:
        return std::string(kUnsupportedVersionReply);
    case HeadVerdict::HostRepeated:
        return std::string(kRepeatedHostReply);
    case HeadVerdict::HostMissing:
        return std::string(kNoHostReply);
    case HeadVerdict::ForeignHost:
        return foreignHostPage(ownNames);
    case HeadVerdict::OtherSite:
        return std::string(kOtherSiteReply);
    case HeadVerdict::Serve:
    case HeadVerdict::NotServed:
        break;
    }
    return {};
}

bool hostPresentAsRequired(std::string_view request)
{
    return versionOf(request) != HttpVersion::OneOneOrLater || !findHeader(request, "Host").empty();
}

bool hostAllowed(std::string_view host, const std::vector<std::string>& ownNames,
                 const std::vector<Ipv6Address>& ownIpv6)
{
    if (host.empty())
        return true; // an HTTP/1.0 client without a Host line
    std::string_view name = host;
    if (name.front() == '[') {
        // An IPv6 literal, with or without a port: only one of this
        // machine's own (a zone, a mapped IPv4 address or any other text
        // names no address of ours).
        const auto close = name.find(']');
        if (close == std::string_view::npos || close > 64)
            return false;
        const std::string_view port = name.substr(close + 1);
        if (!port.empty() && (port.size() < 2 || port.front() != ':' ||
                              port.find_first_not_of("0123456789", 1) != std::string_view::npos))
            return false;
        const std::string text(name.substr(1, close - 1));
        Ipv6Address address{};
        if (::inet_pton(AF_INET6, text.c_str(), address.data()) != 1)
            return false;
        return std::find(ownIpv6.begin(), ownIpv6.end(), address) != ownIpv6.end();
    }
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
        const std::string_view port = name.substr(colon + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        name = name.substr(0, colon);
    }
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    if (name.empty())
        return false;
    const std::string text(name);
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) == 1)
        return true;
    if (equalsNoCase(name, "localhost"))
        return true;
    for (const std::string& own : ownNames) {
        if (!own.empty() && equalsNoCase(name, own))
            return true;
    }
    return false;
}

} // namespace web::access
