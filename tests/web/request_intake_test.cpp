/*
 * Follows a request head from its first bytes to the verdict on it: receiving it into a bounded
 * buffer, splitting the request line, finding header lines, and applying the version, Host,
 * Origin, Referer and fetch metadata rules. The receiving tests read from a MemorySource, which
 * hands out its bytes in pieces of a chosen size, so no socket is needed. The other tests pass
 * text straight to the parsers and rules. The single rules are tested first, then judgeHead takes
 * whole heads, and headRefusalReply turns its verdict into the reply that is sent.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web/access/cross_site.h"
#include "web/access/head_rules.h"
#include "web/request_intake.h"

using namespace web;
using namespace web::access;

namespace {

// One run of receiveRequest. The piece size sets where the reads split the bytes; rows that do not
// depend on a split pass 0.
struct ReceiveCase {
    const char* name;
    std::string bytes;
    std::size_t pieceSize;
    ReceiveEnd end;
};

class Receive : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(Receive, EndsWhereTheHeadEnds)
{
    const auto& c = GetParam();
    // The extra byte keeps room for the zero behind a completely filled buffer.
    std::vector<uint8_t> buffer(kRequestCapacity + 1);
    MemorySource source(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), c.pieceSize);
    std::size_t count = 0;
    EXPECT_EQ(receiveRequest(source, buffer.data(), count), c.end) << c.name;
    // The request bytes hold no zero, so this fails if count points at a received byte.
    EXPECT_EQ(buffer[count], 0) << c.name;
}

// Two line ends in a row finish the head, as CR LF CR LF or as CR CR, but LF LF does not, so that
// row reads on until the source is used up. In the first row 18 bytes are the 16 of the request
// line and its CR LF, so the end of the head arrives in two reads and has to be recognised across
// them.
INSTANTIATE_TEST_SUITE_P(
    Heads, Receive,
    ::testing::Values(ReceiveCase{"crlf split across reads", "GET /st HTTP/1.0\r\n\r\nBODY", 18, ReceiveEnd::HeadComplete},
                      ReceiveCase{"one byte per read", "GET /st HTTP/1.0\r\n\r\n", 1, ReceiveEnd::HeadComplete},
                      ReceiveCase{"cr cr", "GET /st HTTP/1.0\r\r", 0, ReceiveEnd::HeadComplete},
                      ReceiveCase{"lf only waits for close", "GET /st HTTP/1.0\n\n", 0, ReceiveEnd::PeerClosed},
                      ReceiveCase{"full buffer", std::string(40000, 'x'), 0, ReceiveEnd::BufferFull}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in these names and wants them
        // unique, so a new case name may use blanks but no other punctuation.
        std::string name = info.param.name;
        for (char& c : name)
            if (c == ' ')
                c = '_';
        return name;
    });

TEST(RequestLine, MethodsAndTargets)
{
    struct Case {
        const char* request;
        Method method;
        const char* target;
    };
    // The method is matched in any case and needs a blank or tab behind it, so "GET/st" is no GET.
    // A query stays part of the target, and a missing target is an empty one, not an error.
    const Case cases[] = {
        {"get /st HTTP/1.0", Method::Get, "/st"},
        {"Post\t/st HTTP/1.0", Method::Post, "/st"},
        {"GET     /st?x=1 HTTP/1.0", Method::Get, "/st?x=1"},
        {"GET \r\n\r\n", Method::Get, ""},
        {"GETX /st", Method::Other, ""},
        {"HEAD /st", Method::Other, ""},
        {"PUT /st", Method::Other, ""},
        {"GET/st", Method::Other, ""},
        {"GE", Method::Other, ""},
    };
    for (const auto& c : cases) {
        const std::string_view request = c.request;
        const RequestLine line = parseRequestLine(request);
        EXPECT_EQ(line.method, c.method) << c.request;
        // The offsets count from the start of the request: "Post\t/st HTTP/1.0" gives 5 and 8.
        // They are compared only for GET and POST.
        if (c.method != Method::Other) {
            EXPECT_EQ(request.substr(line.targetBegin, line.targetEnd - line.targetBegin), c.target) << c.request;
        }
    }
}

TEST(RequestHeaders, FoundOnlyAtTheStartOfAHeaderLine)
{
    // The request holds decoys: "Origin:" inside the target and inside another header's value, and
    // a key line after the blank line that ends the head. A search for the bare name would find
    // these first or as well.
    const std::string request = "GET /x?Origin:evil HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
                                "sec-websocket-key:  \t dGhlIHNhbXBsZSBub25jZQ==\r\nX-Note: Origin: no\r\n"
                                "Origin::http://a\r\n\r\nSec-WebSocket-Key: body\r\n";
    EXPECT_EQ(findHeader(request, "Host"), "127.0.0.1:8080");
    EXPECT_EQ(findHeader(request, "Sec-WebSocket-Key"), "dGhlIHNhbXBsZSBub25jZQ==");
    // All colons after the name are skipped, but those within the value stay, as the port in Host
    // shows.
    EXPECT_EQ(findHeader(request, "Origin"), "http://a");
    EXPECT_EQ(findHeader("GET / HTTP/1.0\r\n\r\nSec-WebSocket-Key: x\r\n", "Sec-WebSocket-Key"), "");
    // An empty header and an absent one both give "". A rule that must tell them apart cannot rely
    // on findHeader alone.
    EXPECT_EQ(findHeader("GET / HTTP/1.0\r\nSec-WebSocket-Key:\r\n\r\n", "Sec-WebSocket-Key"), "");
}

TEST(RequestTargets, InstancePrefix)
{
    struct Case {
        const char* target;
        int64_t instance;
        const char* rest;
    };
    // Targets count instances from 1 and the code from 0, so /instance3 gives 2. Zero or no number
    // gives the first instance. A sign is not read as part of the number and stays in the rest. A
    // number too large stops at 2147483647 before 1 is taken off, though all its digits are
    // consumed.
    const Case cases[] = {
        {"/instance3/update12/", 2, "/update12/"}, {"/instance1/st", 0, "/st"}, {"/instance0/st", 0, "/st"},
        {"/instance/st", 0, "/st"}, {"/instance-2/st", 0, "-2/st"}, {"/instancex", 0, "x"},
        {"/Instance3/st", 0, "/Instance3/st"}, {"/instance2147483647999/x", 2147483646, "/x"},
    };
    for (const auto& c : cases) {
        const InstanceSplit split = stripInstance(c.target);
        EXPECT_EQ(split.instance, c.instance) << c.target;
        EXPECT_EQ(split.rest, c.rest) << c.target;
    }
}

TEST(RequestTargets, OriginMustNameTheHost)
{
    // No Origin at all is accepted, since clients other than browsers send none. An Origin that is
    // present must match the Host including its port, apart from letter case, and with an empty
    // Host there is nothing it could match.
    EXPECT_TRUE(originAllowed("", "127.0.0.1:8080"));
    EXPECT_TRUE(originAllowed("http://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_TRUE(originAllowed("http://Decoder.local", "decoder.local"));
    EXPECT_FALSE(originAllowed("http://evil.example", "127.0.0.1:8080"));
    EXPECT_FALSE(originAllowed("http://127.0.0.1:9999", "127.0.0.1:8080"));
    EXPECT_FALSE(originAllowed("null", "127.0.0.1:8080"));
    EXPECT_FALSE(originAllowed("http://127.0.0.1:8080", ""));
}

TEST(RequestTargets, FetchMetadataOfOtherSitesIsRefused)
{
    struct Case {
        const char* lines; // header lines after the request line and Host
        bool allowed;
    };
    // With same-site, an Origin or Referer has to prove that the page came from this host and
    // port; without either the request is refused. A value that is not known is refused too, so a
    // new one has to be allowed explicitly.
    const Case cases[] = {
        {"", true}, // curl, scripts, old browsers
        {"Sec-Fetch-Site: same-origin\r\nSec-Fetch-Dest: script\r\n", true},
        {"Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n", true},
        {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: script\r\n", false},
        {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n", false},
        {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n", false},
        // A followed link opens the interface in a page of its own.
        {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n", true},
        // Same site, another port: only this server's own origin counts.
        {"Sec-Fetch-Site: same-site\r\nSec-Fetch-Dest: script\r\nReferer: http://127.0.0.1:9999/page.html\r\n", false},
        {"Sec-Fetch-Site: same-site\r\nOrigin: http://127.0.0.1:9999\r\n", false},
        {"Sec-Fetch-Site: same-site\r\nSec-Fetch-Dest: script\r\n", false},
        {"Sec-Fetch-Site: same-site\r\nReferer: http://127.0.0.1:8080/stream?x=1\r\n", true},
        {"Sec-Fetch-Site: something-new\r\n", false},
        {"sec-fetch-site: CROSS-SITE\r\n", false},
    };
    // Both functions must agree on every row. They part only where no fetch metadata is sent and
    // the Origin decides, as in the last check of this test.
    for (const auto& c : cases) {
        const std::string request = std::string("GET /objects.js HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n") + c.lines + "\r\n";
        EXPECT_EQ(fetchSiteAllowed(request), c.allowed) << c.lines;
        EXPECT_EQ(requestFromOwnSite(request), c.allowed) << c.lines;
    }
    // A navigation that posts is no followed link; a foreign Origin fails on its own.
    EXPECT_FALSE(fetchSiteAllowed("POST /json-1/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nSec-Fetch-Site: cross-site\r\n"
                                  "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n\r\n"));
    EXPECT_FALSE(requestFromOwnSite("GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: http://evil.example\r\n\r\n"));
}

TEST(RequestTargets, DecimalNumbers)
{
    // Reading stops at the first character that is no digit, and a text without digits gives 0.
    // Numbers out of range stop at the 32-bit limits, so a caller cannot tell "/" from "0/" or an
    // overflow from the limit itself.
    EXPECT_EQ(readDecimal("123/x"), 123);
    EXPECT_EQ(readDecimal("-1/"), -1);
    EXPECT_EQ(readDecimal("  +7"), 7);
    EXPECT_EQ(readDecimal("/"), 0);
    EXPECT_EQ(readDecimal("99999999999"), 2147483647);
    EXPECT_EQ(readDecimal("-99999999999"), -2147483647 - 1);
}

} // namespace

// ------------------------------------------- heads that did not end, Host rules

// A head that did not end is answered by its status and never judged: which
// status depends on where the buffer filled up.
TEST(CutHeads, RefusalNamesWhereTheHeadWasCut)
{
    struct Case {
        const char* name;
        std::string bytes;
        ReceiveEnd end;
        const char* status; // "" for a head that is served
    };
    // Longer than the room in the buffer, so wherever it stands the buffer fills up inside it or
    // before it.
    const std::string pad(40000, 'x');
    // A full buffer gives 414 while the request line has not ended and 431 once it has; a lone CR
    // counts as that end. In the last row 5 bytes of "GET /", 9 of " HTTP/1.0" and 4 of line ends
    // are taken off the capacity, so the head fills the buffer exactly and must still count as
    // complete.
    const Case cases[] = {
        {"request line past the buffer", "POST /json-1/{}" + pad + " HTTP/1.1\r\nHost: evil.example\r\n\r\n",
         ReceiveEnd::BufferFull, "HTTP/1.0 414 "},
        {"header line past the buffer", "POST /json-1/{} HTTP/1.1\r\nX-Pad: " + pad + "\r\nHost: evil.example\r\n\r\n",
         ReceiveEnd::BufferFull, "HTTP/1.0 431 "},
        {"lone CR ends the request line", "GET /" + std::string(100, 'x') + "\r" + pad, ReceiveEnd::BufferFull,
         "HTTP/1.0 431 "},
        {"client ended its sending early", "POST /json-1/{} HTTP/1.0\r\nHost: 127.0.0.1\r\n", ReceiveEnd::PeerClosed,
         "HTTP/1.0 400 "},
        {"head ends on the buffer's last byte",
         "GET /" + std::string(kRequestCapacity - 4 - 5 - 9, 'x') + " HTTP/1.0\r\n\r\n" + pad,
         ReceiveEnd::HeadComplete, ""},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer(kRequestCapacity + 1);
        MemorySource source(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), 4096);
        std::size_t count = 0;
        // The status below is worked out from the buffer and count, so a wrong end stops the test
        // here.
        ASSERT_EQ(receiveRequest(source, buffer.data(), count), c.end) << c.name;
        EXPECT_TRUE(cutHeadRefusal(buffer.data(), count, c.end).starts_with(c.status)) << c.name;
        // Every text starts with "", so the check above proves nothing for a served head. This one
        // demands that its refusal is empty.
        EXPECT_EQ(cutHeadRefusal(buffer.data(), count, c.end).empty(), std::string_view(c.status).empty()) << c.name;
    }
}

TEST(CutHeads, HttpOnePointOneMustNameItsHost)
{
    struct Case {
        const char* request;
        bool accepted;
    };
    // The version is taken from the end of the request line: the same words inside the target
    // neither demand a Host nor excuse from one. A line without a version passes this rule, but
    // judgeHead refuses it as malformed.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", true},
        {"GET / HTTP/1.1\r\n\r\n", false},
        {"POST /json-1/ HTTP/1.1\r\nhost:\r\n\r\n", false}, // empty: names nothing
        {"GET / HTTP/1.1\r\nX-Host: 127.0.0.1\r\n\r\n", false},
        {"GET /x?HTTP/1.1 HTTP/1.1\r\n\r\n", false},
        {"GET / HTTP/1.2\r\n\r\n", false},
        {"GET / HTTP/1.0\r\n\r\n", true}, // HTTP/1.0 needs none
        {"GET /a?HTTP/1.1 HTTP/1.0\r\n\r\n", true},
        {"GET /\r\n\r\n", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hostPresentAsRequired(c.request), c.accepted) << c.request;
}

TEST(CutHeads, BracketedHostMustBeAnOwnIpv6Address)
{
    // Own addresses are 16 bytes in network order. The Host is compared in this form and not as
    // text, so "2001:DB8:0::5" matches 2001:db8::5.
    const std::vector<Ipv6Address> own = {
        Ipv6Address{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, // ::1
        Ipv6Address{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, // 2001:db8::5
    };
    struct Case {
        const char* host;
        bool allowed;
    };
    const Case cases[] = {
        {"[::1]", true},
        {"[::1]:8080", true},
        {"[2001:DB8:0::5]:80", true},
        {"[2001:db8::6]", false},
        {"[evil.example]", false},
        {"[]", false},
        {"[::1", false},
        {"[::1]evil", false},
        {"[::1]:", false},
        {"[::1]:80x", false},
        {"[::1%25lo]", false},
        {"[::ffff:127.0.0.1]", false},
    };
    // The empty second argument is the list of own names, so a row can pass only through the
    // addresses.
    for (const Case& c : cases)
        EXPECT_EQ(hostAllowed(c.host, {}, own), c.allowed) << c.host;
    EXPECT_FALSE(hostAllowed("[::1]", {}, {})) << "a machine without IPv6 addresses has no bracketed name";
}

// ------------------------------------------------ the verdict on a whole head

// Each refusal names the rule that made it; a head with two Host lines, a
// version this server does not speak or a POST whose Referer names another
// site is never served (any of them could carry a set past the Host and
// Origin rules).
TEST(HeadVerdicts, EveryRuleInItsPlace)
{
    // Serve and NotServed both send no refusal, so the verdict has to be compared as well as the
    // status.
    struct Case {
        const char* name;
        std::string head;
        HeadVerdict verdict;
        const char* status; // the refusal's status line; "" when nothing is sent
    };
    // A POST that sets a value, ending in the blank before the version. Rows append the version
    // and the headers, and a row that appends only line ends has no version.
    const std::string set = "POST /json-1/{\"4121\":{\"new_value\":\"/0\"}} ";
    const std::string ours = "Host: 127.0.0.1:8080\r\n";
    // The version is judged before the Host: "http/1.1" without a Host is malformed, not a missing
    // Host. Host lines are counted because findHeader returns only the first, so a foreign second
    // one would stay unseen. The count applies to HTTP/1.0 too, which may leave the Host out but
    // not repeat it. A Referer decides only for a POST without Origin and fetch metadata, and only
    // if it is a URL.
    const Case cases[] = {
        {"HTTP/1.1 with its Host", set + "HTTP/1.1\r\n" + ours + "\r\n", HeadVerdict::Serve, ""},
        {"HTTP/1.0 without a Host", set + "HTTP/1.0\r\n\r\n", HeadVerdict::Serve, ""},
        {"a later 1.x is taken as 1.1", "GET / HTTP/1.2\r\n" + ours + "\r\n", HeadVerdict::Serve, ""},
        {"blanks around the version", "GET /   HTTP/1.0 \t\r\n\r\n", HeadVerdict::Serve, ""},
        {"head ended by CR CR", "GET / HTTP/1.0\r\r", HeadVerdict::Serve, ""},
        {"another method", "HEAD / HTTP/1.1\r\n" + ours + "\r\n", HeadVerdict::NotServed, ""},
        {"no version", set + "\r\n\r\n", HeadVerdict::VersionMalformed, "HTTP/1.0 400 "},
        {"no version, no blank", "GET /st\r\n\r\n", HeadVerdict::VersionMalformed, "HTTP/1.0 400 "},
        {"version in lower case", set + "http/1.1\r\n\r\n", HeadVerdict::VersionMalformed, "HTTP/1.0 400 "},
        {"no minor version", set + "HTTP/1\r\n\r\n", HeadVerdict::VersionMalformed, "HTTP/1.0 400 "},
        {"two-digit minor version", set + "HTTP/1.10\r\n" + ours + "\r\n", HeadVerdict::VersionMalformed,
         "HTTP/1.0 400 "},
        {"text after the version", set + "HTTP/1.1 x\r\n" + ours + "\r\n", HeadVerdict::VersionMalformed,
         "HTTP/1.0 400 "},
        {"another protocol", set + "HTTPS/1.1\r\n" + ours + "\r\n", HeadVerdict::VersionMalformed, "HTTP/1.0 400 "},
        {"HTTP/2.0", set + "HTTP/2.0\r\n\r\n", HeadVerdict::VersionUnsupported, "HTTP/1.0 505 "},
        {"HTTP/0.9 named", set + "HTTP/0.9\r\n\r\n", HeadVerdict::VersionUnsupported, "HTTP/1.0 505 "},
        {"ours, then a foreign Host", set + "HTTP/1.1\r\n" + ours + "Host: evil.example\r\n\r\n",
         HeadVerdict::HostRepeated, "HTTP/1.0 400 "},
        {"the same Host twice", set + "HTTP/1.1\r\n" + ours + ours + "\r\n", HeadVerdict::HostRepeated,
         "HTTP/1.0 400 "},
        {"a second Host, empty and spelled apart", set + "HTTP/1.0\r\n" + ours + "host :\r\n\r\n",
         HeadVerdict::HostRepeated, "HTTP/1.0 400 "},
        {"HTTP/1.1 without a Host", set + "HTTP/1.1\r\n\r\n", HeadVerdict::HostMissing, "HTTP/1.0 400 "},
        {"a foreign Host", set + "HTTP/1.1\r\nHost: evil.example\r\n\r\n", HeadVerdict::ForeignHost,
         "HTTP/1.0 403 "},
        {"a foreign Origin", set + "HTTP/1.1\r\n" + ours + "Origin: http://evil.example\r\n\r\n",
         HeadVerdict::OtherSite, "HTTP/1.0 403 "},
        {"a POST whose Referer names another site",
         set + "HTTP/1.1\r\n" + ours + "Referer: http://evil.example/page.html\r\n\r\n", HeadVerdict::OtherSite,
         "HTTP/1.0 403 "},
        {"a POST whose Referer names another port",
         set + "HTTP/1.1\r\n" + ours + "Referer: http://127.0.0.1:9999/\r\n\r\n", HeadVerdict::OtherSite,
         "HTTP/1.0 403 "},
        {"a POST whose Referer names this server",
         set + "HTTP/1.1\r\n" + ours + "Referer: http://127.0.0.1:8080/stream?x=1\r\n\r\n", HeadVerdict::Serve, ""},
        {"a Referer that is no URL", set + "HTTP/1.1\r\n" + ours + "Referer: evil.example\r\n\r\n",
         HeadVerdict::Serve, ""},
        // Where the browser sent an Origin or fetch metadata, those judge.
        {"a foreign Referer beside our Origin",
         set + "HTTP/1.1\r\n" + ours + "Origin: http://127.0.0.1:8080\r\nReferer: http://evil.example/\r\n\r\n",
         HeadVerdict::Serve, ""},
        {"a foreign Referer beside same-origin metadata",
         set + "HTTP/1.1\r\n" + ours + "Sec-Fetch-Site: same-origin\r\nReferer: http://evil.example/\r\n\r\n",
         HeadVerdict::Serve, ""},
        // A link followed in an old browser carries the linking page.
        {"a GET whose Referer names another site",
         "GET / HTTP/1.1\r\n" + ours + "Referer: http://wiki.example/decoders\r\n\r\n", HeadVerdict::Serve, ""},
    };
    const std::vector<std::string> ownNames = {"decoder"};
    for (const Case& c : cases) {
        const HeadVerdict verdict = judgeHead(c.head, ownNames, [] { return std::vector<Ipv6Address>{}; });
        EXPECT_EQ(verdict, c.verdict) << c.name;
        EXPECT_TRUE(headRefusalReply(verdict, ownNames).starts_with(c.status)) << c.name;
        // As with the cut heads, this is what makes an empty status mean that nothing is sent.
        EXPECT_EQ(headRefusalReply(verdict, ownNames).empty(), std::string_view(c.status).empty()) << c.name;
    }
}

TEST(RequestHeaders, LinesOfOneHeaderCounted)
{
    // The three are "Host: a", the empty "host:" and "Host : c" with a blank before its colon.
    // X-Host is another header, and the last line lies behind the end of the head.
    const std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX-Host: b\r\nhost:\r\nHost : c\r\n\r\nHost: body\r\n";
    EXPECT_EQ(headerLineCount(head, "Host"), 3);
    EXPECT_EQ(headerLineCount(head, "Origin"), 0);
    EXPECT_EQ(findHeader(head, "Host"), "a");
}
