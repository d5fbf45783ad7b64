/*
 * Receives a request head and picks the method, target, headers and numbers out of it.
 * receiveRequest() loops over addHeadBytes(), which looks for the end of the head after each read;
 * the parsers then work on the collected text. Views they return point into the caller's buffer
 * and last only as long as its contents. Header lookups share visitHeaderLines() and
 * valueIfNamed(), so finding and counting agree on what a header line is.
 */
#include "web/request_intake.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace web {
namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

} // namespace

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

bool headEndsWithin(const uint8_t* buffer, std::size_t oldCount, std::size_t newCount)
{
    // With 100 bytes already there, the scan starts at 96. If "\r\n\r" lay at 97 to 99 and the
    // "\n" arrives at 100, the match at 97 is still found.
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
    // Kept before count moves on, because the search needs to know where the new bytes begin.
    const std::size_t oldCount = count;
    count += static_cast<std::size_t>(got);
    buffer[count] = 0;
    // Tested before the capacity, so a head that ends exactly at the last byte counts as complete.
    if (headEndsWithin(buffer, oldCount, count))
        return ReceiveEnd::HeadComplete;
    if (count >= kRequestCapacity)
        return ReceiveEnd::BufferFull;
    return std::nullopt;
}

ReceiveEnd receiveRequest(ByteSource& source, uint8_t* buffer, std::size_t& count)
{
    count = 0;
    buffer[0] = 0;
    for (;;) {
        // The size asked for is never zero: a full buffer has already ended the loop. A result of
        // 0 therefore means the source ended.
        const long got = source.readSome(buffer + count, kRequestCapacity - count);
        if (const auto end = addHeadBytes(buffer, count, got))
            return *end;
    }
}

RequestLine parseRequestLine(std::string_view request)
{
    RequestLine line;
    // The character after the word must be a blank or tab, so "GETX" is no GET, and neither is
    // "GET" with nothing behind it.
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
        // Both offsets stay 0, which callers see as an empty target.
        return line;
    }
    while (position < request.size() && isBlank(request[position]))
        ++position;
    // For "GET  /update?1 HTTP/1.0" with two blanks, the target runs from 5 to 14.
    line.targetBegin = position;
    while (position < request.size()) {
        const char c = request[position];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0')
            break;
        ++position;
    }
    line.targetEnd = position;
    return line;
}

namespace {

// Calls `take(line)` for each header line after the request line, up to the
// blank line that ends the head, until it returns true.
template <typename Take>
void visitHeaderLines(std::string_view request, Take take)
{
    // The search for the first LF skips the request line; without an LF no line is visited.
    std::size_t lineStart = request.find('\n');
    while (lineStart != std::string_view::npos) {
        ++lineStart;
        // A last line without a line end stops at the end of the text.
        const std::size_t lineEnd = std::min(request.find_first_of("\r\n", lineStart), request.size());
        const std::string_view line = request.substr(lineStart, lineEnd - lineStart);
        if (line.empty() || take(line))
            return; // the blank line ends the head
        lineStart = request.find('\n', lineEnd);
    }
}

// The value of `line` when it is a line of header `name`; nothing otherwise.
std::optional<std::string_view> valueIfNamed(std::string_view line, std::string_view name)
{
    // The name must open the line, and only blanks may stand between it and the colon: "Hostname:
    // x" does not match "Host".
    if (line.size() <= name.size() || !equalsNoCase(line.substr(0, name.size()), name))
        return std::nullopt;
    std::size_t p = name.size();
    while (p < line.size() && isBlank(line[p]))
        ++p;
    if (p >= line.size() || line[p] != ':')
        return std::nullopt;
    while (p < line.size() && (isBlank(line[p]) || line[p] == ':'))
        ++p;
    std::size_t end = p;
    // Only the first word is returned: "Connection: keep-alive, Upgrade" gives "keep-alive,".
    while (end < line.size() && !isBlank(line[end]))
        ++end;
    return line.substr(p, end - p);
}

} // namespace

std::string_view findHeader(std::string_view request, std::string_view name)
{
    std::string_view found;
    visitHeaderLines(request, [&](std::string_view line) {
        const auto value = valueIfNamed(line, name);
        if (value)
            found = *value;
        // The first matching line ends the search even if its value is empty, so an empty result
        // does not tell an empty header from an absent one.
        return value.has_value();
    });
    return found;
}

int headerLineCount(std::string_view request, std::string_view name)
{
    int count = 0;
    visitHeaderLines(request, [&](std::string_view line) {
        count += valueIfNamed(line, name) ? 1 : 0;
        // Going on after a match is what reveals duplicates, which findHeader() hides by taking
        // the first.
        return false;
    });
    return count;
}

bool asksForFrameMode(std::string_view request)
{
    const RequestLine line = parseRequestLine(request);
    // The target is compared with its case and without a leading slash. For a method other than
    // GET or POST it is empty, so the key header alone decides.
    return request.substr(line.targetBegin, line.targetEnd - line.targetBegin).starts_with("FAKEWEBSOCKET") ||
           !findHeader(request, "Sec-WebSocket-Key").empty();
}

// "/instance2/update" gives instance 1 and rest "/update"; "/instance/update" gives instance 0 and
// the same rest.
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
    // readDecimal() accepts a sign but this loop does not: "/instance-3/x" gives instance 0 and
    // rest "-3/x".
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
        ++digits;
    split.rest = rest.substr(digits);
    return split;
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
        // Capping at each digit keeps the product within 64 bits however long the number is. The
        // cap is 2147483648, one above the int32 maximum, so that the int32 minimum can still be
        // reached with a minus sign.
        value = std::min<int64_t>(value * 10 + (text[p] - '0'), int64_t{std::numeric_limits<int32_t>::max()} + 1);
        ++p;
    }
    if (negative)
        value = -value;
    // Brings a positive value at the cap down to 2147483647, which is what "99999999999" yields.
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

} // namespace web
