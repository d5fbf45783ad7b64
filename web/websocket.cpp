/*
 * Computes the accept value for a WebSocket upgrade, reads client frames one at a time, and builds
 * the replies to ping and close. readFrame works inside the caller's buffer and returns offsets
 * into it, so controlReply needs that same buffer before another read overwrites it. No state is
 * kept between calls.
 */
#include "web/websocket.h"

#include <algorithm>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/sha.h>

namespace web {

std::optional<std::string> webSocketAcceptValue(std::string_view key)
{
    std::string text(key);
    text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    if (text.size() > 127)
        text.resize(127);
    try {
        CryptoPP::SHA1 sha1;
        CryptoPP::byte digest[CryptoPP::SHA1::DIGESTSIZE];
        sha1.CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size());
        CryptoPP::Base64Encoder encoder(nullptr, true, 72);
        encoder.Put(digest, sizeof digest);
        encoder.MessageEnd();
        // The 20-byte digest becomes 28 Base64 characters plus a line feed, 29 in all.
        std::string output(static_cast<std::size_t>(encoder.MaxRetrievable()), '\0');
        encoder.Get(reinterpret_cast<CryptoPP::byte*>(output.data()), output.size());
        if (output.empty() || output.size() > 63)
            return std::nullopt;
        output.pop_back(); // the encoder's closing line feed
        return output;
    } catch (const CryptoPP::Exception&) {
        return std::nullopt;
    }
}

FrameResult readFrame(ByteSource& source, uint8_t* buffer, std::size_t capacity, bool fixedFrames)
{
    FrameResult result;
    // The longest header is 14 bytes (2 + 8 length + 4 mask), so capacity - header below cannot
    // wrap. A failed read returns with kind still at its ReadFailed default.
    if (capacity < 14 || !readExact(source, buffer, 2))
        return result;
    result.firstByte = buffer[0];
    const bool masked = (buffer[1] & 0x80) != 0;
    int opcode = buffer[0] & 0x0F;
    int lengthCode = buffer[1] & 0x7F;
    const bool fin = (buffer[0] & 0x80) != 0;
    if (fixedFrames) {
        opcode = 1;
        lengthCode = 8;
    }
    // Header bytes still to read: the 4-byte mask key, after 2 or 8 bytes of extended length if
    // present.
    const std::size_t extra = fixedFrames ? 4 : (lengthCode == 127 ? 12 : lengthCode == 126 ? 6 : 4);
    if (!fixedFrames && !masked) {
        result.kind = FrameKind::Refused;
        return result;
    }
    if (!readExact(source, buffer + 2, extra))
        return result;
    uint64_t length = static_cast<uint64_t>(lengthCode);
    // Big-endian: 0x01 0x00 gives 256.
    if (!fixedFrames && lengthCode == 126)
        length = (uint64_t{buffer[2]} << 8) | buffer[3];
    if (!fixedFrames && lengthCode == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i)
            length = (length << 8) | buffer[2 + i];
    }
    const std::size_t header = 2 + extra;
    const bool control = opcode >= 8;
    const bool known = opcode == 1 || opcode == 2 || opcode == 8 || opcode == 9 || opcode == 10;
    if (!known || (!fixedFrames && !fin) || (control && length > 125) || length > capacity - header) {
        result.kind = FrameKind::Refused;
        return result;
    }
    result.payloadOffset = header;
    result.payloadLength = static_cast<std::size_t>(length);
    if (!readExact(source, buffer + header, result.payloadLength))
        return result;
    // A payload that fills the buffer puts this at buffer[capacity]. The unmasking loop stops
    // before it, so it stays zero.
    buffer[header + result.payloadLength] = 0;
    if (masked) {
        // The key ends the header in every length form: with an 8-byte header it sits at bytes
        // 4-7.
        const uint8_t* key = buffer + header - 4;
        for (std::size_t i = 0; i < result.payloadLength; ++i)
            buffer[header + i] ^= key[i % 4];
    }
    switch (opcode) {
    case 8:
        result.kind = FrameKind::Close;
        break;
    case 9:
        result.kind = FrameKind::Ping;
        break;
    case 10:
        result.kind = FrameKind::Pong;
        break;
    default:
        result.kind = FrameKind::Data;
        break;
    }
    return result;
}

std::size_t controlReply(const FrameResult& frame, const uint8_t* buffer, uint8_t* out)
{
    const std::size_t length = std::min<std::size_t>(frame.payloadLength, 125);
    // Ping 0x89 turns into pong 0x8A; close 0x88 goes back unchanged.
    out[0] = frame.kind == FrameKind::Ping ? static_cast<uint8_t>((frame.firstByte & 0xF0) | 0x0A) : frame.firstByte;
    // At most 125, so the mask bit stays clear, as server frames require.
    out[1] = static_cast<uint8_t>(length);
    std::copy_n(buffer + frame.payloadOffset, length, out + 2);
    return 2 + length;
}

} // namespace web
