/*
 * Carries what a handler writes to the connection, over plain HTTP or as WebSocket frames. Queued
 * text collects in buffer_ until flushQueue() passes it to sendBytes(); direct sends enter there
 * at once, and write() then either sends or appends to deferred_. The first kFrameReserve bytes of
 * buffer_ stay free so that a frame header can be put in front of a payload without moving it.
 * begin() must come first for a connection, sendQueued() closes queued text, and endDeferred()
 * releases what was held back.
 */
#include "web/reply_writer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace web {

// A payload length up to 125 sits in the second byte itself; 126 there announces a 16-bit length
// and 127 a 64-bit one, high byte first. A length of 300 gives 126, 1, 44.
std::size_t encodeFrameHeader(uint8_t* out, uint8_t firstByte, uint64_t length)
{
    out[0] = firstByte;
    if (length <= 125) {
        out[1] = static_cast<uint8_t>(length);
        return 2;
    }
    if (length <= 65535) {
        out[1] = 126;
        out[2] = static_cast<uint8_t>(length >> 8);
        out[3] = static_cast<uint8_t>(length);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i)
        out[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
    return 10;
}

uint8_t* writeFrameHeaderBefore(uint8_t* payload, uint8_t firstByte, uint64_t length)
{
    // The header's size is known only once it is encoded, so it is built aside and then copied to
    // end at the payload. The caller needs up to 10 writable bytes in front.
    uint8_t header[10];
    const std::size_t size = encodeFrameHeader(header, firstByte, length);
    std::memcpy(payload - size, header, size);
    return payload - size;
}

namespace {

// The length of the status line with its CR LF when `text` starts the head
// of a reply with content, else 0. An upgrade to a WebSocket (101) carries
// nothing a page could embed; its head stays as the handshake has it.
std::size_t statusLineLength(std::string_view text)
{
    const std::size_t lineEnd = text.find("\r\n");
    const std::size_t code = text.find(' ');
    // "HTTP/1.0 200 OK" with its CR LF gives 17; a status code starting with 1 gives 0.
    if (!text.starts_with("HTTP/") || lineEnd == std::string_view::npos || code + 1 >= lineEnd ||
        text[code + 1] == '1')
        return 0;
    return lineEnd + 2;
}

} // namespace

std::string withSecurityHeaders(std::string_view reply)
{
    const std::size_t head = statusLineLength(reply);
    if (head == 0)
        return std::string(reply);
    std::string text(reply.substr(0, head));
    text += kSecurityHeaders;
    text += reply.substr(head);
    return text;
}

bool ReplyWriter::sendBytes(const void* data, std::size_t length)
{
    // Only the first send that has bytes is examined, so an empty one does not use up the chance.
    // A status line must arrive whole in that send, or the security headers are not inserted.
    if (replyStart_ && length > 0) {
        replyStart_ = false;
        const std::string_view text(static_cast<const char*>(data), length);
        const std::size_t head = webSocket_ ? 0 : statusLineLength(text);
        if (head > 0) {
            return write(data, head) && write(kSecurityHeaders.data(), kSecurityHeaders.size()) &&
                   write(text.data() + head, length - head);
        }
    }
    return write(data, length);
}

// While deferring, true means kept, not delivered. With 262,000 bytes held, 200 more would pass
// the limit of 262,144, so both go out now.
bool ReplyWriter::write(const void* data, std::size_t length)
{
    if (!deferring_)
        return connection_->sendAll(data, length);
    // Without a connection (benchmarks, fuzzing) the whole reply is kept.
    if (deferred_.size() + length > kDeferredPieceLimit && connection_ != nullptr)
        return sendPieceUnlocked(data, length);
    deferred_.append(static_cast<const char*>(data), length);
    return true;
}

bool ReplyWriter::sendPieceUnlocked(const void* data, std::size_t length)
{
    // The count can exceed the array, since pushes beyond its size are still counted.
    const int held = std::min(heldLockCount_, kMaxHeldLocks);
    // Innermost lock first; below they are retaken outermost first, the order in which they were
    // registered.
    for (int i = held - 1; i >= 0; --i)
        heldLocks_[static_cast<std::size_t>(i)].unlock(heldLocks_[static_cast<std::size_t>(i)].lockable);
    // Held bytes precede the new ones, so the reply keeps its order.
    bool sent = deferred_.empty() || connection_->sendAll(deferred_.data(), deferred_.size());
    deferred_.clear();
    sent = sent && connection_->sendAll(data, length);
    // Retaken even after a failed send, because the callers still believe they hold these locks
    // and will unlock them.
    for (int i = 0; i < held; ++i)
        heldLocks_[static_cast<std::size_t>(i)].lock(heldLocks_[static_cast<std::size_t>(i)].lockable);
    return sent;
}

void ReplyWriter::pushHeldLock(HeldLock lock)
{
    if (heldLockCount_ < kMaxHeldLocks)
        heldLocks_[static_cast<std::size_t>(heldLockCount_)] = lock;
    ++heldLockCount_; // counted even when full, so pops stay paired
}

void ReplyWriter::popHeldLock()
{
    if (heldLockCount_ > 0)
        --heldLockCount_;
}

void ReplyWriter::endDeferred()
{
    // Switched off first, so later sends go straight out. Anything held needs a connection here.
    deferring_ = false;
    if (!deferred_.empty())
        connection_->sendAll(deferred_.data(), deferred_.size());
    deferred_.clear();
}

void ReplyWriter::sendHttpOkHeader(std::string_view contentType, bool cacheable)
{
    char head[512];
    const auto result = fmt::format_to_n(head, sizeof head, "HTTP/1.0 200 OK\r\nContent-Type: {}\r\n{}\r\n",
                                         contentType, cacheable ? kCacheBlock : kNoCacheBlock);
    // format_to_n reports the untruncated size, so the minimum keeps the send inside the array.
    sendBytes(head, std::min(result.size, sizeof head));
}

void ReplyWriter::sendErrorPage(int status, std::string_view statusText, std::string_view body)
{
    if (!webSocket_) {
        char line[96];
        const auto result = fmt::format_to_n(line, sizeof line, "HTTP/1.0 {} {}\r\n", status, statusText);
        sendBytes(line, std::min(result.size, sizeof line));
        sendText("Content-Type: text/html\r\n\r\n");
        sendText(body);
        return;
    }
    // The body with its NUL as a filler byte when its length is odd, so the
    // payload stays in 16-bit words like the binary update reply.
    const std::size_t room = kReplyBufferSize - kFrameReserve - 2;
    // One byte less than the room, for the NUL.
    const std::size_t length = std::min(body.size(), room - 1);
    // The text queue uses the same buffer, so queued text must have gone out before this point.
    uint8_t* text = buffer_.get() + kFrameReserve + 2;
    std::memcpy(text, body.data(), length);
    text[length] = 0;
    // A body of 5 bytes is sent as 6 with its NUL, one of 4 as 4 without it.
    const std::size_t textLength = (length + 1) & ~std::size_t{1};
    uint8_t* payload = text;
    std::size_t payloadLength = textLength;
    // The status belongs only at the start of a message: 404 becomes the bytes 1 and 148. In a
    // message already begun the body follows alone.
    if (!messageInProgress_) {
        payload -= 2;
        payload[0] = static_cast<uint8_t>(status >> 8);
        payload[1] = static_cast<uint8_t>(status);
        payloadLength += 2;
    }
    // 0x82 is a whole binary message in one frame, 0x80 the last continuation of a running one.
    uint8_t* frame = writeFrameHeaderBefore(payload, messageInProgress_ ? 0x80 : 0x82, payloadLength);
    sendBytes(frame, static_cast<std::size_t>(payload + payloadLength - frame));
    messageInProgress_ = false;
}

void ReplyWriter::flushQueue(bool final)
{
    uint8_t* payload = buffer_.get() + kFrameReserve;
    const std::size_t length = queued_ - kFrameReserve;
    if (!webSocket_) {
        sendBytes(payload, length);
    } else {
        // The first frame is marked as text and later ones as continuations; 0x80 marks the last.
        // Three frames thus start with 0x01, 0x00, 0x80, and a single one with 0x81.
        const uint8_t opcode = messageInProgress_ ? 0x00 : 0x01;
        uint8_t* frame = writeFrameHeaderBefore(payload, static_cast<uint8_t>((final ? 0x80 : 0x00) | opcode), length);
        sendBytes(frame, static_cast<std::size_t>(payload + length - frame));
        messageInProgress_ = !final;
    }
    queued_ = kFrameReserve;
}

void ReplyWriter::queueText(std::string_view text)
{
    while (!text.empty()) {
        // Flushing first keeps a text in one piece where it fits; the second condition avoids
        // sending an empty frame. A text of 600,000 bytes on an empty queue is split into 526,318
        // and 73,682.
        if (queued_ + text.size() > kQueueFlushLimit && queued_ > kFrameReserve)
            flushQueue(false);
        const std::size_t room = kReplyBufferSize - queued_;
        const std::size_t piece = std::min(room, text.size());
        std::memcpy(buffer_.get() + queued_, text.data(), piece);
        queued_ += piece;
        text.remove_prefix(piece);
        if (!text.empty())
            flushQueue(false);
    }
}

// On a WebSocket this sends a frame even when the queue is empty, since the final bit is what ends
// the message.
void ReplyWriter::sendQueued() { flushQueue(true); }

} // namespace web
