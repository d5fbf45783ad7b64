#pragma once
// Response and send primitives of one worker: texts and bytes, the "200 OK"
// head, error replies, and the text queue that collects a reply of unknown
// length and sends it as plain bytes (HTTP) or as WebSocket frames.
//
// Replies are HTTP/1.0 without a length: the worker closes the connection
// after each reply. No reply carries "Access-Control-Allow-Origin": the
// interface is served from this server only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "web/socket_io.h"

namespace web {

inline constexpr std::size_t kReplyBufferSize = 526336;
inline constexpr std::size_t kFrameReserve = 18; // room for a frame header in front of the text
inline constexpr std::size_t kQueueFlushLimit = 524287;

inline constexpr std::string_view kCacheBlock = "Cache-Control: max-age=3600\r\n";
inline constexpr std::string_view kNoCacheBlock =
    "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n";

// Server frame header (never masked) for a payload of `length` bytes: writes
// it so that it ends right at `payload`, returns where it starts.
uint8_t* writeFrameHeaderBefore(uint8_t* payload, uint8_t firstByte, uint64_t length);

// Server frame header into `out` (room for 10 bytes); returns its size.
std::size_t encodeFrameHeader(uint8_t* out, uint8_t firstByte, uint64_t length);

class ReplyWriter {
public:
    ReplyWriter() : buffer_(new uint8_t[kReplyBufferSize]) {}

    // A new connection: empty queue, no message in progress.
    void begin(Connection* connection, bool webSocket)
    {
        connection_ = connection;
        webSocket_ = webSocket;
        queued_ = kFrameReserve;
        messageInProgress_ = false;
        deferring_ = false;
        deferred_.clear();
    }
    void setWebSocket(bool webSocket) { webSocket_ = webSocket; }
    bool webSocket() const { return webSocket_; }
    Connection& connection() { return *connection_; }

    bool sendText(std::string_view text) { return sendBytes(text.data(), text.size()); }
    bool sendBytes(const void* data, std::size_t length);

    // While deferred, everything sent is kept and goes out at endDeferred():
    // the server defers while it holds its request mutex, so a client that
    // reads slowly never holds up the other workers.
    void beginDeferred() { deferring_ = true; }
    void endDeferred();
    // What the writer holds back while deferred (benchmarks and fuzzing
    // look at a reply without sending it).
    const std::string& deferredBytes() const { return deferred_; }
    // "HTTP/1.0 200 OK", the content type, the cache or no-cache block, the
    // empty line; one send.
    void sendHttpOkHeader(std::string_view contentType, bool cacheable);
    // On HTTP: status line, "Content-Type: text/html", the body. On a
    // WebSocket: one binary frame with the status (when it opens the message)
    // and the body with its NUL, cut to an even length.
    void sendErrorPage(int status, std::string_view statusText, std::string_view body);

    // The text queue.
    void queueText(std::string_view text);
    // Sends what the queue holds, as the frame that ends the message.
    void sendQueued();

    bool messageInProgress() const { return messageInProgress_; }
    void setMessageInProgress(bool inProgress) { messageInProgress_ = inProgress; }
    uint8_t* buffer() { return buffer_.get(); }

private:
    void flushQueue(bool final);

    std::unique_ptr<uint8_t[]> buffer_;
    Connection* connection_ = nullptr;
    bool webSocket_ = false;
    std::size_t queued_ = kFrameReserve;
    bool messageInProgress_ = false;
    bool deferring_ = false;
    std::string deferred_;
};

} // namespace web
