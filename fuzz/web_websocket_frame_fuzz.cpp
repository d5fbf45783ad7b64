// The WebSocket frame reader on arbitrary client bytes in arbitrary pieces,
// in both frame modes: every frame it accepts lies inside the request buffer
// with its payload terminated, and every control reply fits its 127 bytes.
// Input: one mode byte (bit 0: fixed 14-byte frames), one piece-size byte,
// then the bytes the client sends.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_harness.h"
#include "web/request_intake.h"
#include "web/websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InputReader reader(data, size);
    const bool fixedFrames = (reader.byte() & 1) != 0;
    const std::size_t pieceSize = reader.byte() % 32;
    fuzz::ExactCopy input(reader.rest());
    // Fresh state per input: a new buffer and source.
    std::vector<uint8_t> buffer(web::kRequestCapacity + 1);
    web::MemorySource source(input.data(), input.size(), pieceSize);
    for (int frames = 0; frames < 64; ++frames) {
        const web::FrameResult frame = web::readFrame(source, buffer.data(), web::kRequestCapacity, fixedFrames);
        if (frame.kind == web::FrameKind::ReadFailed || frame.kind == web::FrameKind::Refused)
            break;
        fuzz::require(frame.payloadOffset + frame.payloadLength <= web::kRequestCapacity &&
                          buffer[frame.payloadOffset + frame.payloadLength] == 0,
                      "frame inside the buffer and terminated");
        if (frame.kind == web::FrameKind::Ping || frame.kind == web::FrameKind::Close) {
            fuzz::require(frame.payloadLength <= 125, "control payload of at most 125 bytes");
            uint8_t reply[2 + 125];
            fuzz::require(web::controlReply(frame, buffer.data(), reply) <= sizeof reply, "control reply size");
            if (frame.kind == web::FrameKind::Close)
                break;
        }
    }
    return 0;
}
