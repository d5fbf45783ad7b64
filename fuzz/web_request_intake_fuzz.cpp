// Request intake on arbitrary bytes arriving in arbitrary pieces: the head
// reader, the request line, header lookup, the "/instance" prefix, the Origin
// test and the file-name rules never read outside the received request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "web/file_routes.h"
#include "web/request_intake.h"

namespace {

void insideOrAbort(std::string_view part, std::string_view whole)
{
    if (part.empty())
        return;
    if (part.data() < whole.data() || part.data() + part.size() > whole.data() + whole.size())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 70000)
        return 0;
    // An exact-size copy, so a read past the input is caught.
    const std::size_t pieceSize = data[0] % 64;
    auto input = std::make_unique<uint8_t[]>(size - 1);
    std::memcpy(input.get(), data + 1, size - 1);
    std::vector<uint8_t> buffer(web::kRequestCapacity + 1, 0xAA);
    web::MemorySource source(input.get(), size - 1, pieceSize);
    std::size_t count = 0;
    web::receiveRequest(source, buffer.data(), count);
    if (count > web::kRequestCapacity || buffer[count] != 0)
        std::abort();
    const std::string_view request(reinterpret_cast<const char*>(buffer.data()), count);
    const web::RequestLine line = web::parseRequestLine(request);
    if (line.targetBegin > line.targetEnd || line.targetEnd > count)
        std::abort();
    const std::string_view target = request.substr(line.targetBegin, line.targetEnd - line.targetBegin);
    const std::string_view origin = web::findHeader(request, "Origin");
    const std::string_view host = web::findHeader(request, "Host");
    insideOrAbort(origin, request);
    insideOrAbort(host, request);
    insideOrAbort(web::findHeader(request, "Sec-WebSocket-Key"), request);
    (void)web::originAllowed(origin, host);
    const web::InstanceSplit split = web::stripInstance(target);
    insideOrAbort(split.rest, target);
    if (split.instance < 0)
        std::abort();
    (void)web::readDecimal(split.rest);
    (void)web::isConfinedName(split.rest);
    (void)web::contentTypeForName(split.rest);
    return 0;
}
