#pragma once
// WebSocket (RFC 6455): the accept value of the upgrade, and the reader of
// client frames.
//
// The reader refuses what the RFC forbids rather than guessing: an unmasked
// client frame, a control frame over 125 bytes or without FIN, a fragmented
// data message (this protocol's requests are one frame each), a continuation
// or unknown opcode, and any frame whose header and payload exceed the
// request buffer (the 64-bit length is compared without overflow). A refused
// frame ends the connection with a close frame.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/socket_io.h"

namespace web {

// "Sec-WebSocket-Accept" value for a key, or nothing when it cannot be made.
// Only the first 127 characters of key + GUID are hashed.
std::optional<std::string> webSocketAcceptValue(std::string_view key);

enum class FrameKind {
    Data, // text or binary: payload is a request target
    Ping,
    Pong,
    Close,
    Refused, // not acceptable: answer 0x88 0x00 and end
    ReadFailed, // peer gone, time-out or stop: answer 0x88 0x00 and end
};

struct FrameResult {
    FrameKind kind = FrameKind::ReadFailed;
    uint8_t firstByte = 0;
    std::size_t payloadOffset = 0; // into the caller's buffer
    std::size_t payloadLength = 0;
};

// Reads one frame into `buffer` (capacity bytes plus one for the NUL that is
// written behind the payload) and unmasks its payload. In fixed-frame mode
// every frame is 14 bytes: byte 1 bit 7 says whether bytes 2-5 mask the
// 8-byte payload, and the frame counts as text.
FrameResult readFrame(ByteSource& source, uint8_t* buffer, std::size_t capacity, bool fixedFrames);

// The reply to a ping (pong) or close (echo) into `out` (room for 2 + 125
// bytes); returns its size.
std::size_t controlReply(const FrameResult& frame, const uint8_t* buffer, uint8_t* out);

} // namespace web
