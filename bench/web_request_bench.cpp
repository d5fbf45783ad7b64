// Per-request work of the web server that does not touch the network: taking
// a browser's request head apart, judging a client against a full white list
// and reading one masked WebSocket frame.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "web/access/client_whitelist.h"
#include "web/access/cross_site.h"
#include "web/request_intake.h"
#include "web/websocket.h"

namespace {

const std::string kHead =
    "GET /update1234/11030,1,2,3/11797,4,5 HTTP/1.1\r\nHost: 192.168.1.20:8080\r\nConnection: keep-alive\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\r\n"
    "Accept: */*\r\nReferer: http://192.168.1.20:8080/stream\r\nAccept-Encoding: gzip, deflate\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\nOrigin: http://192.168.1.20:8080\r\n\r\n";

void BM_RequestHead(benchmark::State& state)
{
    std::vector<uint8_t> buffer(web::kRequestCapacity + 1);
    for (auto _ : state) {
        // A new source each pass makes every iteration start again at the first byte of the head.
        web::MemorySource source(reinterpret_cast<const uint8_t*>(kHead.data()), kHead.size());
        std::size_t count = 0;
        web::receiveRequest(source, buffer.data(), count);
        const std::string_view request(reinterpret_cast<const char*>(buffer.data()), count);
        const web::RequestLine line = web::parseRequestLine(request);
        const bool allowed =
            web::access::originAllowed(web::findHeader(request, "Origin"), web::findHeader(request, "Host"));
        // The target comes as begin and end offsets into the request, while substr wants a length,
        // hence the subtraction; the view points into the buffer, so no text is copied here.
        const auto split = web::stripInstance(request.substr(line.targetBegin, line.targetEnd - line.targetBegin));
        benchmark::DoNotOptimize(allowed);
        benchmark::DoNotOptimize(split);
    }
}
BENCHMARK(BM_RequestHead);

void BM_WhitelistOf255Entries(benchmark::State& state)
{
    std::string text;
    // The entries cycle through the ten digits, each ended by a space, so the last one (i = 254)
    // is "4 ".
    for (int i = 0; i < 255; ++i)
        text += std::to_string(i % 10) + " ";
    web::access::ClientWhitelist list;
    list.parse(text);
    uint32_t address = 0xC0A80114;
    for (auto _ : state)
        benchmark::DoNotOptimize(list.admits(address++));
}
BENCHMARK(BM_WhitelistOf255Entries);

void BM_WebSocketFrame(benchmark::State& state)
{
    const std::string payload = "/update1234/11030,1,2,3/11797,4,5/13430,0,0,0,1";
    const char key[4] = {0x37, 0x1A, 0x21, 0x3D};
    // 0x81 marks a final text frame; the second byte joins the mask bit and the length, here 0x80
    // | 47 = 0xAF. This form holds lengths up to 125, so a longer payload would need the extended
    // length field.
    std::string frame = {'\x81', static_cast<char>(0x80 | payload.size())};
    frame.append(key, 4);
    // Masking XORs each byte with the key byte at its index modulo 4: the leading '/' becomes 0x2F
    // ^ 0x37 = 0x18.
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame += static_cast<char>(payload[i] ^ key[i % 4]);
    std::vector<uint8_t> buffer(web::kRequestCapacity + 1);
    for (auto _ : state) {
        web::MemorySource source(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
        benchmark::DoNotOptimize(web::readFrame(source, buffer.data(), web::kRequestCapacity, false));
    }
}
BENCHMARK(BM_WebSocketFrame);

} // namespace
