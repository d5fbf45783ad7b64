// Request intake on arbitrary bytes arriving in arbitrary pieces: the head
// reader, the request line, header lookup, the "/instance" prefix, the head
// rules (Host, version, Origin, fetch metadata) and the file-name rules never
// read outside the received request.
// Input: one byte of piece size (0 = as much as fits), then the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_harness.h"
#include "web/access/cross_site.h"
#include "web/access/head_rules.h"
#include "web/file_routes.h"
#include "web/request_intake.h"

namespace {

bool inside(std::string_view part, std::string_view whole)
{
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InputReader reader(data, size);
    const std::size_t pieceSize = reader.byte() % 64;
    fuzz::ExactCopy input(reader.rest());
    std::vector<uint8_t> buffer(web::kRequestCapacity + 1, 0xAA);
    web::MemorySource source(input.data(), input.size(), pieceSize);
    std::size_t count = 0;
    web::receiveRequest(source, buffer.data(), count);
    fuzz::require(count <= web::kRequestCapacity && buffer[count] == 0, "received count and terminator");

    const std::string_view request(reinterpret_cast<const char*>(buffer.data()), count);
    const web::RequestLine line = web::parseRequestLine(request);
    fuzz::require(line.targetBegin <= line.targetEnd && line.targetEnd <= count, "target inside the request");
    const std::string_view target = request.substr(line.targetBegin, line.targetEnd - line.targetBegin);
    const std::string_view origin = web::findHeader(request, "Origin");
    const std::string_view host = web::findHeader(request, "Host");
    fuzz::require(inside(origin, request) && inside(host, request) &&
                      inside(web::findHeader(request, "Sec-WebSocket-Key"), request),
                  "header values inside the request");
    (void)web::access::originAllowed(origin, host);
    // A fixed address list (::1): the machine's own are read only in the server.
    (void)web::access::judgeHead(request, {"decoder"}, [] {
        web::access::Ipv6Address loopback{};
        loopback[15] = 1;
        return std::vector<web::access::Ipv6Address>{loopback};
    });
    const web::InstanceSplit split = web::stripInstance(target);
    fuzz::require(inside(split.rest, target) && split.instance >= 0, "instance split");
    (void)web::readDecimal(split.rest);
    if (web::isConfinedName(split.rest)) {
        const std::string_view name = split.rest;
        fuzz::require(!name.starts_with("/") && !name.starts_with("../") && name != ".." &&
                          name.find("/../") == std::string_view::npos && !name.ends_with("/..") &&
                          name.find('\\') == std::string_view::npos,
                      "a confined name has no root, parent segment or backslash");
    }
    (void)web::contentTypeForName(split.rest);
    return 0;
}
