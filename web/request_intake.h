#pragma once
// Request intake: reading one HTTP/1.0 request head into a buffer
// and taking it apart. Pure text work on caller-owned buffers; no sockets, no
// allocation, never a read past the received bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/socket_io.h"

namespace web {

inline constexpr std::size_t kRequestCapacity = 32768;

// Whether the head ends ("\r\n\r\n", or "\r\r") within buffer[0, newCount),
// looking only at bytes from four before `oldCount`, so a terminator split
// across two reads is found. "\n\n" alone does not end a head.
bool headEndsWithin(const uint8_t* buffer, std::size_t oldCount, std::size_t newCount);

enum class ReceiveEnd {
    HeadComplete, // the head's terminator arrived
    BufferFull, // 32,768 bytes without one: refused, see headRefusal()
    PeerClosed, // closed or failed after what arrived, before the head ended
};

// The reply to a head that did not end: 414 when the request line itself
// did not end within the `count` bytes, 431 when a header line did not, 400
// for a head the peer ended early. Nothing of such a head is acted on: its
// lines that never arrived (Host, Origin, fetch metadata) would otherwise
// count as absent, which the checks take as allowed.
std::string_view headRefusal(const uint8_t* buffer, std::size_t count, ReceiveEnd end);

// Takes the `got` bytes just read into `buffer` behind `count` (0 or less:
// the source ended or failed) and says how the head ended, or nothing while
// it goes on. Always writes the terminating NUL. For a reader that waits on
// many connections at once and reads each a piece at a time.
std::optional<ReceiveEnd> addHeadBytes(uint8_t* buffer, std::size_t& count, long got);

// Receives into `buffer` (capacity kRequestCapacity + 1, for the terminating
// NUL that is always written) until the head ends, the buffer is full or the
// source ends. `count` receives the number of bytes.
ReceiveEnd receiveRequest(ByteSource& source, uint8_t* buffer, std::size_t& count);

enum class Method { Get, Post, Other };

struct RequestLine {
    Method method = Method::Other;
    std::size_t targetBegin = 0; // offsets into the request text
    std::size_t targetEnd = 0;
    // The version after the target is HTTP/1.1 or a later 1.x: the request
    // must name its Host.
    bool hostRequired = false;
};

// The method test (letters in either case, then a blank or tab) and the
// target: the run after the blanks up to the first blank, tab, CR, LF or NUL.
RequestLine parseRequestLine(std::string_view request);

// Whether a request names its Host as its version requires; an HTTP/1.1
// request without one (or with an empty one) is refused with 400.
bool hostPresentAsRequired(std::string_view request);

// The value of header `name` (compared without regard to case), anchored to
// the start of a header line after the request line; blanks, tabs and further
// colons after the ":" are skipped; the value ends at a blank, tab, CR or LF.
// Empty when absent.
std::string_view findHeader(std::string_view request, std::string_view name);

// "/instance<N>" prefix: `rest` is the target without it and its digits;
// `instance` is N - 1 for N > 0, else 0.
struct InstanceSplit {
    int64_t instance = 0;
    std::string_view rest;
};
InstanceSplit stripInstance(std::string_view target);

// Whether a browser's Origin header names the same host and port as the Host
// header. Empty Origin (not a browser, or a same-origin navigation) passes;
// "null" and anything unparsable do not.
bool originAllowed(std::string_view origin, std::string_view host);

// Whether a browser's fetch metadata shows a request of this server's own
// pages. "Sec-Fetch-Site" absent (not a browser, or an old one),
// "same-origin" or "none" (typed or bookmarked) passes; so does a top-level
// GET navigation from anywhere (a followed link: the linking page cannot
// read the page it opens). "same-site" passes only when its Origin, else its
// Referer, names the Host (same site covers the other ports of this host);
// "cross-site" and unknown values are refused: a foreign page can neither
// load a reply as a script, image or style nor fetch it.
bool fetchSiteAllowed(std::string_view request);

// Both checks of a request from a browser page: originAllowed() of its
// Origin and Host, and fetchSiteAllowed().
bool requestFromOwnSite(std::string_view request);

using Ipv6Address = std::array<uint8_t, 16>;

// Whether a Host header names this machine: an IPv4 address, "localhost",
// one of `ownNames` or, in brackets, one of `ownIpv6` (any port). A page of a
// foreign name that resolves to this machine (DNS rebinding) is refused. An
// empty Host passes (HTTP/1.0 needs none).
bool hostAllowed(std::string_view host, const std::vector<std::string>& ownNames,
                 const std::vector<Ipv6Address>& ownIpv6 = {});

// A decimal integer as the routes read numbers: leading white space, an
// optional sign, digits up to the first other character; 0 without digits.
// Saturates at the int32 range.
int32_t readDecimal(std::string_view text);

} // namespace web
