#include "web/request_intake.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace web {
namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i]))
            return false;
    }
    return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

} // namespace

bool headEndsWithin(const uint8_t* buffer, std::size_t oldCount, std::size_t newCount)
{
    const std::size_t from = oldCount > 4 ? oldCount - 4 : 0;
    for (std::size_t i = from; i < newCount; ++i) {
        if (buffer[i] != '\r')
            continue;
        if (i + 1 < newCount && buffer[i + 1] == '\r')
            return true;
        if (i + 3 < newCount && buffer[i + 1] == '\n' && buffer[i + 2] == '\r' && buffer[i + 3] == '\n')
            return true;
    }
    return false;
}

std::optional<ReceiveEnd> addHeadBytes(uint8_t* buffer, std::size_t& count, long got)
{
    if (got <= 0) {
        buffer[count] = 0;
        return ReceiveEnd::PeerClosed;
    }
    const std::size_t oldCount = count;
    count += static_cast<std::size_t>(got);
    buffer[count] = 0;
    if (headEndsWithin(buffer, oldCount, count))
        return ReceiveEnd::HeadComplete;
    if (count >= kRequestCapacity)
        return ReceiveEnd::BufferFull;
    return std::nullopt;
}

std::string_view headRefusal(const uint8_t* buffer, std::size_t count, ReceiveEnd end)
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

ReceiveEnd receiveRequest(ByteSource& source, uint8_t* buffer, std::size_t& count)
{
    count = 0;
    buffer[0] = 0;
    for (;;) {
        const long got = source.readSome(buffer + count, kRequestCapacity - count);
        if (const auto end = addHeadBytes(buffer, count, got))
            return *end;
    }
}

RequestLine parseRequestLine(std::string_view request)
{
    RequestLine line;
    auto wordIs = [&](std::string_view word) {
        if (request.size() <= word.size())
            return false;
        return equalsNoCase(request.substr(0, word.size()), word) && isBlank(request[word.size()]);
    };
    std::size_t position;
    if (wordIs("GET")) {
        line.method = Method::Get;
        position = 4;
    } else if (wordIs("POST")) {
        line.method = Method::Post;
        position = 5;
    } else {
        return line;
    }
    while (position < request.size() && isBlank(request[position]))
        ++position;
    line.targetBegin = position;
    while (position < request.size()) {
        const char c = request[position];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0')
            break;
        ++position;
    }
    line.targetEnd = position;
    while (position < request.size() && isBlank(request[position]))
        ++position;
    // "HTTP/1.1" and any later 1.x; "HTTP/1.0" and a missing version (the
    // oldest clients) need no Host.
    constexpr std::string_view kOneDot = "HTTP/1.";
    if (request.substr(position, kOneDot.size()) == kOneDot) {
        const std::size_t minor = position + kOneDot.size();
        std::size_t end = minor;
        while (end < request.size() && request[end] >= '0' && request[end] <= '9')
            ++end;
        line.hostRequired = end > minor && readDecimal(request.substr(minor, end - minor)) >= 1;
    }
    return line;
}

bool hostPresentAsRequired(std::string_view request)
{
    return !parseRequestLine(request).hostRequired || !findHeader(request, "Host").empty();
}

std::string_view findHeader(std::string_view request, std::string_view name)
{
    std::size_t lineStart = request.find('\n');
    while (lineStart != std::string_view::npos) {
        ++lineStart;
        const std::size_t lineEnd = std::min(request.find_first_of("\r\n", lineStart), request.size());
        const std::string_view line = request.substr(lineStart, lineEnd - lineStart);
        if (line.empty())
            break; // the blank line ends the head
        if (line.size() > name.size() && equalsNoCase(line.substr(0, name.size()), name)) {
            std::size_t p = name.size();
            while (p < line.size() && isBlank(line[p]))
                ++p;
            if (p < line.size() && line[p] == ':') {
                while (p < line.size() && (isBlank(line[p]) || line[p] == ':'))
                    ++p;
                std::size_t end = p;
                while (end < line.size() && !isBlank(line[end]))
                    ++end;
                return line.substr(p, end - p);
            }
        }
        lineStart = request.find('\n', lineEnd);
    }
    return {};
}

InstanceSplit stripInstance(std::string_view target)
{
    constexpr std::string_view kPrefix = "/instance";
    InstanceSplit split{0, target};
    if (target.substr(0, kPrefix.size()) != kPrefix)
        return split;
    std::string_view rest = target.substr(kPrefix.size());
    const int32_t value = readDecimal(rest);
    split.instance = value > 0 ? int64_t{value} - 1 : 0;
    // Only the leading run of digits goes; a sign or white space stays.
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
        ++digits;
    split.rest = rest.substr(digits);
    return split;
}

bool originAllowed(std::string_view origin, std::string_view host)
{
    if (origin.empty())
        return true;
    const std::size_t scheme = origin.find("://");
    if (scheme == std::string_view::npos || host.empty())
        return false;
    std::string_view authority = origin.substr(scheme + 3);
    if (!authority.empty() && authority.back() == '/')
        authority.remove_suffix(1);
    return equalsNoCase(authority, host);
}

namespace {

// "scheme://authority" of a URL, as an Origin header carries it ("" when
// the text is no absolute URL).
std::string_view originOfUrl(std::string_view url)
{
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos || scheme == 0)
        return {};
    const std::size_t end = url.find_first_of("/?#", scheme + 3);
    return url.substr(0, end);
}

} // namespace

bool fetchSiteAllowed(std::string_view request)
{
    const std::string_view site = findHeader(request, "Sec-Fetch-Site");
    if (site.empty() || equalsNoCase(site, "same-origin") || equalsNoCase(site, "none"))
        return true;
    const bool topLevelNavigation = parseRequestLine(request).method == Method::Get &&
                                    equalsNoCase(findHeader(request, "Sec-Fetch-Mode"), "navigate") &&
                                    equalsNoCase(findHeader(request, "Sec-Fetch-Dest"), "document");
    if (topLevelNavigation)
        return true;
    if (!equalsNoCase(site, "same-site"))
        return false;
    const std::string_view host = findHeader(request, "Host");
    std::string_view origin = findHeader(request, "Origin");
    if (origin.empty())
        origin = originOfUrl(findHeader(request, "Referer"));
    return !origin.empty() && originAllowed(origin, host);
}

bool requestFromOwnSite(std::string_view request)
{
    return originAllowed(findHeader(request, "Origin"), findHeader(request, "Host")) && fetchSiteAllowed(request);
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

int32_t readDecimal(std::string_view text)
{
    std::size_t p = 0;
    while (p < text.size() && (text[p] == ' ' || (text[p] >= '\t' && text[p] <= '\r')))
        ++p;
    bool negative = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
        negative = text[p] == '-';
        ++p;
    }
    int64_t value = 0;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
        value = std::min<int64_t>(value * 10 + (text[p] - '0'), int64_t{std::numeric_limits<int32_t>::max()} + 1);
        ++p;
    }
    if (negative)
        value = -value;
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

} // namespace web
