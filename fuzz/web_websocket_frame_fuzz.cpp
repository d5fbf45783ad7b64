// The WebSocket frame reader on arbitrary client bytes in arbitrary pieces,
// in both frame modes: every frame it accepts lies inside the request buffer,
// and every control reply fits its 127 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "web/request_intake.h"
#include "web/websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 100000)
        return 0;
    const bool fixedFrames = (data[0] & 1) != 0;
    const std::size_t pieceSize = data[1] % 32;
    auto input = std::make_unique<uint8_t[]>(size - 2);
    std::memcpy(input.get(), data + 2, size - 2);
    // Fresh state per input: a new buffer and source.
    std::vector<uint8_t> buffer(web::kRequestCapacity + 1);
    web::MemorySource source(input.get(), size - 2, pieceSize);
    for (int frames = 0; frames < 64; ++frames) {
        const web::FrameResult frame = web::readFrame(source, buffer.data(), web::kRequestCapacity, fixedFrames);
        if (frame.kind == web::FrameKind::ReadFailed || frame.kind == web::FrameKind::Refused)
            break;
        if (frame.payloadOffset + frame.payloadLength > web::kRequestCapacity ||
            buffer[frame.payloadOffset + frame.payloadLength] != 0)
            std::abort();
        if (frame.kind == web::FrameKind::Ping || frame.kind == web::FrameKind::Close) {
            uint8_t reply[2 + 125];
            if (web::controlReply(frame, buffer.data(), reply) > sizeof reply)
                std::abort();
            if (frame.kind == web::FrameKind::Close)
                break;
        }
    }
    return 0;
}
