#pragma once
// The judgement of a request head before a worker serves it: a head is
// judged only when it is complete, and nothing of a head that did not end
// is acted on. Pure text work on the received bytes; the one outside look
// is at this machine's IPv6 addresses, and only when a Host names one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/request_intake.h"

namespace web::access {

// The reply to a head that did not end: 414 when the request line itself
// did not end within the `count` bytes, 431 when a header line did not, 400
// for a head the peer ended early; empty for a complete head. Nothing of
// such a head is acted on: its lines that never arrived (Host, Origin, fetch
// metadata) would otherwise count as absent, which the checks take as allowed.
std::string_view cutHeadRefusal(const uint8_t* buffer, std::size_t count, ReceiveEnd end);

// What becomes of a complete head, in the order the rules are applied.
enum class HeadVerdict {
    Serve,
    NotServed, // neither GET nor POST: closed without a reply
    VersionMalformed, // no "HTTP/<digit>.<digit>" after the target: 400
    VersionUnsupported, // a major version other than 1: 505
    HostRepeated, // more than one Host line: 400
    HostMissing, // HTTP/1.1 (or a later 1.x) without a Host line: 400
    ForeignHost, // the Host names no name of this machine: 403 listing them
    OtherSite, // sent for a page of another site (cross_site.h): 403
};

// The protocol version a request line ends with. This server speaks
// HTTP/1.0 and HTTP/1.1 and takes a later 1.x as 1.1.
enum class HttpVersion {
    OneZero,
    OneOneOrLater,
    OtherMajor, // "HTTP/2.0", "HTTP/0.9": well formed, not spoken here
    // None, "http/1.1" (the name is case-sensitive), "HTTP/1", "HTTP/1.10",
    // text after it, or a raw blank in the target (what follows is no version).
    Malformed,
};
HttpVersion versionOf(std::string_view request);

using Ipv6Address = std::array<uint8_t, 16>;
// This machine's IPv6 addresses as its interfaces have them now (temporary
// addresses come and go, so they are read when a request names one).
std::vector<Ipv6Address> ownIpv6Addresses();
using Ipv6Lister = std::vector<Ipv6Address> (*)();

// The verdict on a complete head; `ownNames` are the names this machine
// answers to besides IP addresses and "localhost".
HeadVerdict judgeHead(std::string_view request, const std::vector<std::string>& ownNames,
                      Ipv6Lister ownIpv6 = ownIpv6Addresses);

// The whole reply of a refusing verdict (not Serve or NotServed).
std::string headRefusalReply(HeadVerdict verdict, const std::vector<std::string>& ownNames);

// Whether a request names its Host as its version requires; an HTTP/1.1
// request without one (or with an empty one) is refused with 400.
bool hostPresentAsRequired(std::string_view request);

// Whether a Host header names this machine: an IPv4 address, "localhost",
// one of `ownNames` or, in brackets, one of `ownIpv6` (any port). A page of a
// foreign name that resolves to this machine (DNS rebinding) is refused. An
// empty Host passes (HTTP/1.0 needs none).
bool hostAllowed(std::string_view host, const std::vector<std::string>& ownNames,
                 const std::vector<Ipv6Address>& ownIpv6 = {});

} // namespace web::access
